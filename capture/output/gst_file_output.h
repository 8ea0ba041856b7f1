// The file output of a recording graph: one bin that takes a camera's pictures and a
// microphone's sound, encodes them, multiplexes them into AVI and writes the file through a
// descriptor its caller created (so the file written is the one that was created, whatever the
// path names by then).
//
//   input "video_N": queue (leaky) ! videorate ! capsfilter [! videoconvert ! capsfilter
//                    ! jpegenc] ! queue (the disk's buffer) ! avimux
//   input "audio_N": queue (leaky) ! audioconvert ! capsfilter ! audiorate ! queue ! avimux
//                    avimux ! fdsink
//
// The preview never waits for the disk: each input starts with a queue that drops the oldest
// data rather than hold the tee back. A slow disk is taken up by the second queue, after the
// encoder, which holds more than the stall limit of compressed data; a disk that takes nothing
// for longer than that is reported on the bus as an element message named kStalledMessage, and
// the file is then ended as far as it was written.
//
// AVI keeps counts, not timestamps: each input is watched at its head (gst_input_timeline.h) so
// that the streams begin and end together, and a microphone that falls silent is filled in.
//
// The file is synced on a thread of its own while it is written (file_sync.h), and once more
// when it is completed: it counts as complete only once the disk has it.
//
// Data recorded before the live branches (the seconds kept before a motion) is put in front of
// an input by a source of its own that sends the kept data, then the live data it takes from the
// tee (gst_precapture_source.h), linked to an input whose head holds rather than drops.
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "capture/dshow.h"
#include "capture/gst/gst_handle.h"
#include "capture/output/file_sync.h"
#include "capture/output/gst_file_bin.h"
#include "capture/output/gst_input_timeline.h"

namespace capture {

// How a file was completed.
enum class FileCompletion {
    Completed,   // end-of-stream reached the file after everything the inputs held
    NotStarted,  // the writer never ran, so nothing was written
    Cut,         // completed, without what the inputs still held when the drain ran out of time
    Unfinished,  // the writer failed, stalled or never saw end-of-stream in time
    WriteFailed,  // a write or a sync failed while the file was completed: writer_error()
    NotSynced,    // completed, but the disk did not confirm it had the file in time
};

class GstFileOutput {
  public:
    // The gaps in time in and out of an input's leaky head; what it dropped is their difference.
    struct DropCount {
        std::atomic<std::int64_t> in{0};
        std::atomic<std::int64_t> out{0};
        GstClockTime Dropped() const {
            const std::int64_t gap = out.load(std::memory_order_relaxed) -
                                     in.load(std::memory_order_relaxed);
            return gap > 0 ? static_cast<GstClockTime>(gap) : 0;
        }
    };

    static constexpr const char* kStalledMessage = "vistrel-file-stalled";
    // The disk takes less than the stream brings: an input has begun to drop data. Once.
    static constexpr const char* kBehindMessage = "vistrel-file-behind";
    // How long the writer may take nothing while data waits for it.
    static constexpr auto kStallLimit = std::chrono::milliseconds(5000);
    // How long Complete lets the inputs pass on what they hold, and then the multiplexer finish.
    static constexpr auto kDrainTimeout = std::chrono::milliseconds(2000);
    static constexpr auto kFinishTimeout = std::chrono::milliseconds(500);
    // A microphone that hands over nothing for this long (a sound server's source can stop
    // without a word) has silence written in its place, so the picture is not held back.
    static constexpr auto kSoundGapLimit = std::chrono::milliseconds(1000);
    // How long Complete waits for every input to bring what was captured up to the moment it
    // was called (a sound server's source delivers its last tenth of a second or so late, a
    // network or Bluetooth one up to two seconds); one that has fallen silent is not waited for.
    static constexpr auto kCatchUpTimeout = std::chrono::milliseconds(2000);
    // How long Complete waits for the disk to confirm it has the completed file.
    static constexpr auto kFinalSyncTimeout = std::chrono::milliseconds(1000);

    // Made inside `pipeline`, with nothing linked to it; null when an element cannot be made.
    // `path` is opened at Prepare only when no descriptor is given.
    static std::unique_ptr<GstFileOutput> Create(GstElement* pipeline, std::string path);
    ~GstFileOutput();
    GstFileOutput(const GstFileOutput&) = delete;
    GstFileOutput& operator=(const GstFileOutput&) = delete;

    // The file is written through a copy of `fd`.
    HRESULT SetDescriptor(int fd);
    // A new input for a stream of this kind, whose sink pad is returned (owned by the output),
    // to be linked from the source. For video, `format` is the camera's; null on failure.
    // How an input's first queue behaves when full.
    enum class Head {
        Leaky,    // drops the oldest: a tee is behind it, which must never wait
        Holding,  // waits: a source of its own is behind it (the kept seconds before motion)
    };
    // The input's timestamps count from `origin` on the system clock; by default from the
    // pipeline's start, as a live source's do.
    GstPad* AddInput(MediaType type, const std::optional<VideoFormat>& format,
                     Head head = Head::Leaky, std::optional<GstClockTime> origin = {});
    std::size_t inputs() const { return inputs_.size(); }

    // Before the pipeline plays: gives the writer its descriptor and starts watching it.
    HRESULT Prepare();

    // Whether a bus message came from inside the output, and from its writer.
    bool Contains(GstObject* object) const;
    bool IsWriter(GstObject* object) const;
    // An error came from inside: the file cannot be completed by end-of-stream any more (a
    // failed sync aside, after which the writer goes on).
    void MarkFailed(GstMessage* error) {
        if (!IsSyncError(error)) failed_ = true;
    }
    bool stalled() const { return stalled_; }
    // How much of the recording the disk did not take: what the inputs dropped while it fell
    // behind, and what they still held when Complete ran out of time. The input that lost most
    // tells.
    GstClockTime LostTime() const;
    // After Complete gave WriteFailed: the writer's first error, or else the failed sync's.
    MessageHandle writer_error() const {
        MessageHandle first = writer_errors_->first();
        return first ? first : sync_error_;
    }

    // Ends the inputs and waits, bounded in time, for the file to be completed.
    FileCompletion Complete();

    // Takes the output out of its pipeline for good, so that a writer that may be stuck holds
    // nothing else back. Its writer is pointed at /dev/null, so nothing it still does reaches
    // the file; a thread of its own then stops it and keeps the descriptor until it has.
    void SetAside();

  private:
    struct Input {
        PadHandle pad;        // the ghost pad, the input's head
        PadHandle mux_pad;    // where the input enters the multiplexer
        ElementHandle head;   // the input's first queue
        ElementHandle store;  // the queue in front of the multiplexer (the head, for sound)
        ElementHandle rate;   // videorate or audiorate: what they added and dropped tells how
                              // far the source's timestamps were from its data
        std::shared_ptr<GstInputTimeline> timeline;
        // The gaps the head left where it dropped data; shared with probes on its two pads.
        std::shared_ptr<DropCount> dropped;
    };
    // What the inputs hold on their way to the multiplexer, the fullest's.
    GstClockTime HeldTime() const;
    // Sets every input's end at the pipeline's time now and waits, bounded, for each to reach
    // it. Without a clock to tell the time by, nothing is set.
    void EndInputsNow();

    GstFileOutput(GstElement* pipeline, std::string path);
    void Watch();
    void StopWatching();
    // A sync that failed is a failed write: told on the bus as the writer's error.
    void PostSyncError(int code);

    GstElement* pipeline_;  // not owned: the output lives inside it
    ElementHandle bin_;
    ElementHandle mux_;
    ElementHandle sink_;
    std::string path_;
    base::UniqueFd fd_;
    std::vector<Input> inputs_;
    bool prepared_ = false;
    bool set_aside_ = false;
    std::atomic<bool> failed_{false};
    std::atomic<bool> stalled_{false};
    bool behind_told_ = false;
    GstClockTime cut_off_ = 0;  // what the inputs held when the drain ran out of time

    // When the writer last took something, on the steady clock; shared with the writer's probe,
    // which a writer stuck in the disk may run after this object is gone.
    std::shared_ptr<std::atomic<std::int64_t>> last_write_ns_ =
        std::make_shared<std::atomic<std::int64_t>>(0);
    std::thread watcher_;
    std::mutex watch_mutex_;
    std::condition_variable watch_wake_;
    bool watching_ = false;
    std::shared_ptr<EndSignal> end_signal_ = std::make_shared<EndSignal>();
    std::shared_ptr<WriterErrors> writer_errors_ = std::make_shared<WriterErrors>();
    std::unique_ptr<FileSync> sync_;
    MessageHandle sync_error_;  // posted once; set before, on the watcher or the UI thread
};

// Sets `element` to NULL on a thread of its own and waits up to `bound` for it. True when it got
// there in time; otherwise that thread keeps the element and `keep` until it does, and the
// caller must not touch the element again.
bool SetNullWithin(ElementHandle element, std::chrono::milliseconds bound,
                   std::shared_ptr<void> keep = {});

}  // namespace capture
