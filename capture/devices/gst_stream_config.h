// The stream configuration of a camera: the capture formats it offers, the one in use, and the
// user's choice, kept in the device's settings for every later graph.
#pragma once

#include <gst/gst.h>

#include <optional>
#include <vector>

#include "capture/dshow.h"
#include "capture/gst/gst_graph_format.h"

namespace capture {

class GstSourceFilter;

// The format of fixed caps (as a source negotiated them); nothing for other media.
std::optional<VideoFormat> FormatFromCaps(const GstCaps* caps);

// Index of `format` in `modes`: the same mode, where a rate may be written differently
// (60/2 is 30/1) and an open rate matches the first of that format and size; -1 when absent.
int FindFormat(const std::vector<VideoFormat>& modes, const VideoFormat& format);

// The stream configuration object of a camera filter; it also offers the stream format page.
HRESULT CreateStreamConfig(GstSourceFilter* filter, ComPtr<IAMStreamConfig>& out);

}  // namespace capture
