// What fills the buffer of the seconds before a motion while record on motion waits: a pad of
// the preview graph's camera tee and one of its microphone tee, each with a probe that copies
// every buffer into the buffer and drops it there. No element, no thread of its own: the copy
// runs on the tee's thread, into storage the buffer reuses.
//
// What is kept is what the file branches take from the same tees (the camera's frames, the
// microphone's sound as it comes), so a recording can start with it and go on with its own.
// Raw pictures too large for the buffer's bound (1280 × 720 and up) are kept as the file stores
// them, as Motion JPEG, encoded on a thread of their own beside the preview:
//
//   camera tee → "precapture-keep": queue (leaky) → convert → I420 → jpegenc → fakesink
//                                                                   (the probe keeps them)
//
// Each buffer is kept with its time on the clock all graphs share (base time + running time).
// The pads come and go while the graph runs.
#pragma once

#include <gst/gst.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/dshow.h"
#include "capture/gst/gst_branch.h"
#include "capture/gst/gst_handle.h"
#include "capture/output/precapture_buffer.h"

namespace capture {

class GstPreCaptureTap {
  public:
    explicit GstPreCaptureTap(std::shared_ptr<PreCaptureBuffer> buffer);
    ~GstPreCaptureTap();
    GstPreCaptureTap(const GstPreCaptureTap&) = delete;
    GstPreCaptureTap& operator=(const GstPreCaptureTap&) = delete;

    const std::shared_ptr<PreCaptureBuffer>& buffer() const { return buffer_; }
    enum class Keeping { AsTheyCome, AsJpeg };
    // Keeps what `tee` sends from now on. False when it gives no pad. `pipeline`: where the
    // encoding branch goes (AsJpeg).
    bool Attach(GstElement* pipeline, GstElement* tee, PreCaptureStream stream,
                Keeping keeping = Keeping::AsTheyCome);
    // Gives every pad back to its tee.
    void Detach();

  private:
    struct Pad;
    static GstPadProbeReturn OnBuffer(GstPad* pad, GstPadProbeInfo* info, gpointer data);

    struct Attached {
        GstElement* tee;
        PadHandle pad;  // the tee's, or the encoding branch's sink
        gulong probe;
        std::unique_ptr<GstBranch> branch;  // AsJpeg only
    };
    std::shared_ptr<PreCaptureBuffer> buffer_;
    std::vector<Attached> attached_;
};

// Whether a camera sending `format` has its pictures kept as JPEG in `buffer`: raw ones that
// would not fit its bound for the kept span. Unknown formats are kept as they come.
bool KeepsAsJpeg(const std::optional<VideoFormat>& format, const PreCaptureBuffer& buffer);

// "video/x-raw, format=I420, …" as the buffer keeps formats apart.
std::string FormatText(GstCaps* caps);
// A buffer's time on the shared clock (base time + running time in its segment), and its length
// (from its format where it carries none); false when it has no time.
bool BufferTime(GstBuffer* buffer, const GstSegment* segment, GstCaps* caps, GstClockTime base_time,
                std::int64_t& time_ns, std::int64_t& duration_ns);

}  // namespace capture
