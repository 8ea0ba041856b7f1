// The GStreamer graph as the window builds it, with the test devices, read back by ffprobe.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPixmap>
#include <QProcess>
#include <QScreen>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QWidget>

#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "capture/dshow.h"
#include "capture/output/precapture_buffer.h"
#include "capture/platform/gst_platform.h"
#include "x11/capture/capture_test_devices.h"

namespace {

using x11test::BindDevice;
using x11test::Spin;

// Everything a test run needs once per process: the test device plugin with a registry of its
// own in a folder removed at exit, GStreamer, and the application object.
struct Session {
    QTemporaryDir dir;
    capture::GstComPlatform platform;
    std::unique_ptr<QApplication> app;
    bool ready = false;
};

// Builds the shared state on the first call only: `tried` is set before any setup, so a failed
// setup is not retried and every later call returns the same `session`, with `ready` still false.
Session& TheSession() {
    static Session session;
    static bool tried = false;
    if (tried) return session;
    tried = true;
    // With no usable folder or no built plugin the session stays not ready, and
    // `CaptureGraphTest::SetUp` skips every test.
    if (!session.dir.isValid() || !x11test::PluginBuilt()) return session;
    x11test::UseTestDevicesPlugin(session.dir);
    // Another suite of this process may have an application object already.
    session.ready = x11test::StartPlatform(session.platform, session.app);
    return session;
}

// The application object goes before the process exits: destroyed among the statics at exit,
// after Qt's own, it crashes.
class SessionEnd : public ::testing::Environment {
  public:
    // Runs after the last test and before static destruction, so the application object is
    // destroyed while Qt's own statics are still alive.
    void TearDown() override { TheSession().app.reset(); }
};
// `AddGlobalTestEnvironment` takes ownership of the raw pointer handed over by `release`. The
// namespace-scope initializer registers the environment at static initialization, before gtest
// runs any test.
const auto* const kSessionEnd =
    ::testing::AddGlobalTestEnvironment(std::make_unique<SessionEnd>().release());

// Runs a tool with a bound on its time; its standard output, or nothing when it failed.
std::optional<QByteArray> RunTool(const QString& program, const QStringList& args,
                                  QByteArray* errors = nullptr) {
    // Each tool gets at most 60 seconds. On a timeout it is killed and waited for again so the
    // process is reaped, and no output is returned.
    QProcess process;
    process.start(program, args);
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished();
        return std::nullopt;
    }
    // Standard error is read before the exit is checked, so a failing run still fills `errors` for
    // the test's message.
    if (errors) *errors = process.readAllStandardError();
    // A crash or a non-zero exit code discards standard output: callers cannot tell a failed run
    // from empty output.
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return std::nullopt;
    return process.readAllStandardOutput();
}

struct Probe {
    std::optional<double> duration;  // of the whole file; none without an index
    std::vector<QJsonObject> video;
    std::vector<QJsonObject> audio;
};

// When ffprobe fails the probe stays empty: no duration and no streams, so the callers' assertions
// on `duration` fail first.
Probe ProbeFile(const QString& path) {
    Probe probe;
    auto out =
        RunTool("ffprobe", {"-v", "error", "-show_streams", "-show_format", "-of", "json", path});
    if (!out) return probe;
    const QJsonObject root = QJsonDocument::fromJson(*out).object();
    const QJsonValue duration = root["format"].toObject()["duration"];
    // ffprobe's JSON gives durations as strings, so only a string value counts as present; any
    // other form leaves `duration` empty.
    if (duration.isString()) probe.duration = duration.toString().toDouble();
    for (const QJsonValue& stream : root["streams"].toArray()) {
        const QJsonObject s = stream.toObject();
        // Streams of any other type are dropped.
        if (s["codec_type"] == "video") probe.video.push_back(s);
        if (s["codec_type"] == "audio") probe.audio.push_back(s);
    }
    return probe;
}

// PCM streams carry no duration of their own; their length is counted in samples.
double StreamDuration(const QJsonObject& stream) {
    // Example: `time_base` "1/44100" with `nb_frames` "132300" gives 132300 × 1 / 44100 = 3.0
    // seconds. A missing or zero denominator gives 0.
    if (stream["duration"].isString()) return stream["duration"].toString().toDouble();
    const QStringList base = stream["time_base"].toString().split('/');
    if (base.size() != 2 || base[1].toDouble() <= 0) return 0;
    return stream["nb_frames"].toString().toDouble() * base[0].toDouble() / base[1].toDouble();
}

double FrameRate(const QJsonObject& stream) {
    // "30/1" gives 30 and "30000/1001" about 29.97. A missing or malformed rate gives 0.
    const QStringList parts = stream["r_frame_rate"].toString().split('/');
    return parts.size() == 2 && parts[1].toDouble() > 0 ? parts[0].toDouble() / parts[1].toDouble()
                                                        : 0;
}

// A native window that Qt never paints over.
class VideoWidget : public QWidget {
  public:
    explicit VideoWidget(QWidget* parent) : QWidget(parent) {}
    // With no paint engine Qt draws nothing into this widget, so its surface is left to the video
    // sink.
    QPaintEngine* paintEngine() const override { return nullptr; }
};

// The video goes into a native child of the panel, as in the main window.
struct Panel {
    // `Spin(100)` lets the window appear before its native id is handed to the graph as the video
    // owner.
    explicit Panel(int width, int height) {
        top.setGeometry(0, 0, width, height);
        video = new VideoWidget(&top);
        // `WA_NativeWindow` gives the child an X window of its own, and that window's id becomes
        // the sink's owner.
        video->setAttribute(Qt::WA_NativeWindow);
        video->setAttribute(Qt::WA_NoSystemBackground);
        video->setAttribute(Qt::WA_OpaquePaintEvent);
        video->setAttribute(Qt::WA_PaintOnScreen);
        video->setGeometry(0, 0, width, height);
        top.show();
        Spin(100);
    }
    QWidget top;
    // Owned by `top` through Qt's parent link and deleted with it.
    QWidget* video;  // child of top
};

struct Graph {
    ComPtr<IGraphBuilder> graph;
    ComPtr<ICaptureGraphBuilder2> builder;
    ComPtr<IBaseFilter> camera;
    ComPtr<IBaseFilter> microphone;
    ComPtr<IVideoWindow> window;
    ComPtr<IBaseFilter> mux;
    ComPtr<IFileSinkFilter> sink;
    ComPtr<IMediaControl> control;
    std::vector<GraphEvent> events;
    // One entry for each entry of `events`, at the same index: whether that notification came on
    // the application's thread.
    std::vector<bool> on_ui_thread;
};

// The steps and their order as the main window builds its graph.
HRESULT Build(ComPlatform& platform, Graph& g, const std::wstring& camera,
              const std::wstring& microphone, const QString& file, Panel& panel,
              const std::function<void(Graph&)>& before_file = {}) {
    // Each failure returns at once and leaves `g` partly filled, so callers still `Release` it or
    // let the pointers go. The microphone's preview is rendered before the camera's, and the file
    // branch comes after the window.
    HRESULT hr = CoCreateInstance(platform, CLSID_FilterGraph, g.graph);
    if (FAILED(hr)) return hr;
    hr = CoCreateInstance(platform, CLSID_CaptureGraphBuilder2, g.builder);
    if (FAILED(hr)) return hr;
    hr = g.builder->SetFiltergraph(g.graph.Get());
    if (FAILED(hr)) return hr;
    ComPtr<IMediaEventEx> events;
    hr = QueryInterface(g.graph, events);
    if (FAILED(hr)) return hr;
    // The callback captures `g` by reference, so `g` has to outlive the graph's notifications.
    events->SetNotify([&g](const GraphEvent& event) {
        g.events.push_back(event);
        g.on_ui_thread.push_back(QThread::currentThread() == qApp->thread());
    });

    g.camera = BindDevice(platform, CLSID_VideoInputDeviceCategory, camera);
    if (!g.camera) return E_FAIL;
    g.graph->AddFilter(g.camera.Get(), L"VideoCaptureFilter");
    // An empty microphone name builds a video-only graph.
    if (!microphone.empty()) {
        g.microphone = BindDevice(platform, CLSID_AudioInputDeviceCategory, microphone);
        if (!g.microphone) return E_FAIL;
        g.graph->AddFilter(g.microphone.Get(), L"AudioCaptureFilter");
        hr = g.builder->RenderStream(PIN_CATEGORY_PREVIEW, MEDIATYPE_Audio, g.microphone.Get(),
                                     nullptr, nullptr);
        if (FAILED(hr)) return hr;
    }
    hr = g.builder->RenderStream(PIN_CATEGORY_PREVIEW, MEDIATYPE_Video, g.camera.Get(), nullptr,
                                 nullptr);
    if (FAILED(hr)) return hr;
    hr = QueryInterface(g.graph, g.window);
    if (FAILED(hr)) return hr;
    g.window->put_WindowStyle(WS_CHILD | WS_CLIPSIBLINGS);
    g.window->put_Owner(static_cast<OAHWND>(panel.video->winId()));
    g.window->SetWindowPosition(0, 0, panel.top.width(), panel.top.height());
    g.window->put_Visible(OATRUE);
    // The hook sees the running preview graph before any file branch exists; the pre-capture tests
    // use it to fill or begin from the buffer.
    if (before_file) before_file(g);
    // An empty file name gives a preview-only graph.
    if (!file.isEmpty()) {
        // Fills `g.mux` and `g.sink`, which the capture streams below are rendered into.
        hr = g.builder->SetOutputFileName(MEDIASUBTYPE_Avi, file.toStdWString().c_str(), g.mux,
                                          g.sink);
        if (FAILED(hr)) return hr;
        hr = g.builder->RenderStream(PIN_CATEGORY_CAPTURE, MEDIATYPE_Video, g.camera.Get(), nullptr,
                                     g.mux.Get());
        if (FAILED(hr)) return hr;
        if (g.microphone) {
            hr = g.builder->RenderStream(PIN_CATEGORY_CAPTURE, MEDIATYPE_Audio, g.microphone.Get(),
                                         nullptr, g.mux.Get());
            if (FAILED(hr)) return hr;
            ComPtr<IConfigAviMux> config;
            hr = QueryInterface(g.mux, config);
            if (FAILED(hr)) return hr;
            // Video is rendered into the mux before audio, so index 1 names the audio stream as
            // the master.
            hr = config->SetMasterStream(1);
            if (FAILED(hr)) return hr;
        }
    }
    hr = QueryInterface(g.graph, g.control);
    if (FAILED(hr)) return hr;
    return g.control->Run();
}

// Drops the window's references in the order it does; the graph goes with the last.
void Release(Graph& g) {
    // The graph's own reference goes last. In `ReleasedWithoutStop_FileIsComplete` this release
    // alone, with no Stop, must leave a completed file.
    g.microphone = nullptr;
    g.camera = nullptr;
    g.window = nullptr;
    g.control = nullptr;
    g.sink = nullptr;
    g.mux = nullptr;
    g.builder = nullptr;
    g.graph = nullptr;
}

class CaptureGraphTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (qEnvironmentVariableIsEmpty("DISPLAY")) GTEST_SKIP() << "needs an X server";
        // The first test to run triggers the process-wide setup through `TheSession`.
        session_ = &TheSession();
        if (!session_->ready) GTEST_SKIP() << "test devices plugin not built";
        ASSERT_TRUE(work_.isValid());
    }

    // Each test has a fresh `work_` folder; the environment variable points the test devices at
    // this test's file.
    void UseDevices(const QString& lines) {
        const QString config = work_.filePath("devices.conf");
        QFile file(config);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(lines.toUtf8());
        file.close();
        qputenv("VISTREL_TESTDEV_CONFIG", QFile::encodeName(config));
    }

    // Waits for the first event, bounded.
    static void WaitForEvent(const Graph& g, int timeout_ms) {
        // Returns silently when time runs out, so callers check the event count themselves.
        QElapsedTimer timer;
        timer.start();
        while (g.events.empty() && timer.elapsed() < timeout_ms) Spin(50);
    }

    ComPlatform& platform() { return session_->platform; }

    Session* session_ = nullptr;
    QTemporaryDir work_;
};

// Checks what a recording of `seconds` must hold: an index, Motion JPEG of the camera's size
// from I420, PCM sound, both as long as the recording, and clean decoding.
void ExpectCompleteRecording(const QString& path, double seconds, int width, int height,
                             bool with_sound) {
    const Probe probe = ProbeFile(path);
    // An ASSERT here returns only from this helper; the calling test carries on with a failure
    // recorded.
    ASSERT_TRUE(probe.duration.has_value()) << "no index: the file was not completed";
    EXPECT_NEAR(*probe.duration, seconds, 0.5);
    ASSERT_EQ(probe.video.size(), 1u);
    const QJsonObject& video = probe.video[0];
    EXPECT_EQ(video["codec_name"].toString(), "mjpeg");
    EXPECT_EQ(video["width"].toInt(), width);
    EXPECT_EQ(video["height"].toInt(), height);
    EXPECT_EQ(video["pix_fmt"].toString(), "yuvj420p");
    EXPECT_NEAR(StreamDuration(video), seconds, 0.5);
    if (with_sound) {
        ASSERT_EQ(probe.audio.size(), 1u);
        EXPECT_EQ(probe.audio[0]["codec_name"].toString(), "pcm_s16le");
        // At 30 fps a frame is about 0.033 s, so the sound may differ from the picture by about
        // 0.067 s.
        const double frame = 1.0 / FrameRate(video);
        EXPECT_NEAR(StreamDuration(probe.audio[0]), StreamDuration(video), 2 * frame);
    } else {
        EXPECT_TRUE(probe.audio.empty());
    }
    QByteArray errors;
    // `-xerror` makes ffmpeg stop with an error on the first decoding fault, and `-f null -`
    // decodes everything without writing a file.
    EXPECT_TRUE(
        RunTool("ffmpeg", {"-v", "error", "-xerror", "-i", path, "-f", "null", "-"}, &errors)
            .has_value())
        << errors.toStdString();
    EXPECT_TRUE(errors.isEmpty()) << errors.toStdString();
}

struct RecordingCase {
    const char* label;
    const char* devices;
    // Its first character decides `with_sound` when the file is checked.
    const wchar_t* microphone;  // empty: no microphone chosen
    int width;
    int height;
};
void PrintTo(const RecordingCase& c, std::ostream* out) { *out << c.label; }

class RecordingTest : public CaptureGraphTest,
                      public ::testing::WithParamInterface<RecordingCase> {};

TEST_P(RecordingTest, StoppedAfterThreeSeconds_FileIsCompleteWithStreamsInStep) {
    const RecordingCase& c = GetParam();
    UseDevices(c.devices);
    Panel panel(320, 240);
    const QString file = work_.filePath("record.avi");
    Graph g;
    ASSERT_EQ(Build(platform(), g, L"Cam", c.microphone, file, panel), S_OK);
    QElapsedTimer recorded;
    recorded.start();
    // The measured length runs from Build's return to Stop's, so it includes Stop's own time. The
    // 0.5 s tolerance covers the difference.
    Spin(3000);
    EXPECT_EQ(g.control->Stop(), S_OK);
    const double seconds = recorded.elapsed() / 1000.0;
    EXPECT_TRUE(g.events.empty()) << "unexpected error event";
    Release(g);
    ExpectCompleteRecording(file, seconds, c.width, c.height, *c.microphone != L'\0');
}

INSTANTIATE_TEST_SUITE_P(
    Cameras, RecordingTest,
    ::testing::Values(
        RecordingCase{"RawWithSound",
                      "camera name=Cam formats=raw:640x480@30,raw:320x240@30\n"
                      "microphone name=Mic\n",
                      L"Mic", 640, 480},
        // A JPEG camera's 640 × 480 is taken over its larger raw mode and stored as it comes.
        RecordingCase{"JpegWithSound",
                      "camera name=Cam formats=raw:1280x720@30,jpeg:640x480@30\n"
                      "microphone name=Mic rate=44100 channels=1\n",
                      L"Mic", 640, 480},
        // Without 640 × 480 the nearest mode; without a microphone video alone.
        RecordingCase{"RawNearestModeVideoOnly", "camera name=Cam formats=raw:320x240@15\n", L"",
                      320, 240}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

TEST_F(CaptureGraphTest, ReleasedWithoutStop_FileIsComplete) {
    UseDevices("camera name=Cam\nmicrophone name=Mic\n");
    Panel panel(320, 240);
    const QString file = work_.filePath("released.avi");
    Graph g;
    ASSERT_EQ(Build(platform(), g, L"Cam", L"Mic", file, panel), S_OK);
    QElapsedTimer recorded;
    recorded.start();
    Spin(2000);
    // No Stop before release, so completing the file is left to the final release of the graph.
    Release(g);
    ExpectCompleteRecording(file, recorded.elapsed() / 1000.0, 640, 480, true);
}

TEST_F(CaptureGraphTest, Preview_PictureFillsTheNativeChildWindow) {
    // The camera shows the colour named in this control file, a solid red here.
    const QString control = work_.filePath("picture.ctl");
    QFile picture(control);
    ASSERT_TRUE(picture.open(QIODevice::WriteOnly));
    picture.write("#ff0000\n");
    picture.close();
    UseDevices(QString("camera name=Cam control=%1\n").arg(control));
    // Larger than the camera's picture: without scaling its edges would stay black.
    Panel panel(720, 560);
    Graph g;
    ASSERT_EQ(Build(platform(), g, L"Cam", L"", QString(), panel), S_OK);
    Spin(1500);
    const QImage shot =
        QGuiApplication::primaryScreen()->grabWindow(panel.video->winId()).toImage();
    ASSERT_EQ(shot.width(), 720);
    // Points 3 px inside each corner and at the centre must read strongly red.
    for (QPoint p :
         {QPoint(3, 3), QPoint(716, 3), QPoint(360, 280), QPoint(3, 556), QPoint(716, 556)}) {
        const QColor colour = shot.pixelColor(p);
        EXPECT_TRUE(colour.red() > 200 && colour.green() < 60 && colour.blue() < 60)
            << "at " << p.x() << "," << p.y() << ": " << colour.name().toStdString();
    }
    EXPECT_EQ(g.control->Stop(), S_OK);
    EXPECT_TRUE(g.events.empty());
}

struct FailureCase {
    const char* label;
    const char* camera;
    bool recording;
    // Either S_OK or S_FALSE; the test compares the result of Stop with it exactly.
    HRESULT stopped;  // S_FALSE: nothing had been written
};
void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.label; }

class SourceFailureTest : public CaptureGraphTest,
                          public ::testing::WithParamInterface<FailureCase> {};

// The error arrives later, once, on the UI thread; Stop still completes what was written.
TEST_P(SourceFailureTest, ErrorEventOnUiThreadAndFileStillCompleted) {
    const FailureCase& c = GetParam();
    // The case's text is appended to the camera's line, for example "fail=start" or
    // "fail=after:1000".
    UseDevices(QString("camera name=Cam %1\nmicrophone name=Mic\n").arg(c.camera));
    Panel panel(320, 240);
    // An empty path gives a preview-only graph.
    const QString file = c.recording ? work_.filePath("failed.avi") : QString();
    Graph g;
    ASSERT_EQ(Build(platform(), g, L"Cam", L"Mic", file, panel), S_OK);
    WaitForEvent(g, 5000);
    ASSERT_EQ(g.events.size(), 1u);
    EXPECT_TRUE(g.on_ui_thread[0]);
    EXPECT_EQ(g.events[0].kind, GraphEvent::Kind::Error);
    EXPECT_EQ(g.events[0].recording, c.recording);
    EXPECT_FALSE(g.events[0].reason.empty());
    EXPECT_EQ(g.control->Stop(), c.stopped);
    // Gives any second error time to arrive before the count is checked.
    Spin(200);
    EXPECT_EQ(g.events.size(), 1u) << "only the first error is delivered";
    Release(g);
    // Only a recording whose Stop returned S_OK is probed; BusyRecording, whose Stop returns
    // S_FALSE, is not checked for a file.
    if (c.recording && c.stopped == S_OK) {
        const Probe probe = ProbeFile(file);
        EXPECT_TRUE(probe.duration.has_value()) << "no index after the camera was lost";
        EXPECT_EQ(probe.video.size(), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cameras, SourceFailureTest,
    ::testing::Values(FailureCase{"BusyPreview", "fail=start", false, S_OK},
                      FailureCase{"BusyRecording", "fail=start", true, S_FALSE},
                      FailureCase{"LostRecording", "fail=after:1000", true, S_OK}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

}  // namespace

// Record on motion: the preview keeps the seconds before a motion while it runs, its branches
// come and go while it plays, and a file that takes them begins with them.
TEST_F(CaptureGraphTest, PreCapture_PreviewKeepsBoundedSeconds_FileBeginsWithThem) {
    UseDevices("camera name=Cam formats=raw:640x480@30\nmicrophone name=Mic\n");
    Panel panel(537, 385);
    auto buffer = std::make_shared<capture::PreCaptureBuffer>();
    // 640 × 480 × 1.5 = 460,800 bytes for each frame.
    const std::size_t frame_bytes = 640 * 480 * 3 / 2;  // I420, as the camera is taken
    const double kept_s = buffer->keep_ns() / 1e9;
    {
        Graph preview;
        ASSERT_EQ(Build(platform(), preview, L"Cam", L"Mic", QString(), panel), S_OK);
        ComPtr<IPreCapture> precapture;
        ASSERT_EQ(QueryInterface(preview.graph, precapture), S_OK);
        Spin(500);
        // Before `FillPreCapture` is called, nothing reaches the buffer.
        EXPECT_EQ(buffer->bytes(), 0u);
        // Added while the graph plays, and taken out again: nothing more is kept.
        ASSERT_EQ(precapture->FillPreCapture(buffer), S_OK);
        Spin(1000);
        // One second at 30 fps gives about 30 frames, so more than 20 × 460,800 = 9,216,000 bytes
        // must be kept.
        EXPECT_GT(buffer->bytes(), 20 * frame_bytes);
        // Passing null takes the branch out of the playing graph again.
        ASSERT_EQ(precapture->FillPreCapture(nullptr), S_OK);
        // Lets data already on its way land before `held` is read; after that the size must not
        // grow.
        Spin(200);
        const std::size_t held = buffer->bytes();
        Spin(500);
        EXPECT_EQ(buffer->bytes(), held);
        // Again, past the kept span: bounded to it.
        buffer->Clear();
        ASSERT_EQ(precapture->FillPreCapture(buffer), S_OK);
        Spin(static_cast<int>(kept_s * 1000) + 1500);
        // At least (kept_s − 0.2) × 30 frames must be held. With a 2 s span that is 54 frames.
        EXPECT_GE(buffer->bytes(), static_cast<std::size_t>((kept_s - 0.2) * 30) * frame_bytes);
        // At most kept_s × 30 + 2 frames, plus kept_s × 48000 × 4 bytes of sound and 64 KiB of
        // slack.
        EXPECT_LE(buffer->bytes(), static_cast<std::size_t>(kept_s * 30 + 2) * frame_bytes +
                                       static_cast<std::size_t>(kept_s * 48000 * 4 + 65536));
        Release(preview);
    }
    const QString file = work_.filePath("precapture.avi");
    Graph g;
    HRESULT begun = E_FAIL;
    // The hook calls `BeginFileWith` before the file branch is rendered, so the file's first data
    // are the kept seconds.
    ASSERT_EQ(Build(platform(), g, L"Cam", L"Mic", file, panel,
                    [&](Graph& graph) {
                        ComPtr<IPreCapture> precapture;
                        if (SUCCEEDED(QueryInterface(graph.graph, precapture)))
                            begun = precapture->BeginFileWith(*buffer);
                    }),
              S_OK);
    EXPECT_EQ(begun, S_OK);
    // The kept data are taken out of the buffer, leaving it empty.
    EXPECT_EQ(buffer->bytes(), 0u);
    QElapsedTimer recorded;
    recorded.start();
    Spin(1500);
    EXPECT_EQ(g.control->Stop(), S_OK);
    const double live_s = recorded.elapsed() / 1000.0;
    Release(g);
    // The kept seconds, then the graph's own: longer than the recording ran by about them.
    const Probe probe = ProbeFile(file);
    ASSERT_TRUE(probe.duration.has_value());
    ASSERT_EQ(probe.video.size(), 1u);
    ASSERT_EQ(probe.audio.size(), 1u);
    // The kept seconds come before the live ones, so the picture lasts about `live_s + kept_s`,
    // within half a second.
    EXPECT_GT(StreamDuration(probe.video[0]), live_s + kept_s - 0.5);
    // Sound and picture must match within two frames at 30 fps.
    EXPECT_NEAR(StreamDuration(probe.audio[0]), StreamDuration(probe.video[0]), 2.0 / 30);
    EXPECT_TRUE(g.events.empty());
}

// Stopped as soon as it runs, a file that begins with kept seconds still holds them all, and its
// sound as long as its picture.
TEST_F(CaptureGraphTest, PreCapture_StoppedAtOnce_FileHoldsAllTheKeptSeconds) {
    UseDevices("camera name=Cam formats=raw:640x480@30\nmicrophone name=Mic\n");
    Panel panel(537, 385);
    auto buffer = std::make_shared<capture::PreCaptureBuffer>();
    const double kept_s = buffer->keep_ns() / 1e9;
    {
        Graph preview;
        // Unlike the previous test, the buffer is attached in the hook, before the graph first
        // runs.
        ASSERT_EQ(Build(platform(), preview, L"Cam", L"Mic", QString(), panel,
                        [&](Graph& graph) {
                            ComPtr<IPreCapture> precapture;
                            ASSERT_EQ(QueryInterface(graph.graph, precapture), S_OK);
                            EXPECT_EQ(precapture->FillPreCapture(buffer), S_OK);
                        }),
                  S_OK);
        // Runs 0.8 s past the kept span so the buffer holds a full span.
        Spin(static_cast<int>(kept_s * 1000) + 800);
        Release(preview);
    }
    const QString file = work_.filePath("stopped.avi");
    Graph g;
    ASSERT_EQ(Build(platform(), g, L"Cam", L"Mic", file, panel,
                    [&](Graph& graph) {
                        ComPtr<IPreCapture> precapture;
                        ASSERT_EQ(QueryInterface(graph.graph, precapture), S_OK);
                        EXPECT_EQ(precapture->BeginFileWith(*buffer), S_OK);
                    }),
              S_OK);
    // Stopped right after Run, so almost all of the file comes from the buffer.
    EXPECT_EQ(g.control->Stop(), S_OK);
    Release(g);
    const Probe probe = ProbeFile(file);
    ASSERT_TRUE(probe.duration.has_value());
    ASSERT_EQ(probe.video.size(), 1u);
    ASSERT_EQ(probe.audio.size(), 1u);
    // The kept seconds must all be there, less 0.2 s.
    EXPECT_GE(StreamDuration(probe.video[0]), kept_s - 0.2);
    // Three frames at 30 fps is 0.1 s of allowed drift between sound and picture.
    EXPECT_NEAR(StreamDuration(probe.audio[0]), StreamDuration(probe.video[0]), 3.0 / 30);
}
