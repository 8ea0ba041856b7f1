/*
 * Copies samples from tee branches into a shared PreCaptureBuffer, each with its caps as text and
 * a clock time and duration. Attach adds, for each stream, a leaky queue, for audio a conversion
 * to S16LE, and an appsink whose new_sample callback runs OnSample on the streaming thread with a
 * SinkContext that points at the buffer. The tap owns those contexts and the branch records;
 * Detach unlinks each branch from its tee, releases the request pad and sets its elements to NULL
 * before the contexts are freed. Attach may be called once per stream, each call adding one
 * branch.
 */
#include "capture/gst_precapture_tap.h"

#include <gst/app/gstappsink.h>
#include <gst/audio/audio.h>
#include <gst/video/video.h>

#include "capture/gst_graph_impl.h"

namespace capture {

namespace {

// Enough to ride out a busy moment of the copying thread; older ones are dropped.
constexpr guint kQueueBuffers = 8;

ElementHandle Make(const char* factory) {
    GstElement* element = gst_element_factory_make(factory, nullptr);
    // A missing factory is logged and yields a null handle, which Attach checks before adding
    // anything.
    if (!element) qCInfo(lcGraph) << "cannot make" << factory;
    return ElementHandle::Adopt(element);
}

}  // namespace

// The caps' text form, empty for null caps; OnSample stores it with every pushed sample.
std::string FormatText(GstCaps* caps) {
    if (!caps) return {};
    std::unique_ptr<gchar, GFreeDeleter> text(gst_caps_to_string(caps));
    return text ? std::string(text.get()) : std::string();
}

// PTS becomes running time within the sample's segment, plus the element's base time, which gives
// a pipeline clock time. False when buffer, segment, PTS or running time is missing; true
// otherwise, even when the duration stays 0.
bool SampleTime(GstSample* sample, GstElement* element, std::int64_t& time_ns,
                std::int64_t& duration_ns) {
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    const GstSegment* segment = gst_sample_get_segment(sample);
    if (!buffer || !segment || !GST_BUFFER_PTS_IS_VALID(buffer)) return false;
    const guint64 running =
        gst_segment_to_running_time(segment, GST_FORMAT_TIME, GST_BUFFER_PTS(buffer));
    if (!GST_CLOCK_TIME_IS_VALID(running)) return false;
    time_ns = static_cast<std::int64_t>(gst_element_get_base_time(element) + running);
    duration_ns = 0;
    if (GST_BUFFER_DURATION_IS_VALID(buffer)) {
        duration_ns = static_cast<std::int64_t>(GST_BUFFER_DURATION(buffer));
        return true;
    }
    // Without a duration on the buffer, its format gives one.
    GstCaps* caps = gst_sample_get_caps(sample);
    GstAudioInfo audio;
    GstVideoInfo video;
    if (caps && gst_audio_info_from_caps(&audio, caps) && audio.bpf > 0 && audio.rate > 0) {
        // Bytes over bytes per frame, scaled to the rate: 4096 bytes of stereo S16 (bpf 4) at
        // 48000 Hz are 1024 frames, 21333333 ns after rounding down.
        duration_ns = static_cast<std::int64_t>(
            gst_util_uint64_scale(gst_buffer_get_size(buffer) / audio.bpf, GST_SECOND, audio.rate));
    } else if (caps && gst_video_info_from_caps(&video, caps) && video.fps_n > 0) {
        // One frame period from the rate: 30/1 gives 33333333 ns.
        duration_ns = static_cast<std::int64_t>(
            gst_util_uint64_scale_int(GST_SECOND, video.fps_d, video.fps_n));
    }
    return true;
}

// One per branch, passed as the appsink callbacks' user data; `buffer` borrows the pointer that
// the tap's shared_ptr keeps alive.
struct GstPreCaptureTap::SinkContext {
    PreCaptureBuffer* buffer;
    PreCaptureStream stream;
    // Of the last sample, on the streaming thread only.
    std::string format;
    CapsHandle format_caps;
};

GstPreCaptureTap::GstPreCaptureTap(std::shared_ptr<PreCaptureBuffer> buffer)
    : buffer_(std::move(buffer)) {}

GstPreCaptureTap::~GstPreCaptureTap() = default;

// Pulls the single sample the callback announces; returning OK when it is missing or dropped keeps
// the branch streaming.
GstFlowReturn GstPreCaptureTap::OnSample(GstElement* sink, gpointer data) {
    auto* context = static_cast<SinkContext*>(data);
    GstSample* sample = gst_app_sink_pull_sample(GST_APP_SINK(sink));
    if (!sample) return GST_FLOW_OK;
    std::int64_t time_ns = 0;
    std::int64_t duration_ns = 0;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstCaps* caps = gst_sample_get_caps(sample);
    GstMapInfo map;
    // A sample without caps, usable time or a readable mapping is released without being pushed.
    if (caps && SampleTime(sample, sink, time_ns, duration_ns) &&
        gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        // The pointer test skips comparing when the same caps object comes again; new but equal
        // caps leave the cached text unchanged, so the text is rebuilt only when the format really
        // changes.
        if (caps != context->format_caps.get() &&
            (!context->format_caps || !gst_caps_is_equal(caps, context->format_caps.get()))) {
            context->format = FormatText(caps);
            context->format_caps = CapsHandle::Share(caps);
        }
        // map.data is valid only until the unmap below.
        context->buffer->Push(context->stream, context->format, time_ns, duration_ns, map.data,
                              map.size);
        gst_buffer_unmap(buffer, &map);
    }
    gst_sample_unref(sample);
    return GST_FLOW_OK;
}

bool GstPreCaptureTap::Attach(GstBin* bin, GstElement* tee, PreCaptureStream stream) {
    // Fails at once without a bin, a tee or a buffer to fill.
    if (!bin || !tee || !buffer_) return false;
    ElementHandle queue = Make("queue");
    // Leaky downstream drops the oldest buffers, bounded by count alone since bytes and time are
    // set to 0.
    if (queue)
        g_object_set(queue.get(), "leaky", 2 /* downstream */, "max-size-buffers", kQueueBuffers,
                     "max-size-bytes", 0u, "max-size-time", guint64{0}, nullptr);
    std::vector<ElementHandle> chain = {queue};
    if (stream == PreCaptureStream::Audio) {
        // As the file branch takes it, so the file goes on in the same format.
        chain.push_back(Make("audioconvert"));
        ElementHandle format = Make("capsfilter");
        if (format) {
            CapsHandle caps = CapsHandle::Adopt(
                gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, "S16LE", nullptr));
            g_object_set(format.get(), "caps", caps.get(), nullptr);
        }
        chain.push_back(format);
    }
    ElementHandle sink = Make("appsink");
    // sync FALSE pushes as soon as data comes rather than at clock time, async FALSE lets state
    // changes complete without a first buffer, and drop with max-buffers 2 discards older samples
    // when the callback falls behind.
    if (sink)
        g_object_set(sink.get(), "sync", FALSE, "async", FALSE, "drop", TRUE, "max-buffers", 2u,
                     "emit-signals", FALSE, "enable-last-sample", FALSE, nullptr);
    chain.push_back(sink);
    // Any element that could not be made aborts before anything enters the bin.
    for (const ElementHandle& e : chain)
        if (!e) return false;

    auto context = std::make_unique<SinkContext>();
    context->buffer = buffer_.get();
    context->stream = stream;
    GstAppSinkCallbacks callbacks = {};
    // A lambda without captures converts to the plain function pointer the callbacks struct holds.
    callbacks.new_sample = [](GstAppSink* appsink, gpointer data) {
        return OnSample(GST_ELEMENT(appsink), data);
    };
    // The context is handed over as a raw pointer; it moves into contexts_ only when Attach
    // succeeds.
    gst_app_sink_set_callbacks(GST_APP_SINK(sink.get()), &callbacks, context.get(), nullptr);

    for (const ElementHandle& e : chain) gst_bin_add(bin, e.get());
    bool linked = true;
    for (std::size_t i = 1; i < chain.size() && linked; ++i)
        linked = gst_element_link(chain[i - 1].get(), chain[i].get());
    // Into the bin's state from the sink up, then joined to the tee: data flows only once
    // everything downstream is ready for it.
    for (auto e = chain.rbegin(); linked && e != chain.rend(); ++e)
        linked = gst_element_sync_state_with_parent(e->get());
    PadHandle tee_pad = PadHandle::Adopt(gst_element_request_pad_simple(tee, "src_%u"));
    PadHandle first = PadHandle::Adopt(gst_element_get_static_pad(queue.get(), "sink"));
    linked =
        linked && tee_pad && first && gst_pad_link(tee_pad.get(), first.get()) == GST_PAD_LINK_OK;
    if (!linked) {
        // Cleanup releases the tee pad first, then sets every element to NULL and takes it out of
        // the bin.
        if (tee_pad) gst_element_release_request_pad(tee, tee_pad.get());
        for (const ElementHandle& e : chain) {
            gst_element_set_state(e.get(), GST_STATE_NULL);
            gst_bin_remove(bin, e.get());
        }
        return false;
    }
    // The tee and its request pad are kept so Detach can unlink and release them.
    branches_.push_back(Branch{stream, tee, std::move(tee_pad), std::move(chain)});
    contexts_.push_back(std::move(context));
    return true;
}

// Elements not parented by `bin` are set to NULL but not removed.
void GstPreCaptureTap::Detach(GstBin* bin) {
    for (Branch& branch : branches_) {
        // Unlinked first: the tee then pushes to the others only, and the pad can go.
        PadHandle first =
            PadHandle::Adopt(gst_element_get_static_pad(branch.chain.front().get(), "sink"));
        if (first) gst_pad_unlink(branch.tee_pad.get(), first.get());
        gst_element_release_request_pad(branch.tee, branch.tee_pad.get());
        for (const ElementHandle& e : branch.chain) {
            gst_element_set_state(e.get(), GST_STATE_NULL);
            if (GST_OBJECT_PARENT(e.get()) == GST_OBJECT(bin)) gst_bin_remove(bin, e.get());
        }
    }
    branches_.clear();
    // Contexts are freed only after every branch's sink has been set to NULL.
    contexts_.clear();
}

}  // namespace capture
