#pragma once

// Whether a Motion JPEG frame of a cut recording is whole: a player decodes it only if it runs
// from its start of image through its end of image. A frame torn by the cut, or whose pages
// never reached the disk before a power cut (zeros), is not.

#include "recording/riff_io.h"

namespace recording::avi {

using namespace riff;

enum class Picture { Whole, Broken, Io };

// The JPEG in the `size` bytes at `pos` of the file.
Picture CheckPicture(File& file, u64 pos, u32 size);

// Whether the JPEG in the `size` bytes at `pos` has its end of image right at its end (zeros
// after it aside): a size that fits the picture exactly.
Picture CheckPictureEnds(File& file, u64 pos, u32 size);

}  // namespace recording::avi
