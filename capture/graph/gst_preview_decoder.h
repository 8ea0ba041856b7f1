// The preview's JPEG decoder: a camera's JPEG picture decoded by libjpeg-turbo straight at the
// smallest of its scales that still covers the panel, as the JPEG's own planes (or packed RGB
// where it has none the scaler takes). A 1920 × 1080 picture for a 537 × 385 panel is decoded
// at half its size, and the colours are converted only after the scaler has brought it to the
// panel's.
//
//   image/jpeg (one picture per buffer, any size) → "vistrelpreviewdec"
//       → video/x-raw: I420, Y42B, Y444 or GRAY8 as the JPEG is subsampled (full range), else
//         BGRx or another packed RGB order downstream prefers; at the scaled size
//
// The output size follows each picture's own (read from its header, so caps without a size do),
// and the panel's, which may change while it runs. A picture that does not decode is dropped,
// never an error: a camera's stream survives a damaged picture. Pictures the sink reports as too
// late (quality of service) are not decoded at all.
#pragma once

#include <gst/gst.h>

#include "capture/gst/gst_handle.h"

namespace capture {

struct DecodeScale {
    int numerator = 1;
    int denominator = 1;
    bool operator==(const DecodeScale&) const = default;
};

// The scale a `width` × `height` picture is decoded at for a panel of that size: the smallest
// of the decoder's fast scales whose picture is at least the panel's size both ways; whole where
// none is smaller, or where the panel's size is not known (0).
DecodeScale PreviewDecodeScale(int width, int height, int panel_width, int panel_height);

// The size of a dimension decoded at `scale`, rounded up as libjpeg-turbo does.
int ScaledSize(int size, DecodeScale scale);

// A new decoder named `name`; null where it cannot be made.
ElementHandle MakePreviewDecoder(const char* name);
// The panel's size the decoder's pictures are to cover; 0 × 0 decodes whole. Any thread.
void SetPreviewDecoderPanel(GstElement* decoder, int width, int height);

}  // namespace capture
