// The preview picture: the camera's video drawn into the panel's native child window, scaled to
// fill it.
//
//   "preview": preview-queue (leaky, 2 pictures) → [preview-decoder (JPEG cameras)]
//       → preview-convert → xvimagesink "preview-sink"
//     or, where there is no Xv (Xvfb): … → preview-convert → preview-scale → preview-size
//       (the panel's size, square pixels) → ximagesink "preview-sink"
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

#include "capture/gst_branch.h"

namespace capture {

class GstPreviewBranch : public GstBranch {
  public:
    // Null when an element cannot be made. `jpeg`: the camera sends JPEG.
    static std::unique_ptr<GstPreviewBranch> Create(bool jpeg);

    GstElement* sink() const { return sink_.get(); }
    void SetWindowHandle(guintptr window);
    // The panel's size, which the picture is scaled to where the sink does not scale itself.
    void SetPanelSize(long width, long height);

    // Pictures are counted from the next one.
    void ResetShown() { first_shown_us_->store(0); }
    // Monotonic time (µs) of the first picture since the last ResetShown; 0 before it.
    std::int64_t first_shown_us() const { return first_shown_us_->load(); }

  private:
    GstPreviewBranch() = default;

    ElementHandle sink_;
    ElementHandle panel_size_;  // ximagesink only
    // Written by the streaming thread; shared with the sink pad's probe, which a pipeline left
    // to stop on its own may still run.
    std::shared_ptr<std::atomic<std::int64_t>> first_shown_us_ =
        std::make_shared<std::atomic<std::int64_t>>(0);
};

// Whether xvimagesink can open the display; asked once per process.
bool XvImageSinkUsable();

}  // namespace capture
