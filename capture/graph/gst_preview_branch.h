// The preview picture: the camera's video drawn into the panel's native child window, scaled to
// fill it.
//
//   "preview": preview-queue (leaky) → [preview-decoder (JPEG cameras: decoded at the smallest
//       scale that covers the panel, gst_preview_decoder.h)] → preview-convert
//       → xvimagesink "preview-sink"
//     or, where there is no Xv (Xvfb): … → preview-panel (YUV to BGRx at the panel's size,
//       gst_panel_scaler.h) → preview-scale → preview-size (the panel's size, square pixels)
//       → preview-convert → ximagesink "preview-sink"
//
// The sink draws each picture when the pipeline's latency has passed since it was taken, and
// the sound output raises that latency (about 150 ms against 50 without it). The queue holds
// what waits meanwhile: it is told the latency and keeps that much and a little more, so it
// drops only where drawing falls behind.
//
// The sink does not wait for its first picture before the pipeline may play. It asks for its
// window on the bus ("prepare-window-handle"), which the bus watch answers; a sink past that
// question is told by SetWindowHandle.
//
// It also notes when its first picture arrives after each start: how long the preview has shown
// pictures (IPreviewShown). The sink feeds nothing else, so that is what the screen shows.
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "capture/gst/gst_branch.h"

namespace capture {

class GstPreviewBranch : public GstBranch {
  public:
    // Null when an element cannot be made. `jpeg`: the camera sends JPEG.
    static std::unique_ptr<GstPreviewBranch> Create(bool jpeg);

    GstElement* sink() const { return sink_.get(); }
    void SetWindowHandle(guintptr window);
    // Draws the sink's last picture again, if it has one.
    void Repaint();
    // The panel's size, which the picture is scaled to where the sink does not scale itself.
    void SetPanelSize(long width, long height);

    // Pictures are counted from the next one.
    void ResetShown();
    // Monotonic time (µs) of the first picture since the last ResetShown; 0 before it.
    std::int64_t first_shown_us() const { return first_shown_us_->load(); }

    // Pictures that reached the branch, and those its sink drew, since the sink last started.
    struct PictureCounts {
        std::uint64_t arrived = 0;
        std::uint64_t drawn = 0;
    };
    PictureCounts Counts() const;
    // The counts and the time since the first picture, as debug output; before the pipeline
    // stops, which sets the sink's count back.
    void LogCounts() const;

  private:
    GstPreviewBranch() = default;

    ElementHandle sink_;
    ElementHandle panel_size_;    // ximagesink only
    ElementHandle panel_scaler_;  // ximagesink only
    ElementHandle decoder_;       // JPEG cameras only
    // Written by the streaming thread; shared with the sink pad's probe, which a pipeline left
    // to stop on its own may still run.
    std::shared_ptr<std::atomic<std::int64_t>> first_shown_us_ =
        std::make_shared<std::atomic<std::int64_t>>(0);
    // Counted at the queue's input by a probe with the same lifetime as first_shown_us_.
    std::shared_ptr<std::atomic<std::uint64_t>> arrived_ =
        std::make_shared<std::atomic<std::uint64_t>>(0);
};

// Whether xvimagesink can open the display; asked once per process.
bool XvImageSinkUsable();

}  // namespace capture
