// A graph that fails says where: its error names the failing element by its role, in the event
// and in the log, and with GStreamer's dot-dir variable set the pipeline's graph is written
// under a name saying what failed. Test devices that fail stand in for real ones.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLoggingCategory>
#include <QTemporaryDir>
#include <QWidget>

#include <gst/gst.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "capture/dshow.h"
#include "capture/platform/gst_platform.h"
#include "x11/capture/capture_test_devices.h"

namespace {

using x11test::Spin;

// The lines the graph logs, while a test listens.
std::vector<QString>* g_graph_log = nullptr;
QtMessageHandler g_previous_handler = nullptr;

void KeepGraphLog(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (g_graph_log && context.category && QString(context.category) == "vistrel.graph")
        g_graph_log->push_back(text);
    else if (g_previous_handler)
        g_previous_handler(type, context, text);
}

class GraphFailureTest : public ::testing::Test {
  protected:
    // GStreamer reads its dot-dir variable when it starts: this suite must bring it up.
    static void SetUpTestSuite() {
        folder_ = std::make_unique<QTemporaryDir>();
        if (!folder_->isValid() || !x11test::PluginBuilt() || gst_is_initialized()) return;
        dots_ = folder_->filePath("dots");
        QDir().mkpath(dots_);
        qputenv("GST_DEBUG_DUMP_DOT_DIR", QFile::encodeName(dots_));
        x11test::UseTestDevicesPlugin(*folder_);
        platform_ = std::make_unique<capture::GstComPlatform>();
        ready_ = x11test::StartPlatform(*platform_, app_);
    }
    static void TearDownTestSuite() {
        app_.reset();
        platform_.reset();
        folder_.reset();
        ready_ = false;
    }

    void SetUp() override {
        if (qEnvironmentVariableIsEmpty("DISPLAY")) GTEST_SKIP() << "needs an X server";
        if (!ready_)
            GTEST_SKIP() << "test devices plugin not built, or GStreamer brought up before this "
                            "suite (run it in a process of its own, as CTest does)";
        ASSERT_TRUE(work_.isValid());
        QDir dots(dots_);
        for (const QString& name : dots.entryList(QDir::Files)) dots.remove(name);
        video_ = std::make_unique<QWidget>();
        video_->setAttribute(Qt::WA_NativeWindow);
        video_->setGeometry(0, 0, 320, 240);
        video_->show();
        Spin(50);
    }

    void TearDown() override {
        if (control_) control_->Stop();
        control_ = nullptr;
        graph_ = nullptr;
        video_.reset();
    }

    void UseDevices(const char* lines) {
        const QString config = work_.filePath("devices.conf");
        QFile file(config);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(lines);
        file.close();
        qputenv("VISTREL_TESTDEV_CONFIG", QFile::encodeName(config));
    }

    // The preview graph of camera "Cam" and microphone "Mic", in the window's order, run; then
    // the first event is waited for.
    void BuildAndRun() {
        ComPtr<ICaptureGraphBuilder2> builder;
        ASSERT_EQ(CoCreateInstance(*platform_, CLSID_FilterGraph, graph_), S_OK);
        ASSERT_EQ(CoCreateInstance(*platform_, CLSID_CaptureGraphBuilder2, builder), S_OK);
        ASSERT_EQ(builder->SetFiltergraph(graph_.Get()), S_OK);
        ComPtr<IMediaEventEx> notify;
        ASSERT_EQ(QueryInterface(graph_, notify), S_OK);
        notify->SetNotify([this](const GraphEvent& event) { events_.push_back(event); });
        ComPtr<IBaseFilter> camera =
            x11test::BindDevice(*platform_, CLSID_VideoInputDeviceCategory, L"Cam");
        ComPtr<IBaseFilter> microphone =
            x11test::BindDevice(*platform_, CLSID_AudioInputDeviceCategory, L"Mic");
        ASSERT_TRUE(camera && microphone);
        ASSERT_EQ(graph_->AddFilter(camera.Get(), L"VideoCaptureFilter"), S_OK);
        ASSERT_EQ(graph_->AddFilter(microphone.Get(), L"AudioCaptureFilter"), S_OK);
        ASSERT_EQ(builder->RenderStream(PIN_CATEGORY_PREVIEW, MEDIATYPE_Audio, microphone.Get(),
                                        nullptr, nullptr),
                  S_OK);
        ASSERT_EQ(builder->RenderStream(PIN_CATEGORY_PREVIEW, MEDIATYPE_Video, camera.Get(),
                                        nullptr, nullptr),
                  S_OK);
        ComPtr<IVideoWindow> window;
        ASSERT_EQ(QueryInterface(graph_, window), S_OK);
        window->put_Owner(static_cast<OAHWND>(video_->winId()));
        window->SetWindowPosition(0, 0, video_->width(), video_->height());
        ASSERT_EQ(QueryInterface(graph_, control_), S_OK);
        ASSERT_EQ(control_->Run(), S_OK);
        QElapsedTimer timer;
        timer.start();
        while (events_.empty() && timer.elapsed() < 5000) Spin(50);
        ASSERT_EQ(events_.size(), 1u) << "no error from the failing device";
    }

    // The graphs written so far, by file name.
    QStringList Dots() const { return QDir(dots_).entryList({"*.dot"}, QDir::Files); }
    QByteArray Dot(const QString& name) const {
        QFile file(QDir(dots_).filePath(name));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    static inline std::unique_ptr<QTemporaryDir> folder_;
    static inline QString dots_;
    static inline std::unique_ptr<capture::GstComPlatform> platform_;
    static inline std::unique_ptr<QApplication> app_;
    static inline bool ready_ = false;
    QTemporaryDir work_;
    std::unique_ptr<QWidget> video_;
    ComPtr<IGraphBuilder> graph_;
    ComPtr<IMediaControl> control_;
    std::vector<GraphEvent> events_;
};

// A camera that cannot start fails the run: the graph is written once for the failed run and
// once for the error, named after the camera's source, and it shows the whole graph.
TEST_F(GraphFailureTest, CameraCannotStart_GraphWrittenNamingTheFailingElement) {
    UseDevices("camera name=Cam fail=start\nmicrophone name=Mic\n");
    BuildAndRun();
    const QStringList dots = Dots();
    const QStringList errors = dots.filter("error-camera-source");
    ASSERT_EQ(errors.size(), 1) << dots.join(' ').toStdString();
    EXPECT_EQ(dots.filter("run-failed").size(), 1) << dots.join(' ').toStdString();
    const QByteArray graph = Dot(errors[0]);
    EXPECT_TRUE(graph.startsWith("digraph")) << graph.left(200).toStdString();
    for (const char* role : {"camera-source", "camera-tee", "preview-sink", "listen-sink"})
        EXPECT_TRUE(graph.contains(role)) << role;
}

struct ErrorCase {
    const char* label;
    const char* devices;
    const char* role;  // the last name of the failing element's path
    GraphEvent::Device device;
    bool streamed;  // lost after its data came, not refused at the start
};
void PrintTo(const ErrorCase& c, std::ostream* out) { *out << c.label; }

class GraphErrorTest : public GraphFailureTest, public ::testing::WithParamInterface<ErrorCase> {};

// The error says which element failed, in the event and in the graph's log line.
TEST_P(GraphErrorTest, BusError_ReportedWithTheFailingElementsRole) {
    const ErrorCase& c = GetParam();
    UseDevices(c.devices);
    std::vector<QString> log;
    g_graph_log = &log;
    g_previous_handler = qInstallMessageHandler(KeepGraphLog);
    QLoggingCategory::setFilterRules("vistrel.graph.info=true");
    BuildAndRun();
    QLoggingCategory::setFilterRules({});
    qInstallMessageHandler(g_previous_handler);
    g_graph_log = nullptr;
    ASSERT_EQ(events_.size(), 1u);
    const QString origin = QString::fromStdWString(events_[0].origin);
    EXPECT_TRUE(origin.startsWith('/')) << origin.toStdString();
    EXPECT_TRUE(origin.endsWith(QString(":") + c.role)) << origin.toStdString();
    EXPECT_EQ(events_[0].device, c.device);
    EXPECT_EQ(events_[0].streamed, c.streamed);
    bool logged = false;
    for (const QString& line : log)
        logged = logged || (line.startsWith("error from") && line.contains(origin));
    EXPECT_TRUE(logged) << "no error line naming " << origin.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Devices, GraphErrorTest,
    ::testing::Values(ErrorCase{"CameraBusy", "camera name=Cam fail=start\nmicrophone name=Mic\n",
                                "camera-source", GraphEvent::Device::Camera, false},
                      ErrorCase{"MicrophoneLost",
                                "camera name=Cam\nmicrophone name=Mic fail=after:300\n",
                                "mic-source", GraphEvent::Device::Microphone, true},
                      ErrorCase{"CameraLost",
                                "camera name=Cam fail=after:300\nmicrophone name=Mic\n",
                                "camera-source", GraphEvent::Device::Camera, true}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

}  // namespace
