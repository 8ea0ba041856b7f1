#pragma once

#include <cstdint>

#include "motion/frame_count.h"

namespace motion {

constexpr int kIdleIntervalMs = 100;
constexpr int kMotionIntervalMs = 500;
// Recording on motion stops once idle ticks have covered more than this.
constexpr int64_t kIdleLimitMs = 60 * 1000;

// Values of the motion lamp's tag.
constexpr int kLampTagStart = 0;
constexpr int kLampTagMotion = 2;
constexpr int kLampTagIdle = 3;

enum class LampChange { Keep, Red, Grey };
enum class MotionClick { None, Record, Stop };

struct TickDecision {
    bool motion = false;
    LampChange lamp = LampChange::Keep;
    int interval_ms = kIdleIntervalMs;
    MotionClick click = MotionClick::None;
};

// The motion monitor's state machine, fed with one change count per tick.
//
// A tick is two calls, because the click runs inside the tick and may open a message box whose
// nested loop runs further ticks:
//   const TickDecision d = monitor.Decide(count, record_on_motion, clicks_allowed);
//   apply d.lamp and d.interval_ms; click Record or Stop as d.click says;
//   monitor.Finish(d);
// Finish updates IdleTicks from its value at that moment, so the nested ticks' counting is kept.
class MotionMonitor {
  public:
    struct State {
        int MotionLampTag = kLampTagStart;
        int32_t IdleTicks = 0;  // idle ticks since the last motion tick; stops at its maximum
    };

    MotionMonitor() = default;
    explicit MotionMonitor(const State& state) : state_(state) {}

    // record_on_motion: the record-on-motion box is checked. clicks_allowed: false while one of
    // our message boxes is open, so a tick inside its loop starts or stops no recording.
    TickDecision Decide(uint32_t count, bool record_on_motion, bool clicks_allowed);
    void Finish(const TickDecision& decision);

    const State& state() const { return state_; }

  private:
    State state_;
};

}  // namespace motion
