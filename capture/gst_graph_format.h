// The camera's capture format: chosen once per graph from what the device offers, and kept in
// one place so a format dialog can read and change it.
#pragma once

#include <gst/gst.h>

#include <optional>

#include "capture/dshow.h"
#include "capture/gst_handle.h"

namespace capture {

inline constexpr int kPreferredWidth = 640;
inline constexpr int kPreferredHeight = 480;

// 640 × 480 where offered (Motion JPEG before raw) at its highest frame rate, otherwise the
// mode nearest to it. Nothing when `offered` holds no video format we can use.
std::optional<VideoFormat> ChooseCameraFormat(const GstCaps* offered);

// Fixed caps for a capsfilter: only format, size and rate, so the source negotiates the rest.
// A rate of 0 leaves the rate open.
CapsHandle CapsFromFormat(const VideoFormat& format);

bool IsJpeg(const VideoFormat& format);

}  // namespace capture
