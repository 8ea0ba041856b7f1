#include "capture/devices/gst_devices.h"

#include <QLoggingCategory>
#include <QString>

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace capture {

Q_LOGGING_CATEGORY(lcDevices, "vistrel.devices", QtWarningMsg)

std::wstring WideFromUtf8(const char* text) {
    return text ? QString::fromUtf8(text).toStdWString() : std::wstring();
}
std::string Utf8FromWide(const std::wstring& text) {
    return QString::fromStdWString(text).toStdString();
}

std::string DeviceProperty(const GstStructure* props, const char* key) {
    const gchar* value = props ? gst_structure_get_string(props, key) : nullptr;
    return value ? value : "";
}

std::string DeviceNodePath(const GstStructure* props) {
    std::string node = DeviceProperty(props, "api.v4l2.path");
    return node.empty() ? DeviceProperty(props, "device.path") : node;
}

namespace {

class GstPropertyBag : public IPropertyBag {
  public:
    explicit GstPropertyBag(DeviceHandle device) : device_(std::move(device)) {}
    HRESULT Read(const wchar_t* name, VARIANT& value) override {
        if (!name) return E_POINTER;
        if (std::wstring(name) != L"FriendlyName") return E_INVALIDARG;
        std::unique_ptr<gchar, GFreeDeleter> display(gst_device_get_display_name(device_.get()));
        if (!display || !*display) return E_FAIL;
        value = WideFromUtf8(display.get());
        return S_OK;
    }

  private:
    DeviceHandle device_;
};

class GstMonikerEnum : public IEnumMoniker {
  public:
    explicit GstMonikerEnum(std::vector<ComPtr<IMoniker>> monikers)
        : monikers_(std::move(monikers)) {}
    HRESULT Next(ComPtr<IMoniker>& moniker) override {
        if (next_ >= monikers_.size()) {
            moniker = nullptr;
            return S_FALSE;
        }
        moniker = monikers_[next_++];
        return S_OK;
    }

  private:
    std::vector<ComPtr<IMoniker>> monikers_;
    std::size_t next_ = 0;
};

ListedDevice Describe(GstDevice* device) {
    ListedDevice d;
    std::unique_ptr<gchar, GFreeDeleter> display(gst_device_get_display_name(device));
    if (display) d.name = display.get();
    std::unique_ptr<GstStructure, StructureDeleter> props(gst_device_get_properties(device));
    d.device_class = DeviceProperty(props.get(), "device.class");
    // Through PipeWire an output's monitor is the output's own node.
    if (DeviceProperty(props.get(), "media.class").rfind("Audio/Sink", 0) == 0)
        d.device_class = "monitor";
    d.node_path = DeviceNodePath(props.get());
    if (d.node_path.rfind("/dev/video", 0) != 0) d.node_path.clear();
    d.pipewire_serial = DeviceProperty(props.get(), "object.serial");
    // Making the element opens nothing; it only shows what the device would give.
    const ElementHandle element = ElementHandle::Adopt(gst_device_create_element(device, nullptr));
    GstElementFactory* factory = element ? gst_element_get_factory(element.get()) : nullptr;
    if (factory) {
        d.element = GST_OBJECT_NAME(factory);
        d.element_is_source =
            gst_element_factory_list_is_type(factory, GST_ELEMENT_FACTORY_TYPE_SRC);
    }
    return d;
}

}  // namespace

ProbedDevices ProbeDevices(DeviceCategory category) {
    const char* const classes =
        category == DeviceCategory::VideoInput ? "Video/Source" : "Audio/Source";
    // Each provider is asked once, as GstDeviceMonitor does without being started, but by us:
    // so every device keeps the provider it came from for ChooseDevices. A started
    // monitor is no better for one listing, and PipeWire 0.3.65's provider sometimes corrupts
    // the heap when it is stopped again. Ranks as the monitor takes them: the user's
    // GST_PLUGIN_FEATURE_RANK turns a provider off.
    GList* factories = gst_device_provider_factory_list_get_device_providers(GST_RANK_MARGINAL);
    ProbedDevices probed;
    for (GList* f = factories; f; f = f->next) {
        GstDeviceProviderFactory* factory = GST_DEVICE_PROVIDER_FACTORY(f->data);
        if (!gst_device_provider_factory_has_classes(factory, classes)) continue;
        const GstHandle<GstDeviceProvider> provider =
            GstHandle<GstDeviceProvider>::Adopt(gst_device_provider_factory_get(factory));
        if (!provider) continue;
        // A provider that cannot reach its server (no sound server) lists nothing.
        GList* list = gst_device_provider_get_devices(provider.get());
        for (GList* item = list; item; item = item->next) {
            DeviceHandle device = DeviceHandle::Adopt(GST_DEVICE(item->data));
            if (!gst_device_has_classes(device.get(), classes)) continue;
            ListedDevice d = Describe(device.get());
            d.provider = GST_OBJECT_NAME(factory);
            probed.described.push_back(std::move(d));
            probed.devices.push_back(std::move(device));
        }
        g_list_free(list);
    }
    gst_plugin_feature_list_free(factories);
    return probed;
}

GstDevEnum::GstDevEnum(std::shared_ptr<EarlyListing> early) : early_(std::move(early)) {}

HRESULT GstDevEnum::CreateClassEnumerator(DeviceCategory category, ComPtr<IEnumMoniker>& out,
                                          unsigned) {
    out = nullptr;
    const bool video = category == DeviceCategory::VideoInput;
    std::optional<ProbedDevices> early = early_ ? early_->Take(category) : std::nullopt;
    const ProbedDevices probed = early ? std::move(*early) : ProbeDevices(category);

    std::vector<ComPtr<IMoniker>> monikers;
    for (const ChosenDevice& choice : ChooseDevices(probed.described, category)) {
        const ListedDevice& d = probed.described[choice.index];
        qCDebug(lcDevices) << "listing" << d.name.c_str() << "from" << d.provider.c_str()
                           << "element" << d.element.c_str()
                           << (choice.binding == DeviceBinding::PipeWireSource
                                   ? "read through pipewiresrc"
                                   : "");
        monikers.push_back(MakeCom<GstMoniker>(probed.devices[choice.index],
                                               video ? MediaType::Video : MediaType::Audio,
                                               choice.binding));
    }
    if (monikers.empty()) return S_FALSE;
    out = MakeCom<GstMonikerEnum>(std::move(monikers));
    return S_OK;
}

namespace {

// A pipewiresrc that reads the device's node: by its serial where the plugin knows
// "target-object" (PipeWire 0.3.64 on), by its id through "path" before that.
ElementHandle PipeWireSourceFor(GstDevice* device) {
    std::unique_ptr<GstStructure, StructureDeleter> props(gst_device_get_properties(device));
    ElementHandle source = ElementHandle::Adopt(gst_element_factory_make("pipewiresrc", nullptr));
    if (!source) return {};
    GObjectClass* klass = G_OBJECT_GET_CLASS(source.get());
    const std::string serial = DeviceProperty(props.get(), "object.serial");
    const std::string id = DeviceProperty(props.get(), "object.id");
    if (g_object_class_find_property(klass, "target-object") && !serial.empty())
        g_object_set(source.get(), "target-object", serial.c_str(), nullptr);
    else if (g_object_class_find_property(klass, "path") && !id.empty())
        g_object_set(source.get(), "path", id.c_str(), nullptr);
    else
        return {};
    return source;
}

// PipeWire lends a source the memory of its stream's buffers only while the stream keeps them:
// when it negotiates again (each RECONFIGURE from a sink that settles its size makes it
// reconnect, and so does a camera published anew) it unmaps all of them, also those still in
// a queue or a converter of ours, which then reads unmapped memory. A copy into memory of our
// own, as the picture leaves the source, lives as long as its buffer.
void CopyWhatPipeWireLends(GstElement* element) {
    GstElementFactory* factory = element ? gst_element_get_factory(element) : nullptr;
    if (!factory || std::string_view(GST_OBJECT_NAME(factory)) != "pipewiresrc") return;
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(element), "always-copy"))
        g_object_set(element, "always-copy", TRUE, nullptr);
    else
        qCWarning(lcDevices) << "pipewiresrc cannot copy its buffers";
}

}  // namespace

GstMoniker::GstMoniker(DeviceHandle device, MediaType type, DeviceBinding binding)
    : device_(std::move(device)), type_(type), binding_(binding) {}

HRESULT GstMoniker::BindToStorage(ComPtr<IPropertyBag>& bag) {
    bag = MakeCom<GstPropertyBag>(device_);
    return S_OK;
}

HRESULT GstMoniker::BindToObject(ComPtr<IBaseFilter>& filter) {
    filter = nullptr;
    ElementHandle element =
        binding_ == DeviceBinding::PipeWireSource
            ? PipeWireSourceFor(device_.get())
            : ElementHandle::Adopt(gst_device_create_element(device_.get(), nullptr));
    if (!element) return VFW_E_CANNOT_CONNECT;
    CopyWhatPipeWireLends(element.get());
    filter = MakeCom<GstSourceFilter>(std::move(element), device_, type_, settings_);
    return S_OK;
}

}  // namespace capture
