/*
 * Picks one camera mode from the caps a device offers, and turns a chosen mode back into caps for
 * a capsfilter. ChooseCameraFormat walks the offered structures, skips any whose memory features
 * are not system memory, lets ModeOf fix each to one size and one rate, and keeps the mode whose
 * Rank tuple is smallest. CapsFromFormat builds a single structure holding only format, size and,
 * when known, rate. No state is kept between calls.
 */
#include "capture/gst_graph_format.h"

#include <cstdlib>
#include <memory>
#include <string>
#include <tuple>

namespace capture {

namespace {

// Raw formats a camera may list together; the first found is taken. I420 needs no conversion
// before the encoder.
constexpr const char* kRawPreference[] = {"I420", "YUY2", "NV12"};

// A structure with no features, or with ANY features, counts as system memory; any other features
// make ChooseCameraFormat skip it.
bool SystemMemory(const GstCaps* caps, guint index) {
    GstCapsFeatures* features = gst_caps_get_features(caps, index);
    return !features || gst_caps_features_is_any(features) ||
           gst_caps_features_contains(features, GST_CAPS_FEATURE_MEMORY_SYSTEM_MEMORY);
}

// A fixed string is returned as it is; a list yields the first kRawPreference entry it contains,
// otherwise its first item. A missing field, an empty list or any other value type gives an empty
// string, which ModeOf rejects.
std::string ChooseRawFormat(GstStructure* s) {
    const GValue* value = gst_structure_get_value(s, "format");
    if (!value) return {};
    if (G_VALUE_HOLDS_STRING(value)) return g_value_get_string(value);
    if (!GST_VALUE_HOLDS_LIST(value) || gst_value_list_get_size(value) == 0) return {};
    // The preference order is the outer loop, so it wins over list order: a list {NV12, YUY2}
    // gives YUY2.
    for (const char* wanted : kRawPreference) {
        for (guint i = 0; i < gst_value_list_get_size(value); ++i) {
            const GValue* item = gst_value_list_get_value(value, i);
            if (G_VALUE_HOLDS_STRING(item) && std::string(g_value_get_string(item)) == wanted)
                return wanted;
        }
    }
    const GValue* first = gst_value_list_get_value(value, 0);
    return G_VALUE_HOLDS_STRING(first) ? g_value_get_string(first) : "";
}

// One mode per listed structure: its size nearest to the preferred one, its highest rate.
std::optional<VideoFormat> ModeOf(const GstStructure* listed) {
    const bool jpeg = gst_structure_has_name(listed, "image/jpeg");
    if (!jpeg && !gst_structure_has_name(listed, "video/x-raw")) return std::nullopt;
    if (!gst_structure_has_field(listed, "width") || !gst_structure_has_field(listed, "height"))
        return std::nullopt;
    // Fixating changes the structure, and `listed` belongs to the const offered caps, so the work
    // is done on a copy.
    std::unique_ptr<GstStructure, StructureDeleter> s(gst_structure_copy(listed));

    VideoFormat format;
    if (jpeg) {
        format.pixel_format = "MJPG";
    } else {
        format.pixel_format = ChooseRawFormat(s.get());
        if (format.pixel_format.empty()) return std::nullopt;
    }
    // Fixating a field that is already fixed reports false: read the result instead.
    gst_structure_fixate_field_nearest_int(s.get(), "width", kPreferredWidth);
    // Ranges and lists move to their nearest value: a width list {320, 800} becomes 800, which is
    // 160 away from 640, against 320 away.
    gst_structure_fixate_field_nearest_int(s.get(), "height", kPreferredHeight);
    if (!gst_structure_get_int(s.get(), "width", &format.width) ||
        !gst_structure_get_int(s.get(), "height", &format.height))
        return std::nullopt;

    // 0/1 stands for an unknown rate; CapsFromFormat then leaves the rate out of the caps.
    format.fps_numerator = 0;
    format.fps_denominator = 1;
    if (const GValue* rate = gst_structure_get_value(s.get(), "framerate")) {
        // A listed set gives its highest rate; an open range (a test source) gets 30.
        const bool range = GST_VALUE_HOLDS_FRACTION_RANGE(rate);
        // Aiming at 1000/1 turns a listed set such as {15/1, 30/1} into its highest entry, 30/1; a
        // range is aimed at 30/1.
        gst_structure_fixate_field_nearest_fraction(s.get(), "framerate", range ? 30 : 1000, 1);
        if (!gst_structure_get_fraction(s.get(), "framerate", &format.fps_numerator,
                                        &format.fps_denominator)) {
            format.fps_numerator = 0;
            format.fps_denominator = 1;
        }
    }
    return format;
}

// Gives 0 when the denominator is not positive, so a bad rate never divides by zero.
double Fps(const VideoFormat& f) {
    return f.fps_denominator > 0 ? static_cast<double>(f.fps_numerator) / f.fps_denominator : 0;
}

// Smaller is better.
auto Rank(const VideoFormat& f) {
    const bool exact = f.width == kPreferredWidth && f.height == kPreferredHeight;
    const int distance =
        std::abs(f.width - kPreferredWidth) + std::abs(f.height - kPreferredHeight);
    // Tuples compare field by field: exact size, summed distance, Motion JPEG before raw, then the
    // higher rate through the negation. 640×480 YUY2 at 30 gives (0, 0, 1, -30) and beats 800×600
    // MJPG at 30 with (1, 480, 0, -30).
    return std::make_tuple(exact ? 0 : 1, distance, IsJpeg(f) ? 0 : 1, -Fps(f));
}

}  // namespace

bool IsJpeg(const VideoFormat& format) { return format.pixel_format == "MJPG"; }

std::optional<VideoFormat> ChooseCameraFormat(const GstCaps* offered) {
    // Null or ANY caps say nothing usable about modes, so no format is chosen.
    if (!offered || gst_caps_is_any(offered)) return std::nullopt;
    std::optional<VideoFormat> best;
    for (guint i = 0; i < gst_caps_get_size(offered); ++i) {
        if (!SystemMemory(offered, i)) continue;
        std::optional<VideoFormat> mode = ModeOf(gst_caps_get_structure(offered, i));
        // The comparison is strict, so on equal ranks the structure listed first is kept.
        if (mode && (!best || Rank(*mode) < Rank(*best))) best = mode;
    }
    return best;
}

CapsHandle CapsFromFormat(const VideoFormat& format) {
    // MJPG becomes image/jpeg without a format field; every other pixel format becomes
    // video/x-raw, with a format field only when it is not empty.
    GstStructure* s = gst_structure_new_empty(IsJpeg(format) ? "image/jpeg" : "video/x-raw");
    if (!IsJpeg(format) && !format.pixel_format.empty())
        gst_structure_set(s, "format", G_TYPE_STRING, format.pixel_format.c_str(), nullptr);
    gst_structure_set(s, "width", G_TYPE_INT, format.width, "height", G_TYPE_INT, format.height,
                      nullptr);
    if (format.fps_numerator > 0 && format.fps_denominator > 0)
        gst_structure_set(s, "framerate", GST_TYPE_FRACTION, format.fps_numerator,
                          format.fps_denominator, nullptr);
    GstCaps* caps = gst_caps_new_empty();
    // The caps take over the structure, and the handle adopts the new caps.
    gst_caps_append_structure(caps, s);
    return CapsHandle::Adopt(caps);
}

}  // namespace capture
