// The camera's capture format: chosen once per graph from what the device offers, and kept in
// one place so a format dialog can read and change it.
#pragma once

#include <gst/gst.h>

#include <optional>
#include <vector>

#include "capture/dshow.h"
#include "capture/gst/gst_handle.h"

namespace capture {

inline constexpr int kPreferredWidth = 640;
inline constexpr int kPreferredHeight = 480;

// The discrete modes `caps` offer, in the order the device lists them; within one listed
// structure larger sizes and higher rates first. Ranges of sizes and rates become the common
// sizes and rates inside them. Only formats a graph can use (raw video in system memory, JPEG).
std::vector<VideoFormat> ListCameraModes(const GstCaps* caps);

// Chosen from the modes ListCameraModes gives: 640 × 480 where offered (Motion JPEG before raw,
// I420 before other raw formats) at its highest frame rate (30 where the rate is open),
// otherwise the mode nearest to it. Nothing when `offered` holds no video format we can use.
std::optional<VideoFormat> ChooseCameraFormat(const GstCaps* offered);

// Fixed caps for a capsfilter: only format, size and rate, so the source negotiates the rest.
// A rate of 0 leaves the rate open.
CapsHandle CapsFromFormat(const VideoFormat& format);

bool IsJpeg(const VideoFormat& format);

}  // namespace capture
