// The filter graph on GStreamer: one pipeline with the capture sources the window added and the
// branches the capture graph builder rendered from them. Used by the builder and by tests.
#pragma once

#include <gst/gst.h>

#include <QLoggingCategory>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/dshow.h"
#include "capture/gst_bus_watch.h"
#include "capture/gst_devices.h"
#include "capture/gst_file_output.h"
#include "capture/gst_frame_tap.h"
#include "capture/gst_handle.h"
#include "capture/gst_precapture_source.h"
#include "capture/gst_precapture_tap.h"

namespace capture {

Q_DECLARE_LOGGING_CATEGORY(lcGraph)

class GstFilterGraph : public IGraphBuilder,
                       public IMediaControl,
                       public IVideoWindow,
                       public IMediaEventEx,
                       public IFrameTap,
                       public IPreviewShown,
                       public IPreCapture {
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

    HRESULT SetNotify(std::function<void(const GraphEvent&)> handler) override;

    HRESULT SetTapSize(int width, int height) override;
    HRESULT CopyLatestFrame(uint8_t* rgb_bottom_up, int width, int height) override;

    HRESULT GetShownTime(std::int64_t& shown_ms) override;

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
        ElementHandle format_filter;  // camera only: the chosen format
        ElementHandle tee;
        std::optional<VideoFormat> format;
        bool preview = false;
        bool capture = false;
    };

  private:
    HRESULT EnsureHead(Source& source);
    HRESULT CompleteFile();
    // NULL within a bound; false when the pipeline had to be left to stop on its own.
    bool ShutDown();
    void OnBusMessage(GstMessage* message);
    void DeliverPending();
    HRESULT LinkBranch(Source& source, const std::vector<ElementHandle>& chain, GstPad* end);
    // A camera format chosen in the format dialog since the graph was built.
    void ApplyCameraSettings();
    void RemovePreviewVideo(Source& source);
    void AttachFrameTap();
    void RemoveFrameTap(Source& source);
    // Notes the first picture that reaches `sink` after each start.
    void WatchShownPictures(GstElement* sink);
    // The file output's input for a source: from its tee, or from the seconds kept before a
    // motion.
    HRESULT LinkFileInput(Source& source);
    void RemoveElements(const std::vector<ElementHandle>& elements);

    ElementHandle pipeline_;
    std::unique_ptr<BusWatch> watch_;
    std::vector<std::unique_ptr<Source>> sources_;

    ElementHandle video_sink_;
    ElementHandle panel_size_;  // ximagesink only: scales the picture to the panel
    long panel_width_ = 0;
    long panel_height_ = 0;
    long window_style_ = 0;
    long visible_ = OAFALSE;
    std::unique_ptr<GstFrameTap> tap_;  // only where the window asked for one
    // Monotonic time (µs) of the first picture at the preview's video sink since the last start;
    // 0 before it. Written by the streaming thread.
    std::atomic<gint64> first_shown_us_{0};
    // Record on motion: the preview's branches that keep the seconds before a motion, and the
    // kept seconds a file begins with.
    std::unique_ptr<GstPreCaptureTap> precapture_tap_;
    std::unique_ptr<GstPreCaptureFeed> precapture_feed_;

    std::unique_ptr<GstFileOutput> file_;
    bool file_completed_ = false;
    bool abandoned_ = false;  // left to stop on its own: never touched again

    std::function<void(const GraphEvent&)> handler_;
    std::optional<GraphEvent> pending_;
    bool error_seen_ = false;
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

// Whether xvimagesink can open the display; asked once per process.
bool XvImageSinkUsable();

}  // namespace capture
