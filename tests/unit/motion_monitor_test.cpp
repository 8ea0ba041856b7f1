/*
 * Tests MotionMonitor, which turns each tick's motion count into a TickDecision (motion flag, lamp
 * change, next timer interval, button click) in Decide, then advances its State (MotionLampTag,
 * IdleTicks) in Finish. Decide stores the tick's tag itself. Finish resets or advances the idle
 * count from whatever value the state holds when Finish runs. So a whole tick that runs between an
 * outer tick's Decide and Finish, as inside a click's message box, is seen by the outer tick. The
 * tests check the lamp, the interval, the Record and Stop clicks, the saturating idle count and
 * that nested order.
 */
#include "motion/motion_monitor.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace motion {
namespace {

constexpr uint32_t kStill = 0;
// A count the tests expect Decide to take as motion; kStill is a count of zero.
constexpr uint32_t kMoving = 5000;
// Values for the record_on_motion argument of Decide.
constexpr bool kChecked = true;
constexpr bool kUnchecked = false;
// The idle count's ceiling, used to check that the count saturates there.
constexpr int32_t kMaxTicks = std::numeric_limits<int32_t>::max();

// One whole tick, with nothing opened by the click.
TickDecision Tick(MotionMonitor& monitor, uint32_t count, bool record_on_motion,
                  bool clicks_allowed = true) {
    // Decide and Finish run back to back, so no other tick can come between them, unlike in the
    // nested tests below.
    const TickDecision decision = monitor.Decide(count, record_on_motion, clicks_allowed);
    monitor.Finish(decision);
    return decision;
}

// Runs n idle ticks and returns how many of them clicked Stop.
int IdleTicksClickingStop(MotionMonitor& monitor, int n, bool record_on_motion) {
    // Counts the Stop clicks rather than asserting on them, so a caller can check that none of the
    // n ticks clicked.
    int stops = 0;
    for (int i = 0; i < n; ++i) {
        if (Tick(monitor, kStill, record_on_motion).click == MotionClick::Stop) ++stops;
    }
    return stops;
}

// On the first tick the lamp is kept whatever the count is. An idle tick gives a 100 ms interval
// and tag 3, and the idle count goes from 0 to 1, too few for a Stop even with recording checked.
TEST(MotionMonitorTest, FirstTick_IdleLampUnchangedTagIdle) {
    MotionMonitor monitor;
    const TickDecision d = Tick(monitor, 0, kChecked);
    EXPECT_FALSE(d.motion);
    EXPECT_EQ(d.lamp, LampChange::Keep);
    EXPECT_EQ(d.interval_ms, 100);
    EXPECT_EQ(d.click, MotionClick::None);
    EXPECT_EQ(monitor.state().MotionLampTag, 3);
    EXPECT_EQ(monitor.state().IdleTicks, 1);
}

// A first motion tick also keeps the lamp, but it sets a 500 ms interval and tag 2. Unchecked, it
// clicks nothing.
TEST(MotionMonitorTest, FirstTickWithMotion_LampUnchangedTagMotion) {
    MotionMonitor monitor;
    const TickDecision d = Tick(monitor, kMoving, kUnchecked);
    EXPECT_TRUE(d.motion);
    EXPECT_EQ(d.lamp, LampChange::Keep);
    EXPECT_EQ(d.interval_ms, 500);
    EXPECT_EQ(monitor.state().MotionLampTag, 2);
}

// A count equal to MotionThreshold is still; one above it is motion.
TEST(MotionMonitorTest, CountAboveThresholdIsMotion) {
    MotionMonitor monitor;
    EXPECT_FALSE(Tick(monitor, MotionThreshold, kUnchecked).motion);
    EXPECT_TRUE(Tick(monitor, MotionThreshold + 1, kUnchecked).motion);
}

// Red appears only on a still-to-motion change and Grey only on a motion-to-still change; a
// repeated state keeps the lamp. The interval follows the current state: 500 ms on motion, 100 ms
// when still. The test expects a count of 12 to stay still.
TEST(MotionMonitorTest, LampAndIntervalFollowChangesOfState) {
    const struct {
        uint32_t count;
        LampChange lamp;
        int interval_ms;
    } steps[] = {
        {0, LampChange::Keep, 100},      {12, LampChange::Keep, 100},
        {kMoving, LampChange::Red, 500}, {kMoving, LampChange::Keep, 500},
        {kStill, LampChange::Grey, 100}, {kStill, LampChange::Keep, 100},
        {kMoving, LampChange::Red, 500}, {kStill, LampChange::Grey, 100},
    };
    MotionMonitor monitor;
    int step = 0;
    for (const auto& s : steps) {
        // The step index names the failing row.
        SCOPED_TRACE(step++);
        const TickDecision d = Tick(monitor, s.count, kUnchecked);
        EXPECT_EQ(d.lamp, s.lamp);
        EXPECT_EQ(d.interval_ms, s.interval_ms);
        EXPECT_EQ(d.click, MotionClick::None);
    }
}

// Checked, every motion tick clicks Record, not only the first one; an unchecked motion tick
// clicks nothing.
TEST(MotionMonitorTest, Checked_EveryMotionTickClicksRecord) {
    MotionMonitor monitor;
    Tick(monitor, kStill, kChecked);
    EXPECT_EQ(Tick(monitor, kMoving, kChecked).click, MotionClick::Record);
    EXPECT_EQ(Tick(monitor, kMoving, kChecked).click, MotionClick::Record);
    EXPECT_EQ(Tick(monitor, kMoving, kUnchecked).click, MotionClick::None);
}

// The motion tick leaves IdleTicks at 0. The next 601 idle ticks click nothing; the 602nd clicks
// Stop, and so does every idle tick after it, since the count stays past the limit.
TEST(MotionMonitorTest, Checked_StopOn602ndIdleTickAndEachOneAfter) {
    MotionMonitor monitor;
    Tick(monitor, kMoving, kChecked);
    EXPECT_EQ(IdleTicksClickingStop(monitor, 601, kChecked), 0);
    EXPECT_EQ(Tick(monitor, kStill, kChecked).click, MotionClick::Stop);
    EXPECT_EQ(Tick(monitor, kStill, kChecked).click, MotionClick::Stop);
}

// A motion tick after 590 idle ticks sets the count back to 0, so all 601 idle ticks must pass
// again before a Stop.
TEST(MotionMonitorTest, MotionTickInBetween_RestartsTheCount) {
    MotionMonitor monitor;
    EXPECT_EQ(IdleTicksClickingStop(monitor, 590, kChecked), 0);
    Tick(monitor, kMoving, kChecked);
    EXPECT_EQ(monitor.state().IdleTicks, 0);
    EXPECT_EQ(IdleTicksClickingStop(monitor, 601, kChecked), 0);
    EXPECT_EQ(Tick(monitor, kStill, kChecked).click, MotionClick::Stop);
}

// Idle ticks are counted even while unchecked, so checking the box makes the very next idle tick
// click Stop.
TEST(MotionMonitorTest, CheckedAfterLongIdleSpell_StopsAtNextIdleTick) {
    MotionMonitor monitor;
    EXPECT_EQ(IdleTicksClickingStop(monitor, 5000, kUnchecked), 0);
    EXPECT_EQ(monitor.state().IdleTicks, 5000);
    EXPECT_EQ(Tick(monitor, kStill, kChecked).click, MotionClick::Stop);
}

// With clicks_allowed false, Record and Stop are held back, but the lamp, the interval and the
// idle count go on as usual.
TEST(MotionMonitorTest, MessageBoxOpen_NoClicksButTheRestGoesOn) {
    MotionMonitor monitor;
    Tick(monitor, kStill, kChecked);

    const TickDecision motion = Tick(monitor, kMoving, kChecked, /*clicks_allowed=*/false);
    EXPECT_EQ(motion.click, MotionClick::None);
    EXPECT_EQ(motion.lamp, LampChange::Red);
    EXPECT_EQ(motion.interval_ms, 500);

    for (int i = 0; i < 700; ++i) {
        const TickDecision idle = Tick(monitor, kStill, kChecked, /*clicks_allowed=*/false);
        // ASSERT ends the test at the first wrong tick instead of reporting up to 700 failures.
        ASSERT_EQ(idle.click, MotionClick::None) << "idle tick " << i + 1;
    }
    EXPECT_EQ(monitor.state().IdleTicks, 700);
    // The box closed: the limit has long passed.
    EXPECT_EQ(Tick(monitor, kStill, kChecked).click, MotionClick::Stop);
}

TEST(MotionMonitorTest, IdleTicksNearMaximum_SaturateAndStillClickStop) {
    // The count starts one below INT32_MAX. The next idle tick reaches the maximum, and the tick
    // after that leaves it there instead of overflowing; each of these ticks still clicks Stop.
    MotionMonitor monitor(MotionMonitor::State{3, kMaxTicks - 1});
    EXPECT_EQ(Tick(monitor, kStill, kChecked).click, MotionClick::Stop);
    EXPECT_EQ(monitor.state().IdleTicks, kMaxTicks);
    EXPECT_EQ(Tick(monitor, kStill, kChecked).click, MotionClick::Stop);
    EXPECT_EQ(monitor.state().IdleTicks, kMaxTicks);
    // Motion still restarts the count from the top.
    Tick(monitor, kMoving, kChecked);
    EXPECT_EQ(monitor.state().IdleTicks, 0);
}

// Holds the idle count the monitor starts with, the outer and nested ticks' counts, and the idle
// count expected once the outer tick finishes.
struct NestedCase {
    const char* name;
    int32_t idle_ticks_before;
    uint32_t outer_count;
    uint32_t nested_count;
    int32_t idle_ticks_after;
};

// Lets gtest print a case by its name instead of as raw bytes.
void PrintTo(const NestedCase& c, std::ostream* os) { *os << c.name; }

class NestedTickTest : public testing::TestWithParam<NestedCase> {};

// The outer tick's click opens a message box; a whole tick runs inside it before the click
// returns and the outer tick finishes.
TEST_P(NestedTickTest, OuterFinishCountsFromTheValueAfterTheNestedTick) {
    const NestedCase& c = GetParam();
    MotionMonitor monitor(MotionMonitor::State{3, c.idle_ticks_before});
    // Only the outer Decide runs here. Its Finish waits until after the nested tick, as when a
    // click blocks in a message box.
    const TickDecision outer = monitor.Decide(c.outer_count, kChecked, true);
    Tick(monitor, c.nested_count, kChecked, /*clicks_allowed=*/false);
    monitor.Finish(outer);
    EXPECT_EQ(monitor.state().IdleTicks, c.idle_ticks_after);
}

// For IdleAroundMotion, the count is 700, the nested motion tick sets it to 0, and the outer idle
// Finish adds one, giving 1. For IdleAroundIdle, the count goes 700, then 701, then 702. Any outer
// motion tick ends at 0, whatever ran inside.
INSTANTIATE_TEST_SUITE_P(
    OuterThenNested, NestedTickTest,
    testing::Values(
        // Stop clicked, motion inside: the idle tick counts on from 0.
        NestedCase{"IdleAroundMotion", 700, kStill, kMoving, 1},
        // Stop clicked, idle inside: both idle ticks count.
        NestedCase{"IdleAroundIdle", 700, kStill, kStill, 702},
        // Record clicked, idle inside: the motion tick ends with the count at 0.
        NestedCase{"MotionAroundIdle", 40, kMoving, kStill, 0},
        NestedCase{"MotionAroundMotion", 40, kMoving, kMoving, 0}),
    [](const testing::TestParamInfo<NestedCase>& param_info) {
        // Uses each case's name as the test name.
        return std::string(param_info.param.name);
    });

// The outer motion Decide stores the motion tag before the nested idle tick runs, so that tick
// sees a change of state and greys the lamp. The outer Finish does not put its own tag back, so
// the idle tag 3 stays.
TEST(MotionMonitorTest, NestedTickInsideAClick_IsDecidedOnTheOuterTicksTag) {
    MotionMonitor monitor;
    Tick(monitor, kStill, kChecked);
    const TickDecision outer = monitor.Decide(kMoving, kChecked, true);
    EXPECT_EQ(outer.lamp, LampChange::Red);
    // The outer tick already stored its tag: the nested idle tick greys the lamp.
    EXPECT_EQ(Tick(monitor, kStill, kChecked, false).lamp, LampChange::Grey);
    monitor.Finish(outer);
    EXPECT_EQ(monitor.state().MotionLampTag, 3);
}

}  // namespace
}  // namespace motion
