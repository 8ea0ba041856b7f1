// The frame tap: a branch off the camera's tee that keeps the latest picture of the preview
// video for the motion monitor, where the screen holds no picture of our window (rootless
// XWayland). Only built when asked for.
//
//   tee → queue (leaky, 1 buffer) → videorate (at most 10 per second, drop only) → [jpegdec]
//       → videoconvert → videoscale → RGB of the tap's size, square pixels → appsink
//
// The sink neither waits for the clock nor holds back the stream: it keeps one buffer and drops
// older ones. Pictures are taken from it on the UI thread only, by CopyLatestFrame.
#pragma once

#include <gst/gst.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "capture/com.h"
#include "capture/gst_handle.h"

namespace capture {

class GstFrameTap {
  public:
    GstFrameTap(int width, int height) : width_(width), height_(height) {}
    GstFrameTap(const GstFrameTap&) = delete;
    GstFrameTap& operator=(const GstFrameTap&) = delete;

    int width() const { return width_; }
    int height() const { return height_; }

    // The branch's elements, from the queue that leaves the tee to the sink, for the graph to
    // add and link; an element that cannot be made is null. `jpeg`: the camera sends JPEG.
    std::vector<ElementHandle> MakeChain(bool jpeg);
    // The graph linked the chain made last.
    void MarkLinked() { linked_ = true; }
    bool linked() const { return linked_; }
    // Takes the branch out of `bin` and gives its pad back to `tee`.
    void Remove(GstBin* bin, GstElement* tee);

    // Takes effect at once on a branch that exists.
    void SetSize(int width, int height);
    HRESULT CopyLatestFrame(uint8_t* rgb_bottom_up, int width, int height);

  private:
    int width_;
    int height_;
    std::vector<ElementHandle> chain_;
    ElementHandle size_filter_;
    ElementHandle sink_;
    bool linked_ = false;
    struct SampleDeleter {
        void operator()(GstSample* sample) const { gst_sample_unref(sample); }
    };
    // Kept for ticks that find no newer one.
    std::unique_ptr<GstSample, SampleDeleter> latest_;
};

}  // namespace capture
