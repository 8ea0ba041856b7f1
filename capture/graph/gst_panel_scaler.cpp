/*
 * Defines and registers a GStreamer video filter that turns YUV or grey pictures into BGRx at a
 * display panel's size, and passes any other picture through unchanged. During caps negotiation,
 * each input structure is offered either as itself, as BGRx at any size, or both while the caps
 * are still open. Fixation then picks the panel's size, stored atomically by SetPanelScalerSize,
 * or the input's own size when no panel size is set. Once caps are fixed, SetInfo picks the colour
 * matrix and one of three conversion orders, and allocates the scratch buffers that TransformFrame
 * reuses for every frame. A new panel size asks for renegotiation, which runs SetInfo again; Stop
 * and Finalize free the buffers.
 */
#include "capture/graph/gst_panel_scaler.h"

#include <gst/video/gstvideofilter.h>
#include <libyuv/convert_argb.h>
#include <libyuv/scale.h>
#include <libyuv/scale_argb.h>

#include <array>
#include <mutex>

#include "capture/gst/gst_elements.h"

namespace capture {

// Maps a colorimetry to libyuv's constants. Full range (0–255) picks the JPEG, F709 or V2020 sets;
// limited range (16–235) picks the I601, H709 or 2020 sets. Any other range, or a matrix other
// than BT.601, BT.709 or BT.2020, gives null, which callers take as a picture not to convert.
const libyuv::YuvConstants* PanelYuvMatrix(const GstVideoColorimetry& colorimetry) {
    const bool full = colorimetry.range == GST_VIDEO_COLOR_RANGE_0_255;
    if (!full && colorimetry.range != GST_VIDEO_COLOR_RANGE_16_235) return nullptr;
    switch (colorimetry.matrix) {
        case GST_VIDEO_COLOR_MATRIX_BT601:
            return full ? &libyuv::kYuvJPEGConstants : &libyuv::kYuvI601Constants;
        case GST_VIDEO_COLOR_MATRIX_BT709:
            return full ? &libyuv::kYuvF709Constants : &libyuv::kYuvH709Constants;
        case GST_VIDEO_COLOR_MATRIX_BT2020:
            return full ? &libyuv::kYuvV2020Constants : &libyuv::kYuv2020Constants;
        default:
            return nullptr;
    }
}

}  // namespace capture

namespace {

// Factory name under which MakePanelScaler registers the element and by which it then creates it.
constexpr const char* kFactoryName = "vistrelpanelscale";

// What libyuv converts to BGRx. The packed 4:2:2 formats it converts with BT.601's limited
// range only, as webcams send them.
constexpr std::array<GstVideoFormat, 9> kFormats = {
    GST_VIDEO_FORMAT_I420,  GST_VIDEO_FORMAT_YV12, GST_VIDEO_FORMAT_Y42B,
    GST_VIDEO_FORMAT_Y444,  GST_VIDEO_FORMAT_NV12, GST_VIDEO_FORMAT_NV21,
    GST_VIDEO_FORMAT_GRAY8, GST_VIDEO_FORMAT_YUY2, GST_VIDEO_FORMAT_UYVY};

// A linear search of the nine formats. GST_VIDEO_FORMAT_UNKNOWN, which an unparsable format string
// yields, is not among them, so such a string is never handled.
bool Handled(GstVideoFormat format) {
    for (GstVideoFormat f : kFormats)
        if (f == format) return true;
    return false;
}

// The conversion for a fixed picture's info; null where it is passed through.
const libyuv::YuvConstants* MatrixFor(const GstVideoInfo& info) {
    const GstVideoFormat format = GST_VIDEO_INFO_FORMAT(&info);
    if (!Handled(format)) return nullptr;
    const libyuv::YuvConstants* matrix = capture::PanelYuvMatrix(info.colorimetry);
    // Example: a grey picture with range 0–255 and an unknown matrix is retried as BT.601 and gets
    // kYuvJPEGConstants. With an unknown range it stays null and is passed through.
    if (format == GST_VIDEO_FORMAT_GRAY8 && !matrix) {
        // Grey has no matrix, only its range.
        GstVideoColorimetry as_yuv = info.colorimetry;
        as_yuv.matrix = GST_VIDEO_COLOR_MATRIX_BT601;
        matrix = capture::PanelYuvMatrix(as_yuv);
    }
    // libyuv's YUY2 and UYVY conversions take no matrix. These formats are therefore converted
    // only when their colorimetry resolves to BT.601 limited range; any other gives null and
    // passthrough.
    if ((format == GST_VIDEO_FORMAT_YUY2 || format == GST_VIDEO_FORMAT_UYVY) &&
        matrix != &libyuv::kYuvI601Constants)
        return nullptr;
    return matrix;
}

// How a picture reaches the panel: converted at its own size; converted whole and then scaled;
// or brought to the panel's height in its own planes, converted, and then to the panel's width.
enum class Order { kDirect, kConvertThenScale, kRowsFirst };

// The element's instance. `parent` must stay the first member, because Self reinterpret_casts
// GObject pointers to this struct. GLib zeroes instance memory, so the panel size starts at 0 × 0
// (not known) and both buffers start null.
struct VistrelPanelScale {
    GstVideoFilter parent;
    gint panel_width;  // atomic: set from any thread
    gint panel_height;

    // The streaming thread's own, from the negotiated caps.
    const libyuv::YuvConstants* matrix;  // null: passed through
    // The input format, set by SetInfo only when converting; TransformFrame passes it to Convert
    // for both the input frame and the scratch frame.
    GstVideoFormat format;
    // ReleaseScratch resets this to kDirect, so a passthrough or failed SetInfo never leaves a
    // scaling order pointing at freed buffers.
    Order order;
    // Where the picture is scaled: the whole picture converted, or its planes at the panel's
    // height, and then (`rows`) those converted.
    GstBuffer* scratch;
    // Layout of `scratch`: BGRx at the input's size for kConvertThenScale, or the input's own
    // format at the input's width and the panel's height for kRowsFirst.
    GstVideoInfo scratch_info;
    GstBuffer* rows;
    // Layout of `rows`: BGRx at the input's width and the panel's height; allocated only for
    // kRowsFirst.
    GstVideoInfo rows_info;
};

struct VistrelPanelScaleClass {
    GstVideoFilterClass parent_class;
};

// The video filter's base-transform class, stored by ClassInit; FixateCaps and Finalize chain to
// it.
GstBaseTransformClass* parent_class = nullptr;

// Casts without any check, so it is valid only on instances of PanelScaleType; SetPanelScalerSize
// checks the type before using it.
template <class T>
VistrelPanelScale* Self(T* object) {
    return reinterpret_cast<VistrelPanelScale*>(object);
}

// Both pads accept raw video with any memory features; TransformCaps decides which combinations
// actually pass.
GstStaticPadTemplate sink_template = GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS,
                                                             GST_STATIC_CAPS("video/x-raw(ANY)"));
GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS,
                                                            GST_STATIC_CAPS("video/x-raw(ANY)"));

// No features, ANY, or plain system memory: only pictures described this way are offered for
// conversion, and any other memory is passed through.
bool SystemMemory(GstCapsFeatures* features) {
    return !features || gst_caps_features_is_any(features) ||
           gst_caps_features_is_equal(features, GST_CAPS_FEATURES_MEMORY_SYSTEM_MEMORY);
}

// Whether a structure's format field names one we convert, or may be one (a list, or none).
bool MayBeHandled(const GstStructure* s) {
    const GValue* format = gst_structure_get_value(s, "format");
    // With no format field the structure could hold any format, so it counts as possibly handled.
    if (!format) return true;
    if (G_VALUE_HOLDS_STRING(format))
        return Handled(gst_video_format_from_string(g_value_get_string(format)));
    // A list counts when any string in it names a handled format; any other value type falls
    // through to false.
    if (GST_VALUE_HOLDS_LIST(format)) {
        for (guint i = 0; i < gst_value_list_get_size(format); ++i) {
            const GValue* one = gst_value_list_get_value(format, i);
            if (G_VALUE_HOLDS_STRING(one) &&
                Handled(gst_video_format_from_string(g_value_get_string(one))))
                return true;
        }
    }
    return false;
}

bool MayBeBgrx(const GstStructure* s) {
    const GValue* format = gst_structure_get_value(s, "format");
    if (!format) return true;
    // Builds a temporary string value so the field, whether a single string or a list, can be
    // tested by intersection. For example, a list of "BGRx" and "RGBx" can intersect, and "I420"
    // cannot.
    GValue bgrx = G_VALUE_INIT;
    g_value_init(&bgrx, G_TYPE_STRING);
    g_value_set_static_string(&bgrx, "BGRx");
    const bool may = gst_value_can_intersect(format, &bgrx);
    g_value_unset(&bgrx);
    return may;
}

enum class Offer { kPassThrough, kBgrx, kEither };

// What a picture of these caps may become. A fixed one is either converted or passed through,
// never offered both ways: the negotiation would take whichever downstream lists first.
Offer OfferFor(const GstStructure* s, GstCapsFeatures* features) {
    if (!SystemMemory(features)) return Offer::kPassThrough;
    GstCaps* one = gst_caps_new_full(gst_structure_copy(s), nullptr);
    // Open caps with a possibly handled format are offered both ways. Once fixed, the picture's
    // info decides: BGRx if MatrixFor finds a matrix, passthrough if it does not or the caps do
    // not parse. Example: fixed I420 in BT.709 limited range gives kBgrx; fixed RGB gives
    // kPassThrough.
    Offer offer = MayBeHandled(s) ? Offer::kEither : Offer::kPassThrough;
    GstVideoInfo info;
    if (gst_caps_is_fixed(one))
        offer = gst_video_info_from_caps(&info, one) && MatrixFor(info) ? Offer::kBgrx
                                                                        : Offer::kPassThrough;
    gst_caps_unref(one);
    return offer;
}

// Raw video of any size, at the rate of `from`.
GstStructure* AnySize(const GstStructure* from) {
    // Width and height run from 1 to G_MAXINT so fixation can choose the panel's size. The
    // framerate is copied so a converted picture keeps the input's rate.
    GstStructure* s = gst_structure_new_empty("video/x-raw");
    gst_structure_set(s, "width", GST_TYPE_INT_RANGE, 1, G_MAXINT, "height", GST_TYPE_INT_RANGE, 1,
                      G_MAXINT, nullptr);
    if (const GValue* rate = gst_structure_get_value(from, "framerate"))
        gst_structure_set_value(s, "framerate", rate);
    return s;
}

// In the sink direction, maps input caps to what the source pad may give; in the source direction,
// it does the reverse. Going downstream, each structure is kept unless it must be converted, and
// square-pixelled BGRx at any size is added unless it is passthrough only. Going upstream, each
// structure is kept for passthrough, and the nine convertible formats at any size are added where
// it may be BGRx in system memory. The merge calls take ownership of the copies.
GstCaps* TransformCaps(GstBaseTransform*, GstPadDirection direction, GstCaps* caps,
                       GstCaps* filter) {
    GstCaps* result = gst_caps_new_empty();
    for (guint i = 0; i < gst_caps_get_size(caps); ++i) {
        const GstStructure* s = gst_caps_get_structure(caps, i);
        GstCapsFeatures* features = gst_caps_get_features(caps, i);
        if (direction == GST_PAD_SINK) {
            const Offer offer = OfferFor(s, features);
            if (offer != Offer::kBgrx)
                result = gst_caps_merge_structure_full(
                    result, gst_structure_copy(s),
                    features ? gst_caps_features_copy(features) : nullptr);
            if (offer != Offer::kPassThrough) {
                GstStructure* out = AnySize(s);
                gst_structure_set(out, "format", G_TYPE_STRING, "BGRx", "pixel-aspect-ratio",
                                  GST_TYPE_FRACTION, 1, 1, nullptr);
                result = gst_caps_merge_structure(result, out);
            }
        } else {
            result = gst_caps_merge_structure_full(
                result, gst_structure_copy(s),
                features ? gst_caps_features_copy(features) : nullptr);
            if (SystemMemory(features) && MayBeBgrx(s)) {
                GstStructure* in = AnySize(s);
                GValue formats = G_VALUE_INIT;
                // Each string value is taken into the list and the list into the structure, so
                // nothing here needs unsetting.
                gst_value_list_init(&formats, kFormats.size());
                for (GstVideoFormat f : kFormats) {
                    GValue one = G_VALUE_INIT;
                    g_value_init(&one, G_TYPE_STRING);
                    g_value_set_static_string(&one, gst_video_format_to_string(f));
                    gst_value_list_append_and_take_value(&formats, &one);
                }
                gst_structure_take_value(in, "format", &formats);
                result = gst_caps_merge_structure(result, in);
            }
        }
    }
    // GST_CAPS_INTERSECT_FIRST keeps the filter's order of preference in the result.
    if (filter) {
        GstCaps* both = gst_caps_intersect_full(filter, result, GST_CAPS_INTERSECT_FIRST);
        gst_caps_unref(result);
        result = both;
    }
    return result;
}

// A converted picture goes out at the panel's size (its own where the panel is not known), at
// the rate it came.
GstCaps* FixateCaps(GstBaseTransform* trans, GstPadDirection direction, GstCaps* caps,
                    GstCaps* othercaps) {
    if (direction != GST_PAD_SINK)
        return parent_class->fixate_caps(trans, direction, caps, othercaps);
    // Only the first candidate output structure is fixed. With the input fixed by now,
    // TransformCaps offered it either as itself or as BGRx, never both, so truncation does not
    // choose between the two.
    othercaps = gst_caps_make_writable(gst_caps_truncate(othercaps));
    GstStructure* out = gst_caps_get_structure(othercaps, 0);
    const GstStructure* in = gst_caps_get_structure(caps, 0);
    auto* self = Self(trans);
    int width = g_atomic_int_get(&self->panel_width);
    int height = g_atomic_int_get(&self->panel_height);
    // A panel size of 0 in either dimension, the initial value, means the size is not known, and
    // the input's own size is used instead. Example: a panel of 800 × 480 with a 1920 × 1080 input
    // gives 800 × 480 out; with 0 × 0 it gives 1920 × 1080, and SetInfo then keeps kDirect.
    if (width <= 0 || height <= 0) {
        gst_structure_get_int(in, "width", &width);
        gst_structure_get_int(in, "height", &height);
    }
    gst_structure_fixate_field_nearest_int(out, "width", width);
    gst_structure_fixate_field_nearest_int(out, "height", height);
    int rate_n = 0, rate_d = 1;
    if (gst_structure_get_fraction(in, "framerate", &rate_n, &rate_d))
        gst_structure_fixate_field_nearest_fraction(out, "framerate", rate_n, rate_d);
    if (gst_structure_has_field(out, "pixel-aspect-ratio"))
        gst_structure_fixate_field_nearest_fraction(out, "pixel-aspect-ratio", 1, 1);
    return gst_caps_fixate(othercaps);
}

// Both pointers are nulled, so a second call on a released element only resets the order.
void ReleaseScratch(VistrelPanelScale* self) {
    if (self->scratch) gst_buffer_unref(self->scratch);
    self->scratch = nullptr;
    if (self->rows) gst_buffer_unref(self->rows);
    self->rows = nullptr;
    self->order = Order::kDirect;
}

// Whether the picture's planes can each be brought to the panel's height: where its chroma rows
// sit between the luma rows they stand for (as JPEG's and MPEG-2's do), or it has no subsampled
// chroma.
bool ScalesPlanes(const GstVideoInfo& info) {
    const GstVideoChromaSite site = GST_VIDEO_INFO_CHROMA_SITE(&info);
    switch (GST_VIDEO_INFO_FORMAT(&info)) {
        case GST_VIDEO_FORMAT_I420:
        case GST_VIDEO_FORMAT_YV12:
        case GST_VIDEO_FORMAT_Y42B:
            // NV12, NV21, YUY2 and UYVY fall to the default and give false, so when large they
            // always take kConvertThenScale.
            return site != GST_VIDEO_CHROMA_SITE_UNKNOWN &&
                   !(site & GST_VIDEO_CHROMA_SITE_V_COSITED);
        case GST_VIDEO_FORMAT_Y444:
        case GST_VIDEO_FORMAT_GRAY8:
            return true;
        default:
            return false;
    }
}

// Runs on each new caps pair and first drops the previous matrix and buffers, so nothing from
// earlier caps survives. Equal caps pass through. Otherwise the input must have a matrix and the
// output must be BGRx, or negotiation fails. The same size on both sides leaves kDirect with no
// buffers.
gboolean SetInfo(GstVideoFilter* filter, GstCaps* incaps, GstVideoInfo* in_info, GstCaps* outcaps,
                 GstVideoInfo* out_info) {
    auto* self = Self(filter);
    auto* trans = GST_BASE_TRANSFORM(filter);
    self->matrix = nullptr;
    ReleaseScratch(self);
    if (gst_caps_is_equal(incaps, outcaps)) {
        gst_base_transform_set_passthrough(trans, TRUE);
        return TRUE;
    }
    gst_base_transform_set_passthrough(trans, FALSE);
    self->matrix = MatrixFor(*in_info);
    if (!self->matrix || GST_VIDEO_INFO_FORMAT(out_info) != GST_VIDEO_FORMAT_BGRx) return FALSE;
    self->format = GST_VIDEO_INFO_FORMAT(in_info);
    const int width = GST_VIDEO_INFO_WIDTH(in_info);
    const int height = GST_VIDEO_INFO_HEIGHT(in_info);
    const int out_width = GST_VIDEO_INFO_WIDTH(out_info);
    const int out_height = GST_VIDEO_INFO_HEIGHT(out_info);
    if (width == out_width && height == out_height) return TRUE;
    // A picture twice the panel's size or more is first brought to the panel's height in its own
    // planes, where libyuv blends rows at little cost, so that only those rows are converted;
    // the width is scaled after, in packed pixels, where it costs libyuv least. A smaller one is
    // converted whole and then scaled.
    const bool large =
        static_cast<gint64>(width) * height > static_cast<gint64>(2) * out_width * out_height;
    // Areas are multiplied in 64 bits so big sizes cannot overflow. Example: 1920 × 1080 I420
    // (2,073,600) for an 800 × 480 panel (768,000) is large. With centred chroma it takes
    // kRowsFirst: scratch I420 at 1920 × 480, rows BGRx at 1920 × 480, then 800 × 480 out. A 1024
    // × 576 picture (589,824) is not large and is converted, then scaled.
    if (large && ScalesPlanes(*in_info)) {
        self->order = Order::kRowsFirst;
        // Luma rows exactly the panel's; where its height is odd, the last chroma row stands
        // for one luma row more than there is, as in any odd-sized picture.
        gst_video_info_set_format(&self->scratch_info, self->format, static_cast<guint>(width),
                                  static_cast<guint>(out_height));
        gst_video_info_set_format(&self->rows_info, GST_VIDEO_FORMAT_BGRx,
                                  static_cast<guint>(width), static_cast<guint>(out_height));
        self->rows =
            gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&self->rows_info), nullptr);
    } else {
        self->order = Order::kConvertThenScale;
        gst_video_info_set_format(&self->scratch_info, GST_VIDEO_FORMAT_BGRx,
                                  static_cast<guint>(width), static_cast<guint>(height));
    }
    self->scratch =
        gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&self->scratch_info), nullptr);
    // If either allocation failed, both buffers are released, the order goes back to kDirect and
    // FALSE fails the negotiation.
    if (!self->scratch || (self->order == Order::kRowsFirst && !self->rows)) {
        ReleaseScratch(self);
        return FALSE;
    }
    return TRUE;
}

// Component pointers rather than plane pointers, so YV12's swapped U and V planes need no special
// case in Convert.
const guint8* Comp(GstVideoFrame* frame, int component) {
    return static_cast<const guint8*>(GST_VIDEO_FRAME_COMP_DATA(frame, component));
}
guint8* WritableComp(GstVideoFrame* frame, int component) {
    return static_cast<guint8*>(GST_VIDEO_FRAME_COMP_DATA(frame, component));
}
int CompStride(GstVideoFrame* frame, int component) {
    return GST_VIDEO_FRAME_COMP_STRIDE(frame, component);
}

// The picture's top left `w` × `h`, of this format and matrix, into `dst` as BGRx.
int Convert(GstVideoFormat format, const libyuv::YuvConstants* m, GstVideoFrame* in, int w, int h,
            guint8* dst, int dst_stride) {
    const guint8* y = Comp(in, GST_VIDEO_COMP_Y);
    const int sy = CompStride(in, GST_VIDEO_COMP_Y);
    switch (format) {
        case GST_VIDEO_FORMAT_I420:
        case GST_VIDEO_FORMAT_YV12:
            return libyuv::I420ToARGBMatrix(
                y, sy, Comp(in, GST_VIDEO_COMP_U), CompStride(in, GST_VIDEO_COMP_U),
                Comp(in, GST_VIDEO_COMP_V), CompStride(in, GST_VIDEO_COMP_V), dst, dst_stride, m, w,
                h);
        case GST_VIDEO_FORMAT_Y42B:
            return libyuv::I422ToARGBMatrix(
                y, sy, Comp(in, GST_VIDEO_COMP_U), CompStride(in, GST_VIDEO_COMP_U),
                Comp(in, GST_VIDEO_COMP_V), CompStride(in, GST_VIDEO_COMP_V), dst, dst_stride, m, w,
                h);
        case GST_VIDEO_FORMAT_Y444:
            return libyuv::I444ToARGBMatrix(
                y, sy, Comp(in, GST_VIDEO_COMP_U), CompStride(in, GST_VIDEO_COMP_U),
                Comp(in, GST_VIDEO_COMP_V), CompStride(in, GST_VIDEO_COMP_V), dst, dst_stride, m, w,
                h);
        case GST_VIDEO_FORMAT_NV12:
            return libyuv::NV12ToARGBMatrix(y, sy, Comp(in, GST_VIDEO_COMP_U),
                                            CompStride(in, GST_VIDEO_COMP_U), dst, dst_stride, m, w,
                                            h);
        // For NV21 the V component starts the interleaved chroma plane, which is what libyuv's
        // NV21 reader takes.
        case GST_VIDEO_FORMAT_NV21:
            return libyuv::NV21ToARGBMatrix(y, sy, Comp(in, GST_VIDEO_COMP_V),
                                            CompStride(in, GST_VIDEO_COMP_V), dst, dst_stride, m, w,
                                            h);
        case GST_VIDEO_FORMAT_GRAY8:
            return libyuv::I400ToARGBMatrix(y, sy, dst, dst_stride, m, w, h);
        // These two calls take no matrix, so `m` goes unused; MatrixFor lets these formats through
        // only with BT.601 limited range.
        case GST_VIDEO_FORMAT_YUY2:
            return libyuv::YUY2ToARGB(static_cast<const guint8*>(GST_VIDEO_FRAME_PLANE_DATA(in, 0)),
                                      GST_VIDEO_FRAME_PLANE_STRIDE(in, 0), dst, dst_stride, w, h);
        case GST_VIDEO_FORMAT_UYVY:
            return libyuv::UYVYToARGB(static_cast<const guint8*>(GST_VIDEO_FRAME_PLANE_DATA(in, 0)),
                                      GST_VIDEO_FRAME_PLANE_STRIDE(in, 0), dst, dst_stride, w, h);
        // Returns libyuv's own result, 0 on success. An unlisted format gives -1, which
        // TransformFrame turns into GST_FLOW_ERROR.
        default:
            return -1;
    }
}

// Each of the picture's planes onto the whole of `out`'s plane of the same component.
void ScalePlanes(GstVideoFrame* in, GstVideoFrame* out) {
    // `out` has the same format as `in`, so their component counts agree. Each plane is
    // bilinear-scaled from its own size to the target plane's; with scratch at the input's width,
    // only the number of rows changes.
    for (guint c = 0; c < GST_VIDEO_FRAME_N_COMPONENTS(out); ++c)
        libyuv::ScalePlane(Comp(in, static_cast<int>(c)), CompStride(in, static_cast<int>(c)),
                           GST_VIDEO_FRAME_COMP_WIDTH(in, c), GST_VIDEO_FRAME_COMP_HEIGHT(in, c),
                           WritableComp(out, static_cast<int>(c)),
                           CompStride(out, static_cast<int>(c)), GST_VIDEO_FRAME_COMP_WIDTH(out, c),
                           GST_VIDEO_FRAME_COMP_HEIGHT(out, c), libyuv::kFilterBilinear);
}

guint8* Pixels(GstVideoFrame* frame) {
    return static_cast<guint8*>(GST_VIDEO_FRAME_PLANE_DATA(frame, 0));
}
int PixelStride(GstVideoFrame* frame) { return GST_VIDEO_FRAME_PLANE_STRIDE(frame, 0); }

// Packed pixels of `in` (its top left `w` × `h`) onto the whole of `out`'s.
int ScalePixels(GstVideoFrame* in, int w, int h, GstVideoFrame* out) {
    // Bilinear scale of BGRx. In kRowsFirst only the width changes, since `rows` already has the
    // panel's height.
    return libyuv::ARGBScale(Pixels(in), PixelStride(in), w, h, Pixels(out), PixelStride(out),
                             GST_VIDEO_FRAME_WIDTH(out), GST_VIDEO_FRAME_HEIGHT(out),
                             libyuv::kFilterBilinear);
}

GstFlowReturn TransformFrame(GstVideoFilter* filter, GstVideoFrame* in, GstVideoFrame* out) {
    auto* self = Self(filter);
    const int w = GST_VIDEO_FRAME_WIDTH(in);
    const int h = GST_VIDEO_FRAME_HEIGHT(in);
    // Same size: converted straight into the output frame with no scratch.
    if (self->order == Order::kDirect)
        return Convert(self->format, self->matrix, in, w, h, Pixels(out), PixelStride(out)) == 0
                   ? GST_FLOW_OK
                   : GST_FLOW_ERROR;
    GstVideoFrame scratch;
    // The scratch buffer is reused for every frame and mapped each time with the layout SetInfo
    // gave it.
    if (!gst_video_frame_map(&scratch, &self->scratch_info, self->scratch, GST_MAP_READWRITE))
        return GST_FLOW_ERROR;
    int result;
    if (self->order == Order::kRowsFirst) {
        GstVideoFrame rows;
        // Stays -1 if `rows` cannot be mapped, so the frame fails.
        result = -1;
        if (gst_video_frame_map(&rows, &self->rows_info, self->rows, GST_MAP_READWRITE)) {
            // Planes go to the panel's height first. Only those rows are converted, at the input's
            // width, and the packed pixels are then scaled to the panel's width.
            ScalePlanes(in, &scratch);
            result = Convert(self->format, self->matrix, &scratch, w, GST_VIDEO_FRAME_HEIGHT(&rows),
                             Pixels(&rows), PixelStride(&rows));
            if (result == 0) result = ScalePixels(&rows, w, GST_VIDEO_FRAME_HEIGHT(&rows), out);
            gst_video_frame_unmap(&rows);
        }
    } else {
        // The whole picture is converted into scratch at its own size, then scaled to the output's
        // size.
        result =
            Convert(self->format, self->matrix, in, w, h, Pixels(&scratch), PixelStride(&scratch));
        if (result == 0) result = ScalePixels(&scratch, w, h, out);
    }
    gst_video_frame_unmap(&scratch);
    return result == 0 ? GST_FLOW_OK : GST_FLOW_ERROR;
}

// Buffers are freed on stop; the next SetInfo allocates new ones.
gboolean Stop(GstBaseTransform* trans) {
    ReleaseScratch(Self(trans));
    return TRUE;
}

void Finalize(GObject* object) {
    ReleaseScratch(Self(object));
    // Frees the buffers before chaining to the parent's finalize, which the GObject finalize chain
    // expects last.
    G_OBJECT_CLASS(parent_class)->finalize(object);
}

void ClassInit(VistrelPanelScaleClass* klass) {
    parent_class = static_cast<GstBaseTransformClass*>(g_type_class_peek_parent(klass));
    G_OBJECT_CLASS(klass)->finalize = Finalize;
    auto* element = GST_ELEMENT_CLASS(klass);
    gst_element_class_add_static_pad_template(element, &sink_template);
    gst_element_class_add_static_pad_template(element, &src_template);
    gst_element_class_set_static_metadata(element, "Vistrel panel scaler",
                                          "Filter/Converter/Video/Scaler",
                                          "Converts YUV to BGRx at the panel's size", "Vistrel");
    auto* trans = GST_BASE_TRANSFORM_CLASS(klass);
    trans->transform_caps = TransformCaps;
    trans->fixate_caps = FixateCaps;
    trans->stop = Stop;
    // Equal caps let the base class pass buffers through. SetInfo also sets passthrough explicitly
    // each time, since renegotiation can switch the element between passing through and
    // converting.
    trans->passthrough_on_same_caps = TRUE;
    auto* video = GST_VIDEO_FILTER_CLASS(klass);
    video->set_info = SetInfo;
    video->transform_frame = TransformFrame;
}

void Init(VistrelPanelScale* self) {
    // The panel size and buffer pointers are left to GLib's zeroed instance memory.
    self->format = GST_VIDEO_FORMAT_UNKNOWN;
    self->order = Order::kDirect;
    gst_video_info_init(&self->scratch_info);
    gst_video_info_init(&self->rows_info);
    // Pictures the sink would drop as late are not converted.
    gst_base_transform_set_qos_enabled(GST_BASE_TRANSFORM(self), TRUE);
}

// The type is registered once, on first call, and C++ makes the function-local static's
// initialisation thread-safe. The captureless lambdas convert to the plain function pointers
// GTypeInfo holds.
GType PanelScaleType() {
    static const GType type = [] {
        GTypeInfo info{};
        info.class_size = sizeof(VistrelPanelScaleClass);
        info.class_init = [](gpointer klass, gpointer) {
            ClassInit(static_cast<VistrelPanelScaleClass*>(klass));
        };
        info.instance_size = sizeof(VistrelPanelScale);
        info.instance_init = [](GTypeInstance* instance, gpointer) { Init(Self(instance)); };
        return g_type_register_static(GST_TYPE_VIDEO_FILTER, "VistrelPanelScale", &info,
                                      GTypeFlags{});
    }();
    return type;
}

}  // namespace

namespace capture {

// Registers the factory once per process, with no plugin and GST_RANK_NONE so autoplugging does
// not pick it, then makes an element by that factory name.
ElementHandle MakePanelScaler(const char* name) {
    static std::once_flag registered;
    std::call_once(registered, [] {
        gst_element_register(nullptr, kFactoryName, GST_RANK_NONE, PanelScaleType());
    });
    return MakeElement(kFactoryName, name);
}

void SetPanelScalerSize(GstElement* scaler, int width, int height) {
    // Ignores null and any other kind of element, since Self casts without checking. A width or
    // height at or below 0 is stored as 0, which FixateCaps treats as not known.
    if (!scaler || !G_TYPE_CHECK_INSTANCE_TYPE(scaler, PanelScaleType())) return;
    auto* self = Self(scaler);
    const int w = width > 0 ? width : 0;
    const int h = height > 0 ? height : 0;
    // An unchanged size asks for no renegotiation.
    if (g_atomic_int_get(&self->panel_width) == w && g_atomic_int_get(&self->panel_height) == h)
        return;
    g_atomic_int_set(&self->panel_width, w);
    g_atomic_int_set(&self->panel_height, h);
    // Marks the source pad for reconfiguration, so the next negotiation runs FixateCaps with the
    // new size and then SetInfo.
    gst_base_transform_reconfigure_src(GST_BASE_TRANSFORM(scaler));
}

}  // namespace capture
