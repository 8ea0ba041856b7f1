// The head of a file branch that begins with the seconds kept before a motion:
//
//   appsrc "precapture-KIND-source" (the kept chunks, then the live ones) → the file's input
//   camera or microphone tee → "precapture-KIND": queue → appsink ─ live samples, retimed ─┘
//     (raw pictures kept as JPEG: queue (leaky) → convert → I420 → jpegenc → appsink)
//
// File time 0 is the first kept picture. Every sample keeps its place on the clock all graphs
// share, so what the rebuild between the preview graph and this one took shows in the file as
// the last kept picture held (videorate) and silence (audiorate), as long as the rebuild, with
// the two streams still in step. Nothing is written twice: the kept chunks end where the
// preview graph stopped, the live ones begin where this graph's camera started.
#pragma once

#include <gst/gst.h>

#include <QLoggingCategory>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "capture/gst/gst_branch.h"
#include "capture/gst/gst_handle.h"
#include "capture/output/precapture_buffer.h"

namespace capture {

Q_DECLARE_LOGGING_CATEGORY(lcPreCapture)

class GstPreCaptureFeed {
  public:
    explicit GstPreCaptureFeed(PreCaptureSnapshot snapshot);
    ~GstPreCaptureFeed();
    GstPreCaptureFeed(const GstPreCaptureFeed&) = delete;
    GstPreCaptureFeed& operator=(const GstPreCaptureFeed&) = delete;

    // Where file time 0 is on the system clock: the first kept picture.
    GstClockTime origin() const { return static_cast<GstClockTime>(origin_ns_); }
    // Whether the kept pictures can start a file of a camera sending `caps`: as they are, or
    // (raw pictures kept as JPEG) with the live ones encoded the same way.
    enum class Fit { No, AsKept, Encoded };
    Fit Fits(GstCaps* camera_caps) const;

    struct Head {
        ElementHandle source;  // before the file's input
        GstBranch* live;       // owned by the feed: for the graph to link from the tee
    };
    // The elements for one stream's file input; a null source when they cannot be made.
    // `encode`: the live pictures are encoded as the kept ones were (Fit::Encoded).
    Head MakeHead(PreCaptureStream stream, bool encode = false);

  private:
    struct Stream;
    static void OnNeedData(GstElement* source, guint length, gpointer data);
    static GstFlowReturn OnLiveSample(GstElement* sink, gpointer data);
    static void PushKept(Stream& stream);

    PreCaptureSnapshot snapshot_;  // until each stream takes its part
    std::string video_format_;     // of the kept pictures; empty when there are none
    std::int64_t origin_ns_ = 0;
    // The callbacks hold them weakly: the feed owns them.
    std::vector<std::shared_ptr<Stream>> streams_;
};

}  // namespace capture
