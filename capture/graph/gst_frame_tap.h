// The frame tap: a branch off the camera's tee that keeps the latest picture of the preview
// video for the motion monitor, where the screen holds no picture of our window (rootless
// XWayland). Only built when asked for.
//
//   "tap": tap-queue (leaky, 1 picture) → tap-rate (at most 10 per second, drop only)
//       → [tap-decoder (JPEG cameras)] → tap-convert → tap-scale
//       → tap-size (RGB of the tap's size, square pixels) → appsink "tap-sink"
//
// The sink neither waits for the clock nor holds back the stream: it keeps one buffer and drops
// older ones. Pictures are taken from it on the UI thread only, by CopyLatestFrame.
#pragma once

#include <gst/gst.h>

#include <cstdint>
#include <memory>

#include "capture/com.h"
#include "capture/gst/gst_branch.h"
#include "capture/gst/gst_handle.h"

namespace capture {

class GstFrameTap : public GstBranch {
  public:
    GstFrameTap(int width, int height) : width_(width), height_(height) {}
    GstFrameTap(const GstFrameTap&) = delete;
    GstFrameTap& operator=(const GstFrameTap&) = delete;

    int width() const { return width_; }
    int height() const { return height_; }

    // Makes the branch's bin anew, for the graph to link; false when an element cannot be made.
    // `jpeg`: the camera sends JPEG.
    bool Make(bool jpeg);
    // Unlinks the branch and forgets its pictures; its size stays.
    void Remove();

    // Takes effect at once on a branch that exists.
    void SetSize(int width, int height);
    HRESULT CopyLatestFrame(uint8_t* rgb_bottom_up, int width, int height);

  private:
    int width_;
    int height_;
    ElementHandle size_filter_;
    ElementHandle sink_;
    struct SampleDeleter {
        void operator()(GstSample* sample) const { gst_sample_unref(sample); }
    };
    // Kept for ticks that find no newer one.
    std::unique_ptr<GstSample, SampleDeleter> latest_;
};

}  // namespace capture
