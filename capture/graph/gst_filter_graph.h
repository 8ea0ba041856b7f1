// The filter graph on GStreamer: one pipeline with the capture sources the window added and the
// branches the capture graph builder rendered from them. Used by the builder and by tests.
//
//   "camera-source" → "camera-format" → "camera-tee" ─┬→ "preview" (gst_preview_branch.h)
//                                                    ├→ "tap" (gst_frame_tap.h)
//                                                    └→ "file-output" (gst_file_output.h)
//   "mic-source" → "mic-tee" ─┬→ "listen" (gst_listening_branch.h)
//                             └→ "file-output"
//
// Each branch is a bin of its own, linked from a new pad of its source's tee and unlinked as a
// whole. The seconds kept before a motion are taken from the same tees (gst_precapture_tap.h,
// gst_precapture_source.h).
//
// Implemented in gst_graph.cpp (state, bus, window) and gst_graph_branches.cpp (building).
#pragma once

#include <gst/gst.h>

#include <QLoggingCategory>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/devices/gst_devices.h"
#include "capture/dshow.h"
#include "capture/graph/gst_bus_watch.h"
#include "capture/graph/gst_frame_tap.h"
#include "capture/graph/gst_listening_branch.h"
#include "capture/graph/gst_preview_branch.h"
#include "capture/gst/gst_handle.h"
#include "capture/output/gst_file_output.h"
#include "capture/output/gst_precapture_source.h"
#include "capture/output/gst_precapture_tap.h"

namespace capture {

Q_DECLARE_LOGGING_CATEGORY(lcGraph)

class GstFilterGraph : public IGraphBuilder,
                       public IMediaControl,
                       public IVideoWindow,
                       public IMediaEventEx,
                       public IFrameTap,
                       public IPreviewShown,
                       public IPreCapture,
                       public IFileLosses {
  public:
    GstFilterGraph();
    ~GstFilterGraph() override;
    bool valid() const { return static_cast<bool>(pipeline_); }

    HRESULT AddFilter(IBaseFilter* filter, const wchar_t* name) override;

    HRESULT Run() override;
    HRESULT Stop() override;

    HRESULT put_WindowStyle(long style) override;
    HRESULT put_Owner(OAHWND owner) override;
    HRESULT SetWindowPosition(long left, long top, long width, long height) override;
    HRESULT put_Visible(long visible) override;
    HRESULT RepaintVideo() override;

    HRESULT SetNotify(std::function<void(const GraphEvent&)> handler) override;
    HRESULT GetStopEvent(GraphEvent& event) override;

    HRESULT SetTapSize(int width, int height) override;
    HRESULT CopyLatestFrame(uint8_t* rgb_bottom_up, int width, int height) override;

    HRESULT GetShownTime(std::int64_t& shown_ms) override;

    HRESULT GetLostTime(std::int64_t& lost_ms) override;

    HRESULT FillPreCapture(std::shared_ptr<PreCaptureBuffer> buffer) override;
    HRESULT BeginFileWith(PreCaptureBuffer& buffer) override;

    // Building, for the capture graph builder. Each returns E_FAIL when an element cannot be
    // made or linked, and leaves the pipeline as it was.
    struct Source;
    Source* FindSource(IUnknown* object);
    bool running() const;
    HRESULT RenderPreviewVideo(Source& source);
    HRESULT RenderPreviewAudio(Source& source);
    HRESULT CreateFileOutput(const std::string& path);
    HRESULT RenderCapture(Source& source);
    bool writes_file() const { return static_cast<bool>(file_); }
    std::size_t mux_streams() const { return file_ ? file_->inputs() : 0; }
    HRESULT SetFileDescriptor(int fd);

    // The camera's format, chosen at its first rendered branch; changing it while stopped
    // applies at the next Run.
    std::optional<VideoFormat> CameraFormat(IUnknown* camera);
    HRESULT SetCameraFormat(IUnknown* camera, const VideoFormat& format);

    struct Source {
        ComPtr<IBaseFilter> filter;  // counted: the window may drop its slot first
        GstSourceFilter* source = nullptr;
        std::wstring name;
        std::string role;             // "camera" or "mic": what its elements are named after
        ElementHandle format_filter;  // camera only: the chosen format
        ElementHandle tee;
        std::optional<VideoFormat> format;
        bool preview = false;  // the picture (the graph's preview_) or the listening
        std::unique_ptr<GstListeningBranch> listening;
        bool capture = false;
        // Set once the device has handed over its first data (a probe on the tee holds it too).
        std::shared_ptr<std::atomic<bool>> streamed = std::make_shared<std::atomic<bool>>(false);
    };

  private:
    HRESULT EnsureHead(Source& source);
    HRESULT CompleteFile();
    // NULL within a bound; false when the pipeline had to be left to stop on its own.
    bool ShutDown();
    void OnBusMessage(GstMessage* message);
    void DeliverPending();
    // An error message on the bus as the window is told of it.
    GraphEvent ErrorEvent(GstMessage* message);
    // A camera format chosen in the format dialog since the graph was built.
    void ApplyCameraSettings();
    void RemovePreviewVideo(Source& source);
    void AttachFrameTap();
    // The file output's input for a source: from its tee, or from the seconds kept before a
    // motion.
    HRESULT LinkFileInput(Source& source);
    // Where GStreamer's dot-dir variable is set, the pipeline's graph as "vistrel-PIPELINE-what"
    // (`what` saying what failed), for a look at where it failed.
    void DumpGraph(const std::string& what);
    // A build step failed: E_FAIL, with the graph dumped.
    HRESULT BuildFailed(const std::string& what);

    ElementHandle pipeline_;
    std::unique_ptr<BusWatch> watch_;
    std::vector<std::unique_ptr<Source>> sources_;

    std::unique_ptr<GstPreviewBranch> preview_;  // the picture, from the camera's tee
    long panel_width_ = 0;
    long panel_height_ = 0;
    std::unique_ptr<GstFrameTap> tap_;  // only where the window asked for one
    // Record on motion: the preview's branches that keep the seconds before a motion, and the
    // kept seconds a file begins with.
    std::unique_ptr<GstPreCaptureTap> precapture_tap_;
    std::unique_ptr<GstPreCaptureFeed> precapture_feed_;

    std::unique_ptr<GstFileOutput> file_;
    bool file_completed_ = false;
    GstClockTime file_lost_ = 0;  // what the disk did not take, once the file is completed
    bool abandoned_ = false;      // left to stop on its own: never touched again

    // The capture source an element belongs to; null for the rest of the graph.
    Source* SourceOf(GstObject* object);

    std::function<void(const GraphEvent&)> handler_;
    std::optional<GraphEvent> pending_;
    bool error_seen_ = false;
    // A microphone lost while the picture goes on: told once, and no end of the graph's.
    std::optional<GraphEvent> pending_notice_;
    bool microphone_lost_seen_ = false;
    // Pictures can come only from a graph that was run and whose sources and preview have not
    // failed; the file output failing leaves them alone.
    bool ran_ = false;
    bool pictures_failed_ = false;
    std::optional<GraphEvent> stop_event_;
};

// The multiplexer made by SetOutputFileName. It keeps its graph alive.
class GstMuxFilter : public IBaseFilter, public IConfigAviMux {
  public:
    explicit GstMuxFilter(ComPtr<GstFilterGraph> graph) : graph_(std::move(graph)) {}
    HRESULT QueryFilterInfo(FILTER_INFO& info) override;
    HRESULT SetMasterStream(long stream) override;
    GstFilterGraph* graph() const { return graph_.Get(); }

  private:
    ComPtr<GstFilterGraph> graph_;
    long master_stream_ = -1;
};

// The file writer made by SetOutputFileName.
class GstFileSinkFilter : public IBaseFilter, public IFileSinkFilter {
  public:
    GstFileSinkFilter(ComPtr<GstFilterGraph> graph, std::wstring path)
        : graph_(std::move(graph)), path_(std::move(path)) {}
    HRESULT QueryFilterInfo(FILTER_INFO& info) override;
    HRESULT GetCurFile(std::wstring& path) override;
    HRESULT SetFileDescriptor(int fd) override;

  private:
    ComPtr<GstFilterGraph> graph_;
    std::wstring path_;
};

class GstCaptureGraphBuilder : public ICaptureGraphBuilder2 {
  public:
    HRESULT SetFiltergraph(IGraphBuilder* graph) override;
    HRESULT RenderStream(PinCategory category, MediaType type, IUnknown* source,
                         IBaseFilter* intermediate, IBaseFilter* sink) override;
    HRESULT SetOutputFileName(MediaSubtype type, const wchar_t* path, ComPtr<IBaseFilter>& mux,
                              ComPtr<IFileSinkFilter>& sink) override;
    HRESULT FindInterface(PinCategory category, MediaType type, IBaseFilter* filter,
                          ComPtr<IAMStreamConfig>& out) override;

  private:
    ComPtr<GstFilterGraph> graph_;
};

}  // namespace capture
