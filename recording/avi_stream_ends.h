#pragma once

// The streams of a repaired recording end together, as they do in a file that was closed: what
// was cut short leaves the sound and the picture at different lengths (the encoder holds
// pictures back, a sound server hands sound over late).

#include "recording/avi_movi_scan.h"

namespace recording::avi {

// Sound that runs on past the last picture is left out: the chunks after the picture's end
// become damage and the one across it is shortened to it. Nothing is written here.
Step EndSoundWithPicture(File& file, const AviHeader& header, MoviPlan* plan);

}  // namespace recording::avi
