#include "motion/motion_monitor.h"

#include <limits>

namespace motion {

namespace {

bool IdleLimitPassed(int32_t idle_ticks) {
    // In 64 bits: IdleTicks near its maximum times 100 ms does not fit in 32.
    return static_cast<int64_t>(idle_ticks) * kIdleIntervalMs > kIdleLimitMs;
}

}  // namespace

TickDecision MotionMonitor::Decide(uint32_t count, bool record_on_motion, bool clicks_allowed) {
    TickDecision decision;
    decision.motion = IsMotion(count);
    const bool may_click = record_on_motion && clicks_allowed;
    if (decision.motion) {
        // The lamp changes only when the state does; the first tick leaves it as it is.
        if (state_.MotionLampTag == kLampTagIdle) decision.lamp = LampChange::Red;
        state_.MotionLampTag = kLampTagMotion;
        decision.interval_ms = kMotionIntervalMs;
        if (may_click) decision.click = MotionClick::Record;
    } else {
        if (state_.MotionLampTag == kLampTagMotion) decision.lamp = LampChange::Grey;
        decision.interval_ms = kIdleIntervalMs;
        state_.MotionLampTag = kLampTagIdle;
        // The idle ticks before this one.
        if (may_click && IdleLimitPassed(state_.IdleTicks)) decision.click = MotionClick::Stop;
    }
    return decision;
}

void MotionMonitor::Finish(const TickDecision& decision) {
    if (decision.motion) {
        state_.IdleTicks = 0;
    } else if (state_.IdleTicks < std::numeric_limits<int32_t>::max()) {
        ++state_.IdleTicks;
    }
}

}  // namespace motion
