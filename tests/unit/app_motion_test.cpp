// The motion monitor in the window, on pictures from the fake's frame tap: a graph built again
// (start-up, Record, Stop, a device switch, the stream format frame) is no motion until it has
// shown pictures for a second; after that, motion counts as before.
#include <cstdint>
#include <string>
#include <optional>

#include "app_form_fixture.h"

namespace apptest {
namespace {

constexpr std::uint8_t kDark = 10;
constexpr std::uint8_t kBright = 200;

// What a rebuilt graph shows in its first second: blank, then a picture that brightens while the
// camera finds its exposure. Each is a rise that would count as motion.
struct Settling {
    std::optional<std::int64_t> shown_ms;
    std::uint8_t level;
};
constexpr Settling kFirstSecond[] = {{std::nullopt, 0}, {0, 0},         {100, 60},
                                     {400, 120},        {700, kBright}, {999, 250}};

class MotionTest : public FormTest {
  protected:
    void SetUp() override {
        FormTest::SetUp();
        // The preview's own pictures, which the fake gives, rather than the screen's.
        screen_readable = false;
        MakePreviewing();
        form->CB1->setChecked(true);
    }

    // One tick of the monitor: the camera sees `level`, the graph has shown pictures for
    // `shown_ms` (none: not yet).
    void Tick(std::optional<std::int64_t> shown_ms, std::uint8_t level) {
        platform.script().picture_level = level;
        if (fake::FakeGraph* graph = platform.last_graph()) graph->shown_ms = shown_ms;
        form->Timer1Timer();
    }

    bool LampRed() const { return Picture(form->I1) == Picture(form->Image2); }
    int Graphs() const { return platform.last_graph() ? platform.last_graph()->serial : 0; }

    // Runs the first second of the graph made last and checks the rule on every tick of it, then
    // the two ticks that start comparing again. Returns with the scene at `kBright`, settled.
    void ExpectFirstSecondIsNoMotion(const char* after) {
        SCOPED_TRACE(after);
        const bool recording = state.IsRecording;
        const int graph = Graphs();
        for (const Settling& step : kFirstSecond) {
            SCOPED_TRACE(step.shown_ms ? *step.shown_ms : -1);
            Tick(step.shown_ms, step.level);
            EXPECT_FALSE(state.PreviousFrame);
            EXPECT_EQ(state.Monitor.state().MotionLampTag, motion::kLampTagIdle);
            EXPECT_FALSE(LampRed());
            EXPECT_EQ(state.IsRecording, recording);
            EXPECT_EQ(Graphs(), graph) << "Record or Stop was clicked";
        }
        // One second shown: this picture is the first worth keeping, the next is compared with it.
        Tick(1000, kBright);
        EXPECT_TRUE(state.PreviousFrame);
        EXPECT_EQ(state.Monitor.state().MotionLampTag, motion::kLampTagIdle);
        Tick(1100, kBright);
        EXPECT_EQ(state.Monitor.state().MotionLampTag, motion::kLampTagIdle);
        EXPECT_EQ(Graphs(), graph);
    }

    // Darkness, then light: a motion tick.
    void Brighten(std::int64_t shown_ms) {
        Tick(shown_ms, kDark);
        Tick(shown_ms + 100, kBright);
    }
};

TEST_F(MotionTest, EveryGraphBuild_NoMotionForOneSecondOfPicturesThenMotionCounts) {
    ExpectFirstSecondIsNoMotion("start-up");

    // Motion clicks Record, which builds a file-writing graph.
    Brighten(1200);
    EXPECT_TRUE(LampRed());
    ASSERT_TRUE(state.IsRecording);
    ExpectFirstSecondIsNoMotion("Record");
    Brighten(1200);
    EXPECT_TRUE(LampRed());

    form->Button2Click();
    ASSERT_FALSE(state.IsRecording);
    ExpectFirstSecondIsNoMotion("Stop");

    form->ListBox1->setCurrentRow(1);
    form->ListBox1DblClick();
    ExpectFirstSecondIsNoMotion("device switch");

    // The stream format frame stops the graph and runs it again: the camera opens anew. Ticks
    // inside the frame see a stopped graph.
    platform.script().while_frame_open = [this] {
        Tick(std::nullopt, kDark);
        Tick(std::nullopt, kBright);
        EXPECT_FALSE(LampRed());
    };
    form->Button3Click();
    platform.script().while_frame_open = nullptr;
    ExpectFirstSecondIsNoMotion("stream format");

    Brighten(1200);
    EXPECT_TRUE(LampRed());
    EXPECT_TRUE(state.IsRecording);
}

TEST_F(MotionTest, ShownPicturesAfterTheBuild_CompareNothingFromBeforeIt) {
    ExpectFirstSecondIsNoMotion("start-up");
    Tick(1200, kDark);
    ASSERT_TRUE(state.PreviousFrame);
    // The device switch's graph has shown a second of pictures by the next tick.
    form->ListBox1->setCurrentRow(1);
    form->ListBox1DblClick();
    EXPECT_FALSE(state.PreviousFrame);
    Tick(1500, kBright);
    EXPECT_FALSE(LampRed());
    EXPECT_FALSE(state.IsRecording);
    Tick(1600, kBright);
    EXPECT_FALSE(LampRed());
    EXPECT_FALSE(state.IsRecording);
}

// Where no picture will come, the monitor compares the screen, as it did before graphs had
// pictures of their own: a window dragged over the preview area is motion there too.
class NoPictureTest : public MotionTest, public ::testing::WithParamInterface<const char*> {
  protected:
    // Leaves the window with a graph that will show no picture, as GetParam() names it.
    void Make() {
        const std::string what = GetParam();
        if (what == "PreviewVideoNotBuilt") {
            platform.script().render_stream[{PinCategory::Preview, MediaType::Video}] = E_FAIL;
            form->ListBox1->setCurrentRow(1);
            form->ListBox1DblClick();
        } else if (what == "CameraFailedWhilePreviewing") {
            ASSERT_TRUE(platform.last_graph()->RaiseError(L"lost"));
        } else if (what == "NoGraph") {
            state.FilterGraph = nullptr;
        } else {
            FAIL() << what;
        }
    }
};

TEST_P(NoPictureTest, EveryTickComparesTheScreen) {
    ExpectFirstSecondIsNoMotion("start-up");
    Make();
    for (int tick = 0; tick < 3; ++tick) {
        SCOPED_TRACE(tick);
        // The graph's own word (nothing shown yet) would hold the comparison back for good.
        Tick(std::nullopt, kBright);
        ASSERT_TRUE(state.PreviousFrame);
        EXPECT_EQ(state.PreviousFrame->width(), form->Panel1->width() - 7);
        EXPECT_EQ(state.PreviousFrame->height(), form->Panel1->height() - 5);
    }
}

INSTANTIATE_TEST_SUITE_P(Graphs, NoPictureTest,
                         ::testing::Values("PreviewVideoNotBuilt", "CameraFailedWhilePreviewing",
                                           "NoGraph"),
                         [](const ::testing::TestParamInfo<const char*>& param) {
                             return std::string(param.param);
                         });

TEST_F(MotionTest, GraphThatShowsNothing_IdleTicksStillStopAfterTheMinute) {
    form->Button1Click();
    ASSERT_TRUE(state.IsRecording);
    state.Monitor = motion::MotionMonitor(motion::MotionMonitor::State{motion::kLampTagIdle, 600});
    // A camera that never sends a picture: stillness, and the 602nd idle tick stops as always.
    Tick(std::nullopt, kBright);
    EXPECT_TRUE(state.IsRecording);
    Tick(std::nullopt, kBright);
    EXPECT_FALSE(state.IsRecording);
    EXPECT_EQ(state.Monitor.state().IdleTicks, 602);
}

// Ticks go on inside one of our message boxes; motion there clicks no Record, and stillness past
// the minute no Stop, until the box is closed.
TEST_F(MotionTest, MessageBoxOpen_TicksInsideItClickNeitherRecordNorStop) {
    ExpectFirstSecondIsNoMotion("start-up");
    int inside = 0;
    while_message_open = [&](const QString&) {
        ++inside;
        const int graph = Graphs();
        const bool recording = state.IsRecording;
        Brighten(1200);
        EXPECT_TRUE(LampRed()) << "the lamp follows motion inside the box too";
        for (int i = 0; i < 610; ++i) Tick(1300 + 100 * i, kBright);
        EXPECT_GT(state.Monitor.state().IdleTicks, 601);
        EXPECT_EQ(state.IsRecording, recording);
        EXPECT_EQ(Graphs(), graph) << "Record or Stop was clicked inside the box";
    };

    form->ShowMessage(QStringLiteral("previewing"));
    EXPECT_FALSE(state.IsRecording);
    // Closed: motion records.
    Brighten(1200);
    ASSERT_TRUE(state.IsRecording);
    ExpectFirstSecondIsNoMotion("Record");
    form->ShowMessage(QStringLiteral("recording"));
    EXPECT_EQ(inside, 2);

    // Closed: the next still tick past the minute stops.
    while_message_open = nullptr;
    Tick(70000, kBright);
    EXPECT_FALSE(state.IsRecording);
}

}  // namespace
}  // namespace apptest
