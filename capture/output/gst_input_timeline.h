// One input of a file, watched at its head. AVI keeps no timestamps, only counts, so the streams
// of a file must begin at the same moment, run without gaps and end at the same moment, or the
// sound comes out longer or shorter than the picture:
//   - the first sound gets silence in front, down to the start of the segment (the picture is
//     held back to there by videorate);
//   - how far the input's data has come, and when the source last handed any over, is kept, so
//     that a microphone that falls silent (or is lost) can be filled with silence;
//   - once an end is set, data up to it passes, sound past it is cut off, the first picture
//     after it is put at it, and what comes later is dropped.
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

namespace capture {

// Told whenever an input reaches its end; one for all the inputs of a file.
struct EndSignal {
    std::mutex mutex;
    std::condition_variable changed;
};

class GstInputTimeline {
  public:
    // `head` is the input's first pad. Its running time 0 is `origin` on the clock, or the
    // pipeline's start when there is none. `frame` is how long a picture lasts in the file, 0
    // for sound.
    static std::shared_ptr<GstInputTimeline> Watch(GstPad* head, bool sound, GstClockTime frame,
                                                   std::optional<GstClockTime> origin,
                                                   std::shared_ptr<EndSignal> signal);
    GstInputTimeline(const GstInputTimeline&) = delete;
    GstInputTimeline& operator=(const GstInputTimeline&) = delete;

    bool sound() const { return sound_; }
    GstClockTime frame() const { return frame_; }
    // Where running time 0 is on the clock, given the pipeline's base time.
    GstClockTime Origin(GstClockTime base) const { return origin_.value_or(base); }

    // How far the data has come, in running time; none before the first.
    GstClockTime data_end() const { return data_end_.load(std::memory_order_acquire); }
    // Where silence would reach if a source that has handed nothing over for `limit` were
    // filled in now, `now_ns` on the steady clock; none while it is not that silent. Judged by
    // when its data last arrived, not by its timestamps: a network or Bluetooth microphone
    // hands its sound over late, and silence written where its sound is still on the way
    // would take that sound's place. The source is taken to be as late as it was.
    GstClockTime SilentUntil(std::int64_t now_ns, std::chrono::nanoseconds limit) const;
    // Whether the source has ended of itself (a device lost). Its end-of-stream is kept from
    // the file, which goes on with silence in its place until the file's own end.
    bool source_ended() const { return source_ended_.load(std::memory_order_acquire); }
    // The file's own end-of-stream is about to be sent: it passes from here on.
    void LetEndPass() { end_passes_.store(true, std::memory_order_release); }
    // Sets the end (running time); an input whose source has ended has reached it already.
    void SetEnd(GstClockTime at);
    GstClockTime end() const { return at_.load(std::memory_order_acquire); }
    bool reached() const { return reached_.load(std::memory_order_acquire); }

    // Silence from the end of the data to `until`, written into the head as the source's own
    // data would be. Nothing is written while the source is handing something over, nor into a
    // head whose queue `queue` holds more than `most` (it would wait). True when written.
    bool FillSilence(GstClockTime until, GstElement* queue, guint64 most);
    // True the first time only: whether a gap is worth telling about.
    bool FirstGap() { return !gap_told_.exchange(true); }

  private:
    GstInputTimeline(GstPad* head, bool sound, GstClockTime frame,
                     std::optional<GstClockTime> origin, std::shared_ptr<EndSignal> signal);
    static GstPadProbeReturn OnData(GstPad* pad, GstPadProbeInfo* info, gpointer data);
    static GstPadProbeReturn OnEvent(GstPad* pad, GstPadProbeInfo* info, gpointer data);
    GstPadProbeReturn Pass(GstPad* pad, GstPadProbeInfo* info);
    void MarkReached();

    GstPad* head_;  // not owned: the probe that keeps this object lives on it
    const bool sound_;
    const GstClockTime frame_;
    const std::optional<GstClockTime> origin_;
    const std::shared_ptr<EndSignal> signal_;
    std::atomic<GstClockTime> at_{GST_CLOCK_TIME_NONE};
    std::atomic<GstClockTime> data_end_{GST_CLOCK_TIME_NONE};
    std::atomic<bool> reached_{false};
    std::atomic<bool> started_{false};
    std::atomic<bool> filling_{false};
    std::atomic<bool> gap_told_{false};
    std::atomic<bool> source_ended_{false};
    std::atomic<bool> end_passes_{false};
    // When the source's own data last arrived (steady clock), and how far it reached then.
    mutable std::mutex arrival_mutex_;
    std::int64_t arrived_ns_ = 0;
    GstClockTime arrived_end_ = GST_CLOCK_TIME_NONE;
};

}  // namespace capture
