/*
 * Provides scripted COM-style objects for tests: every object shares one World holding the Script
 * of results and devices, a log of calls, and the list of live graphs. CoCreateInstance hands out
 * a device enumerator, a graph or a capture builder; the enumerator yields monikers by index,
 * which give property bags and filters, and the builder marks preview rendering, names the output
 * file and hands out stream configs. Devices are looked up by category and index on each call, so
 * script edits show up in objects already made. Tests read the log, shown property frames and
 * graph state back through FakePlatform.
 */
#include "fake/fake_platform.h"

#include <QString>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>

namespace fake {

// Converts through QString, whose toStdString yields UTF-8, for log entries.
std::string Narrow(const std::wstring& text) { return QString::fromStdWString(text).toStdString(); }

namespace {

// Labels for log entries; a value outside the enum logs as a question mark.
const char* Name(Clsid clsid) {
    switch (clsid) {
        case Clsid::SystemDeviceEnum:
            return "SystemDeviceEnum";
        case Clsid::FilterGraph:
            return "FilterGraph";
        case Clsid::CaptureGraphBuilder2:
            return "CaptureGraphBuilder2";
    }
    return "?";
}

// Any category other than VideoInput logs as AudioInput; the other two-way overloads below follow
// the same pattern.
const char* Name(DeviceCategory category) {
    return category == DeviceCategory::VideoInput ? "VideoInput" : "AudioInput";
}

const char* Name(PinCategory category) {
    return category == PinCategory::Preview ? "Preview" : "Capture";
}

const char* Name(MediaType type) { return type == MediaType::Video ? "Video" : "Audio"; }

// Returns a reference into the script, so devices tests add or remove are seen by later calls.
std::vector<Device>& DevicesOf(World& world, DeviceCategory category) {
    return category == DeviceCategory::VideoInput ? world.script.cameras : world.script.microphones;
}

// An index past the end, as after a test removes a device, yields one shared default Device
// instead of reading out of range.
const Device& DeviceAt(World& world, DeviceCategory category, std::size_t index) {
    static const Device kGone;
    const std::vector<Device>& devices = DevicesOf(world, category);
    return index < devices.size() ? devices[index] : kGone;
}

// Returns S_OK unless the interface name is listed, in which case its scripted HRESULT comes back.
HRESULT Refusal(const std::map<std::string, HRESULT>& refuse, const char* interface_name) {
    const auto found = refuse.find(interface_name);
    return found == refuse.end() ? S_OK : found->second;
}

// The page list as GetPages hands it out: allocated for the caller to free.
HRESULT FillPages(World& world, const std::vector<PropertyPageId>& ids, CAUUID& pages) {
    world.Log("GetPages");
    // Cleared first, so on failure or with no pages the caller sees a null list of zero elements.
    pages = CAUUID{};
    if (FAILED(world.script.get_pages)) return world.script.get_pages;
    if (!ids.empty()) {
        // Allocated with CoTaskMemAlloc, so the caller frees it with CoTaskMemFree.
        void* memory = CoTaskMemAlloc(ids.size() * sizeof(PropertyPageId));
        if (!memory) return E_OUTOFMEMORY;
        std::memcpy(memory, ids.data(), ids.size() * sizeof(PropertyPageId));
        pages.pElems = static_cast<PropertyPageId*>(memory);
        pages.cElems = static_cast<unsigned long>(ids.size());
    }
    // A scripted success code other than S_OK is returned along with the pages.
    return world.script.get_pages;
}

class FakePropertyBag : public IPropertyBag {
  public:
    FakePropertyBag(std::shared_ptr<World> world, DeviceCategory category, std::size_t index)
        : world_(std::move(world)), category_(category), index_(index) {}

    // A scripted read failure wins over an unknown property name, and the device name is logged
    // either way; only FriendlyName is answered.
    HRESULT Read(const wchar_t* name, VARIANT& value) override {
        const Device& device = DeviceAt(*world_, category_, index_);
        world_->Log("Read(" + Narrow(device.name) + ")");
        if (FAILED(device.read)) return device.read;
        if (std::wstring(name) != L"FriendlyName") return E_INVALIDARG;
        value = device.name;
        return device.read;
    }

  private:
    std::shared_ptr<World> world_;
    DeviceCategory category_;
    std::size_t index_;
};

class FakeMoniker : public IMoniker {
  public:
    FakeMoniker(std::shared_ptr<World> world, DeviceCategory category, std::size_t index)
        : world_(std::move(world)), category_(category), index_(index) {}

    // The bag is made only when bind_to_storage succeeds; a success code such as S_FALSE still
    // returns one.
    HRESULT BindToStorage(ComPtr<IPropertyBag>& bag) override {
        bag = nullptr;
        const Device& device = DeviceAt(*world_, category_, index_);
        world_->Log("BindToStorage(" + Narrow(device.name) + ")");
        if (FAILED(device.bind_to_storage)) return device.bind_to_storage;
        bag = MakeCom<FakePropertyBag>(world_, category_, index_);
        return device.bind_to_storage;
    }

    // Each call makes a new filter for the same category and index, so two binds give distinct
    // objects.
    HRESULT BindToObject(ComPtr<IBaseFilter>& filter) override {
        filter = nullptr;
        const Device& device = DeviceAt(*world_, category_, index_);
        world_->Log("BindToObject(" + Narrow(device.name) + ")");
        if (FAILED(device.bind_to_object)) return device.bind_to_object;
        filter = MakeCom<FakeFilter>(world_, category_, index_);
        return device.bind_to_object;
    }

  private:
    std::shared_ptr<World> world_;
    DeviceCategory category_;
    std::size_t index_;
};

class FakeEnumMoniker : public IEnumMoniker {
  public:
    FakeEnumMoniker(std::shared_ptr<World> world, DeviceCategory category)
        : world_(std::move(world)), category_(category) {}

    // The device count is read on each call, so enumeration stops earlier or runs longer when the
    // script changes meanwhile; past the end it returns S_FALSE with a null moniker.
    HRESULT Next(ComPtr<IMoniker>& moniker) override {
        moniker = nullptr;
        if (next_ >= DevicesOf(*world_, category_).size()) return S_FALSE;
        moniker = MakeCom<FakeMoniker>(world_, category_, next_++);
        return S_OK;
    }

  private:
    std::shared_ptr<World> world_;
    DeviceCategory category_;
    std::size_t next_ = 0;
};

class FakeDevEnum : public ICreateDevEnum {
  public:
    explicit FakeDevEnum(std::shared_ptr<World> world) : world_(std::move(world)) {}

    // A scripted result for the category wins; otherwise S_FALSE when the category has no devices.
    // An enumerator is returned only for exact S_OK, and the flags argument is ignored.
    HRESULT CreateClassEnumerator(DeviceCategory category, ComPtr<IEnumMoniker>& out,
                                  unsigned) override {
        out = nullptr;
        world_->Log(std::string("CreateClassEnumerator(") + Name(category) + ")");
        const auto scripted = world_->script.class_enumerator.find(category);
        const HRESULT hr = scripted != world_->script.class_enumerator.end()
                               ? scripted->second
                               : (DevicesOf(*world_, category).empty() ? S_FALSE : S_OK);
        if (hr == S_OK) out = MakeCom<FakeEnumMoniker>(world_, category);
        return hr;
    }

  private:
    std::shared_ptr<World> world_;
};

}  // namespace

// ---- the platform ----

FakePlatform::FakePlatform() : world_(std::make_shared<World>()) {}
FakePlatform::~FakePlatform() = default;

// Counts nesting: the first call returns S_OK and each further one S_FALSE, so two calls leave
// com_count at 2.
HRESULT FakePlatform::CoInitialize() {
    world_->Log("CoInitialize");
    return world_->com_count++ == 0 ? S_OK : S_FALSE;
}

void FakePlatform::CoUninitialize() {
    world_->Log("CoUninitialize");
    // Never drops below zero, so extra calls are only logged.
    if (world_->com_count > 0) --world_->com_count;
}

HRESULT FakePlatform::CoCreateInstance(Clsid clsid, ComPtr<IUnknown>& out) {
    out = nullptr;
    world_->Log(std::string("CoCreateInstance(") + Name(clsid) + ")");
    const auto scripted = world_->script.create_instance.find(clsid);
    // Unscripted classes succeed with S_OK; a scripted failure returns before any object is made.
    const HRESULT hr = scripted == world_->script.create_instance.end() ? S_OK : scripted->second;
    if (FAILED(hr)) return hr;
    switch (clsid) {
        case Clsid::SystemDeviceEnum:
            out = MakeCom<FakeDevEnum>(world_);
            break;
        case Clsid::FilterGraph:
            out = ComPtr<IUnknown>(MakeCom<FakeGraph>(world_));
            break;
        case Clsid::CaptureGraphBuilder2:
            out = MakeCom<FakeCaptureBuilder>(world_);
            break;
    }
    // Each call makes a new object; a scripted success code is returned with it.
    return hr;
}

HRESULT FakePlatform::OleCreatePropertyFrame(QWidget* owner, int, int, const std::wstring& caption,
                                             IUnknown* object, const CAUUID& pages) {
    world_->Log("OleCreatePropertyFrame(" + Narrow(caption) + ")");
    FrameShown shown;
    shown.owner = owner;
    shown.caption = caption;
    shown.object = object;
    // The device is filled only when the object is a FakeFilter or FakeStreamConfig; otherwise it
    // stays empty.
    if (auto* filter = dynamic_cast<FakeFilter*>(object)) shown.device = filter->device().name;
    if (auto* config = dynamic_cast<FakeStreamConfig*>(object)) shown.device = config->device;
    // The page ids are copied because the caller owns and frees the list.
    if (pages.pElems) shown.pages.assign(pages.pElems, pages.pElems + pages.cElems);
    // Recorded before the callback runs, so the callback already sees this frame in frames().
    world_->frames.push_back(std::move(shown));
    // Copied: the callback may change the script.
    if (std::function<void()> inside = world_->script.while_frame_open) inside();
    // Returns S_OK whatever the callback does.
    return S_OK;
}

// Changes through this reference reach objects already made, since they read the World on each
// call.
Script& FakePlatform::script() { return world_->script; }
const std::vector<std::string>& FakePlatform::log() const { return world_->log; }
void FakePlatform::ClearLog() { world_->log.clear(); }
void FakePlatform::Note(std::string entry) { world_->Log(std::move(entry)); }

// Returns the first matching index at or after from, or npos; searching from just past one hit
// checks that a call came after another.
std::size_t FakePlatform::Find(const std::string& entry, std::size_t from) const {
    const std::vector<std::string>& log = world_->log;
    for (std::size_t i = from; i < log.size(); ++i)
        if (log[i] == entry) return i;
    return npos;
}

// Matches by prefix, for entries that carry arguments.
bool FakePlatform::LoggedStartingWith(const std::string& prefix) const {
    return std::any_of(world_->log.begin(), world_->log.end(),
                       [&prefix](const std::string& entry) { return entry.starts_with(prefix); });
}

// Counts exact matches only.
std::size_t FakePlatform::Count(const std::string& entry) const {
    return static_cast<std::size_t>(std::count(world_->log.begin(), world_->log.end(), entry));
}

const std::vector<FrameShown>& FakePlatform::frames() const { return world_->frames; }
int FakePlatform::com_count() const { return world_->com_count; }
// Graphs constructed and not yet destroyed, since each graph adds itself to the list and removes
// itself again.
int FakePlatform::live_graphs() const { return static_cast<int>(world_->graphs.size()); }
FakeGraph* FakePlatform::last_graph() const {
    // The most recently constructed graph still alive, or nullptr when none is.
    return world_->graphs.empty() ? nullptr : world_->graphs.back();
}

// ---- filters ----

FakeFilter::FakeFilter(std::shared_ptr<World> world, DeviceCategory category, std::size_t index)
    : world_(std::move(world)), category_(category), index_(index) {}
FakeFilter::~FakeFilter() = default;

// Looked up on each call, so a device removed from the script reads as the default Device.
const Device& FakeFilter::device() const { return DeviceAt(*world_, category_, index_); }

HRESULT FakeFilter::QueryFilterInfo(FILTER_INFO& info) {
    world_->Log("QueryFilterInfo(" + Narrow(device().name) + ")");
    // Name and graph come from AddFilter; the graph is null before that and after the graph is
    // destroyed.
    info.achName = graph_name;
    info.pGraph = ComPtr<IFilterGraph>::Share(graph);
    return S_OK;
}

HRESULT FakeFilter::GetPages(CAUUID& pages) { return FillPages(*world_, device().pages, pages); }

HRESULT FakeFilter::CanQuery(const char* interface_name) {
    world_->Log(std::string("QueryInterface(") + interface_name + ")");
    // Refusals come from this device's own list, not the script-wide one the graph and mux use.
    return Refusal(device().refuse, interface_name);
}

// ---- the graph ----

FakeGraph::FakeGraph(std::shared_ptr<World> world)
    : serial(++world->graphs_made), world_(std::move(world)) {
    // Serial numbers count 1, 2, 3 across the graphs of one World; registering here is what
    // live_graphs, last_graph and SetFileDescriptor rely on.
    world_->graphs.push_back(this);
}

FakeGraph::~FakeGraph() {
    // An output descriptor still open because Stop never ran while running is closed unwritten.
    if (output_fd >= 0) ::close(output_fd);
    for (const ComPtr<IBaseFilter>& filter : filters)
        if (auto* fake = As<FakeFilter>(filter)) fake->graph = nullptr;
    // Removal lets SetFileDescriptor detect a sink whose graph is gone.
    std::erase(world_->graphs, this);
}

HRESULT FakeGraph::AddFilter(IBaseFilter* filter, const wchar_t* name) {
    // Logged before the null check, so a null filter still appears in the log.
    world_->Log("AddFilter(" + Narrow(name) + ")");
    if (!filter) return E_POINTER;
    // Any filter is kept; only a FakeFilter records its name and this graph.
    filters.push_back(ComPtr<IBaseFilter>::Share(filter));
    if (auto* fake = dynamic_cast<FakeFilter*>(filter)) {
        fake->graph_name = name;
        fake->graph = this;
    }
    return S_OK;
}

HRESULT FakeGraph::Run() {
    world_->Log("Run");
    // runs counts every call, successful or not; GetShownTime needs at least one.
    ++runs;
    // Only a successful start from stopped clears shown_ms, so a second Run while running keeps
    // the time; the scripted result is returned in every case.
    if (SUCCEEDED(world_->script.run) && !running) {
        running = true;
        shown_ms.reset();
    }
    return world_->script.run;
}

HRESULT FakeGraph::Stop() {
    world_->Log("Stop");
    // The scripted bytes are written at offset 0 only when a running graph has an output
    // descriptor, which is then closed; a stopped graph keeps its descriptor.
    if (running && output_fd >= 0) {
        const std::string& bytes = world_->script.written;
        if (::pwrite(output_fd, bytes.data(), bytes.size(), 0) !=
            static_cast<ssize_t>(bytes.size()))
            world_->Log("write failed");
        ::close(output_fd);
        output_fd = -1;
    }
    // The graph ends stopped even when the scripted stop result is a failure.
    running = false;
    shown_ms.reset();
    return world_->script.stop;
}

HRESULT FakeGraph::put_WindowStyle(long style) {
    world_->Log("put_WindowStyle");
    window_style = style;
    return S_OK;
}

HRESULT FakeGraph::put_Owner(OAHWND handle) {
    world_->Log("put_Owner");
    owner = handle;
    return S_OK;
}

HRESULT FakeGraph::SetWindowPosition(long left, long top, long width, long height) {
    world_->Log("SetWindowPosition(" + std::to_string(left) + "," + std::to_string(top) + "," +
                std::to_string(width) + "," + std::to_string(height) + ")");
    return S_OK;
}

HRESULT FakeGraph::put_Visible(long value) {
    world_->Log("put_Visible");
    visible = value;
    return S_OK;
}

HRESULT FakeGraph::RepaintVideo() {
    world_->Log("RepaintVideo");
    return S_OK;
}

HRESULT FakeGraph::SetNotify(std::function<void(const GraphEvent&)> handler) {
    world_->Log("SetNotify");
    notify = std::move(handler);
    return S_OK;
}

HRESULT FakeGraph::GetStopEvent(GraphEvent& event) {
    if (!world_->script.stop_event) return S_FALSE;
    event = *world_->script.stop_event;
    return S_OK;
}

HRESULT FakeGraph::SetTapSize(int width, int height) {
    world_->Log("SetTapSize(" + std::to_string(width) + "," + std::to_string(height) + ")");
    // Rejected sizes leave the previous tap size in place.
    if (width <= 0 || height <= 0) return E_INVALIDARG;
    tap_width = width;
    tap_height = height;
    return S_OK;
}

// Checks run in this order: null buffer, no tap size, size mismatch, then not running or no
// scripted level, which gives S_FALSE. The buffer must hold width * height * 3 bytes, 24 for 4 by
// 2, all set to the level.
HRESULT FakeGraph::CopyLatestFrame(uint8_t* rgb_bottom_up, int width, int height) {
    if (!rgb_bottom_up) return E_POINTER;
    if (tap_width == 0) return E_UNEXPECTED;
    if (width != tap_width || height != tap_height) return E_INVALIDARG;
    if (!running || !world_->script.picture_level) return S_FALSE;
    std::memset(rgb_bottom_up, *world_->script.picture_level,
                static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
    return S_OK;
}

HRESULT FakeGraph::GetShownTime(std::int64_t& out) {
    out = 0;
    // Not connected until a Video Preview stream was rendered and Run was called, and for good
    // once an error on pictures has been raised.
    if (!preview_video || runs == 0 || pictures_failed) return VFW_E_NOT_CONNECTED;
    // S_OK with the time only while running with a time set; otherwise S_FALSE with 0.
    out = running && shown_ms ? *shown_ms : 0;
    return running && shown_ms ? S_OK : S_FALSE;
}

HRESULT FakeGraph::GetLostTime(std::int64_t& out) {
    out = lost_ms;
    return S_OK;
}

HRESULT FakeGraph::CanQuery(const char* interface_name) {
    world_->Log(std::string("QueryInterface(") + interface_name + ")");
    // Uses the script-wide refusal list.
    return Refusal(world_->script.refuse, interface_name);
}

bool FakeGraph::RaiseError(const std::wstring& reason, GraphEvent::Kind kind) {
    return Raise(reason, kind, GraphEvent::Device::None, false);
}

bool FakeGraph::RaiseDeviceError(const std::wstring& reason, GraphEvent::Device device,
                                 bool streamed) {
    return Raise(reason, GraphEvent::Kind::Error, device, streamed);
}

bool FakeGraph::Raise(const std::wstring& reason, GraphEvent::Kind kind, GraphEvent::Device device,
                      bool streamed) {
    // Without a handler from SetNotify nothing is sent and false is returned.
    if (!notify) return false;
    // Any error not tied to the microphone marks pictures as failed, after which GetShownTime
    // reports not connected.
    if (kind == GraphEvent::Kind::Error && device != GraphEvent::Device::Microphone)
        pictures_failed = true;
    GraphEvent event;
    event.kind = kind;
    // Events report recording once SetOutputFileName has given this graph a file.
    event.recording = !output_file.empty();
    event.reason = reason;
    event.device = device;
    event.streamed = streamed;
    // Copied: the handler may release this graph.
    std::function<void(const GraphEvent&)> handler = notify;
    handler(event);
    // Nothing after the handler call touches members.
    return true;
}

// ---- the file writing part ----

FakeMux::FakeMux(std::shared_ptr<World> world, std::wstring file)
    : path(std::move(file)), world_(std::move(world)) {}

HRESULT FakeMux::QueryFilterInfo(FILTER_INFO& info) {
    // Fixed name and no graph.
    info.achName = L"Mux";
    info.pGraph = nullptr;
    return S_OK;
}

HRESULT FakeMux::SetMasterStream(long stream) {
    world_->Log("SetMasterStream(" + std::to_string(stream) + ")");
    master_stream = stream;
    return S_OK;
}

HRESULT FakeMux::CanQuery(const char* interface_name) {
    world_->Log(std::string("QueryInterface(") + interface_name + ")");
    return Refusal(world_->script.refuse, interface_name);
}

HRESULT FakeFileSink::GetCurFile(std::wstring& out) {
    out = path;
    return S_OK;
}

HRESULT FakeFileSink::SetFileDescriptor(int fd) {
    world_->Log("SetFileDescriptor");
    // Duplicated to a descriptor of 3 or more with close-on-exec, so the caller may close its own;
    // the graph owns the copy.
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (copy < 0) return E_INVALIDARG;
    // The sink may outlive its graph, so the pointer is checked against the live list before use;
    // a null graph is never in that list.
    auto alive = std::find(world_->graphs.begin(), world_->graphs.end(), graph_);
    if (alive == world_->graphs.end()) {
        ::close(copy);
        return E_UNEXPECTED;
    }
    // A second call replaces the earlier descriptor and closes it.
    if (graph_->output_fd >= 0) ::close(graph_->output_fd);
    graph_->output_fd = copy;
    return S_OK;
}

namespace {

// Little-endian: 0x10 becomes the bytes 10 00 00 00.
void PutLe32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// A RIFF chunk: id, data size without padding, data, then a zero pad byte for odd sizes; 5 data
// bytes make a 14-byte chunk whose size field is 5.
std::string Chunk(const char* id, const std::string& data) {
    std::string out(id, 4);
    PutLe32(out, static_cast<std::uint32_t>(data.size()));
    out += data;
    if (data.size() & 1) out.push_back('\0');
    return out;
}

// Concatenates the words as little-endian 32-bit values.
std::string Words(std::initializer_list<std::uint32_t> words) {
    std::string out;
    for (std::uint32_t w : words) PutLe32(out, w);
    return out;
}

}  // namespace

// Builds a small RIFF AVI: a header list holding the main header and one video stream list of
// kSide by kSide, a movi list with one four-byte frame chunk, and an index.
std::string CompleteAvi() {
    constexpr std::uint32_t kSide = 16;
    const std::string avih =
        Chunk("avih", Words({33333, 0, 0, 0x10, 1, 0, 1, 0, kSide, kSide, 0, 0, 0, 0}));
    const std::string strh =
        Chunk("strh", std::string("vidsMJPG", 8) + Words({0, 0, 0, 1, 30, 0, 1, 4, 0, 0, 0, 0}));
    // BITMAPINFOHEADER: size, width, height, one plane of 24 bits, Motion JPEG.
    const std::string strf =
        Chunk("strf", Words({40, kSide, kSide}) + std::string("\x01\x00\x18\x00MJPG", 8) +
                          Words({kSide * kSide * 3, 0, 0, 0, 0}));
    const std::string strl = Chunk("LIST", "strl" + strh + strf);
    const std::string hdrl = Chunk("LIST", "hdrl" + avih + strl);
    const std::string movi = Chunk("LIST", "movi" + Chunk("00dc", std::string(4, '\x55')));
    const std::string idx1 = Chunk("idx1", std::string("00dc", 4) + Words({0x10, 4, 4}));
    const std::string body = "AVI " + hdrl + movi + idx1;
    // The RIFF size covers the form type and all lists, which Chunk computes from body.
    return Chunk("RIFF", body);
}

// ---- the stream configuration of a camera's capture pin ----

FakeStreamConfig::FakeStreamConfig(std::shared_ptr<World> world, std::wstring device_name)
    : device(std::move(device_name)), world_(std::move(world)) {}

HRESULT FakeStreamConfig::GetStreamCaps(std::vector<VideoFormat>& formats) {
    // Offers exactly the current format, so SetFormat changes what is listed too.
    formats = {format};
    return S_OK;
}

HRESULT FakeStreamConfig::GetFormat(VideoFormat& out) {
    out = format;
    return S_OK;
}

// Any value is accepted without checks.
HRESULT FakeStreamConfig::SetFormat(const VideoFormat& value) {
    format = value;
    return S_OK;
}

HRESULT FakeStreamConfig::GetPages(CAUUID& pages) {
    // Pages come from the script, not from the device.
    return FillPages(*world_, world_->script.stream_format_pages, pages);
}

HRESULT FakeStreamConfig::CanQuery(const char* interface_name) {
    world_->Log(std::string("QueryInterface(") + interface_name + ")");
    return Refusal(world_->script.refuse, interface_name);
}

// ---- the builder ----

FakeCaptureBuilder::FakeCaptureBuilder(std::shared_ptr<World> world) : world_(std::move(world)) {}

HRESULT FakeCaptureBuilder::SetFiltergraph(IGraphBuilder* graph_builder) {
    world_->Log("SetFiltergraph");
    // A null graph is refused before the scripted result, and the graph is kept only on success.
    if (!graph_builder) return E_POINTER;
    if (FAILED(world_->script.set_filtergraph)) return world_->script.set_filtergraph;
    graph = ComPtr<IGraphBuilder>::Share(graph_builder);
    return world_->script.set_filtergraph;
}

HRESULT FakeCaptureBuilder::RenderStream(PinCategory category, MediaType type, IUnknown* source,
                                         IBaseFilter*, IBaseFilter*) {
    world_->Log(std::string("RenderStream(") + Name(category) + "," + Name(type) + ")");
    if (!source) return E_POINTER;
    // Scripted per category and type pair; unscripted pairs succeed.
    const auto scripted = world_->script.render_stream.find({category, type});
    const HRESULT hr = scripted == world_->script.render_stream.end() ? S_OK : scripted->second;
    // Only a successful Preview Video render on a FakeGraph sets preview_video, which GetShownTime
    // requires.
    if (auto* fake = As<FakeGraph>(graph);
        fake && SUCCEEDED(hr) && category == PIN_CATEGORY_PREVIEW && type == MEDIATYPE_Video)
        fake->preview_video = true;
    return hr;
}

HRESULT FakeCaptureBuilder::SetOutputFileName(MediaSubtype, const wchar_t* path,
                                              ComPtr<IBaseFilter>& mux,
                                              ComPtr<IFileSinkFilter>& sink) {
    mux = nullptr;
    sink = nullptr;
    // A null path is treated as empty.
    const std::wstring file = path ? path : L"";
    world_->Log("SetOutputFileName(" + Narrow(file) + ")");
    if (FAILED(world_->script.set_output_file_name)) return world_->script.set_output_file_name;
    mux = MakeCom<FakeMux>(world_, file);
    // The sink keeps the builder's graph pointer; SetFileDescriptor checks it is still alive
    // before use.
    sink = MakeCom<FakeFileSink>(world_, As<FakeGraph>(graph), file);
    // Naming a file makes later events of this graph report recording.
    if (auto* fake = As<FakeGraph>(graph)) fake->output_file = file;
    return world_->script.set_output_file_name;
}

HRESULT FakeCaptureBuilder::FindInterface(PinCategory category, MediaType type, IBaseFilter* filter,
                                          ComPtr<IAMStreamConfig>& out) {
    out = nullptr;
    world_->Log(std::string("FindInterface(") + Name(category) + "," + Name(type) + ")");
    if (!filter) return E_POINTER;
    if (FAILED(world_->script.find_interface)) return world_->script.find_interface;
    // Each call makes a new stream config, so a format set on one is not seen by another; a filter
    // that is not a FakeFilter gives an empty device name.
    auto* fake = dynamic_cast<FakeFilter*>(filter);
    out = MakeCom<FakeStreamConfig>(world_, fake ? fake->device().name : std::wstring());
    return world_->script.find_interface;
}

}  // namespace fake
