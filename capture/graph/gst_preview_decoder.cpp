/*
 * Decodes each JPEG picture with libjpeg-turbo at the smallest of the fast scales that still
 * covers the panel, as a GStreamer element made by name. Chain reads the picture's header, picks
 * the scale and the planar format, and renegotiates the output through Negotiate and SetUpPool
 * whenever the size, the planes or downstream change. It then decodes into a pooled buffer and
 * pushes it with the input's timestamps. A segment waits in pending_segment until the output's
 * caps are out, and QoS reports from downstream set `earliest`, below which pictures are dropped
 * undecoded. The panel's size arrives from any thread through atomics, while the rest belongs to
 * the streaming thread and is reset on flushes and state changes.
 */
#include "capture/graph/gst_preview_decoder.h"

#include <gst/video/video.h>
#include <turbojpeg.h>

#include <array>
#include <mutex>

#include "capture/gst/gst_elements.h"

namespace capture {

namespace {

// libjpeg-turbo's SIMD code covers the whole picture and the halving scales; its other M/8
// scales run plain C and cost more than a whole decode (1280 × 720: 5/8 2.3 ms, whole 1.5 ms).
constexpr std::array<DecodeScale, 4> kFastScales = {{{1, 8}, {1, 4}, {1, 2}, {1, 1}}};

// Pairs a GStreamer packed format with the libjpeg-turbo pixel format that tjDecompress2 writes
// for it.
struct PixelOrder {
    GstVideoFormat format;
    int tj_format;
};
// The packed orders libjpeg-turbo writes, for JPEG it cannot give as planes (RGB or CMYK coded,
// 4:4:0 or 4:1:1), and for a downstream that takes no planes.
constexpr std::array<PixelOrder, 6> kPixelOrders = {{{GST_VIDEO_FORMAT_BGRx, TJPF_BGRX},
                                                     {GST_VIDEO_FORMAT_RGBx, TJPF_RGBX},
                                                     {GST_VIDEO_FORMAT_xRGB, TJPF_XRGB},
                                                     {GST_VIDEO_FORMAT_xBGR, TJPF_XBGR},
                                                     {GST_VIDEO_FORMAT_RGB, TJPF_RGB},
                                                     {GST_VIDEO_FORMAT_BGR, TJPF_BGR}}};

// The JPEG's own planes, as they are before its colours are converted: what the scaler takes
// first, so that the conversion runs on the panel's pixels only.
GstVideoFormat PlanarFormat(int subsampling, int colourspace) {
    // Only YCbCr or grey JPEG has planes the output can carry as they are; other colourspaces, and
    // subsamplings such as 4:4:0 or 4:1:1 below, give UNKNOWN, which leaves only the packed
    // orders.
    if (colourspace != TJCS_YCbCr && colourspace != TJCS_GRAY) return GST_VIDEO_FORMAT_UNKNOWN;
    switch (subsampling) {
        case TJSAMP_444:
            return GST_VIDEO_FORMAT_Y444;
        case TJSAMP_422:
            return GST_VIDEO_FORMAT_Y42B;
        case TJSAMP_420:
            return GST_VIDEO_FORMAT_I420;
        case TJSAMP_GRAY:
            return GST_VIDEO_FORMAT_GRAY8;
        default:
            return GST_VIDEO_FORMAT_UNKNOWN;
    }
}

// Registered once by MakePreviewDecoder and then made by this name.
constexpr const char* kFactoryName = "vistrelpreviewdec";

}  // namespace

// Takes the first scale, smallest first, whose size covers the panel in both directions. For 1280
// × 720 on a 400 × 300 panel, 1/8 gives 160 × 90 and 1/4 gives 320 × 180, neither of which covers
// it, so 1/2 at 640 × 360 wins. With no panel set, or a panel larger than the picture, the whole
// picture is decoded.
DecodeScale PreviewDecodeScale(int width, int height, int panel_width, int panel_height) {
    if (panel_width <= 0 || panel_height <= 0) return {1, 1};
    for (const DecodeScale& scale : kFastScales)
        if (ScaledSize(width, scale) >= panel_width && ScaledSize(height, scale) >= panel_height)
            return scale;
    return {1, 1};
}

// Rounds up, so no scaled side comes out short: 721 at 1/2 gives (721 + 1) / 2 = 361, and 1280 at
// 1/8 gives 160.
int ScaledSize(int size, DecodeScale scale) {
    return (size * scale.numerator + scale.denominator - 1) / scale.denominator;
}

}  // namespace capture

// ---- the element ----

namespace {

using capture::DecodeScale;

// GstElement comes first so that Self can cast GStreamer's pointers. GObject zero-fills the
// instance, so the panel starts at 0 × 0, which decodes whole pictures.
struct VistrelPreviewDec {
    GstElement parent;
    GstPad* sink;
    GstPad* src;
    gint panel_width;  // atomic: set from any thread
    gint panel_height;

    // The streaming thread's own.
    tjhandle decompressor;
    GstVideoInfo out_info;  // valid once out_negotiated
    gboolean out_negotiated;
    gint out_tj_format;         // -1: planes
    GstVideoFormat out_planar;  // what the pictures' planes were negotiated for
    gint in_fps_n, in_fps_d;    // from the input caps; 0/1 where they say none
    gint in_par_n, in_par_d;
    // A reference of our own; Negotiate hands it on to the src pad, and ResetStream and Finalize
    // drop it.
    GstEvent* pending_segment;  // held until the output's caps are out
    // Active and matched to the current output caps; renegotiating, PAUSED → READY and Finalize
    // release it.
    GstBufferPool* pool;
    // Counts headers and pictures that failed to decode. It is zeroed on READY → PAUSED and logged
    // on PAUSED → READY.
    guint64 decode_failures;

    // The latest quality-of-service report, from the sink's thread.
    GstClockTime earliest;  // under the object lock
};

struct VistrelPreviewDecClass {
    GstElementClass parent_class;
};

// Set by ClassInit, so that ChangeState and Finalize can chain up.
GstElementClass* parent_class = nullptr;

// The element's own instance; GStreamer calls back with its parent types' pointers.
template <class T>
VistrelPreviewDec* Self(T* object) {
    return reinterpret_cast<VistrelPreviewDec*>(object);
}

// Any JPEG is accepted; the size and subsampling come from each picture's header, not from caps.
GstStaticPadTemplate sink_template =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS("image/jpeg"));
// The planar formats PlanarFormat can give, followed by every packed format in kPixelOrders.
GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS,
    GST_STATIC_CAPS(
        GST_VIDEO_CAPS_MAKE("{ I420, Y42B, Y444, GRAY8, BGRx, RGBx, xRGB, xBGR, RGB, BGR }")));

// Does nothing without a pool, so it can be called more than once. The pool is deactivated before
// its reference is dropped.
void ReleasePool(VistrelPreviewDec* self) {
    if (!self->pool) return;
    gst_buffer_pool_set_active(self->pool, FALSE);
    gst_object_unref(self->pool);
    self->pool = nullptr;
}

// The next picture renegotiates, and stale QoS is forgotten so that nothing is dropped against a
// deadline from before. The object lock is needed because SrcEvent writes `earliest` from the
// sink's thread.
void ResetStream(VistrelPreviewDec* self) {
    self->out_negotiated = FALSE;
    gst_event_replace(&self->pending_segment, nullptr);
    GST_OBJECT_LOCK(self);
    self->earliest = GST_CLOCK_TIME_NONE;
    GST_OBJECT_UNLOCK(self);
}

// A pool of output buffers, downstream's where it offers one: a fresh 2 MB picture every frame
// would cost its page faults each time.
bool SetUpPool(VistrelPreviewDec* self, GstCaps* caps) {
    // Releasing first leaves self->pool null if anything below fails.
    ReleasePool(self);
    GstQuery* query = gst_query_new_allocation(caps, TRUE);
    GstBufferPool* pool = nullptr;
    guint size = static_cast<guint>(GST_VIDEO_INFO_SIZE(&self->out_info));
    guint min = 2;
    guint max = 0;
    // Takes downstream's first offered pool and its limits, and a buffer size large enough for
    // both our picture and its own.
    if (gst_pad_peer_query(self->src, query) && gst_query_get_n_allocation_pools(query) > 0) {
        guint offered_size = 0;
        gst_query_parse_nth_allocation_pool(query, 0, &pool, &offered_size, &min, &max);
        size = MAX(size, offered_size);
    }
    // Without an offer, the element uses a video pool of its own.
    if (!pool) pool = gst_video_buffer_pool_new();
    GstStructure* config = gst_buffer_pool_get_config(pool);
    // Keeps at least two buffers; a max of 0 leaves the pool unbounded.
    gst_buffer_pool_config_set_params(config, caps, size, MAX(min, 2u), max);
    if (gst_query_find_allocation_meta(query, GST_VIDEO_META_API_TYPE, nullptr))
        gst_buffer_pool_config_add_option(config, GST_BUFFER_POOL_OPTION_VIDEO_META);
    gst_query_unref(query);
    bool ok = gst_buffer_pool_set_config(pool, config);
    if (!ok) {
        // A pool may answer with changed settings: take them if it can still hold a picture.
        config = gst_buffer_pool_get_config(pool);
        ok = gst_buffer_pool_config_validate_params(config, caps, size, 2, 0) &&
             gst_buffer_pool_set_config(pool, config);
        if (!ok) gst_structure_free(config);
    }
    // A pool that cannot be configured or activated is dropped, and Negotiate fails with it.
    if (!ok || !gst_buffer_pool_set_active(pool, TRUE)) {
        gst_object_unref(pool);
        return false;
    }
    self->pool = pool;
    return true;
}

// Output caps for a picture of this size: the JPEG's planes where it has them and downstream
// takes them, else the first packed order downstream takes.
bool Negotiate(VistrelPreviewDec* self, int width, int height, GstVideoFormat planar) {
    // Lists the planar format first, if there is one, and then every packed order, each with the
    // input's frame rate and pixel aspect ratio. Downstream is asked which of them it takes.
    GstCaps* ours = gst_caps_new_empty();
    const auto add = [&](GstVideoFormat format, GstCaps* to) {
        GstVideoInfo info;
        gst_video_info_set_format(&info, format, static_cast<guint>(width),
                                  static_cast<guint>(height));
        GST_VIDEO_INFO_FPS_N(&info) = self->in_fps_n;
        GST_VIDEO_INFO_FPS_D(&info) = self->in_fps_d;
        GST_VIDEO_INFO_PAR_N(&info) = self->in_par_n;
        GST_VIDEO_INFO_PAR_D(&info) = self->in_par_d;
        // Only the planar formats get the JFIF colorimetry; the packed RGB orders keep their
        // defaults.
        if (GST_VIDEO_INFO_IS_YUV(&info)) {
            // JFIF: BT.601 over the full range.
            info.colorimetry.range = GST_VIDEO_COLOR_RANGE_0_255;
            info.colorimetry.matrix = GST_VIDEO_COLOR_MATRIX_BT601;
            info.colorimetry.transfer = GST_VIDEO_TRANSFER_BT601;
            info.colorimetry.primaries = GST_VIDEO_COLOR_PRIMARIES_SMPTE170M;
            // Subsampled chroma at the centre of the samples it stands for.
            info.chroma_site = GST_VIDEO_CHROMA_SITE_JPEG;
        }
        gst_caps_append(to, gst_video_info_to_caps(&info));
    };
    GstCaps* planes = gst_caps_new_empty();
    if (planar != GST_VIDEO_FORMAT_UNKNOWN) add(planar, planes);
    for (const auto& order : capture::kPixelOrders) add(order.format, ours);
    ours = gst_caps_merge(gst_caps_copy(planes), ours);
    GstCaps* peer = gst_pad_peer_query_caps(self->src, ours);
    gst_caps_unref(ours);
    // The planes wherever downstream takes them, in whatever order it lists what it takes.
    if (gst_caps_can_intersect(peer, planes)) {
        GstCaps* both = gst_caps_intersect_full(planes, peer, GST_CAPS_INTERSECT_FIRST);
        gst_caps_unref(peer);
        peer = both;
    }
    gst_caps_unref(planes);
    // Downstream takes none of the formats offered.
    if (gst_caps_is_empty(peer)) {
        gst_caps_unref(peer);
        return false;
    }
    // Consumes peer and returns caps with one value for each field.
    GstCaps* caps = gst_caps_fixate(peer);
    GstVideoInfo info;
    if (!gst_video_info_from_caps(&info, caps)) {
        gst_caps_unref(caps);
        return false;
    }
    // -1 marks the JPEG's own planes, and -2 means no match yet; a packed format then overwrites
    // it with its libjpeg-turbo order. If downstream takes only BGRx, for example, the value
    // becomes TJPF_BGRX.
    int tj_format = GST_VIDEO_INFO_FORMAT(&info) == planar ? -1 : -2;
    for (const auto& order : capture::kPixelOrders)
        if (order.format == GST_VIDEO_INFO_FORMAT(&info)) tj_format = order.tj_format;
    if (tj_format == -2 || !gst_pad_push_event(self->src, gst_event_new_caps(caps))) {
        gst_caps_unref(caps);
        return false;
    }
    // Stored before SetUpPool, which sizes the pool's buffers from out_info.
    self->out_info = info;
    self->out_tj_format = tj_format;
    self->out_planar = planar;
    const bool pooled = SetUpPool(self, caps);
    gst_caps_unref(caps);
    if (!pooled) return false;
    // The stream counts as negotiated only once it has a pool. Only then is the held segment sent,
    // after the caps, with its reference passed on.
    self->out_negotiated = TRUE;
    if (self->pending_segment) {
        gst_pad_push_event(self->src, self->pending_segment);
        self->pending_segment = nullptr;
    }
    return true;
}

// Decodes into the mapped frame, as planes or packed pixels; a warning (a picture cut short, as
// a camera's can be) still gave a picture.
bool Decode(VistrelPreviewDec* self, const unsigned char* jpeg, unsigned long size,
            GstVideoFrame* frame, bool whole) {
    // The fast DCT, as jpegdec uses by default, only for whole pictures: at the reduced scales
    // it brings nothing, and 4:2:0 chroma planes come out twice as strong with it.
    const int flags = whole ? TJFLAG_FASTDCT : 0;
    // The frame is already at the scaled size, which libjpeg-turbo takes as the size it decodes
    // to.
    const int width = GST_VIDEO_FRAME_WIDTH(frame);
    const int height = GST_VIDEO_FRAME_HEIGHT(frame);
    int result;
    if (self->out_tj_format < 0) {
        std::array<unsigned char*, 3> planes{};
        std::array<int, 3> strides{};
        // At most three planes; GRAY8 fills only the first and leaves the others null.
        for (guint i = 0; i < GST_VIDEO_FRAME_N_PLANES(frame) && i < 3; ++i) {
            planes[i] = static_cast<unsigned char*>(GST_VIDEO_FRAME_PLANE_DATA(frame, i));
            strides[i] = GST_VIDEO_FRAME_PLANE_STRIDE(frame, i);
        }
        result = tjDecompressToYUVPlanes(self->decompressor, jpeg, size, planes.data(), width,
                                         strides.data(), height, flags);
    } else {
        result = tjDecompress2(self->decompressor, jpeg, size,
                               static_cast<unsigned char*>(GST_VIDEO_FRAME_PLANE_DATA(frame, 0)),
                               width, GST_VIDEO_FRAME_PLANE_STRIDE(frame, 0), height,
                               self->out_tj_format, flags);
    }
    return result == 0 || tjGetErrorCode(self->decompressor) == TJERR_WARNING;
}

// A picture without a segment or a timestamp is never late.
bool TooLate(VistrelPreviewDec* self, GstBuffer* buffer, const GstSegment* segment) {
    if (!segment || !GST_BUFFER_PTS_IS_VALID(buffer)) return false;
    const GstClockTime at =
        gst_segment_to_running_time(segment, GST_FORMAT_TIME, GST_BUFFER_PTS(buffer));
    GST_OBJECT_LOCK(self);
    const GstClockTime earliest = self->earliest;
    GST_OBJECT_UNLOCK(self);
    // The picture is late when its running time is at or before `earliest`. With `earliest` at
    // 2.030 s, a picture at 2.020 s is dropped and one at 2.040 s is decoded.
    return GST_CLOCK_TIME_IS_VALID(at) && GST_CLOCK_TIME_IS_VALID(earliest) && at <= earliest;
}

GstFlowReturn Chain(GstPad*, GstObject* parent, GstBuffer* in) {
    auto* self = Self(parent);
    // The sink pad's latest segment, even while it is still held back from downstream.
    GstEvent* segment_event = gst_pad_get_sticky_event(self->sink, GST_EVENT_SEGMENT, 0);
    const GstSegment* segment = nullptr;
    if (segment_event) gst_event_parse_segment(segment_event, &segment);
    const bool late = TooLate(self, in, segment);
    if (segment_event) gst_event_unref(segment_event);
    // A late picture is dropped with OK, so upstream carries on streaming.
    if (late) {
        gst_buffer_unref(in);
        return GST_FLOW_OK;
    }

    GstMapInfo map;
    if (!gst_buffer_map(in, &map, GST_MAP_READ)) {
        gst_buffer_unref(in);
        return GST_FLOW_OK;
    }
    int width = 0, height = 0, subsampling = 0, colourspace = 0;
    const auto* jpeg = static_cast<const unsigned char*>(map.data);
    const auto jpeg_size = static_cast<unsigned long>(map.size);
    // The decompressor is made on the streaming thread, at its first picture.
    if (!self->decompressor) self->decompressor = tjInitDecompress();
    // A picture whose header cannot be read is counted and dropped, and the stream keeps going.
    if (!self->decompressor ||
        tjDecompressHeader3(self->decompressor, jpeg, jpeg_size, &width, &height, &subsampling,
                            &colourspace) != 0 ||
        width <= 0 || height <= 0) {
        ++self->decode_failures;
        gst_buffer_unmap(in, &map);
        gst_buffer_unref(in);
        return GST_FLOW_OK;
    }
    const DecodeScale scale = capture::PreviewDecodeScale(
        width, height, g_atomic_int_get(&self->panel_width), g_atomic_int_get(&self->panel_height));
    const int out_width = capture::ScaledSize(width, scale);
    const int out_height = capture::ScaledSize(height, scale);
    const GstVideoFormat planar = capture::PlanarFormat(subsampling, colourspace);
    // This call also clears the pad's reconfigure flag.
    const bool reconfigure = gst_pad_check_reconfigure(self->src);
    if (!self->out_negotiated || reconfigure || planar != self->out_planar ||
        GST_VIDEO_INFO_WIDTH(&self->out_info) != out_width ||
        GST_VIDEO_INFO_HEIGHT(&self->out_info) != out_height) {
        // Cleared first, so that after a failure the segments are held back and the next picture
        // tries again.
        self->out_negotiated = FALSE;
        if (!Negotiate(self, out_width, out_height, planar)) {
            gst_buffer_unmap(in, &map);
            gst_buffer_unref(in);
            // Sets the flag again, so the next picture negotiates afresh.
            gst_pad_mark_reconfigure(self->src);
            return GST_PAD_IS_FLUSHING(self->src) ? GST_FLOW_FLUSHING : GST_FLOW_NOT_NEGOTIATED;
        }
    }

    GstBuffer* out = nullptr;
    if (gst_buffer_pool_acquire_buffer(self->pool, &out, nullptr) != GST_FLOW_OK) {
        gst_buffer_unmap(in, &map);
        gst_buffer_unref(in);
        return GST_PAD_IS_FLUSHING(self->src) ? GST_FLOW_FLUSHING : GST_FLOW_ERROR;
    }
    GstVideoFrame frame;
    bool decoded = false;
    if (gst_video_frame_map(&frame, &self->out_info, out, GST_MAP_WRITE)) {
        // Only a whole-size decode uses the fast DCT.
        decoded = Decode(self, jpeg, jpeg_size, &frame, scale == DecodeScale{1, 1});
        gst_video_frame_unmap(&frame);
    }
    gst_buffer_unmap(in, &map);
    if (!decoded) {
        ++self->decode_failures;
        gst_buffer_unref(out);
        gst_buffer_unref(in);
        return GST_FLOW_OK;
    }
    // Carries over the input's flags and timestamps, but not its memory.
    gst_buffer_copy_into(
        out, in,
        static_cast<GstBufferCopyFlags>(GST_BUFFER_COPY_FLAGS | GST_BUFFER_COPY_TIMESTAMPS), 0,
        static_cast<gsize>(-1));
    gst_buffer_unref(in);
    // The push takes the output buffer's reference.
    return gst_pad_push(self->src, out);
}

// Missing fields fall back to a frame rate of 0/1 and square pixels.
void ReadInputCaps(VistrelPreviewDec* self, GstCaps* caps) {
    const GstStructure* s = gst_caps_get_structure(caps, 0);
    if (!s || !gst_structure_get_fraction(s, "framerate", &self->in_fps_n, &self->in_fps_d)) {
        self->in_fps_n = 0;
        self->in_fps_d = 1;
    }
    if (!s ||
        !gst_structure_get_fraction(s, "pixel-aspect-ratio", &self->in_par_n, &self->in_par_d)) {
        self->in_par_n = 1;
        self->in_par_d = 1;
    }
}

gboolean SinkEvent(GstPad* pad, GstObject* parent, GstEvent* event) {
    auto* self = Self(parent);
    switch (GST_EVENT_TYPE(event)) {
        // The input's caps are consumed here and not sent on, because the output's caps come from
        // each picture's header in Negotiate.
        case GST_EVENT_CAPS: {
            GstCaps* caps = nullptr;
            gst_event_parse_caps(event, &caps);
            ReadInputCaps(self, caps);
            // The output's caps follow from the first picture's header.
            self->out_negotiated = FALSE;
            gst_event_unref(event);
            return TRUE;
        }
        case GST_EVENT_SEGMENT:
            if (!self->out_negotiated) {
                gst_event_replace(&self->pending_segment, event);
                gst_event_unref(event);
                return TRUE;
            }
            break;
        // After a flush the next picture renegotiates and the stale QoS is cleared; the event
        // itself goes on downstream.
        case GST_EVENT_FLUSH_STOP:
            ResetStream(self);
            break;
        default:
            break;
    }
    return gst_pad_event_default(pad, parent, event);
}

// Records a QoS report's deadline and then passes the event upstream. A report with diff ≤ 0,
// meaning the pictures were on time, clears the deadline so that nothing is dropped.
gboolean SrcEvent(GstPad* pad, GstObject* parent, GstEvent* event) {
    auto* self = Self(parent);
    if (GST_EVENT_TYPE(event) == GST_EVENT_QOS) {
        GstQOSType type;
        gdouble proportion = 0;
        GstClockTimeDiff diff = 0;
        GstClockTime timestamp = GST_CLOCK_TIME_NONE;
        gst_event_parse_qos(event, &type, &proportion, &diff, &timestamp);
        GST_OBJECT_LOCK(self);
        // Anything before this running time would reach the sink too late to be drawn.
        self->earliest = GST_CLOCK_TIME_IS_VALID(timestamp) && diff > 0
                             ? timestamp + static_cast<GstClockTime>(diff)
                             : GST_CLOCK_TIME_NONE;
        GST_OBJECT_UNLOCK(self);
    }
    return gst_pad_event_default(pad, parent, event);
}

// Answers a caps query with `caps` (adopted), as far as the query's filter allows.
gboolean AnswerCaps(GstQuery* query, GstCaps* caps) {
    GstCaps* filter = nullptr;
    gst_query_parse_caps(query, &filter);
    if (filter) {
        GstCaps* both = gst_caps_intersect_full(filter, caps, GST_CAPS_INTERSECT_FIRST);
        gst_caps_unref(caps);
        caps = both;
    }
    gst_query_set_caps_result(query, caps);
    gst_caps_unref(caps);
    return TRUE;
}

gboolean SinkQuery(GstPad* pad, GstObject* parent, GstQuery* query) {
    // Pictures are copied out into buffers of our own: nothing of downstream's applies upstream.
    if (GST_QUERY_TYPE(query) == GST_QUERY_ALLOCATION) return FALSE;
    // The sink offers its template, which is any JPEG.
    if (GST_QUERY_TYPE(query) == GST_QUERY_CAPS)
        return AnswerCaps(query, gst_pad_get_pad_template_caps(pad));
    return gst_pad_query_default(pad, parent, query);
}

gboolean SrcQuery(GstPad* pad, GstObject* parent, GstQuery* query) {
    // Once the output is negotiated the src pad offers only its current caps; before that, it
    // offers the whole template.
    if (GST_QUERY_TYPE(query) == GST_QUERY_CAPS) {
        GstCaps* caps = gst_pad_get_current_caps(pad);
        return AnswerCaps(query, caps ? caps : gst_pad_get_pad_template_caps(pad));
    }
    return gst_pad_query_default(pad, parent, query);
}

GstStateChangeReturn ChangeState(GstElement* element, GstStateChange transition) {
    auto* self = Self(element);
    // Reset before chaining up, so the stream starts unnegotiated with no deadline.
    if (transition == GST_STATE_CHANGE_READY_TO_PAUSED) {
        ResetStream(self);
        self->decode_failures = 0;
    }
    const GstStateChangeReturn result = parent_class->change_state(element, transition);
    // Reset after chaining up, once the base class has deactivated the pads and Chain no longer
    // runs, so the pool can be released.
    if (transition == GST_STATE_CHANGE_PAUSED_TO_READY) {
        ResetStream(self);
        ReleasePool(self);
        if (self->decode_failures)
            qCDebug(capture::lcGraph)
                << "preview pictures that did not decode:" << self->decode_failures;
    }
    return result;
}

// Frees what the streaming thread left: the pool, the held segment and the decompressor.
void Finalize(GObject* object) {
    auto* self = Self(object);
    ReleasePool(self);
    gst_event_replace(&self->pending_segment, nullptr);
    if (self->decompressor) tjDestroy(self->decompressor);
    G_OBJECT_CLASS(parent_class)->finalize(object);
}

void ClassInit(VistrelPreviewDecClass* klass) {
    parent_class = static_cast<GstElementClass*>(g_type_class_peek_parent(klass));
    G_OBJECT_CLASS(klass)->finalize = Finalize;
    GstElementClass* element = &klass->parent_class;
    element->change_state = ChangeState;
    gst_element_class_add_static_pad_template(element, &sink_template);
    gst_element_class_add_static_pad_template(element, &src_template);
    gst_element_class_set_static_metadata(element, "Vistrel preview JPEG decoder",
                                          "Codec/Decoder/Image",
                                          "Decodes JPEG at the smallest scale that covers the "
                                          "panel",
                                          "Vistrel");
}

// The pads belong to the element once they are added. Caps on src change only through Negotiate's
// caps event.
void Init(VistrelPreviewDec* self) {
    self->sink = gst_pad_new_from_static_template(&sink_template, "sink");
    gst_pad_set_chain_function(self->sink, Chain);
    gst_pad_set_event_function(self->sink, SinkEvent);
    gst_pad_set_query_function(self->sink, SinkQuery);
    gst_element_add_pad(GST_ELEMENT(self), self->sink);
    self->src = gst_pad_new_from_static_template(&src_template, "src");
    gst_pad_set_event_function(self->src, SrcEvent);
    gst_pad_set_query_function(self->src, SrcQuery);
    gst_pad_use_fixed_caps(self->src);
    gst_element_add_pad(GST_ELEMENT(self), self->src);
    gst_video_info_init(&self->out_info);
    self->out_planar = GST_VIDEO_FORMAT_UNKNOWN;
    self->in_fps_n = 0;
    self->in_fps_d = 1;
    self->in_par_n = 1;
    self->in_par_d = 1;
    self->earliest = GST_CLOCK_TIME_NONE;
}

GType PreviewDecType() {
    // Registers the type once, on first use, in a thread-safe way.
    static const GType type = [] {
        GTypeInfo info{};
        info.class_size = sizeof(VistrelPreviewDecClass);
        info.class_init = [](gpointer klass, gpointer) {
            ClassInit(static_cast<VistrelPreviewDecClass*>(klass));
        };
        info.instance_size = sizeof(VistrelPreviewDec);
        info.instance_init = [](GTypeInstance* instance, gpointer) { Init(Self(instance)); };
        return g_type_register_static(GST_TYPE_ELEMENT, "VistrelPreviewDec", &info, GTypeFlags{});
    }();
    return type;
}

}  // namespace

namespace capture {

ElementHandle MakePreviewDecoder(const char* name) {
    static std::once_flag registered;
    // Registered once per process at rank NONE, so autoplugging never picks the element; it is
    // made only by name.
    std::call_once(registered, [] {
        gst_element_register(nullptr, kFactoryName, GST_RANK_NONE, PreviewDecType());
    });
    return MakeElement(kFactoryName, name);
}

void SetPreviewDecoderPanel(GstElement* decoder, int width, int height) {
    // Calls with any other element are ignored. A size ≤ 0 is stored as 0, which decodes whole
    // pictures.
    if (!decoder || !G_TYPE_CHECK_INSTANCE_TYPE(decoder, PreviewDecType())) return;
    auto* self = Self(decoder);
    g_atomic_int_set(&self->panel_width, width > 0 ? width : 0);
    g_atomic_int_set(&self->panel_height, height > 0 ? height : 0);
}

}  // namespace capture
