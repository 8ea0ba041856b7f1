// The devices' property frames: when they open, their titles and pages, and the stream format
// frame's pause of the graph.
#include <functional>

#include "app_form_fixture.h"

namespace apptest {
namespace {

using fake::Script;

// Fixture for the property frame tests: both device lists are filled, the first camera is scripted
// with two pages and the first microphone with one, and this happens before Make so the form is
// built against those pages.
class PropertyFrameTest : public FormTest {
  protected:
    void SetUp() override {
        FormTest::SetUp();
        GiveDevices();
        // The order matters: the Video case below expects exactly this list, camera controls
        // first.
        platform.script().cameras[0].pages = {PropertyPageId::CameraControls,
                                              PropertyPageId::SourceProperties};
        platform.script().microphones[0].pages = {PropertyPageId::MicrophoneLevel};
        Make();
        Forget();
    }
};

// Button1 starts a recording, and ClearLog then drops that recording's own calls. With the
// recording running, Buttons 3, 4 and 5 must open no frame, make no platform call and leave the
// graph running.
TEST_F(PropertyFrameTest, WhileRecording_NoButtonOpensAnything) {
    form->Button1Click();
    platform.ClearLog();

    form->Button3Click();
    form->Button4Click();
    form->Button5Click();

    EXPECT_TRUE(platform.frames().empty());
    EXPECT_TRUE(platform.log().empty());
    EXPECT_TRUE(platform.last_graph()->running);
}

// Only a camera is scripted, so no audio filter exists and the sound button has nothing to show.
// The ASSERT makes the test stop if that premise does not hold.
TEST_F(FormTest, SoundPropertiesWithoutMicrophone_OpensNothing) {
    platform.script().cameras = {Named(L"Cam A")};
    Make();
    ASSERT_FALSE(state.AudioFilter);

    form->Button5Click();

    EXPECT_TRUE(platform.frames().empty());
}

// One row per button that opens a filter's property frame: the click to make, and the caption,
// device name and page list the frame must have.
struct FilterFrameCase {
    const char* name;
    std::function<void(TForm1&)> click;
    const wchar_t* caption;
    const wchar_t* device;
    std::vector<PropertyPageId> pages;
};

// gtest prints parameters through PrintTo, so each case appears under its name rather than as raw
// bytes.
void PrintTo(const FilterFrameCase& c, std::ostream* os) { *os << c.name; }

class FilterFrameTest : public PropertyFrameTest,
                        public ::testing::WithParamInterface<FilterFrameCase> {};

// Each button shows exactly one frame, owned by the form and titled with the filter's name rather
// than the device's. Unlike the stream format frame, this frame leaves the graph running and no
// Stop is logged.
TEST_P(FilterFrameTest, FilterPages_TitledWithTheFilterNameGraphKeepsRunning) {
    const FilterFrameCase& c = GetParam();
    c.click(*form);

    ASSERT_EQ(platform.frames().size(), 1u);
    const fake::FrameShown& shown = platform.frames()[0];
    EXPECT_EQ(shown.caption, c.caption);
    EXPECT_EQ(shown.device, c.device);
    EXPECT_EQ(shown.pages, c.pages);
    EXPECT_EQ(shown.owner, form.get());
    EXPECT_FALSE(platform.Logged("Stop"));
    EXPECT_TRUE(platform.last_graph()->running);
}

// The page lists are the ones scripted in SetUp: both camera pages for Video and the single
// microphone page for Sound.
INSTANTIATE_TEST_SUITE_P(Buttons, FilterFrameTest,
                         ::testing::Values(FilterFrameCase{"Video",
                                                           [](TForm1& f) { f.Button4Click(); },
                                                           L"VideoCaptureFilter",
                                                           L"Cam A",
                                                           {PropertyPageId::CameraControls,
                                                            PropertyPageId::SourceProperties}},
                                           FilterFrameCase{"Sound",
                                                           [](TForm1& f) { f.Button5Click(); },
                                                           L"AudioCaptureFilter",
                                                           L"Mic 1",
                                                           {PropertyPageId::MicrophoneLevel}}),
                         CaseName());

// The frame must be given the same video filter object the form holds in state, compared as
// IUnknown pointers.
TEST_F(PropertyFrameTest, FilterFrame_ShowsTheFilterInTheGraph) {
    form->Button4Click();
    ASSERT_EQ(platform.frames().size(), 1u);
    EXPECT_EQ(platform.frames()[0].object, static_cast<IUnknown*>(state.VideoFilter.Get()));
}

// Cases for calling DisplayPropertyFrame directly: a script change, whether a null filter is
// passed, the HRESULT expected back, and whether a frame appears.
struct DisplayCase {
    const char* name;
    std::function<void(Script&)> script;
    bool empty_filter;
    HRESULT result;
    bool shown;
};

void PrintTo(const DisplayCase& c, std::ostream* os) { *os << c.name; }

class DisplayPropertyFrameTest : public PropertyFrameTest,
                                 public ::testing::WithParamInterface<DisplayCase> {};

// A failure code the fake is told to return; the case only checks that DisplayPropertyFrame hands
// it back unchanged.
constexpr HRESULT kNoPages = static_cast<HRESULT>(0x8004DD01u);

TEST_P(DisplayPropertyFrameTest, Result_AndWhetherAFrameIsShown) {
    const DisplayCase& c = GetParam();
    c.script(platform.script());
    // When empty_filter is set, nullptr is passed in place of the graph's video filter.
    IBaseFilter* filter = c.empty_filter ? nullptr : state.VideoFilter.Get();

    EXPECT_EQ(form->DisplayPropertyFrame(filter, form.get()), c.result);

    EXPECT_EQ(platform.frames().size(), c.shown ? 1u : 0u);
}

// Three outcomes. A filter with pages opens a frame and returns S_OK. A null filter returns E_FAIL
// and opens no frame. A filter that refuses the page interface returns that refusal's own code and
// opens no frame.
INSTANTIATE_TEST_SUITE_P(
    Cases, DisplayPropertyFrameTest,
    ::testing::Values(DisplayCase{"WithPages", [](Script&) {}, false, S_OK, true},
                      DisplayCase{"EmptyFilter", [](Script&) {}, true, E_FAIL, false},
                      DisplayCase{"FilterWithoutPages",
                                  [](Script& s) {
                                      // Only the first camera refuses the page query, and it is
                                      // the camera whose filter is passed in.
                                      s.cameras[0].refuse["ISpecifyPropertyPages"] = kNoPages;
                                  },
                                  false, kNoPages, false}),
    CaseName());

// ---- the stream format frame ----

struct StreamFrameCase {
    const char* name;
    std::function<void(Script&)> script;
    bool shown;
    std::vector<PropertyPageId> pages;
};

void PrintTo(const StreamFrameCase& c, std::ostream* os) { *os << c.name; }

class StreamFrameTest : public PropertyFrameTest,
                        public ::testing::WithParamInterface<StreamFrameCase> {};

// Whatever fails, Button3 stops the graph first, asks for the capture video interface, and runs
// the graph exactly once at the end. A frame appears only in the cases below that expect one.
TEST_P(StreamFrameTest, StreamFormat_GraphStoppedAroundTheFrameWhateverFails) {
    const StreamFrameCase& c = GetParam();
    c.script(platform.script());

    form->Button3Click();

    // The ASSERT comes first because front() and back() must not be called on an empty log.
    ASSERT_FALSE(platform.log().empty());
    EXPECT_EQ(platform.log().front(), "Stop");
    EXPECT_EQ(platform.log().back(), "Run");
    // A single Run shows that no failure path restarts the graph twice.
    EXPECT_EQ(platform.Count("Run"), 1u);
    EXPECT_TRUE(platform.Logged("FindInterface(Capture,Video)"));
    EXPECT_TRUE(platform.last_graph()->running);
    ASSERT_EQ(platform.frames().size(), c.shown ? 1u : 0u);
    if (c.shown) {
        const fake::FrameShown& shown = platform.frames()[0];
        // Here both the caption and the device are the camera's name, unlike the filter frames,
        // which are titled with the filter name.
        EXPECT_EQ(shown.caption, L"Cam A");
        EXPECT_EQ(shown.device, L"Cam A");
        EXPECT_EQ(shown.pages, c.pages);
        EXPECT_EQ(shown.owner, form.get());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StreamFrameTest,
    ::testing::Values(
        StreamFrameCase{"Succeeds", [](Script&) {}, true, {PropertyPageId::StreamFormat}},
        StreamFrameCase{
            "FindInterfaceFails", [](Script& s) { s.find_interface = E_NOINTERFACE; }, false, {}},
        StreamFrameCase{"PageQueryFails",
                        [](Script& s) { s.refuse["ISpecifyPropertyPages"] = E_NOINTERFACE; },
                        false,
                        {}},
        // The page list is not looked at: the frame opens without pages.
        StreamFrameCase{"PageListFails", [](Script& s) { s.get_pages = E_FAIL; }, true, {}}),
    CaseName());

// If the graph is rebuilt while the frame is open, the graph run afterwards must be that new one,
// not the graph stopped before the frame opened.
TEST_F(PropertyFrameTest, StreamFormat_GraphRebuiltInsideTheFrame_TheNewGraphRunsAfter) {
    const int before = platform.last_graph()->serial;
    // while_frame_open runs inside the frame, so CreateGraph replaces state.FilterGraph partway
    // through the click.
    platform.script().while_frame_open = [this] { ASSERT_EQ(form->CreateGraph(), S_OK); };

    form->Button3Click();

    // The ASSERT_NE stops the test before the pointer is used if the held graph is not a
    // FakeGraph.
    fake::FakeGraph* graph = fake::As<fake::FakeGraph>(state.FilterGraph);
    ASSERT_NE(graph, nullptr);
    // The serial going up by one means exactly one graph was built, and a single live graph means
    // the old one is gone.
    EXPECT_EQ(graph->serial, before + 1);
    EXPECT_EQ(platform.live_graphs(), 1);
    // Once by its build, once when the frame closed.
    EXPECT_EQ(graph->runs, 2);
    EXPECT_TRUE(graph->running);
}

// Selecting row 1 without a double-click changes only the title. No graph is created, so the pages
// still come from Cam A.
TEST_F(PropertyFrameTest, StreamFormat_AfterSingleClickOnAnotherRow_TitledWithThatRow) {
    form->ListBox1->setCurrentRow(1);

    form->Button3Click();

    ASSERT_EQ(platform.frames().size(), 1u);
    EXPECT_EQ(platform.frames()[0].caption, L"Cam B");
    // The pages are still those of the camera in the graph.
    EXPECT_EQ(platform.frames()[0].device, L"Cam A");
    EXPECT_FALSE(platform.Logged("CoCreateInstance(FilterGraph)"));
}

}  // namespace
}  // namespace apptest
