// What fills the buffer of the seconds before a motion while record on motion waits: a pad of
// the preview graph's camera tee and one of its microphone tee, each with a probe that copies
// every buffer into the buffer and drops it there. No element, no thread of its own: the copy
// runs on the tee's thread, into storage the buffer reuses.
//
// What is kept is what the file branches take from the same tees (the camera's frames, the
// microphone's sound as it comes), so a recording can start with it and go on with its own.
// Each buffer is kept with its time on the clock all graphs share (base time + running time).
// The pads come and go while the graph runs.
#pragma once

#include <gst/gst.h>

#include <memory>
#include <string>
#include <vector>

#include "capture/gst_handle.h"
#include "capture/precapture_buffer.h"

namespace capture {

class GstPreCaptureTap {
  public:
    explicit GstPreCaptureTap(std::shared_ptr<PreCaptureBuffer> buffer);
    ~GstPreCaptureTap();
    GstPreCaptureTap(const GstPreCaptureTap&) = delete;
    GstPreCaptureTap& operator=(const GstPreCaptureTap&) = delete;

    const std::shared_ptr<PreCaptureBuffer>& buffer() const { return buffer_; }
    // Keeps what `tee` sends from now on. False when it gives no pad.
    bool Attach(GstElement* tee, PreCaptureStream stream);
    // Gives every pad back to its tee.
    void Detach();

  private:
    struct Pad;
    static GstPadProbeReturn OnBuffer(GstPad* pad, GstPadProbeInfo* info, gpointer data);

    struct Attached {
        GstElement* tee;
        PadHandle pad;
        gulong probe;
    };
    std::shared_ptr<PreCaptureBuffer> buffer_;
    std::vector<Attached> attached_;
};

// "video/x-raw, format=I420, …" as the buffer keeps formats apart.
std::string FormatText(GstCaps* caps);
// A buffer's time on the shared clock (base time + running time in its segment), and its length
// (from its format where it carries none); false when it has no time.
bool BufferTime(GstBuffer* buffer, const GstSegment* segment, GstCaps* caps, GstClockTime base_time,
                std::int64_t& time_ns, std::int64_t& duration_ns);

}  // namespace capture
