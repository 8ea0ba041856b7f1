#include "capture/output/gst_input_timeline.h"

#include <gst/audio/audio.h>

#include "capture/gst/gst_elements.h"

namespace capture {

namespace {

// The segment a pad's data belongs to, for as long as the holder lives.
struct StickySegment {
    explicit StickySegment(GstPad* pad)
        : event(gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0)) {
        if (event) gst_event_parse_segment(event, &segment);
    }
    ~StickySegment() {
        if (event) gst_event_unref(event);
    }
    StickySegment(const StickySegment&) = delete;
    StickySegment& operator=(const StickySegment&) = delete;
    GstEvent* event;
    const GstSegment* segment = nullptr;
};

// The format of interleaved raw sound arriving at `pad`; false for anything else.
bool SoundFormat(GstPad* pad, GstAudioInfo* audio) {
    CapsHandle caps = CapsHandle::Adopt(gst_pad_get_current_caps(pad));
    return caps && gst_structure_has_name(gst_caps_get_structure(caps.get(), 0), "audio/x-raw") &&
           gst_audio_info_from_caps(audio, caps.get()) &&
           GST_AUDIO_INFO_LAYOUT(audio) == GST_AUDIO_LAYOUT_INTERLEAVED &&
           GST_AUDIO_INFO_BPF(audio) > 0 && GST_AUDIO_INFO_RATE(audio) > 0;
}

std::int64_t SteadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

GstClockTime SamplesTime(guint64 samples, const GstAudioInfo& audio) {
    return gst_util_uint64_scale_int(samples, GST_SECOND, GST_AUDIO_INFO_RATE(&audio));
}

// `samples` of silence; null when it cannot be made.
GstBuffer* Silence(const GstAudioInfo& audio, guint64 samples) {
    const gsize bytes = samples * static_cast<gsize>(GST_AUDIO_INFO_BPF(&audio));
    GstBuffer* silence = gst_buffer_new_allocate(nullptr, bytes, nullptr);
    if (!silence) return nullptr;
    GstMapInfo map;
    if (!gst_buffer_map(silence, &map, GST_MAP_WRITE)) {
        gst_buffer_unref(silence);
        return nullptr;
    }
    gst_audio_format_info_fill_silence(audio.finfo, map.data, bytes);
    gst_buffer_unmap(silence, &map);
    return silence;
}

// How long a buffer lasts; a sound server's source may leave it unsaid, and its sound tells.
GstClockTime Duration(GstPad* pad, GstBuffer* buffer) {
    if (GST_BUFFER_DURATION_IS_VALID(buffer)) return GST_BUFFER_DURATION(buffer);
    GstAudioInfo audio;
    if (!SoundFormat(pad, &audio)) return 0;
    return SamplesTime(gst_buffer_get_size(buffer) / GST_AUDIO_INFO_BPF(&audio), audio);
}

// How late a source hands over its first data tells what its stream's end waits for.
void LogFirstBuffer(GstPad* pad, GstBuffer* buffer) {
    if (!lcGraph().isDebugEnabled()) return;
    ElementHandle output =
        ElementHandle::Adopt(GST_ELEMENT(gst_object_get_parent(GST_OBJECT(pad))));
    GstHandle<GstClock> clock =
        GstHandle<GstClock>::Adopt(output ? gst_element_get_clock(output.get()) : nullptr);
    if (!clock) return;
    const GstClockTime now =
        gst_clock_get_time(clock.get()) - gst_element_get_base_time(output.get());
    qCDebug(lcGraph) << GST_PAD_NAME(pad) << "first data at" << GST_BUFFER_PTS(buffer) / 1e6
                     << "ms, handed over at" << now / 1e6 << "ms";
}

// The first sound buffer gets silence in front, down to the segment's start. A sound source
// hands its first samples over some milliseconds in, and gaps under its tolerance the rate
// element leaves unfilled: the sound would end that much before the picture. Far-off starts
// are left to the rate element.
void SilenceBefore(GstPad* pad, const GstSegment* segment, GstPadProbeInfo* info) {
    GstAudioInfo audio;
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (!SoundFormat(pad, &audio) || !GST_BUFFER_PTS_IS_VALID(buffer) ||
        GST_BUFFER_PTS(buffer) <= segment->start)
        return;
    const int rate = GST_AUDIO_INFO_RATE(&audio);
    const guint64 samples =
        gst_util_uint64_scale_int(GST_BUFFER_PTS(buffer) - segment->start, rate, GST_SECOND);
    if (samples == 0 || samples > static_cast<guint64>(rate) * 5) return;
    GstBuffer* joined = Silence(audio, samples);
    if (!joined) return;
    const GstClockTime duration = GST_BUFFER_DURATION(buffer);
    // Takes both; the first buffer's data is joined on, not copied.
    joined = gst_buffer_append(joined, gst_buffer_ref(buffer));
    GST_BUFFER_PTS(joined) = segment->start;
    GST_BUFFER_DURATION(joined) = GST_CLOCK_TIME_IS_VALID(duration)
                                      ? SamplesTime(samples, audio) + duration
                                      : GST_CLOCK_TIME_NONE;
    GST_BUFFER_FLAG_SET(joined, GST_BUFFER_FLAG_DISCONT);
    GST_PAD_PROBE_INFO_DATA(info) = joined;
    gst_buffer_unref(buffer);
}

// A sound buffer that runs past `at` (running time) keeps only the samples before it: a sound
// server's source hands over a fifth of a second in one buffer. False when none is left.
bool ClipSound(GstPad* pad, const GstSegment* segment, GstClockTime at, GstPadProbeInfo* info) {
    GstAudioInfo audio;
    if (!SoundFormat(pad, &audio)) return true;
    const guint64 stop = gst_segment_position_from_running_time(segment, GST_FORMAT_TIME, at);
    if (stop == GST_CLOCK_TIME_NONE) return true;
    GstSegment until;
    gst_segment_copy_into(segment, &until);
    until.stop = stop;
    // The clip takes a reference of its own: the probe's stays with the buffer it was given.
    GstBuffer* given = GST_PAD_PROBE_INFO_BUFFER(info);
    GstBuffer* kept = gst_audio_buffer_clip(
        gst_buffer_ref(given), &until, GST_AUDIO_INFO_RATE(&audio), GST_AUDIO_INFO_BPF(&audio));
    if (!kept) return false;
    GST_PAD_PROBE_INFO_DATA(info) = kept;
    gst_buffer_unref(given);
    return true;
}

// The first picture from after the end, put at the end: a camera that skipped the pictures just
// before it (in low light, under load) still shows up to the end, as the sound goes. False
// when it cannot be put there.
bool ShowPictureAt(const GstSegment* segment, GstClockTime at, GstPadProbeInfo* info) {
    const guint64 position = gst_segment_position_from_running_time(segment, GST_FORMAT_TIME, at);
    if (position == GST_CLOCK_TIME_NONE) return false;
    GstBuffer* picture = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(info));
    GST_PAD_PROBE_INFO_DATA(info) = picture;
    GST_BUFFER_PTS(picture) = position;
    GST_BUFFER_DTS(picture) = GST_CLOCK_TIME_NONE;
    return true;
}

}  // namespace

GstInputTimeline::GstInputTimeline(GstPad* head, bool sound, GstClockTime frame,
                                   std::optional<GstClockTime> origin,
                                   std::shared_ptr<EndSignal> signal)
    : head_(head), sound_(sound), frame_(frame), origin_(origin), signal_(std::move(signal)) {}

std::shared_ptr<GstInputTimeline> GstInputTimeline::Watch(GstPad* head, bool sound,
                                                          GstClockTime frame,
                                                          std::optional<GstClockTime> origin,
                                                          std::shared_ptr<EndSignal> signal) {
    std::shared_ptr<GstInputTimeline> timeline(
        new GstInputTimeline(head, sound, frame, origin, std::move(signal)));
    // The probe keeps its own reference: data may still come after the file output is gone.
    const auto held = [&timeline] { return new std::shared_ptr<GstInputTimeline>(timeline); };
    const GDestroyNotify release = [](gpointer data) {
        delete static_cast<std::shared_ptr<GstInputTimeline>*>(data);
    };
    gst_pad_add_probe(
        head,
        static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        &GstInputTimeline::OnData, held(), release);
    if (sound)
        gst_pad_add_probe(head, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, &GstInputTimeline::OnEvent,
                          held(), release);
    return timeline;
}

GstPadProbeReturn GstInputTimeline::OnData(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
    return (*static_cast<std::shared_ptr<GstInputTimeline>*>(data))->Pass(pad, info);
}

// A microphone that is lost ends its stream; the file does not end with it: the picture goes
// on, and the sound is filled with silence as for a microphone that falls silent.
GstPadProbeReturn GstInputTimeline::OnEvent(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
    GstInputTimeline& timeline = **static_cast<std::shared_ptr<GstInputTimeline>*>(data);
    if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) != GST_EVENT_EOS ||
        timeline.end_passes_.load(std::memory_order_acquire))
        return GST_PAD_PROBE_OK;
    qCInfo(lcGraph) << "the source of" << GST_PAD_NAME(pad)
                    << "ended: silence goes on in its place";
    timeline.source_ended_.store(true, std::memory_order_release);
    // An end already set is reached: nothing more comes.
    if (GST_CLOCK_TIME_IS_VALID(timeline.end())) timeline.MarkReached();
    return GST_PAD_PROBE_DROP;
}

GstClockTime GstInputTimeline::SilentUntil(std::int64_t now_ns,
                                           std::chrono::nanoseconds limit) const {
    std::lock_guard lock(arrival_mutex_);
    const std::int64_t silent_ns = now_ns - arrived_ns_;
    if (!GST_CLOCK_TIME_IS_VALID(arrived_end_) || silent_ns < limit.count())
        return GST_CLOCK_TIME_NONE;
    return arrived_end_ + static_cast<GstClockTime>(silent_ns - limit.count() / 2);
}

void GstInputTimeline::SetEnd(GstClockTime at) {
    at_.store(at, std::memory_order_release);
    // A source that has ended (a device lost) brings nothing more.
    if (GST_PAD_IS_EOS(head_) || source_ended()) MarkReached();
}

void GstInputTimeline::MarkReached() {
    {
        std::lock_guard lock(signal_->mutex);
        reached_.store(true, std::memory_order_release);
    }
    signal_->changed.notify_all();
}

GstPadProbeReturn GstInputTimeline::Pass(GstPad* pad, GstPadProbeInfo* info) {
    // Our own silence, written under the stream lock, goes as it is.
    if (filling_.load(std::memory_order_acquire)) return GST_PAD_PROBE_OK;
    if (reached()) return GST_PAD_PROBE_DROP;
    const StickySegment sticky(pad);
    const GstSegment* segment = sticky.segment;
    if (!segment) return GST_PAD_PROBE_OK;
    const bool single = GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER;
    // Silence goes in front of the very first data only; a list coming first gets none.
    if (!started_.exchange(true) && single) {
        LogFirstBuffer(pad, GST_PAD_PROBE_INFO_BUFFER(info));
        if (sound_) SilenceBefore(pad, segment, info);
    }

    GstBuffer* first = nullptr;
    GstBuffer* last = nullptr;
    if (single) {
        first = last = GST_PAD_PROBE_INFO_BUFFER(info);
    } else {
        GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
        const guint length = gst_buffer_list_length(list);
        if (length == 0) return GST_PAD_PROBE_OK;
        first = gst_buffer_list_get(list, 0);
        last = gst_buffer_list_get(list, length - 1);
    }
    const auto running = [pad, segment](GstBuffer* buffer, bool with_duration) {
        if (!GST_BUFFER_PTS_IS_VALID(buffer)) return GST_CLOCK_TIME_NONE;
        GstClockTime time = GST_BUFFER_PTS(buffer);
        if (with_duration) time += Duration(pad, buffer);
        return gst_segment_to_running_time(segment, GST_FORMAT_TIME, time);
    };
    const GstClockTime starts = running(first, false);
    const GstClockTime ends = running(last, true);
    if (GST_CLOCK_TIME_IS_VALID(ends)) {
        data_end_.store(ends, std::memory_order_release);
        std::lock_guard lock(arrival_mutex_);
        arrived_ns_ = SteadyNowNs();
        arrived_end_ = ends;
    }
    const GstClockTime at = end();
    if (!GST_CLOCK_TIME_IS_VALID(at)) return GST_PAD_PROBE_OK;

    GstPadProbeReturn result = GST_PAD_PROBE_OK;
    if (GST_CLOCK_TIME_IS_VALID(starts) && starts >= at) {
        if (sound_ || !single || !ShowPictureAt(segment, at, info)) result = GST_PAD_PROBE_DROP;
    } else if (!GST_CLOCK_TIME_IS_VALID(ends) || ends < at) {
        return GST_PAD_PROBE_OK;
    } else if (sound_ && single && !ClipSound(pad, segment, at, info)) {
        result = GST_PAD_PROBE_DROP;
    }
    qCDebug(lcGraph) << GST_PAD_NAME(pad) << "ends at" << at / 1e6 << "ms with data from"
                     << (GST_CLOCK_TIME_IS_VALID(starts) ? starts / 1e6 : -1.0) << "to"
                     << (GST_CLOCK_TIME_IS_VALID(ends) ? ends / 1e6 : -1.0) << "ms";
    MarkReached();
    return result;
}

bool GstInputTimeline::FillSilence(GstClockTime until, GstElement* queue, guint64 most) {
    const GstClockTime from = data_end();
    GstAudioInfo audio;
    guint64 position = GST_CLOCK_TIME_NONE;
    {
        const StickySegment sticky(head_);
        if (sticky.segment)
            position =
                gst_segment_position_from_running_time(sticky.segment, GST_FORMAT_TIME, from);
    }
    if (!sound_ || !GST_CLOCK_TIME_IS_VALID(from) || until <= from ||
        position == GST_CLOCK_TIME_NONE || !SoundFormat(head_, &audio))
        return false;
    guint64 queued = 0;
    g_object_get(queue, "current-level-time", &queued, nullptr);
    if (queued > most) return false;
    const guint64 samples =
        gst_util_uint64_scale_int(until - from, GST_AUDIO_INFO_RATE(&audio), GST_SECOND);
    GstBuffer* silence = samples > 0 ? Silence(audio, samples) : nullptr;
    if (!silence) return false;
    GST_BUFFER_PTS(silence) = position;
    GST_BUFFER_DURATION(silence) = SamplesTime(samples, audio);
    GST_BUFFER_FLAG_SET(silence, GST_BUFFER_FLAG_GAP);
    GST_BUFFER_FLAG_SET(silence, GST_BUFFER_FLAG_DISCONT);
    // Under the pad's stream lock it never crosses the source's data, should the source come
    // back meanwhile; and it never waits for a source in the middle of handing something over.
    if (!GST_PAD_STREAM_TRYLOCK(head_)) {
        gst_buffer_unref(silence);
        return false;
    }
    qCDebug(lcGraph) << GST_PAD_NAME(head_) << "silence from" << from / 1e6 << "to" << until / 1e6
                     << "ms";
    filling_.store(true, std::memory_order_release);
    gst_pad_chain(head_, silence);
    filling_.store(false, std::memory_order_release);
    data_end_.store(from + SamplesTime(samples, audio), std::memory_order_release);
    GST_PAD_STREAM_UNLOCK(head_);
    return true;
}

}  // namespace capture
