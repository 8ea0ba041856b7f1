/*
 * Fills a PreCaptureBuffer from tee pads through buffer probes that copy each buffer with its time
 * on the shared clock and then drop it. Attach either requests a pad from the tee or, for pictures
 * kept as JPEG, builds a leaky queue, JPEG encoding and fakesink branch and probes the fakesink's
 * pad, giving each probe its own Pad that GStreamer frees. Detach removes each probe and then
 * gives the pad back or unlinks the branch; the destructor calls it. FormatText and BufferTime
 * also serve the feed, so kept and live chunks get format text and times the same way.
 */
#include "capture/output/gst_precapture_tap.h"

#include <gst/audio/audio.h>
#include <gst/video/video.h>

#include "capture/gst/gst_elements.h"
#include "capture/gst/gst_graph_format.h"

namespace capture {

std::string FormatText(GstCaps* caps) {
    // Null caps, or caps that give no text, are an empty format.
    if (!caps) return {};
    std::unique_ptr<gchar, GFreeDeleter> text(gst_caps_to_string(caps));
    return text ? std::string(text.get()) : std::string();
}

bool BufferTime(GstBuffer* buffer, const GstSegment* segment, GstCaps* caps, GstClockTime base_time,
                std::int64_t& time_ns, std::int64_t& duration_ns) {
    if (!buffer || !segment || !GST_BUFFER_PTS_IS_VALID(buffer)) return false;
    // With base time 100 s and a PTS of 7 s in a plain segment from 5 s, running time is 2 s and
    // the time 102 s.
    const guint64 running =
        gst_segment_to_running_time(segment, GST_FORMAT_TIME, GST_BUFFER_PTS(buffer));
    if (!GST_CLOCK_TIME_IS_VALID(running)) return false;
    time_ns = static_cast<std::int64_t>(base_time + running);
    duration_ns = 0;
    // A duration the buffer carries wins over one worked out from its format.
    if (GST_BUFFER_DURATION_IS_VALID(buffer)) {
        duration_ns = static_cast<std::int64_t>(GST_BUFFER_DURATION(buffer));
        return true;
    }
    GstAudioInfo audio;
    int fps_n = 0;
    int fps_d = 1;
    // Sound: 19200 bytes at 4 bytes a frame and 48 kHz are 4800 frames, 100 ms.
    if (caps && gst_audio_info_from_caps(&audio, caps) && audio.bpf > 0 && audio.rate > 0) {
        duration_ns = static_cast<std::int64_t>(
            gst_util_uint64_scale(gst_buffer_get_size(buffer) / audio.bpf, GST_SECOND, audio.rate));
    } else if (caps && !gst_caps_is_empty(caps) &&
               gst_structure_get_fraction(gst_caps_get_structure(caps, 0), "framerate", &fps_n,
                                          &fps_d) &&
               fps_n > 0 && fps_d > 0) {
        // Raw or JPEG pictures alike.
        duration_ns =
            static_cast<std::int64_t>(gst_util_uint64_scale_int(GST_SECOND, fps_d, fps_n));
    }
    // A time with no length found is still usable, with a duration of 0.
    return true;
}

bool KeepsAsJpeg(const std::optional<VideoFormat>& format, const PreCaptureBuffer& buffer) {
    // No format, JPEG already, or no valid rate: kept as they come.
    if (!format || IsJpeg(*format) || format->fps_numerator <= 0 ||
        format->fps_denominator <= 0)
        return false;
    CapsHandle caps = CapsFromFormat(*format);
    GstVideoInfo info;
    // One raw picture's size from the format's caps.
    if (!caps || !gst_video_info_from_caps(&info, caps.get())) return false;
    const double fps = static_cast<double>(format->fps_numerator) / format->fps_denominator;
    return !buffer.HoldsRaw(GST_VIDEO_INFO_SIZE(&info), fps);
}

// Owned by its probe: GStreamer frees it once the probe is removed and no call is under way,
// so a removal from the UI thread never pulls it from under the tee's thread.
struct GstPreCaptureTap::Pad {
    // Shared, so the buffer outlives a probe still running.
    std::shared_ptr<PreCaptureBuffer> buffer;
    PreCaptureStream stream = PreCaptureStream::Video;
    // For the base time that places buffers on the shared clock.
    GstElement* tee = nullptr;
    // On the tee's thread only: the format of the last buffer, as caps and as text.
    CapsHandle caps;
    std::string format;
};

GstPreCaptureTap::GstPreCaptureTap(std::shared_ptr<PreCaptureBuffer> buffer)
    : buffer_(std::move(buffer)) {}

GstPreCaptureTap::~GstPreCaptureTap() { Detach(); }

// The pad has no peer: its format and segment are the sticky events the tee left on it.
GstPadProbeReturn GstPreCaptureTap::OnBuffer(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
    auto* kept = static_cast<Pad*>(data);
    // The pad's current caps and segment stand for this buffer's format and times.
    CapsHandle caps = CapsHandle::Adopt(gst_pad_get_current_caps(pad));
    GstHandle<GstEvent> event =
        GstHandle<GstEvent>::Adopt(gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0));
    const GstSegment* segment = nullptr;
    if (event) gst_event_parse_segment(event.get(), &segment);
    // Without caps or a time segment the buffer cannot be timed, and is dropped unkept.
    if (!caps || !segment || segment->format != GST_FORMAT_TIME) return GST_PAD_PROBE_DROP;
    // The same caps object skips the compare; the text is remade only when the format changes.
    if (caps.get() != kept->caps.get() &&
        (!kept->caps || !gst_caps_is_equal(caps.get(), kept->caps.get()))) {
        kept->format = FormatText(caps.get());
        kept->caps = caps;
    }
    const GstClockTime base_time = gst_element_get_base_time(kept->tee);
    const auto keep = [&](GstBuffer* buffer) {
        std::int64_t time_ns = 0;
        std::int64_t duration_ns = 0;
        if (!BufferTime(buffer, segment, caps.get(), base_time, time_ns, duration_ns)) return;
        GstMapInfo map;
        // A buffer that cannot be read is skipped.
        if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return;
        kept->buffer->Push(kept->stream, kept->format, time_ns, duration_ns, map.data, map.size);
        gst_buffer_unmap(buffer, &map);
    };
    if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
        keep(GST_PAD_PROBE_INFO_BUFFER(info));
    } else if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
        GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
        // Each buffer of a list is kept on its own.
        for (guint i = 0; i < gst_buffer_list_length(list); ++i) keep(gst_buffer_list_get(list, i));
    }
    // Kept: the tee's other pads have the buffer already; the encoding branch ends here.
    return GST_PAD_PROBE_DROP;
}

bool GstPreCaptureTap::Attach(GstElement* pipeline, GstElement* tee, PreCaptureStream stream,
                              Keeping keeping) {
    // No tee, or no buffer to fill, attaches nothing.
    if (!tee || !buffer_) return false;
    std::unique_ptr<GstBranch> branch;
    PadHandle pad;
    if (keeping == Keeping::AsJpeg) {
        // A slow encoder loses pictures of the kept span, never holds the preview back.
        std::vector<ElementHandle> chain = {LeakyQueue("precapture-keep-queue", 2, 0)};
        for (ElementHandle& e : JpegEncoding("precapture-keep")) chain.push_back(std::move(e));
        ElementHandle sink = MakeElement("fakesink", "precapture-keep-sink");
        if (sink) g_object_set(sink.get(), "sync", FALSE, "async", FALSE, nullptr);
        chain.push_back(sink);
        branch = std::make_unique<GstBranch>();
        // Any failure to build or link the branch leaves nothing attached.
        if (!branch->Build("precapture-keep", chain) || !branch->Link(pipeline, tee)) {
            qCInfo(lcGraph) << "no encoding branch for the seconds before a motion";
            return false;
        }
        // The probe sits on the fakesink's pad, so what is kept is the encoded JPEG.
        pad = PadHandle::Adopt(gst_element_get_static_pad(sink.get(), "sink"));
    } else {
        pad = PadHandle::Adopt(gst_element_request_pad_simple(tee, "src_%u"));
    }
    if (!pad) {
        qCInfo(lcGraph) << "no pad for the seconds before a motion";
        // The branch was linked already, so it is taken out again.
        if (branch) branch->Unlink();
        return false;
    }
    auto kept = std::make_unique<Pad>();
    kept->buffer = buffer_;
    kept->stream = stream;
    kept->tee = tee;
    // The Pad passes to GStreamer, whose destroy notify deletes it.
    const gulong probe = gst_pad_add_probe(
        pad.get(),
        static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        &OnBuffer, kept.release(),
        [](gpointer data) { std::unique_ptr<Pad>(static_cast<Pad*>(data)); });
    // Recorded for Detach: the tee, the pad, the probe, and the branch when there is one.
    attached_.push_back(Attached{tee, std::move(pad), probe, std::move(branch)});
    return true;
}

void GstPreCaptureTap::Detach() {
    for (Attached& attached : attached_) {
        // The probe goes first, so no copy runs on a pad being given back.
        gst_pad_remove_probe(attached.pad.get(), attached.probe);
        if (attached.branch)
            attached.branch->Unlink();
        else
            gst_element_release_request_pad(attached.tee, attached.pad.get());
    }
    attached_.clear();
}

}  // namespace capture
