/*
 * Tests the recording clock helpers. AdvanceClock adds one second to a text clock whose hours grow
 * past two digits, ClockCaption shows it with or without the motion note, and AdvanceBlink steps a
 * counter and picks the lamp picture from its parity, wrapping at the int32 maximum.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "recording/recording_clock.h"

namespace recording {
namespace {

ClockText Clock(const char* hours, const char* minutes, const char* seconds) {
    return ClockText{QString::fromLatin1(hours), QString::fromLatin1(minutes),
                     QString::fromLatin1(seconds)};
}

// The caption without the motion note is the plain clock text the tests compare.
QString Plain(const ClockText& clock) { return ClockCaption(clock, false); }

TEST(AdvanceClockTest, OneTickFromEachStart) {
    const struct {
        ClockText before;
        const char* after;
    } cases[] = {
        {ClockText{}, "00:00:01"},
        {Clock("00", "00", "09"), "00:00:10"},
        {Clock("00", "00", "59"), "00:01:00"},
        {Clock("00", "09", "59"), "00:10:00"},
        {Clock("00", "59", "59"), "01:00:00"},
        {Clock("23", "59", "59"), "24:00:00"},
        {Clock("99", "59", "59"), "100:00:00"},
        {Clock("100", "00", "00"), "100:00:01"},
        {Clock("100", "59", "59"), "101:00:00"},
    };
    for (const auto& c : cases) {
        ClockText clock = c.before;
        AdvanceClock(clock);
        EXPECT_EQ(Plain(clock), QString::fromLatin1(c.after))
            << "from " << Plain(c.before).toStdString();
    }
}

TEST(AdvanceClockTest, CountsOneSecondPerTickPastOneHundredHours) {
    ClockText clock;
    // Ticks through 100 hours and 61 seconds, 360061 ticks in all, checking each against the time
    // worked out from the count; 3661 ticks give 01:01:01.
    for (int64_t elapsed = 1; elapsed <= 100 * 3600 + 61; ++elapsed) {
        AdvanceClock(clock);
        // %02lld pads to two digits but lets hours grow to three, as in 100:00:00.
        const QString expected = QString::asprintf(
            "%02lld:%02lld:%02lld", static_cast<long long>(elapsed / 3600),
            static_cast<long long>(elapsed / 60 % 60), static_cast<long long>(elapsed % 60));
        // FAIL stops at the first mismatch instead of reporting every later tick.
        if (Plain(clock) != expected) {
            FAIL() << "after " << elapsed << " ticks: " << Plain(clock).toStdString();
        }
    }
}

TEST(ClockCaptionTest, MotionNoteFollowsTheClockOnlyWhenAsked) {
    const ClockText clock = Clock("01", "02", "03");
    EXPECT_EQ(ClockCaption(clock, false), QStringLiteral("01:02:03"));
    // With the note, three spaces separate it from the clock.
    EXPECT_EQ(ClockCaption(clock, true),
              QStringLiteral(
                  "01:02:03   Запись остановиться если в течении одной минуты не будит движения"));
}

TEST(BlinkTest, AlternatesGreenOnEvenGreyOnOdd) {
    int32_t blink_ticks = 0;
    // The counter is advanced before the picture is chosen: 0 becomes 1, which is odd and so grey.
    EXPECT_EQ(AdvanceBlink(blink_ticks), LampPicture::Grey);
    EXPECT_EQ(blink_ticks, 1);
    EXPECT_EQ(AdvanceBlink(blink_ticks), LampPicture::Green);
    EXPECT_EQ(AdvanceBlink(blink_ticks), LampPicture::Grey);
    EXPECT_EQ(blink_ticks, 3);
}

TEST(BlinkTest, WrapsAtItsMaximumAndKeepsAlternating) {
    int32_t blink_ticks = std::numeric_limits<int32_t>::max() - 1;
    // From max - 1, the first step reaches the odd maximum (grey), the next wraps to the even
    // minimum (green), and the one after that is odd again.
    EXPECT_EQ(AdvanceBlink(blink_ticks), LampPicture::Grey);
    EXPECT_EQ(AdvanceBlink(blink_ticks), LampPicture::Green);
    EXPECT_EQ(blink_ticks, std::numeric_limits<int32_t>::min());
    EXPECT_EQ(AdvanceBlink(blink_ticks), LampPicture::Grey);
    // Parity holds for negative counts too: -2 is even and so green.
    EXPECT_EQ(BlinkPicture(-2), LampPicture::Green);
}

}  // namespace
}  // namespace recording
