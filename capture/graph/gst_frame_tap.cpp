/*
 * Builds and serves a branch that keeps the newest preview picture as packed RGB of a set size.
 * Make assembles the elements into a chain that ends in a caps filter and an appsink, and hands it
 * to Build. SetSize rewrites that filter's caps on a live branch. CopyLatestFrame drains the sink,
 * keeps the newest sample and copies it bottom-up into the caller's buffer. Make calls Remove
 * first, so a rebuild never mixes old elements or samples with new ones.
 */
#include "capture/graph/gst_frame_tap.h"

#include <gst/app/gstappsink.h>
#include <gst/video/video.h>

#include <cstring>
#include <vector>

#include "capture/gst/gst_elements.h"

namespace capture {

namespace {

// The monitor ticks at most ten times a second; more pictures would only be converted in vain.
constexpr int kMaxPicturesPerSecond = 10;

// Fixed caps: RGB at exactly the requested size with square pixels, so the scaler ahead must
// stretch to this size.
CapsHandle TapCaps(int width, int height) {
    return CapsHandle::Adopt(gst_caps_new_simple(
        "video/x-raw", "format", G_TYPE_STRING, "RGB", "width", G_TYPE_INT, width, "height",
        G_TYPE_INT, height, "pixel-aspect-ratio", GST_TYPE_FRACTION, 1, 1, nullptr));
}

// Maps a buffer read-only for the lifetime of the object and unmaps it only if the mapping
// succeeded.
class MappedFrame {
  public:
    MappedFrame(GstVideoInfo* info, GstBuffer* buffer)
        : mapped_(gst_video_frame_map(&frame_, info, buffer, GST_MAP_READ)) {}
    ~MappedFrame() {
        if (mapped_) gst_video_frame_unmap(&frame_);
    }
    MappedFrame(const MappedFrame&) = delete;
    MappedFrame& operator=(const MappedFrame&) = delete;

    bool mapped() const { return mapped_; }
    const uint8_t* plane() const { return static_cast<const uint8_t*>(frame_.data[0]); }
    std::size_t stride() const { return static_cast<std::size_t>(frame_.info.stride[0]); }

  private:
    GstVideoFrame frame_{};
    bool mapped_;
};

}  // namespace

bool GstFrameTap::Make(bool jpeg) {
    Remove();
    ElementHandle rate = MakeElement("videorate", "tap-rate");
    if (rate)
        g_object_set(rate.get(), "drop-only", TRUE, "max-rate", kMaxPicturesPerSecond, nullptr);
    // Rate first: a JPEG camera's pictures are then decoded only as often as they are used.
    std::vector<ElementHandle> chain = {LeakyQueue("tap-queue", 1, 0), rate};
    if (jpeg) chain.push_back(MakeElement("jpegdec", "tap-decoder"));
    chain.push_back(MakeElement("videoconvert", "tap-convert"));
    ElementHandle scale = MakeElement("videoscale", "tap-scale");
    // Stretched, as the preview fills its panel.
    if (scale) g_object_set(scale.get(), "add-borders", FALSE, nullptr);
    chain.push_back(scale);
    size_filter_ = MakeCapsfilter(TapCaps(width_, height_), "tap-size");
    chain.push_back(size_filter_);
    sink_ = MakeElement("appsink", "tap-sink");
    // Like the other sinks it does not wait for a first picture before the pipeline plays.
    if (sink_)
        g_object_set(sink_.get(), "sync", FALSE, "async", FALSE, "drop", TRUE, "max-buffers", 1u,
                     "emit-signals", FALSE, "enable-last-sample", FALSE, nullptr);
    chain.push_back(sink_);
    // On failure the handles are dropped, so SetSize changes no caps and CopyLatestFrame pulls
    // from no sink.
    if (Build("tap", chain)) return true;
    size_filter_.Reset();
    sink_.Reset();
    return false;
}

void GstFrameTap::Remove() {
    Unlink();
    size_filter_.Reset();
    sink_.Reset();
    latest_.reset();
}

void GstFrameTap::SetSize(int width, int height) {
    width_ = width;
    height_ = height;
    if (size_filter_) {
        CapsHandle caps = TapCaps(width, height);
        g_object_set(size_filter_.get(), "caps", caps.get(), nullptr);
    }
}

HRESULT GstFrameTap::CopyLatestFrame(uint8_t* rgb_bottom_up, int width, int height) {
    if (!rgb_bottom_up) return E_POINTER;
    // The caller's size must match the tap's current size, because the buffer is filled at that
    // size.
    if (width != width_ || height != height_) return E_INVALIDARG;
    if (sink_) {
        // A timeout of 0 makes each pull non-blocking, so the loop drains whatever is queued; only
        // the last sample survives, and each earlier one is released by reset.
        while (GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink_.get()), 0))
            latest_.reset(sample);
    }
    if (!latest_) return S_FALSE;

    GstCaps* caps = gst_sample_get_caps(latest_.get());
    GstBuffer* buffer = gst_sample_get_buffer(latest_.get());
    GstVideoInfo info;
    // A picture from before a change of size is no picture of this size.
    if (!caps || !buffer || !gst_video_info_from_caps(&info, caps) ||
        GST_VIDEO_INFO_FORMAT(&info) != GST_VIDEO_FORMAT_RGB ||
        GST_VIDEO_INFO_WIDTH(&info) != width || GST_VIDEO_INFO_HEIGHT(&info) != height)
        return S_FALSE;
    MappedFrame frame(&info, buffer);
    if (!frame.mapped()) return S_FALSE;
    // The rows are copied one at a time because the stride may exceed the packed width; for
    // example, width 320 gives 960 bytes per row.
    const std::size_t row_bytes = static_cast<std::size_t>(width) * 3;
    for (int r = 0; r < height; ++r) {
        // Output row r comes from source row height-1-r; for example, with height 240, output row
        // 0 comes from source row 239.
        const uint8_t* in =
            frame.plane() + static_cast<std::size_t>(height - 1 - r) * frame.stride();
        std::memcpy(rgb_bottom_up + static_cast<std::size_t>(r) * row_bytes, in, row_bytes);
    }
    return S_OK;
}

}  // namespace capture
