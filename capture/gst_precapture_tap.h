// The branches that fill the buffer of the seconds before a motion, off the preview graph's
// camera and microphone tees while record on motion waits:
//
//   camera tee → queue (leaky) → appsink          the camera's frames as they come
//   microphone tee → queue (leaky) → audioconvert → S16LE → appsink
//
// Frames are what the file branch takes from the same tee, so a recording can start with them
// and go on with its own. Each sample is copied into the buffer with its time on the clock all
// graphs share (base time + running time). The sinks never wait for the clock and drop rather
// than hold the tee back. Branches come and go while the graph runs.
#pragma once

#include <gst/gst.h>

#include <memory>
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
    // Adds a branch off `tee` into `bin`, in the bin's state. False when it cannot be made.
    bool Attach(GstBin* bin, GstElement* tee, PreCaptureStream stream);
    // Takes every branch out and gives the tees their pads back.
    void Detach(GstBin* bin);

  private:
    struct Branch {
        PreCaptureStream stream;
        GstElement* tee = nullptr;
        PadHandle tee_pad;
        std::vector<ElementHandle> chain;
    };
    static GstFlowReturn OnSample(GstElement* sink, gpointer data);
    struct SinkContext;

    std::shared_ptr<PreCaptureBuffer> buffer_;
    std::vector<Branch> branches_;
    std::vector<std::unique_ptr<SinkContext>> contexts_;
};

// "video/x-raw, format=I420, …" as the buffer keeps formats apart.
std::string FormatText(GstCaps* caps);
// A sample's time on the shared clock (base time of its element + running time), and its
// length; false when it has no time.
bool SampleTime(GstSample* sample, GstElement* element, std::int64_t& time_ns,
                std::int64_t& duration_ns);

}  // namespace capture
