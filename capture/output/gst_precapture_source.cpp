/*
 * Turns a snapshot of kept chunks into the head of one file branch per stream: an appsrc that
 * first plays the kept chunks, then the live samples an appsink takes from the camera or
 * microphone tee, retimed so the first kept picture is time zero. The constructor fixes that
 * origin and cuts sound from before it, Fits compares the kept pictures with the camera, and
 * MakeHead moves one stream's kept data into a Stream shared, weakly, with that head's two
 * callbacks. Both callbacks call PushKept under the Stream's mutex, so the kept chunks go out once
 * and ahead of any live buffer, whichever callback fires first, and last_pts keeps every live time
 * after them.
 */
#include "capture/output/gst_precapture_source.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/audio/audio.h>

#include <algorithm>

#include "capture/gst/gst_elements.h"
#include "capture/output/gst_precapture_tap.h"

namespace capture {

// With the threshold at warnings, the qCDebug messages below stay off unless the category is
// enabled.
Q_LOGGING_CATEGORY(lcPreCapture, "vistrel.precapture", QtWarningMsg)

namespace {

// Room for the kept seconds and what a slow disk holds up behind them; past it the oldest go.
constexpr guint64 kSourceBytes = 96ull << 20;

// A kept chunk as a buffer that owns its bytes, without a copy.
GstBuffer* WrapChunk(PreCaptureChunk&& chunk, std::int64_t origin_ns) {
    using Bytes = std::vector<std::uint8_t>;
    // Handed to the buffer, which frees it with its memory.
    Bytes* bytes = std::make_unique<Bytes>(std::move(chunk.bytes)).release();
    // The buffer points at the vector's own storage, and the notify deletes the vector when the
    // memory is freed, so the bytes live as long as the buffer does.
    GstBuffer* buffer = gst_buffer_new_wrapped_full(
        GST_MEMORY_FLAG_READONLY, bytes->data(), bytes->size(), 0, bytes->size(), bytes,
        [](gpointer data) { std::unique_ptr<Bytes>(static_cast<Bytes*>(data)); });
    // File time from the origin: a chunk 40 ms after the first kept picture gets a PTS of 40 ms.
    GST_BUFFER_PTS(buffer) = static_cast<GstClockTime>(chunk.time_ns - origin_ns);
    GST_BUFFER_DURATION(buffer) = static_cast<GstClockTime>(chunk.duration_ns);
    return buffer;
}

// Sound from before the first kept picture is cut off at it.
void TrimSound(PreCaptureStreamData& sound, std::int64_t origin_ns) {
    // Bytes per frame and rate are needed to cut in whole frames; a format that does not parse as
    // audio drops all kept sound.
    CapsHandle caps = CapsHandle::Adopt(gst_caps_from_string(sound.format.c_str()));
    GstAudioInfo info;
    if (!caps || !gst_audio_info_from_caps(&info, caps.get()) || info.bpf <= 0 || info.rate <= 0) {
        sound.chunks.clear();
        return;
    }
    // Chunks that end at or before the origin have nothing to keep.
    while (!sound.chunks.empty() && sound.chunks.front().end_ns() <= origin_ns)
        sound.chunks.pop_front();
    // Only the first remaining chunk can straddle the origin.
    if (sound.chunks.empty() || sound.chunks.front().time_ns >= origin_ns) return;
    PreCaptureChunk& first = sound.chunks.front();
    // For example 10 ms before the origin at 48 kHz gives 480 frames, 1920 bytes at 4 bytes a
    // frame.
    const std::int64_t frames = static_cast<std::int64_t>(gst_util_uint64_scale_round(
        static_cast<guint64>(origin_ns - first.time_ns), info.rate, GST_SECOND));
    // Never more than the chunk holds.
    const std::size_t cut =
        std::min(first.bytes.size(), static_cast<std::size_t>(frames) * info.bpf);
    first.bytes.erase(first.bytes.begin(), first.bytes.begin() + static_cast<std::ptrdiff_t>(cut));
    // The start moves by the frames actually cut, so time and bytes stay in step: 1920 bytes at 4
    // a frame, 48 kHz, is 10 ms.
    const std::int64_t cut_ns =
        static_cast<std::int64_t>(gst_util_uint64_scale(cut / info.bpf, GST_SECOND, info.rate));
    first.time_ns += cut_ns;
    first.duration_ns = std::max<std::int64_t>(0, first.duration_ns - cut_ns);
    // A chunk cut to nothing is dropped rather than pushed empty.
    if (first.bytes.empty()) sound.chunks.pop_front();
}

}  // namespace

// Everything a stream's callbacks use, its own: a pipeline left to stop on its own may still
// call them after the feed is gone, and they then find the stream gone too.
struct GstPreCaptureFeed::Stream {
    // A copy of the feed's origin, so the callbacks never reach the feed.
    std::int64_t origin_ns = 0;
    PreCaptureStream kind = PreCaptureStream::Video;
    PreCaptureStreamData kept;
    ElementHandle source;
    GstBranch live;
    std::mutex mutex;  // the source's thread and the live sink's thread
    // Set by the first PushKept; the kept chunks go out only once.
    bool kept_pushed = false;
    // PTS of the last buffer pushed, none until then; each live buffer must come after it.
    GstClockTime last_pts = GST_CLOCK_TIME_NONE;
    CapsHandle caps;  // what the source announces now
    // Only for the one debug message at the first live buffer.
    bool first_live_seen = false;
};

// Origin is the first kept picture, else the first kept sound chunk, else 0.
GstPreCaptureFeed::GstPreCaptureFeed(PreCaptureSnapshot snapshot) : snapshot_(std::move(snapshot)) {
    if (!snapshot_.video.empty()) {
        video_format_ = snapshot_.video.format;
        origin_ns_ = snapshot_.video.chunks.front().time_ns;
    } else if (!snapshot_.audio.empty()) {
        origin_ns_ = snapshot_.audio.chunks.front().time_ns;
    }
    // Without pictures the origin is the first sound chunk's own start, so nothing is cut beyond a
    // format that does not parse.
    if (!snapshot_.audio.empty()) TrimSound(snapshot_.audio, origin_ns_);
    // Milliseconds from the first chunk's start to the last one's end, 0 when empty.
    const auto span = [](const PreCaptureStreamData& data) {
        return data.empty() ? 0.0
                            : (data.chunks.back().end_ns() - data.chunks.front().time_ns) / 1e6;
    };
    qCDebug(lcPreCapture) << "kept" << snapshot_.video.chunks.size() << "pictures,"
                          << span(snapshot_.video) << "ms," << snapshot_.audio.chunks.size()
                          << "sound chunks," << span(snapshot_.audio) << "ms";
}

GstPreCaptureFeed::~GstPreCaptureFeed() = default;

GstPreCaptureFeed::Fit GstPreCaptureFeed::Fits(GstCaps* camera_caps) const {
    // No kept pictures, or a camera with no caps, fit nothing.
    if (video_format_.empty() || !camera_caps || gst_caps_is_empty(camera_caps)) return Fit::No;
    CapsHandle kept = CapsHandle::Adopt(gst_caps_from_string(video_format_.c_str()));
    if (!kept || gst_caps_is_empty(kept.get())) return Fit::No;
    // Caps that share any format let the kept pictures start the file as they are.
    if (gst_caps_can_intersect(kept.get(), camera_caps)) return Fit::AsKept;
    // JPEG of the raw camera's own size and rate: what the preview graph encoded.
    GstStructure* camera = gst_caps_get_structure(camera_caps, 0);
    // Only the first structure of each is checked for raw camera and JPEG kept.
    if (!gst_structure_has_name(camera, "video/x-raw") ||
        !gst_structure_has_name(gst_caps_get_structure(kept.get(), 0), "image/jpeg"))
        return Fit::No;
    // Raw caps renamed to JPEG without their raw-only fields, so size and rate still compare:
    // video/x-raw, format=YUY2, width=1280, height=720, framerate=30/1 becomes image/jpeg,
    // width=1280, height=720, framerate=30/1.
    CapsHandle as_jpeg = CapsHandle::Adopt(gst_caps_copy(camera_caps));
    for (guint i = 0; i < gst_caps_get_size(as_jpeg.get()); ++i) {
        GstStructure* s = gst_caps_get_structure(as_jpeg.get(), i);
        gst_structure_set_name(s, "image/jpeg");
        gst_structure_remove_fields(s, "format", "colorimetry", "chroma-site", "interlace-mode",
                                    nullptr);
    }
    return gst_caps_can_intersect(kept.get(), as_jpeg.get()) ? Fit::Encoded : Fit::No;
}

// Called with the stream's mutex held.
void GstPreCaptureFeed::PushKept(Stream& stream) {
    if (stream.kept_pushed) return;
    stream.kept_pushed = true;
    std::int64_t pushed = 0;
    while (!stream.kept.chunks.empty()) {
        PreCaptureChunk chunk = std::move(stream.kept.chunks.front());
        stream.kept.chunks.pop_front();
        GstBuffer* buffer = WrapChunk(std::move(chunk), stream.origin_ns);
        // Taken before the push, which takes the buffer over.
        stream.last_pts = GST_BUFFER_PTS(buffer);
        ++pushed;
        gst_app_src_push_buffer(GST_APP_SRC(stream.source.get()), buffer);
    }
    qCDebug(lcPreCapture) << (stream.kind == PreCaptureStream::Video ? "pictures" : "sound")
                          << "kept:" << pushed << "chunks up to"
                          << (GST_CLOCK_TIME_IS_VALID(stream.last_pts) ? stream.last_pts / 1e6 : 0)
                          << "ms";
}

void GstPreCaptureFeed::OnNeedData(GstElement*, guint, gpointer data) {
    // The weak pointer set in MakeHead; once the feed is gone the lock gives null and nothing is
    // pushed.
    const std::shared_ptr<Stream> stream = static_cast<std::weak_ptr<Stream>*>(data)->lock();
    if (!stream) return;
    std::lock_guard lock(stream->mutex);
    PushKept(*stream);
}

GstFlowReturn GstPreCaptureFeed::OnLiveSample(GstElement* sink, gpointer data) {
    // Pulled before the stream is checked, so the sample is always taken and released.
    GstSample* sample = gst_app_sink_pull_sample(GST_APP_SINK(sink));
    if (!sample) return GST_FLOW_OK;
    const std::shared_ptr<Stream> stream = static_cast<std::weak_ptr<Stream>*>(data)->lock();
    if (!stream) {
        gst_sample_unref(sample);
        return GST_FLOW_OK;
    }
    std::int64_t time_ns = 0;
    std::int64_t duration_ns = 0;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstCaps* caps = gst_sample_get_caps(sample);
    GstFlowReturn result = GST_FLOW_OK;
    // The time on the shared clock uses the sink's base time; buffers without a time are not
    // pushed.
    if (buffer && BufferTime(buffer, gst_sample_get_segment(sample), caps,
                             gst_element_get_base_time(sink), time_ns, duration_ns)) {
        std::lock_guard lock(stream->mutex);
        // The kept chunks first, even when the appsrc has not yet asked for data.
        PushKept(*stream);
        // A live sample 2.5 s after the first kept picture gets 2.5 s; one before it is not
        // pushed.
        const std::int64_t file_ns = time_ns - stream->origin_ns;
        const GstClockTime pts = static_cast<GstClockTime>(std::max<std::int64_t>(0, file_ns));
        // Never back in time, never the same moment twice.
        if (file_ns >= 0 &&
            (!GST_CLOCK_TIME_IS_VALID(stream->last_pts) || pts > stream->last_pts)) {
            if (!stream->first_live_seen) {
                stream->first_live_seen = true;
                qCDebug(lcPreCapture)
                    << (stream->kind == PreCaptureStream::Video ? "pictures" : "sound")
                    << "live from" << pts / 1e6 << "ms, after the kept ones by"
                    << (GST_CLOCK_TIME_IS_VALID(stream->last_pts)
                            ? (static_cast<double>(pts) - stream->last_pts) / 1e6
                            : 0.0)
                    << "ms (one picture or chunk, plus the rebuild)";
            }
            // Caps are set on the appsrc only when they differ from what it announces, as when the
            // live format is not the kept one or there were no kept chunks.
            if (caps && (!stream->caps || !gst_caps_is_equal(caps, stream->caps.get()))) {
                stream->caps = CapsHandle::Share(caps);
                gst_app_src_set_caps(GST_APP_SRC(stream->source.get()), caps);
            }
            // A copy gets the file's times, leaving the sample's buffer as the tee sent it.
            GstBuffer* copy = gst_buffer_copy(buffer);
            GST_BUFFER_PTS(copy) = pts;
            GST_BUFFER_DTS(copy) = GST_CLOCK_TIME_NONE;
            // A length of zero, from BufferTime finding none, leaves the copy's own duration.
            if (duration_ns > 0) GST_BUFFER_DURATION(copy) = static_cast<GstClockTime>(duration_ns);
            stream->last_pts = pts;
            result = gst_app_src_push_buffer(GST_APP_SRC(stream->source.get()), copy);
        }
    }
    gst_sample_unref(sample);
    // The file branch's end is not the live branch's: the tee goes on feeding the others.
    return result == GST_FLOW_FLUSHING || result == GST_FLOW_EOS ? GST_FLOW_OK : result;
}

// Each call moves out that kind's kept data, so a second head of the same kind starts with none.
GstPreCaptureFeed::Head GstPreCaptureFeed::MakeHead(PreCaptureStream kind, bool encode) {
    auto stream = std::make_shared<Stream>();
    stream->origin_ns = origin_ns_;
    stream->kind = kind;
    // Each stream's kept data is played out once, by its own head.
    stream->kept = std::move(kind == PreCaptureStream::Video ? snapshot_.video : snapshot_.audio);
    // Each element gets its own heap weak pointer, deleted by release when the element drops its
    // callbacks; weak so no element keeps the Stream alive.
    const auto held = [&stream] { return new std::weak_ptr<Stream>(stream); };
    const GDestroyNotify release = [](gpointer data) {
        delete static_cast<std::weak_ptr<Stream>*>(data);
    };

    const std::string name =
        std::string("precapture-") + (kind == PreCaptureStream::Video ? "video" : "audio");
    // The live branch lives in the Stream, which the feed keeps in streams_.
    Head head{MakeElement("appsrc", (name + "-source").c_str()), &stream->live};
    if (head.source) {
        // Not live, in time, with kSourceBytes as its bound; leaky downstream drops queued buffers
        // past it instead of holding up the push.
        g_object_set(head.source.get(), "format", GST_FORMAT_TIME, "is-live", FALSE, "max-bytes",
                     kSourceBytes, "emit-signals", FALSE, nullptr);
        gst_util_set_object_arg(G_OBJECT(head.source.get()), "leaky-type", "downstream");
        // Caps from the kept format up front; without kept chunks they come from the first live
        // sample.
        if (!stream->kept.empty()) {
            stream->caps = CapsHandle::Adopt(gst_caps_from_string(stream->kept.format.c_str()));
            if (stream->caps)
                gst_app_src_set_caps(GST_APP_SRC(head.source.get()), stream->caps.get());
        }
        GstAppSrcCallbacks callbacks = {};
        callbacks.need_data = [](GstAppSrc* source, guint length, gpointer data) {
            OnNeedData(GST_ELEMENT(source), length, data);
        };
        gst_app_src_set_callbacks(GST_APP_SRC(head.source.get()), &callbacks, held(), release);
    }
    stream->source = head.source;

    std::vector<ElementHandle> chain;
    if (encode) {
        // As the file input in front of an encoder: the tee never waits for it.
        chain.push_back(LeakyQueue((name + "-queue").c_str(), 0, 2 * GST_SECOND));
        for (ElementHandle& e : JpegEncoding(name)) chain.push_back(std::move(e));
    } else {
        chain.push_back(MakeElement("queue", (name + "-queue").c_str()));
    }
    ElementHandle sink = MakeElement("appsink", (name + "-sink").c_str());
    if (sink) {
        // Unsynchronised, unbounded and never dropping: every live sample reaches OnLiveSample at
        // once.
        g_object_set(sink.get(), "sync", FALSE, "async", FALSE, "max-buffers", 0u, "drop", FALSE,
                     "emit-signals", FALSE, "enable-last-sample", FALSE, nullptr);
        GstAppSinkCallbacks callbacks = {};
        callbacks.new_sample = [](GstAppSink* appsink, gpointer data) {
            return OnLiveSample(GST_ELEMENT(appsink), data);
        };
        gst_app_sink_set_callbacks(GST_APP_SINK(sink.get()), &callbacks, held(), release);
    }
    chain.push_back(sink);
    // A failed build gives the caller a null source; the Stream is kept either way.
    if (!stream->live.Build(name, chain)) head.source.Reset();
    streams_.push_back(std::move(stream));
    return head;
}

}  // namespace capture
