/*
 * Lists GStreamer capture devices behind an enumerator, moniker and property-bag interface in the
 * DirectShow style. CreateClassEnumerator asks each device provider that offers the requested
 * class for its devices and describes each with Describe. ChooseDevices then drops entries that
 * repeat a camera or node or should not be offered, and each entry kept becomes a GstMoniker
 * handed out in order by GstMonikerEnum. A moniker gives a property bag holding only the friendly
 * name, or binds to a GstSourceFilter built from the device's own element or from a pipewiresrc
 * aimed at its node. For video, that filter records formats negotiated on its source pad in a
 * mutex-guarded SharedFormat.
 */
#include "capture/gst_devices.h"

#include <QLoggingCategory>
#include <QString>

#include <algorithm>
#include <cstring>

#include "capture/gst_stream_config.h"
#include "capture/property_pages.h"

namespace capture {

Q_LOGGING_CATEGORY(lcDevices, "vistrel.devices", QtWarningMsg)

std::wstring WideFromUtf8(const char* text) {
    // A null pointer gives an empty string rather than failing, so callers may pass GStreamer
    // strings that can be absent.
    return text ? QString::fromUtf8(text).toStdWString() : std::wstring();
}
std::string Utf8FromWide(const std::wstring& text) {
    return QString::fromStdWString(text).toStdString();
}

namespace {

class GstPropertyBag : public IPropertyBag {
  public:
    explicit GstPropertyBag(DeviceHandle device) : device_(std::move(device)) {}
    HRESULT Read(const wchar_t* name, VARIANT& value) override {
        if (!name) return E_POINTER;
        // Only "FriendlyName" is served, compared case-sensitively; any other property gives
        // E_INVALIDARG.
        if (std::wstring(name) != L"FriendlyName") return E_INVALIDARG;
        std::unique_ptr<gchar, GFreeDeleter> display(gst_device_get_display_name(device_.get()));
        // An empty display name counts as failure, so no caller is handed a blank name.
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
    // Hands out each moniker once, in list order; past the end it answers S_FALSE with a null
    // moniker, and keeps doing so on every later call.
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

// A null structure, a missing key and an empty value all come back as an empty string.
std::string StringProperty(const GstStructure* props, const char* key) {
    if (!props) return {};
    const gchar* value = gst_structure_get_string(props, key);
    return value ? value : "";
}

constexpr const char* kV4l2Provider = "v4l2deviceprovider";
constexpr const char* kPulseProvider = "pulsedeviceprovider";
constexpr const char* kPipeWireProvider = "pipewiredeviceprovider";
constexpr const char* kAlsaProvider = "alsadeviceprovider";

// The provider is not known here; CreateClassEnumerator fills it in after the call.
ListedDevice Describe(GstDevice* device) {
    ListedDevice d;
    std::unique_ptr<gchar, GFreeDeleter> display(gst_device_get_display_name(device));
    if (display) d.name = display.get();
    std::unique_ptr<GstStructure, StructureDeleter> props(gst_device_get_properties(device));
    d.device_class = StringProperty(props.get(), "device.class");
    // Through PipeWire an output's monitor is the output's own node.
    if (StringProperty(props.get(), "media.class").rfind("Audio/Sink", 0) == 0)
        d.device_class = "monitor";
    d.node_path = StringProperty(props.get(), "api.v4l2.path");
    if (d.node_path.empty()) d.node_path = StringProperty(props.get(), "device.path");
    // A prefix test: "/dev/video0" is kept, while any other path is cleared, so SameCameraAsV4l2
    // compares only video nodes.
    if (d.node_path.rfind("/dev/video", 0) != 0) d.node_path.clear();
    d.pipewire_serial = StringProperty(props.get(), "object.serial");
    // Making the element opens nothing; it only shows what the device would give.
    const ElementHandle element = ElementHandle::Adopt(gst_device_create_element(device, nullptr));
    // Without an element or factory, element stays empty and element_is_source false, so BindingOf
    // rests on the PipeWire serial alone.
    GstElementFactory* factory = element ? gst_element_get_factory(element.get()) : nullptr;
    if (factory) {
        d.element = GST_OBJECT_NAME(factory);
        d.element_is_source =
            gst_element_factory_list_is_type(factory, GST_ELEMENT_FACTORY_TYPE_SRC);
    }
    return d;
}

// An entry whose element is a source is read through that element; a PipeWire entry with a serial
// is read through pipewiresrc; any other entry has no binding and ChooseDevices skips it.
std::optional<DeviceBinding> BindingOf(const ListedDevice& d) {
    if (d.element_is_source) return DeviceBinding::DeviceElement;
    if (d.provider == kPipeWireProvider && !d.pipewire_serial.empty())
        return DeviceBinding::PipeWireSource;
    return std::nullopt;
}

// Which of the entries of one PipeWire node is listed: the lowest.
int NodeEntryRank(const ListedDevice& d) {
    // Any source entry outranks a non-source one; among sources Pulse (0) comes before PipeWire
    // (1) and every other provider (2).
    if (!d.element_is_source) return 3;
    if (d.provider == kPulseProvider) return 0;
    if (d.provider == kPipeWireProvider) return 1;
    return 2;
}

// Matched by node path when d has one, otherwise by display name: a PipeWire camera with node_path
// "/dev/video2" is hidden when the V4L2 provider lists "/dev/video2".
bool SameCameraAsV4l2(const std::vector<ListedDevice>& devices, const ListedDevice& d) {
    return std::any_of(devices.begin(), devices.end(), [&](const ListedDevice& other) {
        return other.provider == kV4l2Provider &&
               ((!d.node_path.empty() && other.node_path == d.node_path) ||
                (d.node_path.empty() && other.name == d.name));
    });
}

// Another entry of the same PipeWire node is listed in place of devices[i].
bool BetterEntryOfNode(const std::vector<ListedDevice>& devices, std::size_t i) {
    const ListedDevice& d = devices[i];
    // Entries without a serial are never merged with others.
    if (d.pipewire_serial.empty()) return false;
    for (std::size_t j = 0; j < devices.size(); ++j) {
        const ListedDevice& other = devices[j];
        // Only an entry that can itself be bound may replace d. Equal ranks go to the earlier
        // index: for two rank-1 entries at 1 and 4, entry 4 is dropped and entry 1 kept, so
        // exactly one survives.
        if (j == i || other.pipewire_serial != d.pipewire_serial || !BindingOf(other)) continue;
        const int rank = NodeEntryRank(d), other_rank = NodeEntryRank(other);
        if (other_rank < rank || (other_rank == rank && j < i)) return true;
    }
    return false;
}

}  // namespace

// Returns indices into devices, in their order, each with the binding BindingOf chose for it.
std::vector<ChosenDevice> ChooseDevices(const std::vector<ListedDevice>& devices,
                                        DeviceCategory category) {
    const bool video = category == DeviceCategory::VideoInput;
    // The hardware a sound server runs is its; ALSA's own listing of it is for machines
    // without one.
    const bool sound_server_lists =
        std::any_of(devices.begin(), devices.end(), [](const ListedDevice& d) {
            return d.provider == kPulseProvider || d.provider == kPipeWireProvider;
        });
    std::vector<ChosenDevice> chosen;
    for (std::size_t i = 0; i < devices.size(); ++i) {
        const ListedDevice& d = devices[i];
        const std::optional<DeviceBinding> binding = BindingOf(d);
        if (!binding) continue;
        if (video && d.provider != kV4l2Provider && SameCameraAsV4l2(devices, d)) continue;
        // Describe marks PipeWire output nodes as "monitor" as well, so these are skipped for
        // audio too.
        if (!video && d.device_class == "monitor") continue;
        // The check spans every listed entry, so one Pulse or PipeWire entry hides all ALSA
        // entries.
        if (!video && d.provider == kAlsaProvider && sound_server_lists) continue;
        if (BetterEntryOfNode(devices, i)) continue;
        chosen.push_back({i, *binding});
    }
    return chosen;
}

HRESULT GstDevEnum::CreateClassEnumerator(DeviceCategory category, ComPtr<IEnumMoniker>& out,
                                          unsigned) {
    out = nullptr;
    const bool video = category == DeviceCategory::VideoInput;
    // The same class string filters both the provider factories and each device they return.
    const char* const classes = video ? "Video/Source" : "Audio/Source";
    // Each provider is asked once, as GstDeviceMonitor does without being started, but by us:
    // so every device keeps the provider it came from for the choice below. A started
    // monitor is no better for one listing, and PipeWire 0.3.65's provider sometimes corrupts
    // the heap when it is stopped again. Ranks as the monitor takes them: the user's
    // GST_PLUGIN_FEATURE_RANK turns a provider off.
    GList* factories = gst_device_provider_factory_list_get_device_providers(GST_RANK_MARGINAL);
    // Kept parallel: index i of described describes devices[i], and ChooseDevices' indices are
    // used in both.
    std::vector<DeviceHandle> devices;
    std::vector<ListedDevice> described;
    for (GList* f = factories; f; f = f->next) {
        GstDeviceProviderFactory* factory = GST_DEVICE_PROVIDER_FACTORY(f->data);
        if (!gst_device_provider_factory_has_classes(factory, classes)) continue;
        const GstHandle<GstDeviceProvider> provider =
            GstHandle<GstDeviceProvider>::Adopt(gst_device_provider_factory_get(factory));
        if (!provider) continue;
        // A provider that cannot reach its server (no sound server) lists nothing.
        GList* list = gst_device_provider_get_devices(provider.get());
        for (GList* item = list; item; item = item->next) {
            // Adopt takes over the list's reference, so a device skipped below is released when
            // its handle goes out of scope, and g_list_free then frees only the list nodes.
            DeviceHandle device = DeviceHandle::Adopt(GST_DEVICE(item->data));
            if (!gst_device_has_classes(device.get(), classes)) continue;
            ListedDevice d = Describe(device.get());
            // The factory name is what BindingOf, NodeEntryRank and ChooseDevices compare against
            // the provider constants.
            d.provider = GST_OBJECT_NAME(factory);
            described.push_back(std::move(d));
            devices.push_back(std::move(device));
        }
        g_list_free(list);
    }
    gst_plugin_feature_list_free(factories);

    std::vector<ComPtr<IMoniker>> monikers;
    for (const ChosenDevice& choice : ChooseDevices(described, category)) {
        const ListedDevice& d = described[choice.index];
        qCDebug(lcDevices) << "listing" << d.name.c_str() << "from" << d.provider.c_str()
                           << "element" << d.element.c_str()
                           << (choice.binding == DeviceBinding::PipeWireSource
                                   ? "read through pipewiresrc"
                                   : "");
        monikers.push_back(MakeCom<GstMoniker>(
            devices[choice.index], video ? MediaType::Video : MediaType::Audio, choice.binding));
    }
    // An empty category answers S_FALSE and leaves out null.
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
    const std::string serial = StringProperty(props.get(), "object.serial");
    const std::string id = StringProperty(props.get(), "object.id");
    // target-object is used when the plugin has it and a serial is known; otherwise "path" with
    // the node id. With neither, an empty handle makes BindToObject return VFW_E_CANNOT_CONNECT.
    if (g_object_class_find_property(klass, "target-object") && !serial.empty())
        g_object_set(source.get(), "target-object", serial.c_str(), nullptr);
    else if (g_object_class_find_property(klass, "path") && !id.empty())
        g_object_set(source.get(), "path", id.c_str(), nullptr);
    else
        return {};
    return source;
}

}  // namespace

GstMoniker::GstMoniker(DeviceHandle device, MediaType type, DeviceBinding binding)
    : device_(std::move(device)), type_(type), binding_(binding) {}

HRESULT GstMoniker::BindToStorage(ComPtr<IPropertyBag>& bag) {
    // The bag shares the moniker's device handle, so it stays valid while the bag lives.
    bag = MakeCom<GstPropertyBag>(device_);
    return S_OK;
}

HRESULT GstMoniker::BindToObject(ComPtr<IBaseFilter>& filter) {
    filter = nullptr;
    // The binding was fixed when the device was listed; a PipeWire-bound device never uses its own
    // element here.
    ElementHandle element = binding_ == DeviceBinding::PipeWireSource
                                ? PipeWireSourceFor(device_.get())
                                : ElementHandle::Adopt(gst_device_create_element(device_.get(), nullptr));
    if (!element) return VFW_E_CANNOT_CONNECT;
    // Each filter bound from this moniker receives the same settings_ object.
    filter = MakeCom<GstSourceFilter>(std::move(element), device_, type_, settings_);
    return S_OK;
}

void SharedFormat::Set(const VideoFormat& format) {
    // The probe sets the format from the streaming thread while Get may be called from another
    // thread, hence the lock in each accessor.
    std::lock_guard lock(mutex_);
    format_ = format;
}

void SharedFormat::Clear() {
    std::lock_guard lock(mutex_);
    format_.reset();
}

std::optional<VideoFormat> SharedFormat::Get() const {
    std::lock_guard lock(mutex_);
    return format_;
}

namespace {

using FormatCell = std::shared_ptr<SharedFormat>;

// Only CAPS events are read, and every event passes on unchanged; caps FormatFromCaps cannot turn
// into a format leave the last recorded format in place.
GstPadProbeReturn RecordNegotiatedFormat(GstPad*, GstPadProbeInfo* info, gpointer cell) {
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (event && GST_EVENT_TYPE(event) == GST_EVENT_CAPS) {
        GstCaps* caps = nullptr;
        gst_event_parse_caps(event, &caps);
        if (std::optional<VideoFormat> format = FormatFromCaps(caps))
            (*static_cast<FormatCell*>(cell))->Set(*format);
    }
    return GST_PAD_PROBE_OK;
}

// Deleting the heap copy drops the probe's share of the cell.
void ReleaseFormatCell(gpointer cell) {
    const std::unique_ptr<FormatCell> owned(static_cast<FormatCell*>(cell));
}

}  // namespace

GstSourceFilter::GstSourceFilter(ElementHandle element, DeviceHandle device, MediaType type,
                                 std::shared_ptr<DeviceSettings> settings)
    : element_(std::move(element)),
      device_(std::move(device)),
      type_(type),
      settings_(std::move(settings)) {
    // The graph is stopped before the format dialog asks, so the format in use is noted while
    // it streams.
    if (type_ != MediaType::Video || !element_) return;
    source_pad_ = PadHandle::Adopt(gst_element_get_static_pad(element_.get(), "src"));
    if (!source_pad_) return;
    // The probe owns a heap copy of the shared pointer, so the cell stays valid for as long as the
    // probe can fire; ReleaseFormatCell frees that copy once the probe is removed.
    probe_id_ = gst_pad_add_probe(
        source_pad_.get(), GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, RecordNegotiatedFormat,
        std::make_unique<FormatCell>(negotiated_).release(), ReleaseFormatCell);
}

GstSourceFilter::~GstSourceFilter() {
    // A probe id of zero means no probe was added, as with audio or a missing "src" pad.
    if (source_pad_ && probe_id_) gst_pad_remove_probe(source_pad_.get(), probe_id_);
}

HRESULT GstSourceFilter::GetPages(CAUUID& pages) {
    return AllocatePages(PagesOfFilter(*this), pages);
}

HRESULT GstSourceFilter::CanQuery(const char* interface_name) {
    if (interface_name && std::strcmp(interface_name, ISpecifyPropertyPages::kInterfaceName) == 0)
        return PagesOfFilter(*this).empty() ? E_NOINTERFACE : S_OK;
    return S_OK;
}

void GstSourceFilter::SetGraph(IFilterGraph* graph, std::wstring name) {
    graph_ = graph;
    name_ = std::move(name);
}

HRESULT GstSourceFilter::QueryFilterInfo(FILTER_INFO& info) {
    info.achName = name_;
    // Reports the graph and name last given by SetGraph.
    info.pGraph = ComPtr<IFilterGraph>::Share(graph_);
    return S_OK;
}

}  // namespace capture
