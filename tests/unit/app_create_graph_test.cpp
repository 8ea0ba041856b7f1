// Building the graph: the order of the steps, what a failed step leaves, and the file it writes.
#include <QPaintEvent>

#include <functional>

#include "app_form_fixture.h"

namespace apptest {
namespace {

using fake::Script;

// Distinct results, so a test sees that the failure itself comes back.
constexpr HRESULT Failure(unsigned n) { return static_cast<HRESULT>(0x8004CC00u + n); }

struct StepCase {
    const char* name;
    std::function<void(Script&)> fail;
    HRESULT result;
    const char* filled;
};

void PrintTo(const StepCase& c, std::ostream* os) { *os << c.name; }

class CreateGraphStepTest : public FormTest, public ::testing::WithParamInterface<StepCase> {};

// A recording build with a camera and a microphone reaches every step.
TEST_P(CreateGraphStepTest, FailingStep_ReturnsItsResultAndKeepsEarlierSlots) {
    const StepCase& c = GetParam();
    MakePreviewing();
    state.IsRecording = true;
    state.RecordFileName = QDir(application_dir).filePath(QStringLiteral("take.avi"));
    c.fail(platform.script());

    EXPECT_EQ(form->CreateGraph(), c.result);

    EXPECT_EQ(FilledSlots(state), c.filled);
    EXPECT_FALSE(platform.Logged("Run"));
    // The previous graph went; only the half-built one may remain.
    EXPECT_EQ(platform.live_graphs(), state.FilterGraph ? 1 : 0);
    if (platform.last_graph()) {
        EXPECT_FALSE(platform.last_graph()->running);
    }
}

const char* const kBuilt = "FilterGraph CaptureBuilder";
const char* const kFilters = "FilterGraph CaptureBuilder VideoFilter AudioFilter";
const char* const kWindow = "FilterGraph CaptureBuilder VideoFilter AudioFilter VideoWindow";
const char* const kFile =
    "FilterGraph CaptureBuilder VideoFilter AudioFilter AviMux FileSink VideoWindow";

INSTANTIATE_TEST_SUITE_P(
    Steps, CreateGraphStepTest,
    ::testing::Values(
        StepCase{"FilterGraph",
                 [](Script& s) { s.create_instance[Clsid::FilterGraph] = Failure(1); }, Failure(1),
                 ""},
        StepCase{"CaptureGraphBuilder",
                 [](Script& s) { s.create_instance[Clsid::CaptureGraphBuilder2] = Failure(2); },
                 Failure(2), "FilterGraph"},
        // The filter's own result is not looked at: the stream without a source fails.
        StepCase{"CameraCannotBeOpened",
                 [](Script& s) { s.cameras[0].bind_to_object = VFW_E_CANNOT_CONNECT; }, E_POINTER,
                 "FilterGraph CaptureBuilder AudioFilter"},
        StepCase{"SetFiltergraph", [](Script& s) { s.set_filtergraph = Failure(3); }, Failure(3),
                 kBuilt},
        StepCase{"PreviewAudio",
                 [](Script& s) {
                     s.render_stream[{PinCategory::Preview, MediaType::Audio}] = Failure(4);
                 },
                 Failure(4), kFilters},
        StepCase{"PreviewVideo",
                 [](Script& s) {
                     s.render_stream[{PinCategory::Preview, MediaType::Video}] = Failure(5);
                 },
                 Failure(5), kFilters},
        StepCase{"VideoWindow", [](Script& s) { s.refuse["IVideoWindow"] = Failure(6); },
                 Failure(6), kFilters},
        StepCase{"OutputFileName", [](Script& s) { s.set_output_file_name = Failure(7); },
                 Failure(7), kWindow},
        StepCase{"CaptureVideo",
                 [](Script& s) {
                     s.render_stream[{PinCategory::Capture, MediaType::Video}] = Failure(8);
                 },
                 Failure(8), kFile},
        StepCase{"CaptureAudio",
                 [](Script& s) {
                     s.render_stream[{PinCategory::Capture, MediaType::Audio}] = Failure(9);
                 },
                 Failure(9), kFile},
        StepCase{"AviMuxConfig", [](Script& s) { s.refuse["IConfigAviMux"] = Failure(10); },
                 Failure(10), kFile},
        StepCase{"MediaControl", [](Script& s) { s.refuse["IMediaControl"] = Failure(11); },
                 Failure(11), kFile}),
    CaseName());

// Positions of the entries in the log, in the order given; fails at the first one missing or
// out of order.
void ExpectInOrder(const fake::FakePlatform& platform, const std::vector<std::string>& entries) {
    std::size_t at = 0;
    for (const std::string& entry : entries) {
        const std::size_t found = platform.Find(entry, at);
        ASSERT_NE(found, fake::FakePlatform::npos) << entry << " missing or out of order";
        at = found + 1;
    }
}

TEST_F(FormTest, RecordingBuild_PreviewsFirstThenWritesTheFileAndRuns) {
    MakePreviewing();
    state.IsRecording = true;
    state.RecordFileName = QDir(application_dir).filePath(QStringLiteral("Records/take 1 .avi"));

    ASSERT_EQ(form->CreateGraph(), S_OK);

    const std::string file = "SetOutputFileName(" + state.RecordFileName.toStdString() + ")";
    // Only these orders matter; the rest of the log may move.
    // The graph and its builder exist before anything is added to them.
    ExpectInOrder(platform, {"CoCreateInstance(FilterGraph)", "SetFiltergraph",
                             "BindToObject(Cam A)", "AddFilter(VideoCaptureFilter)"});
    ExpectInOrder(platform, {"SetFiltergraph", "BindToObject(Mic 1)",
                             "AddFilter(AudioCaptureFilter)", "RenderStream(Preview,Audio)"});
    // Preview before capture, so a recording graph previews and plays the microphone too.
    ExpectInOrder(platform, {"RenderStream(Preview,Audio)", file});
    ExpectInOrder(platform, {"RenderStream(Preview,Video)", file});
    ExpectInOrder(platform, {"RenderStream(Preview,Video)", "QueryInterface(IVideoWindow)"});
    // Sound is the second stream of the file, and that stream paces it.
    ExpectInOrder(platform, {file, "RenderStream(Capture,Video)", "RenderStream(Capture,Audio)",
                             "SetMasterStream(1)"});
    // Run last.
    ASSERT_FALSE(platform.log().empty());
    EXPECT_EQ(platform.log().back(), "Run");
    EXPECT_EQ(platform.Count("Run"), 1u);

    fake::FakeGraph* graph = platform.last_graph();
    ASSERT_NE(graph, nullptr);
    EXPECT_EQ(fake::As<fake::FakeGraph>(state.FilterGraph), graph);
    EXPECT_TRUE(graph->running);
    EXPECT_EQ(graph->output_file, state.RecordFileName.toStdWString());
    EXPECT_EQ(fake::As<fake::FakeMux>(state.AviMux)->master_stream, 1);
    EXPECT_EQ(FilledSlots(state),
              "FilterGraph CaptureBuilder VideoFilter AudioFilter AviMux FileSink MediaControl "
              "VideoWindow");

    auto* video = fake::As<fake::FakeFilter>(state.VideoFilter);
    auto* audio = fake::As<fake::FakeFilter>(state.AudioFilter);
    EXPECT_EQ(video->graph_name, L"VideoCaptureFilter");
    EXPECT_EQ(video->device().name, L"Cam A");
    EXPECT_EQ(video->graph, graph);
    EXPECT_EQ(audio->graph_name, L"AudioCaptureFilter");
    EXPECT_EQ(audio->device().name, L"Mic 1");

    // The video is drawn into the native child that covers Panel1.
    EXPECT_EQ(graph->window_style, WS_CHILD | WS_CLIPSIBLINGS);
    EXPECT_EQ(graph->owner, static_cast<OAHWND>(form->VideoHost->winId()));
    EXPECT_TRUE(platform.Logged("SetWindowPosition(0,0,537,385)"));
    EXPECT_EQ(graph->visible, OATRUE);
}

TEST_F(FormTest, PreviewBuild_NamesNoFile) {
    MakePreviewing();
    ASSERT_EQ(form->CreateGraph(), S_OK);
    EXPECT_FALSE(platform.Logged("RenderStream(Capture,Video)"));
    EXPECT_FALSE(platform.LoggedStartingWith("SetOutputFileName("));
    EXPECT_EQ(platform.last_graph()->output_file, L"");
    EXPECT_FALSE(state.AviMux);
    EXPECT_TRUE(platform.last_graph()->running);
}

// The graph runs before the window is shown; its first picture is drawn again once the video
// window is on the screen, and at every later exposure, but only while a graph has a window.
TEST_F(FormTest, VideoWindowExposed_AsksTheRunningGraphToDrawItsPictureAgain) {
    MakePreviewing();
    QPaintEvent exposed(form->VideoHost->rect());
    QCoreApplication::sendEvent(form->VideoHost, &exposed);
    EXPECT_TRUE(platform.Logged("RepaintVideo"));

    state.ReleaseGraph();
    platform.ClearLog();
    QCoreApplication::sendEvent(form->VideoHost, &exposed);
    EXPECT_FALSE(platform.Logged("RepaintVideo"));
}

TEST_F(FormTest, BuildingTwice_LeavesOneGraph) {
    MakePreviewing();
    const int first = platform.last_graph()->serial;
    ASSERT_EQ(form->CreateGraph(), S_OK);
    ASSERT_EQ(form->CreateGraph(), S_OK);
    EXPECT_EQ(platform.live_graphs(), 1);
    EXPECT_EQ(platform.last_graph()->serial, first + 2);
    EXPECT_EQ(fake::As<fake::FakeGraph>(state.FilterGraph), platform.last_graph());
}

TEST_F(FormTest, NoMicrophoneSelected_RecordsVideoAloneWithoutMasterStream) {
    platform.script().cameras = {Named(L"Cam A")};
    Make();
    Forget();
    state.IsRecording = true;
    state.RecordFileName = QDir(application_dir).filePath(QStringLiteral("take.avi"));

    ASSERT_EQ(form->CreateGraph(), S_OK);

    EXPECT_TRUE(platform.Logged("RenderStream(Preview,Video)"));
    EXPECT_TRUE(platform.Logged("RenderStream(Capture,Video)"));
    EXPECT_FALSE(platform.Logged("AddFilter(AudioCaptureFilter)"));
    EXPECT_FALSE(platform.Logged("RenderStream(Preview,Audio)"));
    EXPECT_FALSE(platform.Logged("RenderStream(Capture,Audio)"));
    EXPECT_FALSE(platform.Logged("QueryInterface(IConfigAviMux)"));
    EXPECT_FALSE(platform.Logged("SetMasterStream(1)"));
    EXPECT_FALSE(state.AudioFilter);
    EXPECT_TRUE(platform.last_graph()->running);
}

TEST_F(FormTest, NoCameraSelected_VideoStreamWithoutSourceFails) {
    MakePreviewing();
    form->ListBox1->clearSelection();

    EXPECT_EQ(form->CreateGraph(), E_POINTER);

    EXPECT_EQ(FilledSlots(state), "FilterGraph CaptureBuilder AudioFilter");
    EXPECT_FALSE(platform.Logged("AddFilter(VideoCaptureFilter)"));
    EXPECT_FALSE(platform.Logged("Run"));
}

}  // namespace
}  // namespace apptest
