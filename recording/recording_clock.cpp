/*
 * Keeps the elapsed recording time as digit text, one second at a time, and picks the recording
 * lamp's picture from a tick count that wraps instead of overflowing.
 */
#include "recording/recording_clock.h"

namespace recording {

namespace {

// toLongLong gives 0 for text that is not a number, so such a unit becomes "1".
QString Increment(const QString& unit) { return QString::number(unit.toLongLong() + 1); }

void Pad(QString& unit) {
    if (unit.size() == 1) unit.prepend(u'0');
}

}  // namespace

void AdvanceClock(ClockText& clock) {
    const QString sixty = QStringLiteral("60");
    clock.seconds = Increment(clock.seconds);
    // Increment returns unpadded text, so "59" becomes "60", matches here and carries; the
    // seconds' carry is applied before the minutes are compared.
    if (clock.seconds == sixty) {
        clock.seconds = QStringLiteral("0");
        clock.minutes = Increment(clock.minutes);
    }
    if (clock.minutes == sixty) {
        clock.minutes = QStringLiteral("0");
        clock.hours = Increment(clock.hours);
    }
    Pad(clock.seconds);
    Pad(clock.minutes);
    Pad(clock.hours);
}

QString ClockCaption(const ClockText& clock, bool motion_note) {
    QString caption = clock.hours + u':' + clock.minutes + u':' + clock.seconds;
    if (motion_note) {
        caption +=
            QStringLiteral("   Запись остановиться если в течении одной минуты не будит движения");
    }
    return caption;
}

LampPicture BlinkPicture(int32_t blink_ticks) {
    return (static_cast<uint32_t>(blink_ticks) & 1u) == 0 ? LampPicture::Green : LampPicture::Grey;
}

LampPicture AdvanceBlink(int32_t& blink_ticks) {
    // Added as unsigned, so the largest int32 wraps to the smallest without signed overflow;
    // parity still alternates across the wrap.
    blink_ticks = static_cast<int32_t>(static_cast<uint32_t>(blink_ticks) + 1u);
    return BlinkPicture(blink_ticks);
}

}  // namespace recording
