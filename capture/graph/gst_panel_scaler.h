// The preview's converter where the sink draws at the picture's own size: the camera's (or the
// decoder's) YUV picture converted to BGRx and scaled to the panel in one element, by libyuv's
// vector code, at a fraction of what videoconvert and videoscale cost for the same picture.
//
//   video/x-raw: I420, YV12, Y42B, Y444, NV12, NV21, GRAY8 (BT.601, BT.709 or BT.2020, either
//       range), YUY2 or UYVY (BT.601, limited range) → "vistrelpanelscale"
//       → video/x-raw, BGRx at the panel's size, square pixels
//   anything else (another format, colorimetry or memory) → passed through as it is, for the
//       videoscale and videoconvert after it
//
// The panel's size may change while it runs; 0 × 0 keeps the picture's own size.
#pragma once

#include <gst/gst.h>
#include <gst/video/video.h>

#include "capture/gst/gst_handle.h"

namespace libyuv {
struct YuvConstants;
}

namespace capture {

// libyuv's conversion for a YUV picture of this colorimetry; null where it has none (another
// matrix, or a range not known), which the element passes through.
const libyuv::YuvConstants* PanelYuvMatrix(const GstVideoColorimetry& colorimetry);

// A new converter named `name`; null where it cannot be made.
ElementHandle MakePanelScaler(const char* name);
// The size the pictures are scaled to; 0 × 0 keeps each picture's own. Any thread.
void SetPanelScalerSize(GstElement* scaler, int width, int height);

}  // namespace capture
