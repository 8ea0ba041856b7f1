// A capture platform for tests: the devices, their names and the result of every call are set by
// the test, and every call is written to a log so a test can check what was done and in which
// order. The script is read at the moment of each call, so a test may change it between clicks.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "capture/dshow.h"

namespace fake {

// One camera or microphone as its category lists it.
struct Device {
    std::wstring name;
    HRESULT bind_to_storage = S_OK;
    HRESULT read = S_OK;
    HRESULT bind_to_object = S_OK;
    // Interfaces the device's filter refuses, by name ("ISpecifyPropertyPages").
    std::map<std::string, HRESULT> refuse;
    std::vector<PropertyPageId> pages;
};

// The bytes of a small complete AVI file: one stream, one frame, its index.
std::string CompleteAvi();

struct Script {
    // A class missing here is made.
    std::map<Clsid, HRESULT> create_instance;
    // A category missing here gives S_OK with an enumerator when it has devices, S_FALSE and
    // none when it is empty. S_OK set here gives an enumerator even for an empty category.
    std::map<DeviceCategory, HRESULT> class_enumerator;
    std::vector<Device> cameras;
    std::vector<Device> microphones;

    HRESULT set_filtergraph = S_OK;
    // A stream missing here connects. A stream without a source fails with E_POINTER first.
    std::map<std::pair<PinCategory, MediaType>, HRESULT> render_stream;
    // Interfaces that the graph, the multiplexer and the stream configuration refuse:
    // "IVideoWindow", "IMediaControl", "IMediaEventEx", "IConfigAviMux", "ISpecifyPropertyPages".
    std::map<std::string, HRESULT> refuse;
    HRESULT set_output_file_name = S_OK;
    HRESULT find_interface = S_OK;
    HRESULT run = S_OK;
    HRESULT stop = S_OK;
    // What GetStopEvent tells after a Stop, as a graph whose write failed while it stopped does.
    std::optional<GraphEvent> stop_event;
    // What a graph that ran writes into its file's descriptor when it is stopped: by default a
    // small complete AVI file, as a recording that went well leaves.
    std::string written = CompleteAvi();
    HRESULT get_pages = S_OK;
    std::vector<PropertyPageId> stream_format_pages{PropertyPageId::StreamFormat};

    // Runs while a property frame is open, as the user's time inside the modal frame.
    std::function<void()> while_frame_open;

    // What the camera sees, as one grey level over the whole picture of the frame tap; none: the
    // tap has no picture yet.
    std::optional<uint8_t> picture_level;
};

// A property frame as it was asked for.
struct FrameShown {
    QWidget* owner = nullptr;
    std::wstring caption;
    // For identity only: the object may be gone by the time the test looks.
    const IUnknown* object = nullptr;
    // The device the object belongs to.
    std::wstring device;
    std::vector<PropertyPageId> pages;
};

class FakeGraph;
struct World;

class FakePlatform : public ComPlatform {
  public:
    FakePlatform();
    ~FakePlatform() override;

    HRESULT CoInitialize() override;
    void CoUninitialize() override;
    HRESULT CoCreateInstance(Clsid clsid, ComPtr<IUnknown>& out) override;
    HRESULT OleCreatePropertyFrame(QWidget* owner, int x, int y, const std::wstring& caption,
                                   IUnknown* object, const CAUUID& pages) override;

    Script& script();
    const std::vector<std::string>& log() const;
    void ClearLog();
    // Puts a test's own marker into the log, to order outside events among the calls.
    void Note(std::string entry);
    // Position of the first entry equal to `entry` at or after `from`; npos when there is none.
    std::size_t Find(const std::string& entry, std::size_t from = 0) const;
    bool Logged(const std::string& entry) const { return Find(entry) != npos; }
    bool LoggedStartingWith(const std::string& prefix) const;
    std::size_t Count(const std::string& entry) const;
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

    const std::vector<FrameShown>& frames() const;
    // CoInitialize calls not yet balanced.
    int com_count() const;
    // Fake graphs that still exist.
    int live_graphs() const;
    // The graph made last, while it exists.
    FakeGraph* last_graph() const;

  private:
    std::shared_ptr<World> world_;
};

// What the objects share: the script, the log, the graphs alive. Each object keeps it alive.
struct World {
    Script script;
    std::vector<std::string> log;
    std::vector<FrameShown> frames;
    std::vector<FakeGraph*> graphs;
    int graphs_made = 0;
    int com_count = 0;

    void Log(std::string entry) { log.push_back(std::move(entry)); }
};

class FakeFilter : public IBaseFilter, public ISpecifyPropertyPages {
  public:
    FakeFilter(std::shared_ptr<World> world, DeviceCategory category, std::size_t index);
    ~FakeFilter() override;
    HRESULT QueryFilterInfo(FILTER_INFO& info) override;
    HRESULT GetPages(CAUUID& pages) override;
    HRESULT CanQuery(const char* interface_name) override;

    const Device& device() const;
    DeviceCategory category() const { return category_; }
    // The name it was added to a graph under, and that graph while it exists.
    std::wstring graph_name;
    FakeGraph* graph = nullptr;

  private:
    std::shared_ptr<World> world_;
    DeviceCategory category_;
    std::size_t index_;
};

class FakeGraph : public IGraphBuilder,
                  public IMediaControl,
                  public IVideoWindow,
                  public IMediaEventEx,
                  public IFrameTap,
                  public IPreviewShown,
                  public IFileLosses {
  public:
    explicit FakeGraph(std::shared_ptr<World> world);
    ~FakeGraph() override;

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
    HRESULT CanQuery(const char* interface_name) override;

    // A failure while the graph runs, delivered through the handler given to SetNotify. Tells
    // the handler whether the graph writes a file. False when no handler was given.
    bool RaiseError(const std::wstring& reason, GraphEvent::Kind kind = GraphEvent::Kind::Error);
    // A capture device's failure: lost after it streamed, or refused at the start.
    bool RaiseDeviceError(const std::wstring& reason, GraphEvent::Device device, bool streamed);

    // 1 for the first graph made, 2 for the next ...
    const int serial;
    bool running = false;
    int runs = 0;
    std::vector<ComPtr<IBaseFilter>> filters;
    // Set when a builder names the file this graph writes, and the descriptor given for it.
    std::wstring output_file;
    int output_fd = -1;
    long window_style = 0;
    OAHWND owner = 0;
    long visible = OAFALSE;
    std::function<void(const GraphEvent&)> notify;
    // Size asked of the frame tap; 0 × 0 when none was.
    int tap_width = 0;
    int tap_height = 0;
    // How long the preview has shown pictures, as the test says; none: no picture yet. Every
    // start and stop clears it, as a camera opened again shows nothing at first.
    std::optional<std::int64_t> shown_ms;
    // Pictures come only from a graph that was run with its preview video rendered, until an
    // error other than the file's is raised.
    bool preview_video = false;
    bool pictures_failed = false;
    // What the disk did not take of the file, as the test says.
    std::int64_t lost_ms = 0;

  private:
    bool Raise(const std::wstring& reason, GraphEvent::Kind kind, GraphEvent::Device device,
               bool streamed);

    std::shared_ptr<World> world_;
};

class FakeMux : public IBaseFilter, public IConfigAviMux {
  public:
    FakeMux(std::shared_ptr<World> world, std::wstring path);
    HRESULT QueryFilterInfo(FILTER_INFO& info) override;
    HRESULT SetMasterStream(long stream) override;
    HRESULT CanQuery(const char* interface_name) override;

    std::wstring path;
    long master_stream = -1;

  private:
    std::shared_ptr<World> world_;
};

class FakeFileSink : public IFileSinkFilter {
  public:
    FakeFileSink(std::shared_ptr<World> world, FakeGraph* graph, std::wstring file)
        : path(std::move(file)), world_(std::move(world)), graph_(graph) {}
    HRESULT GetCurFile(std::wstring& out) override;
    HRESULT SetFileDescriptor(int fd) override;
    std::wstring path;

  private:
    std::shared_ptr<World> world_;
    FakeGraph* graph_;  // not owned: the window's graph slot keeps it
};

class FakeStreamConfig : public IAMStreamConfig, public ISpecifyPropertyPages {
  public:
    FakeStreamConfig(std::shared_ptr<World> world, std::wstring device);
    HRESULT GetStreamCaps(std::vector<VideoFormat>& formats) override;
    HRESULT GetFormat(VideoFormat& format) override;
    HRESULT SetFormat(const VideoFormat& format) override;
    HRESULT GetPages(CAUUID& pages) override;
    HRESULT CanQuery(const char* interface_name) override;

    std::wstring device;
    VideoFormat format{"YUY2", 640, 480, 30, 1};

  private:
    std::shared_ptr<World> world_;
};

class FakeCaptureBuilder : public ICaptureGraphBuilder2 {
  public:
    explicit FakeCaptureBuilder(std::shared_ptr<World> world);
    HRESULT SetFiltergraph(IGraphBuilder* graph) override;
    HRESULT RenderStream(PinCategory category, MediaType type, IUnknown* source,
                         IBaseFilter* intermediate, IBaseFilter* sink) override;
    HRESULT SetOutputFileName(MediaSubtype type, const wchar_t* path, ComPtr<IBaseFilter>& mux,
                              ComPtr<IFileSinkFilter>& sink) override;
    HRESULT FindInterface(PinCategory category, MediaType type, IBaseFilter* filter,
                          ComPtr<IAMStreamConfig>& out) override;

    ComPtr<IGraphBuilder> graph;

  private:
    std::shared_ptr<World> world_;
};

// The fake behind a slot, or null when the slot is empty or holds something else.
template <class Fake, class I>
Fake* As(const ComPtr<I>& slot) {
    return slot ? dynamic_cast<Fake*>(static_cast<IUnknown*>(slot.Get())) : nullptr;
}

// Text of a wide string for log entries and messages.
std::string Narrow(const std::wstring& text);

}  // namespace fake
