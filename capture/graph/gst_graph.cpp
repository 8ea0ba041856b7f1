#include "capture/graph/gst_graph.h"

#include <chrono>
#include <memory>
#include <string>

#include "capture/graph/gst_filter_graph.h"
#include "capture/gst/gst_graph_format.h"

namespace capture {

Q_LOGGING_CATEGORY(lcGraph, "vistrel.graph", QtWarningMsg)

namespace {

// How long Stop waits for the pipeline to reach NULL before it leaves it to get there alone.
constexpr auto kShutDownTimeout = std::chrono::milliseconds(800);

// The system's words after the writer's own ("... file descriptor 31: File too large").
std::wstring WriteErrorReason(const gchar* debug, const gchar* message) {
    const std::string text = debug ? debug : "";
    const std::size_t colon = text.rfind(": ");
    if (colon != std::string::npos && colon + 2 < text.size())
        return WideFromUtf8(text.c_str() + colon + 2);
    return WideFromUtf8(message);
}

std::string PathOf(GstObject* object) {
    std::unique_ptr<gchar, GFreeDeleter> path(object ? gst_object_get_path_string(object)
                                                     : nullptr);
    return path ? std::string(path.get()) : std::string();
}

// A name that can be part of a file name.
std::string FileNamePart(const std::string& text) {
    std::string part = text;
    for (char& c : part)
        if (!g_ascii_isalnum(c) && c != '-' && c != '_' && c != '.') c = '_';
    return part;
}

}  // namespace

HRESULT CreateGstFilterGraph(ComPtr<IUnknown>& out) {
    out = nullptr;
    if (!gst_is_initialized()) return E_UNEXPECTED;
    auto graph = MakeCom<GstFilterGraph>();
    if (!graph->valid()) return E_OUTOFMEMORY;
    out = graph;
    return S_OK;
}

HRESULT CreateGstCaptureGraphBuilder(ComPtr<IUnknown>& out) {
    out = MakeCom<GstCaptureGraphBuilder>();
    return S_OK;
}

GstFilterGraph::GstFilterGraph() : pipeline_(ElementHandle::Adopt(gst_pipeline_new(nullptr))) {
    if (!pipeline_) return;
    // The system clock, not the sound output's: a sound server that falls behind would stop
    // every sink waiting on its clock, and with them the file branch and the preview.
    GstHandle<GstClock> clock = GstHandle<GstClock>::Adopt(gst_system_clock_obtain());
    gst_pipeline_use_clock(GST_PIPELINE(pipeline_.get()), clock.get());
    BusHandle bus = BusHandle::Adopt(gst_element_get_bus(pipeline_.get()));
    watch_ = std::make_unique<BusWatch>(bus.get(),
                                        [this](GstMessage* message) { OnBusMessage(message); });
}

GstFilterGraph::~GstFilterGraph() {
    BusWatch::Dispose(std::move(watch_));
    if (!pipeline_) return;
    if (file_ && !file_completed_) CompleteFile();
    const bool stopped = ShutDown();
    for (auto& s : sources_) {
        // The capture filters may outlive the graph: give their elements back unlinked. Those of
        // a pipeline still stopping on its own stay with it.
        if (stopped) gst_bin_remove(GST_BIN(pipeline_.get()), s->source->element());
        s->source->SetGraph(nullptr, s->name);
    }
}

bool GstFilterGraph::ShutDown() {
    if (abandoned_) return false;
    if (preview_) preview_->LogCounts();
    // The writer may use its descriptor until the pipeline is down: the output goes with it, on
    // the thread that stops it, never here (closing the descriptor waits for the disk).
    std::shared_ptr<GstFileOutput> file(std::move(file_));
    if (SetNullWithin(pipeline_, kShutDownTimeout, std::move(file))) return true;
    qCInfo(lcGraph) << "the pipeline did not stop in time; left to stop on its own";
    abandoned_ = true;
    return false;
}

HRESULT GstFilterGraph::AddFilter(IBaseFilter* filter, const wchar_t* name) {
    if (!filter) return E_POINTER;
    auto* source = dynamic_cast<GstSourceFilter*>(filter);
    if (!source || !source->element()) return E_INVALIDARG;
    if (FindSource(filter) || GST_OBJECT_PARENT(source->element())) return E_INVALIDARG;
    if (running()) return E_UNEXPECTED;
    // Named after its role, as every element of the graph, so that its errors say where they
    // came from; a second source of a kind is numbered.
    const char* kind = source->type() == MediaType::Video ? "camera" : "mic";
    const std::string role = UniqueChildName(pipeline_.get(), kind, "-source");
    gst_object_set_name(GST_OBJECT(source->element()), (role + "-source").c_str());
    if (!gst_bin_add(GST_BIN(pipeline_.get()), source->element())) return E_FAIL;

    if (source->type() == MediaType::Audio) {
        // Sound servers' sources carry the level themselves; others are left as they are.
        const DeviceSettings& settings = source->settings();
        GObjectClass* klass = G_OBJECT_GET_CLASS(source->element());
        GParamSpec* volume = g_object_class_find_property(klass, "volume");
        if (settings.volume && volume && G_PARAM_SPEC_VALUE_TYPE(volume) == G_TYPE_DOUBLE)
            g_object_set(source->element(), "volume", *settings.volume, nullptr);
        GParamSpec* mute = g_object_class_find_property(klass, "mute");
        if (settings.mute && mute && G_PARAM_SPEC_VALUE_TYPE(mute) == G_TYPE_BOOLEAN)
            g_object_set(source->element(), "mute", *settings.mute ? TRUE : FALSE, nullptr);
    }

    auto entry = std::make_unique<Source>();
    entry->filter = ComPtr<IBaseFilter>::Share(filter);
    entry->source = source;
    entry->name = name ? name : L"";
    entry->role = role;
    source->SetGraph(this, entry->name);
    sources_.push_back(std::move(entry));
    return S_OK;
}

GstFilterGraph::Source* GstFilterGraph::FindSource(IUnknown* object) {
    auto* source = dynamic_cast<GstSourceFilter*>(object);
    if (!source) return nullptr;
    for (auto& s : sources_)
        if (s->source == source) return s.get();
    return nullptr;
}

bool GstFilterGraph::running() const {
    return GST_STATE(pipeline_.get()) != GST_STATE_NULL ||
           GST_STATE_TARGET(pipeline_.get()) != GST_STATE_NULL;
}

HRESULT GstFilterGraph::Run() {
    // Playing again would start the file over: a file-writing graph runs once.
    if (abandoned_ || file_completed_) return E_UNEXPECTED;
    if (!running()) {
        ApplyCameraSettings();
        AttachFrameTap();
        // The camera opens anew: its pictures are counted from the next one.
        if (preview_) preview_->ResetShown();
        if (file_ && FAILED(file_->Prepare())) return E_FAIL;
        ran_ = true;
    }
    const GstStateChangeReturn change = gst_element_set_state(pipeline_.get(), GST_STATE_PLAYING);
    // A failure has posted its error on the bus; it reaches the handler from there.
    qCDebug(lcGraph) << "run:" << gst_element_state_change_return_get_name(change);
    if (change == GST_STATE_CHANGE_FAILURE) DumpGraph("run-failed");
    return S_OK;
}

HRESULT GstFilterGraph::Stop() {
    if (abandoned_) return VFW_E_TIMEOUT;
    HRESULT hr = S_OK;
    if (file_ && !file_completed_) hr = CompleteFile();
    if (!ShutDown()) hr = VFW_E_TIMEOUT;
    return hr;
}

// A file whose writer did not finish is set aside, so that nothing it still holds keeps the rest
// of the pipeline from stopping.
HRESULT GstFilterGraph::CompleteFile() {
    file_completed_ = true;
    GstState pending = GST_STATE_VOID_PENDING;
    gst_element_get_state(pipeline_.get(), nullptr, &pending, 0);
    if (pending == GST_STATE_PLAYING)
        gst_element_get_state(pipeline_.get(), nullptr, nullptr, GST_SECOND);
    const FileCompletion completion = file_->Complete();
    file_lost_ = file_->LostTime();
    switch (completion) {
        case FileCompletion::Completed:
            return S_OK;
        case FileCompletion::NotStarted:
            return S_FALSE;
        case FileCompletion::Cut:
            return VFW_E_FILE_CUT;
        case FileCompletion::NotSynced:
            return VFW_E_FILE_NOT_SYNCED;
        case FileCompletion::WriteFailed:
            if (MessageHandle error = file_->writer_error()) stop_event_ = ErrorEvent(error.get());
            file_->SetAside();
            return VFW_E_FILE_WRITE_FAILED;
        case FileCompletion::Unfinished:
            break;
    }
    file_->SetAside();
    return VFW_E_FILE_UNFINISHED;
}

HRESULT GstFilterGraph::GetLostTime(std::int64_t& lost_ms) {
    const GstClockTime lost = file_ && !file_completed_ ? file_->LostTime() : file_lost_;
    lost_ms = static_cast<std::int64_t>(lost / GST_MSECOND);
    return S_OK;
}

HRESULT GstFilterGraph::GetStopEvent(GraphEvent& event) {
    if (!stop_event_) return S_FALSE;
    event = *stop_event_;
    return S_OK;
}

HRESULT GstFilterGraph::SetFileDescriptor(int fd) {
    if (!file_ || running()) return E_UNEXPECTED;
    return file_->SetDescriptor(fd);
}

// The sink draws into the owner, the panel's native child, which the window itself places and
// shows: style and visibility leave nothing to do.
HRESULT GstFilterGraph::put_WindowStyle(long) { return S_OK; }

HRESULT GstFilterGraph::put_Owner(OAHWND owner) {
    // The sink asks on the bus when it opens; one already past its question is told directly.
    if (watch_) watch_->SetWindowHandle(owner);
    if (preview_) preview_->SetWindowHandle(owner);
    return S_OK;
}

HRESULT GstFilterGraph::SetWindowPosition(long, long, long width, long height) {
    if (width <= 0 || height <= 0) return E_INVALIDARG;
    panel_width_ = width;
    panel_height_ = height;
    if (preview_) preview_->SetPanelSize(width, height);
    return S_OK;
}

HRESULT GstFilterGraph::put_Visible(long) { return S_OK; }

HRESULT GstFilterGraph::RepaintVideo() {
    if (preview_) preview_->Repaint();
    return S_OK;
}

HRESULT GstFilterGraph::SetNotify(std::function<void(const GraphEvent&)> handler) {
    handler_ = std::move(handler);
    if (handler_ && pending_ && watch_) watch_->Wake();
    return S_OK;
}

void GstFilterGraph::OnBusMessage(GstMessage* message) {
    std::optional<GraphEvent> event;
    if (message) {
        GstObject* from = GST_MESSAGE_SRC(message);
        const bool in_file = file_ && file_->Contains(from);
        switch (GST_MESSAGE_TYPE(message)) {
            case GST_MESSAGE_ERROR: {
                DumpGraph(std::string("error-") + (from ? GST_OBJECT_NAME(from) : "unknown"));
                if (in_file) file_->MarkFailed(message);
                event = ErrorEvent(message);
                // A lost microphone leaves the picture going; the file's failures leave it too.
                if (!in_file && event->device != GraphEvent::Device::Microphone)
                    pictures_failed_ = true;
                break;
            }
            case GST_MESSAGE_ELEMENT: {
                const GstStructure* structure = gst_message_get_structure(message);
                if (in_file && structure &&
                    gst_structure_has_name(structure, GstFileOutput::kBehindMessage)) {
                    // Not an end: told at once, past the one event that ends the recording.
                    if (handler_ && !error_seen_) {
                        ComPtr<IUnknown> keep =
                            ComPtr<IUnknown>::Share(static_cast<IMediaControl*>(this));
                        std::function<void(const GraphEvent&)> handler = handler_;
                        handler(GraphEvent{GraphEvent::Kind::FileBehind, true, {},
                                           WideFromUtf8(PathOf(from).c_str())});
                    }
                    break;
                }
                if (in_file && structure &&
                    gst_structure_has_name(structure, GstFileOutput::kStalledMessage)) {
                    qCInfo(lcGraph) << "the file writer stalled";
                    event = GraphEvent{GraphEvent::Kind::FileStalled,
                                       true,
                                       {},
                                       WideFromUtf8(PathOf(from).c_str())};
                }
                break;
            }
            case GST_MESSAGE_WARNING:
                qCInfo(lcGraph).noquote() << "warning from" << PathOf(from).c_str();
                break;
            default:
                break;
        }
    }
    // A microphone that is lost ends its own stream only: the picture goes on (a file fills
    // the sound with silence), so it is told once, and what fails later is still told.
    const bool microphone_lost = event && event->device == GraphEvent::Device::Microphone &&
                                 event->streamed;
    if (microphone_lost && !microphone_lost_seen_ && !error_seen_) {
        microphone_lost_seen_ = true;
        pending_notice_ = std::move(event);
    } else if (event && !microphone_lost && !error_seen_) {
        error_seen_ = true;
        pending_ = std::move(event);
    }
    DeliverPending();
}

GraphEvent GstFilterGraph::ErrorEvent(GstMessage* message) {
    GstObject* from = GST_MESSAGE_SRC(message);
    const bool in_file = file_ && file_->Contains(from);
    GError* error = nullptr;
    gchar* debug = nullptr;
    gst_message_parse_error(message, &error, &debug);
    const std::string path = PathOf(from);
    qCInfo(lcGraph).noquote() << "error from" << path.c_str()
                              << (error ? g_quark_to_string(error->domain) : "")
                              << (error ? error->code : 0);
    GraphEvent found{GraphEvent::Kind::Error, writes_file(),
                     WideFromUtf8(error ? error->message : nullptr), WideFromUtf8(path.c_str())};
    if (Source* source = in_file ? nullptr : SourceOf(from)) {
        found.device = source->source->type() == MediaType::Video ? GraphEvent::Device::Camera
                                                                  : GraphEvent::Device::Microphone;
        found.streamed = source->streamed->load(std::memory_order_acquire);
    }
    if (in_file && file_->IsWriter(from) && error) {
        found.kind = error->domain == GST_RESOURCE_ERROR &&
                             error->code == GST_RESOURCE_ERROR_NO_SPACE_LEFT
                         ? GraphEvent::Kind::FileFull
                         : GraphEvent::Kind::FileWriteError;
        found.reason = WriteErrorReason(debug, error->message);
    }
    if (error) g_error_free(error);
    g_free(debug);
    return found;
}

void GstFilterGraph::DeliverPending() {
    if (!handler_ || (!pending_ && !pending_notice_)) return;
    // The handler may stop and release this graph; it stays alive until the calls return.
    ComPtr<IUnknown> keep = ComPtr<IUnknown>::Share(static_cast<IMediaControl*>(this));
    for (std::optional<GraphEvent>* slot : {&pending_notice_, &pending_}) {
        if (!*slot || !handler_) continue;
        GraphEvent event = std::move(**slot);
        slot->reset();
        std::function<void(const GraphEvent&)> handler = handler_;
        handler(event);
    }
}

GstFilterGraph::Source* GstFilterGraph::SourceOf(GstObject* object) {
    if (!object) return nullptr;
    for (auto& s : sources_) {
        GstObject* element = GST_OBJECT(s->source->element());
        if (object == element || gst_object_has_as_ancestor(object, element)) return s.get();
    }
    return nullptr;
}

void GstFilterGraph::DumpGraph(const std::string& what) {
    const std::string name =
        "vistrel-" + std::string(GST_OBJECT_NAME(pipeline_.get())) + "-" + FileNamePart(what);
    qCInfo(lcGraph).noquote() << "graph failed:" << name.c_str();
    // Writes nothing unless GST_DEBUG_DUMP_DOT_DIR is set.
    GST_DEBUG_BIN_TO_DOT_FILE(GST_BIN(pipeline_.get()), GST_DEBUG_GRAPH_SHOW_ALL, name.c_str());
}

HRESULT GstFilterGraph::BuildFailed(const std::string& what) {
    DumpGraph(what + "-build-failed");
    return E_FAIL;
}

std::optional<VideoFormat> GstFilterGraph::CameraFormat(IUnknown* camera) {
    Source* source = FindSource(camera);
    return source ? source->format : std::nullopt;
}

HRESULT GstFilterGraph::SetCameraFormat(IUnknown* camera, const VideoFormat& format) {
    Source* source = FindSource(camera);
    if (!source || source->source->type() != MediaType::Video) return E_INVALIDARG;
    if (running()) return E_UNEXPECTED;
    source->format = format;
    if (source->format_filter) {
        CapsHandle caps = CapsFromFormat(format);
        g_object_set(source->format_filter.get(), "caps", caps.get(), nullptr);
    }
    return S_OK;
}

HRESULT GstMuxFilter::QueryFilterInfo(FILTER_INFO& info) {
    info.achName = L"AVI Mux";
    info.pGraph = graph_;
    return S_OK;
}

// The multiplexer has no master stream of its own: the video is held at its rate by videorate
// and the sound made continuous by audiorate, both from the same start, so the sound already
// paces the file. The choice is only checked and kept.
HRESULT GstMuxFilter::SetMasterStream(long stream) {
    if (stream < -1 || stream >= static_cast<long>(graph_->mux_streams())) return E_INVALIDARG;
    master_stream_ = stream;
    return S_OK;
}

HRESULT GstFileSinkFilter::QueryFilterInfo(FILTER_INFO& info) {
    info.achName = L"File Writer";
    info.pGraph = graph_;
    return S_OK;
}

HRESULT GstFileSinkFilter::GetCurFile(std::wstring& path) {
    path = path_;
    return S_OK;
}

HRESULT GstFileSinkFilter::SetFileDescriptor(int fd) { return graph_->SetFileDescriptor(fd); }

}  // namespace capture
