/*
 * Decides which property pages a source filter offers and opens the control devices behind them.
 * Audio filters get a microphone page when a volume or mute property exists. Video filters look
 * for a V4L2 node, from the device's properties or from a v4l2src element's own setting, and
 * prefer that camera's controls. Failing both, a filter offers its element's changeable
 * properties. Each check opens the controls only to learn whether that works, and AllocatePages
 * copies the resulting ids into the list GetPages returns.
 */
#include "capture/devices/device_pages.h"

#include <cstring>
#include <string>

#include "capture/devices/element_controls.h"
#include "capture/devices/gst_devices.h"
#include "capture/devices/v4l2_controls.h"

namespace capture {

namespace {

// The camera's V4L2 node: from the device, else from a V4L2 source element's own setting.
std::string V4l2Node(const GstSourceFilter& filter) {
    std::string node;
    if (filter.device()) {
        std::unique_ptr<GstStructure, StructureDeleter> props(
            gst_device_get_properties(filter.device()));
        node = DeviceNodePath(props.get());
    }
    GstElement* element = filter.element();
    if (node.empty() && element) {
        GstElementFactory* factory = gst_element_get_factory(element);
        if (factory && std::strcmp(GST_OBJECT_NAME(factory), "v4l2src") == 0) {
            gchar* device = nullptr;
            g_object_get(element, "device", &device, nullptr);
            std::unique_ptr<gchar, GFreeDeleter> owned(device);
            // g_object_get hands back a copy for the caller to free, held by owned; an unset
            // device gives null and leaves node empty.
            if (owned) node = owned.get();
        }
    }
    // Only a path starting with "/dev/" counts: "/dev/video0" is kept, while any other value
    // becomes empty, which callers read as no node.
    return node.rfind("/dev/", 0) == 0 ? node : std::string();
}

}  // namespace

std::unique_ptr<ControlDevice> CameraControls(const GstSourceFilter& filter) {
    std::unique_ptr<ControlDevice> device = OpenV4l2Controls(V4l2Node(filter));
    // A node whose device shows no controls counts as none, so no empty page is offered.
    if (device && device->Controls().empty()) return nullptr;
    return device;
}

ComPtr<GstSourceFilter> SourceFilterOf(IUnknown* object) {
    return ComPtr<GstSourceFilter>::Share(dynamic_cast<GstSourceFilter*>(object));
}

std::vector<PropertyPageId> PagesOfFilter(GstSourceFilter& filter) {
    // Share adds a reference because filter is only borrowed, and the controls opened below keep
    // one of their own.
    ComPtr<GstSourceFilter> self = ComPtr<GstSourceFilter>::Share(&filter);
    if (filter.type() == MediaType::Audio) {
        // The controls are opened only as a test and dropped at once.
        if (OpenMicrophoneControls(self)) return {PropertyPageId::MicrophoneLevel};
        return {};
    }
    // A V4L2 camera's own controls are what its element's properties would only mirror.
    if (!V4l2Node(filter).empty()) {
        if (CameraControls(filter)) return {PropertyPageId::CameraControls};
        return {};
    }
    if (OpenElementControls(self)) return {PropertyPageId::SourceProperties};
    return {};
}

HRESULT AllocatePages(const std::vector<PropertyPageId>& ids, CAUUID& pages) {
    // Cleared first so that an empty list or a failed allocation leaves a zero count and a null
    // array.
    pages.cElems = 0;
    pages.pElems = nullptr;
    if (ids.empty()) return S_OK;
    void* memory = CoTaskMemAlloc(ids.size() * sizeof(PropertyPageId));
    if (!memory) return E_OUTOFMEMORY;
    pages.pElems = static_cast<PropertyPageId*>(memory);
    for (std::size_t i = 0; i < ids.size(); ++i) pages.pElems[i] = ids[i];
    pages.cElems = static_cast<unsigned long>(ids.size());
    return S_OK;
}

}  // namespace capture
