#pragma once

#include <QString>
#include <cstdint>

namespace recording {

// Elapsed recording time as the window keeps it: three texts of decimal digits, normally two
// characters each. Hours grow past two digits after 99.
struct ClockText {
    QString hours = QStringLiteral("00");
    QString minutes = QStringLiteral("00");
    QString seconds = QStringLiteral("00");
};

// One second more. The carries compare the unpadded texts with "60", seconds first, then
// minutes; every unit of one character is then padded with a leading "0".
void AdvanceClock(ClockText& clock);

// "hh:mm:ss", followed by the note that a minute without motion ends the recording when
// recording on motion is switched on.
QString ClockCaption(const ClockText& clock, bool motion_note);

enum class LampPicture { Green, Grey, Red };

// Recording lamp picture for a blink count: green on even counts, grey on odd ones.
LampPicture BlinkPicture(int32_t blink_ticks);

// Counts one tick (the count is never reset, so the phase carries over from one recording to the
// next; it wraps instead of overflowing) and returns the picture for the new count.
LampPicture AdvanceBlink(int32_t& blink_ticks);

}  // namespace recording
