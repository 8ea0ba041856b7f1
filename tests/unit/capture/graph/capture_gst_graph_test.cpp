// The graph's answers to wrong calls, and the file completed by Stop or release, without a
// display: test sources stand in for devices and only file branches run.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <memory>
#include <ostream>
#include <vector>

#include "base/unique_fd.h"
#include "capture/devices/gst_devices.h"
#include "capture/graph/gst_graph.h"

namespace capture {
namespace {

// Wraps a test element as a device-like source with its own fresh settings. Returns null when the
// factory is not installed. "is-live" is set only when the element has it, because setting an
// unknown property makes GLib warn. fakesink and filesrc lack the property. A live source produces
// at clock pace, as a device would.
ComPtr<IBaseFilter> TestSource(const char* factory, MediaType type) {
    ElementHandle element = ElementHandle::Adopt(gst_element_factory_make(factory, nullptr));
    if (!element) return nullptr;
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(element.get()), "is-live"))
        g_object_set(element.get(), "is-live", TRUE, nullptr);
    return MakeCom<GstSourceFilter>(std::move(element), DeviceHandle(), type,
                                    std::make_shared<DeviceSettings>());
}

// Both interfaces of one graph. Assigning Graph{} releases them together.
struct Graph {
    ComPtr<IGraphBuilder> graph;
    ComPtr<ICaptureGraphBuilder2> builder;
};

class GstGraphTest : public ::testing::Test {
  protected:
    // The QCoreApplication is a function-level static, so it lives until the process ends. Its
    // argc and argv are static too, because Qt requires them to stay valid while the application
    // exists.
    static void SetUpTestSuite() {
        gst_init(nullptr, nullptr);
        // Bus messages need an application object; another suite may have made one.
        if (!QCoreApplication::instance()) {
            static int argc = 1;
            static char name[] = "unit_capture";
            static char* argv[] = {name, nullptr};
            static QCoreApplication app(argc, argv);
        }
    }

  public:
    // Public so the free function StartRecording can build graphs. It uses EXPECT rather than
    // ASSERT because gtest ASSERTs can only return from void functions. A failure still marks the
    // test, and the caller then meets empty pointers.
    static Graph NewGraph() {
        Graph g;
        ComPtr<IUnknown> unknown;
        EXPECT_EQ(CreateGstFilterGraph(unknown), S_OK);
        EXPECT_EQ(QueryInterface(unknown, g.graph), S_OK);
        EXPECT_EQ(CreateGstCaptureGraphBuilder(unknown), S_OK);
        EXPECT_EQ(QueryInterface(unknown, g.builder), S_OK);
        EXPECT_EQ(g.builder->SetFiltergraph(g.graph.Get()), S_OK);
        return g;
    }

  protected:
    // Runs the Qt event loop for `ms` milliseconds so graph notifications queued from the bus are
    // delivered while the test waits.
    static void Spin(int ms) {
        QEventLoop loop;
        QTimer::singleShot(ms, &loop, &QEventLoop::quit);
        loop.exec();
    }

    // An unopenable file reads as empty, so content checks fail instead of crashing.
    static QByteArray Contents(const QString& path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // Each test gets its own temporary directory, removed when the fixture is destroyed.
    QTemporaryDir dir_;
};

// Every misuse is refused by the call itself with its own code. Nothing is deferred to Run.
TEST_F(GstGraphTest, WrongCalls_FailFromTheCallItself) {
    Graph g = NewGraph();
    Graph other = NewGraph();
    ComPtr<IBaseFilter> camera = TestSource("videotestsrc", MediaType::Video);
    ComPtr<IBaseFilter> microphone = TestSource("audiotestsrc", MediaType::Audio);
    ComPtr<IBaseFilter> elsewhere = TestSource("videotestsrc", MediaType::Video);
    ASSERT_EQ(g.graph->AddFilter(camera.Get(), L"VideoCaptureFilter"), S_OK);
    ASSERT_EQ(g.graph->AddFilter(microphone.Get(), L"AudioCaptureFilter"), S_OK);
    ASSERT_EQ(other.graph->AddFilter(elsewhere.Get(), L"VideoCaptureFilter"), S_OK);
    ComPtr<IBaseFilter> other_mux;
    ComPtr<IFileSinkFilter> other_sink;
    ASSERT_EQ(
        other.builder->SetOutputFileName(
            MEDIASUBTYPE_Avi, dir_.filePath("o.avi").toStdWString().c_str(), other_mux, other_sink),
        S_OK);
    ComPtr<IUnknown> unset_unknown;
    ASSERT_EQ(CreateGstCaptureGraphBuilder(unset_unknown), S_OK);
    ComPtr<ICaptureGraphBuilder2> unset;
    ASSERT_EQ(QueryInterface(unset_unknown, unset), S_OK);

    const auto preview = [&](ICaptureGraphBuilder2* b, MediaType type, IUnknown* source) {
        return b->RenderStream(PIN_CATEGORY_PREVIEW, type, source, nullptr, nullptr);
    };
    const auto capture = [&](MediaType type, IUnknown* source, IBaseFilter* mux) {
        return g.builder->RenderStream(PIN_CATEGORY_CAPTURE, type, source, nullptr, mux);
    };
    // A builder with no graph set refuses with E_UNEXPECTED.
    EXPECT_EQ(preview(unset.Get(), MEDIATYPE_Audio, microphone.Get()), E_UNEXPECTED);
    EXPECT_EQ(preview(g.builder.Get(), MEDIATYPE_Video, nullptr), E_POINTER);
    // A source in another graph, or of the wrong media type, is an invalid argument.
    EXPECT_EQ(preview(g.builder.Get(), MEDIATYPE_Video, elsewhere.Get()), E_INVALIDARG);
    EXPECT_EQ(preview(g.builder.Get(), MEDIATYPE_Video, microphone.Get()), E_INVALIDARG);
    // A capture branch needs this builder's multiplexer. None, or one from another builder, is
    // refused.
    EXPECT_EQ(capture(MEDIATYPE_Video, camera.Get(), nullptr), E_INVALIDARG);
    EXPECT_EQ(capture(MEDIATYPE_Video, camera.Get(), other_mux.Get()), E_INVALIDARG);
    // A builder already attached to a graph cannot be moved to another.
    EXPECT_EQ(g.builder->SetFiltergraph(other.graph.Get()), E_UNEXPECTED);

    EXPECT_EQ(g.graph->AddFilter(nullptr, L"x"), E_POINTER);
    // A filter belongs to one graph, once: adding it again or elsewhere is refused.
    EXPECT_EQ(g.graph->AddFilter(camera.Get(), L"again"), E_INVALIDARG);
    EXPECT_EQ(other.graph->AddFilter(camera.Get(), L"taken"), E_INVALIDARG);

    ComPtr<IBaseFilter> mux;
    ComPtr<IFileSinkFilter> sink;
    EXPECT_EQ(g.builder->SetOutputFileName(MEDIASUBTYPE_Avi, nullptr, mux, sink), E_POINTER);
    // A path in a missing directory fails with E_FAIL and hands out no multiplexer.
    EXPECT_EQ(
        g.builder->SetOutputFileName(
            MEDIASUBTYPE_Avi, dir_.filePath("missing/x.avi").toStdWString().c_str(), mux, sink),
        E_FAIL);
    EXPECT_FALSE(mux);

    // The first preview of the microphone succeeds; a second branch from the same source is
    // unexpected.
    EXPECT_EQ(preview(g.builder.Get(), MEDIATYPE_Audio, microphone.Get()), S_OK);
    EXPECT_EQ(preview(g.builder.Get(), MEDIATYPE_Audio, microphone.Get()), E_UNEXPECTED);
}

// fakesink has no source pad, so RenderStream fails. One child in the pipeline afterwards shows
// that whatever the call added was removed again.
TEST_F(GstGraphTest, SourceThatCannotLink_FailsAndLeavesThePipelineAsItWas) {
    Graph g = NewGraph();
    // A sink has no output to link from.
    ComPtr<IBaseFilter> dead_end = TestSource("fakesink", MediaType::Audio);
    ASSERT_TRUE(dead_end);
    ASSERT_EQ(g.graph->AddFilter(dead_end.Get(), L"AudioCaptureFilter"), S_OK);
    GstElement* element = dynamic_cast<GstSourceFilter*>(dead_end.Get())->element();
    // AddFilter placed the element in the graph's pipeline, so its parent is that bin.
    GstBin* pipeline = GST_BIN(GST_OBJECT_PARENT(element));
    ASSERT_TRUE(pipeline);
    EXPECT_EQ(g.builder->RenderStream(PIN_CATEGORY_PREVIEW, MEDIATYPE_Audio, dead_end.Get(),
                                      nullptr, nullptr),
              E_FAIL);
    EXPECT_EQ(pipeline->numchildren, 1);
}

// While the graph holds the filter, QueryFilterInfo reports the name given to AddFilter and that
// graph. Once the graph is released, the graph is empty and the filter can join a new one.
TEST_F(GstGraphTest, FilterInfo_NamesTheFilterAndForgetsTheGraphWhenItGoes) {
    ComPtr<IBaseFilter> camera = TestSource("videotestsrc", MediaType::Video);
    {
        Graph g = NewGraph();
        ASSERT_EQ(g.graph->AddFilter(camera.Get(), L"VideoCaptureFilter"), S_OK);
        FILTER_INFO info;
        ASSERT_EQ(camera->QueryFilterInfo(info), S_OK);
        EXPECT_EQ(info.achName, L"VideoCaptureFilter");
        EXPECT_EQ(static_cast<IUnknown*>(info.pGraph.Get()), static_cast<IUnknown*>(g.graph.Get()));
    }
    FILTER_INFO info;
    ASSERT_EQ(camera->QueryFilterInfo(info), S_OK);
    EXPECT_FALSE(info.pGraph);
    // Its element is free again for another graph.
    Graph next = NewGraph();
    EXPECT_EQ(next.graph->AddFilter(camera.Get(), L"VideoCaptureFilter"), S_OK);
}

// The window stops and drops a graph from inside its error handler.
TEST_F(GstGraphTest, ErrorHandlerReleasingTheGraph_GetsOneEventAndNothingBreaks) {
    // filesrc pointed at a missing file fails on its way to PAUSED. The handler stops and releases
    // everything, including `g`. The test then requires exactly one event and the handler to have
    // run to its end.
    Graph g = NewGraph();
    // Cannot open: fails on its way to PAUSED, as a busy device does.
    ComPtr<IBaseFilter> broken = TestSource("filesrc", MediaType::Audio);
    ASSERT_TRUE(broken);
    g_object_set(dynamic_cast<GstSourceFilter*>(broken.Get())->element(), "location",
                 dir_.filePath("missing.raw").toUtf8().constData(), nullptr);
    ASSERT_EQ(g.graph->AddFilter(broken.Get(), L"AudioCaptureFilter"), S_OK);
    ComPtr<IBaseFilter> mux;
    ComPtr<IFileSinkFilter> sink;
    ASSERT_EQ(g.builder->SetOutputFileName(
                  MEDIASUBTYPE_Avi, dir_.filePath("x.avi").toStdWString().c_str(), mux, sink),
              S_OK);
    ASSERT_EQ(g.builder->RenderStream(PIN_CATEGORY_CAPTURE, MEDIATYPE_Audio, broken.Get(), nullptr,
                                      mux.Get()),
              S_OK);
    ComPtr<IMediaControl> control;
    ASSERT_EQ(QueryInterface(g.graph, control), S_OK);
    ComPtr<IMediaEventEx> events;
    ASSERT_EQ(QueryInterface(g.graph, events), S_OK);
    std::vector<GraphEvent> seen;
    // The handler captures locals by reference and clears the very `events` that is dispatching to
    // it. The graph must survive being released from inside its own callback.
    events->SetNotify([&](const GraphEvent& event) {
        seen.push_back(event);
        control->Stop();
        control = nullptr;
        events = nullptr;
        mux = nullptr;
        sink = nullptr;
        broken = nullptr;
        g = Graph{};
    });
    EXPECT_EQ(control->Run(), S_OK);
    // Waits up to 40 × 50 ms = 2 s for the first event. The extra 100 ms gives any second event a
    // chance to show up.
    for (int i = 0; i < 40 && seen.empty(); ++i) Spin(50);
    Spin(100);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].recording);
    EXPECT_FALSE(seen[0].reason.empty());
    // An empty `g.graph` shows that the handler reached its last statement.
    EXPECT_FALSE(g.graph);
}

// One way to end a recording: with `stop`, Stop is called before the graph is released.
struct EndCase {
    const char* label;
    bool stop;  // false: the last reference goes without Stop
};
// Names the case in gtest's output.
void PrintTo(const EndCase& c, std::ostream* out) { *out << c.label; }

class FileEndTest : public GstGraphTest, public ::testing::WithParamInterface<EndCase> {};

// The index is written only when end-of-stream reached the multiplexer.
TEST_P(FileEndTest, FileHasItsIndex) {
    const QString path = dir_.filePath("record.avi");
    {
        Graph g = NewGraph();
        ComPtr<IBaseFilter> camera = TestSource("videotestsrc", MediaType::Video);
        ComPtr<IBaseFilter> microphone = TestSource("audiotestsrc", MediaType::Audio);
        ASSERT_EQ(g.graph->AddFilter(camera.Get(), L"VideoCaptureFilter"), S_OK);
        ASSERT_EQ(g.graph->AddFilter(microphone.Get(), L"AudioCaptureFilter"), S_OK);
        ComPtr<IBaseFilter> mux;
        ComPtr<IFileSinkFilter> sink;
        ASSERT_EQ(
            g.builder->SetOutputFileName(MEDIASUBTYPE_Avi, path.toStdWString().c_str(), mux, sink),
            S_OK);
        // The sink reports back the path given to SetOutputFileName.
        std::wstring current;
        EXPECT_EQ(sink->GetCurFile(current), S_OK);
        EXPECT_EQ(current, path.toStdWString());
        ASSERT_EQ(g.builder->RenderStream(PIN_CATEGORY_CAPTURE, MEDIATYPE_Video, camera.Get(),
                                          nullptr, mux.Get()),
                  S_OK);
        ASSERT_EQ(g.builder->RenderStream(PIN_CATEGORY_CAPTURE, MEDIATYPE_Audio, microphone.Get(),
                                          nullptr, mux.Get()),
                  S_OK);
        ComPtr<IConfigAviMux> config;
        ASSERT_EQ(QueryInterface(mux, config), S_OK);
        // Two streams are rendered, so index 1 is accepted and 2 is out of range.
        EXPECT_EQ(config->SetMasterStream(1), S_OK);
        EXPECT_EQ(config->SetMasterStream(2), E_INVALIDARG);

        ComPtr<IMediaControl> control;
        ASSERT_EQ(QueryInterface(g.graph, control), S_OK);
        bool failed = false;
        ComPtr<IMediaEventEx> events;
        ASSERT_EQ(QueryInterface(g.graph, events), S_OK);
        // Any graph event during the recording counts as a failure.
        events->SetNotify([&](const GraphEvent&) { failed = true; });
        EXPECT_EQ(control->Run(), S_OK);
        Spin(1000);
        EXPECT_FALSE(failed);
        if (GetParam().stop) {
            EXPECT_EQ(control->Stop(), S_OK);
            // Playing again would start the file over.
            EXPECT_EQ(control->Run(), E_UNEXPECTED);
        }
    }
    // All interfaces went out of scope with the block, so the file must be complete by now.
    const QByteArray file = Contents(path);
    EXPECT_TRUE(file.startsWith("RIFF"));
    EXPECT_TRUE(file.contains("idx1"));
}

// A recording graph with a test camera and microphone writing through `fd`, running; `events`
// collects what arrives on the bus.
struct Recording {
    // Member order matters for destruction: members are destroyed in reverse order, so `g` goes
    // last.
    Graph g;
    ComPtr<IBaseFilter> camera;
    ComPtr<IBaseFilter> microphone;
    ComPtr<IMediaControl> control;
    std::vector<GraphEvent> events;
};

// Builds and runs a two-source AVI recording that writes through `fd`. Returns null at the first
// failing step. It is heap-allocated because the notify callback keeps a raw pointer to it, and
// that address must not change.
std::unique_ptr<Recording> StartRecording(const QString& path, int fd) {
    auto r = std::make_unique<Recording>();
    r->g = GstGraphTest::NewGraph();
    r->camera = TestSource("videotestsrc", MediaType::Video);
    r->microphone = TestSource("audiotestsrc", MediaType::Audio);
    if (FAILED(r->g.graph->AddFilter(r->camera.Get(), L"VideoCaptureFilter")) ||
        FAILED(r->g.graph->AddFilter(r->microphone.Get(), L"AudioCaptureFilter")))
        return nullptr;
    ComPtr<IBaseFilter> mux;
    ComPtr<IFileSinkFilter> sink;
    if (FAILED(r->g.builder->SetOutputFileName(MEDIASUBTYPE_Avi, path.toStdWString().c_str(), mux,
                                               sink)) ||
        FAILED(sink->SetFileDescriptor(fd)) ||
        FAILED(r->g.builder->RenderStream(PIN_CATEGORY_CAPTURE, MEDIATYPE_Video, r->camera.Get(),
                                          nullptr, mux.Get())) ||
        FAILED(r->g.builder->RenderStream(PIN_CATEGORY_CAPTURE, MEDIATYPE_Audio,
                                          r->microphone.Get(), nullptr, mux.Get())) ||
        FAILED(QueryInterface(r->g.graph, r->control)))
        return nullptr;
    ComPtr<IMediaEventEx> events;
    if (FAILED(QueryInterface(r->g.graph, events))) return nullptr;
    Recording* raw = r.get();
    // The callback appends to this Recording's `events`, which is why the Recording must outlive
    // the graph's callbacks.
    events->SetNotify([raw](const GraphEvent& event) { raw->events.push_back(event); });
    if (FAILED(r->control->Run())) return nullptr;
    return r;
}

// After recording starts, the file is renamed and a symbolic link to another file is put at its
// old name. Writing through the descriptor means the linked file stays untouched and the renamed
// file is completed. O_EXCL makes sure the path is newly created.
TEST_F(GstGraphTest, WrittenThroughTheDescriptor_ALinkPutAtTheNameLeadsNowhere) {
    const QString path = dir_.filePath("record.avi");
    const QString target = dir_.filePath("precious.txt");
    const base::UniqueFd fd(
        ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd);
    {
        QFile precious(target);
        ASSERT_TRUE(precious.open(QIODevice::WriteOnly));
        precious.write("keep me");
    }
    std::unique_ptr<Recording> r = StartRecording(path, fd.get());
    ASSERT_TRUE(r);
    ASSERT_TRUE(QFile::rename(path, path + ".moved"));
    ASSERT_TRUE(QFile::link(target, path));
    Spin(1000);

    EXPECT_EQ(r->control->Stop(), S_OK);

    // No event means the rename and link did not disturb the writer.
    EXPECT_TRUE(r->events.empty());
    EXPECT_EQ(Contents(target), QByteArray("keep me"));
    const QByteArray file = Contents(path + ".moved");
    EXPECT_TRUE(file.startsWith("RIFF"));
    EXPECT_TRUE(file.contains("idx1"));
}

struct WriteFailureCase {
    const char* label;
    // Makes the descriptor to write through; may change the process's limits until `restore`.
    std::function<int(const QString& path)> open;
    // The kind of event the writer's failure must produce.
    GraphEvent::Kind kind;
    std::wstring reason;  // when not empty
};
void PrintTo(const WriteFailureCase& c, std::ostream* out) { *out << c.label; }

class WriteFailureTest : public GstGraphTest,
                         public ::testing::WithParamInterface<WriteFailureCase> {
  protected:
    // RLIMIT_FSIZE is saved before each case and restored after it, along with SIGXFSZ's default
    // action. The FileTooLarge case changes both, and they would otherwise carry over to later
    // tests in the same process.
    void SetUp() override { ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &limit_), 0); }
    void TearDown() override {
        ::setrlimit(RLIMIT_FSIZE, &limit_);
        std::signal(SIGXFSZ, SIG_DFL);
    }
    rlimit limit_{};
};

// The writer's own failure comes as a file event with the system's words, and Stop does not
// call the file complete.
TEST_P(WriteFailureTest, WriterFails_FileEventAndStopSaysUnfinished) {
    // Waits up to 60 × 50 ms = 3 s for the writer's failure. Exactly one event must arrive; Stop
    // then reports VFW_E_FILE_UNFINISHED.
    const WriteFailureCase& c = GetParam();
    const QString path = dir_.filePath("record.avi");
    const base::UniqueFd fd(c.open(path));
    ASSERT_TRUE(fd);
    std::unique_ptr<Recording> r = StartRecording(path, fd.get());
    ASSERT_TRUE(r);
    for (int i = 0; i < 60 && r->events.empty(); ++i) Spin(50);

    ASSERT_EQ(r->events.size(), 1u);
    EXPECT_EQ(r->events[0].kind, c.kind);
    EXPECT_TRUE(r->events[0].recording);
    if (!c.reason.empty()) {
        EXPECT_EQ(r->events[0].reason, c.reason);
    }
    EXPECT_EQ(r->control->Stop(), VFW_E_FILE_UNFINISHED);
}

INSTANTIATE_TEST_SUITE_P(
    Writers, WriteFailureTest,
    ::testing::Values(WriteFailureCase{"DiskFull",
                                       [](const QString&) {
                                           // Every write to /dev/full fails with ENOSPC, which
                                           // must come out as a FileFull event.
                                           return ::open("/dev/full", O_WRONLY | O_CLOEXEC);
                                       },
                                       GraphEvent::Kind::FileFull, L""},
                      WriteFailureCase{"FileTooLarge",
                                       [](const QString& path) {
                                           // With SIGXFSZ ignored, a write past the limit fails
                                           // with EFBIG instead of killing the process. The system
                                           // text for EFBIG is the expected reason.
                                           std::signal(SIGXFSZ, SIG_IGN);
                                           rlimit small{};
                                           ::getrlimit(RLIMIT_FSIZE, &small);
                                           // A 65536-byte limit, which the recording is expected
                                           // to reach within the test's 3-second wait.
                                           small.rlim_cur = 64 * 1024;
                                           ::setrlimit(RLIMIT_FSIZE, &small);
                                           return ::open(QFile::encodeName(path).constData(),
                                                         O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC,
                                                         0644);
                                       },
                                       GraphEvent::Kind::FileWriteError, L"File too large"}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

// Runs the index check once ending with Stop and once ending by release alone.
INSTANTIATE_TEST_SUITE_P(Ends, FileEndTest,
                         ::testing::Values(EndCase{"Stopped", true}, EndCase{"Released", false}),
                         [](const auto& param_info) {
                             return std::string(param_info.param.label);
                         });

}  // namespace
}  // namespace capture
