/*
 * Turns a camera's offered caps into discrete modes and picks one of them. ListModes walks each
 * system-memory structure, expands its pixel formats, sizes and frame rates into every
 * combination, and drops repeats across structures; ranges of sizes or rates become the common
 * values inside them. ListCameraModes returns those modes as they are, while ChooseCameraFormat
 * keeps the one with the smallest Rank. CapsFromFormat goes the other way, turning a chosen mode
 * into caps for a capsfilter.
 */
#include "capture/gst/gst_graph_format.h"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>
#include <tuple>
#include <utility>

namespace capture {

namespace {

struct Size {
    int width;
    int height;
};
struct Rate {
    int numerator;
    int denominator;
};

// What a camera that takes any size within a range is offered.
constexpr Size kCommonSizes[] = {
    {160, 120},  {176, 144},  {320, 180},   {320, 240},   {352, 288},   {424, 240},   {640, 360},
    {640, 480},  {800, 448},  {800, 600},   {848, 480},   {960, 540},   {1024, 576},  {1024, 768},
    {1280, 720}, {1280, 960}, {1280, 1024}, {1600, 1200}, {1920, 1080}, {2560, 1440}, {3840, 2160}};
constexpr int kCommonRates[] = {5, 10, 15, 20, 24, 25, 30, 50, 60};
// A range reaching above this is an open one (a test source), not a camera's own limit.
constexpr int kHighestOwnRate = 120;

// Caps with no features, or with ANY, count as system memory; a structure in another memory type
// is skipped.
bool SystemMemory(const GstCaps* caps, guint index) {
    GstCapsFeatures* features = gst_caps_get_features(caps, index);
    return !features || gst_caps_features_is_any(features) ||
           gst_caps_features_contains(features, GST_CAPS_FEATURE_MEMORY_SYSTEM_MEMORY);
}

// JPEG is reported as MJPG. A raw format given as a string or as a list of strings yields each
// string, and any other form yields none, so ListModes skips that structure.
std::vector<std::string> PixelFormats(const GstStructure* s) {
    if (gst_structure_has_name(s, "image/jpeg")) return {"MJPG"};
    if (!gst_structure_has_name(s, "video/x-raw")) return {};
    const GValue* value = gst_structure_get_value(s, "format");
    std::vector<std::string> formats;
    if (!value) return formats;
    if (G_VALUE_HOLDS_STRING(value)) {
        formats.emplace_back(g_value_get_string(value));
    } else if (GST_VALUE_HOLDS_LIST(value)) {
        for (guint i = 0; i < gst_value_list_get_size(value); ++i) {
            const GValue* item = gst_value_list_get_value(value, i);
            if (G_VALUE_HOLDS_STRING(item)) formats.emplace_back(g_value_get_string(item));
        }
    }
    return formats;
}

// An int field as a test: fixed value, list or range (with its step).
bool Accepts(const GValue* value, int n) {
    if (!value) return false;
    if (G_VALUE_HOLDS_INT(value)) return g_value_get_int(value) == n;
    if (GST_VALUE_HOLDS_INT_RANGE(value)) {
        const int min = gst_value_get_int_range_min(value);
        const int max = gst_value_get_int_range_max(value);
        // A step of 0 is read as 1. For 160–1920 step 16, 640 gives (640 − 160) % 16 = 0 and
        // passes, while 424 gives 264 % 16 = 8 and fails.
        const int step = std::max(1, gst_value_get_int_range_step(value));
        return n >= min && n <= max && (n - min) % step == 0;
    }
    if (GST_VALUE_HOLDS_LIST(value)) {
        for (guint i = 0; i < gst_value_list_get_size(value); ++i)
            if (Accepts(gst_value_list_get_value(value, i), n)) return true;
    }
    return false;
}

// A list counts as a range when any of its items is one.
bool HoldsRange(const GValue* value) {
    if (!value) return false;
    if (GST_VALUE_HOLDS_INT_RANGE(value)) return true;
    if (GST_VALUE_HOLDS_LIST(value)) {
        for (guint i = 0; i < gst_value_list_get_size(value); ++i)
            if (HoldsRange(gst_value_list_get_value(value, i))) return true;
    }
    return false;
}

// Ranges are ignored here; Sizes calls this only when neither field holds one.
void CollectInts(const GValue* value, std::vector<int>& out) {
    if (G_VALUE_HOLDS_INT(value)) {
        out.push_back(g_value_get_int(value));
    } else if (GST_VALUE_HOLDS_LIST(value)) {
        for (guint i = 0; i < gst_value_list_get_size(value); ++i)
            CollectInts(gst_value_list_get_value(value, i), out);
    }
}

std::vector<Size> Sizes(const GstStructure* s) {
    const GValue* width = gst_structure_get_value(s, "width");
    const GValue* height = gst_structure_get_value(s, "height");
    std::vector<Size> sizes;
    if (!width || !height) return sizes;
    // One ranged dimension is enough to fall back to the common sizes, each tested against both
    // fields. Otherwise every listed width is paired with every listed height.
    if (HoldsRange(width) || HoldsRange(height)) {
        for (const Size& size : kCommonSizes)
            if (Accepts(width, size.width) && Accepts(height, size.height)) sizes.push_back(size);
    } else {
        std::vector<int> widths, heights;
        CollectInts(width, widths);
        CollectInts(height, heights);
        for (int w : widths)
            for (int h : heights)
                if (w > 0 && h > 0) sizes.push_back({w, h});
    }
    // Largest area first, with a tie going to the wider size: 1280 × 720 (921 600) comes before
    // 1024 × 768 (786 432). The sort is stable, so equal sizes keep their order.
    std::stable_sort(sizes.begin(), sizes.end(), [](const Size& a, const Size& b) {
        const long long area_a = static_cast<long long>(a.width) * a.height;
        const long long area_b = static_cast<long long>(b.width) * b.height;
        return area_a != area_b ? area_a > area_b : a.width > b.width;
    });
    return sizes;
}

// A non-positive denominator reads as 0, the same as a variable rate.
double Value(const Rate& r) { return r.denominator > 0 ? double(r.numerator) / r.denominator : 0; }

void CollectRates(const GValue* value, std::vector<Rate>& out, bool& open_range) {
    if (GST_VALUE_HOLDS_FRACTION(value)) {
        out.push_back(
            {gst_value_get_fraction_numerator(value), gst_value_get_fraction_denominator(value)});
    } else if (GST_VALUE_HOLDS_FRACTION_RANGE(value)) {
        const GValue* low = gst_value_get_fraction_range_min(value);
        const GValue* high = gst_value_get_fraction_range_max(value);
        const Rate min{gst_value_get_fraction_numerator(low),
                       gst_value_get_fraction_denominator(low)};
        const Rate max{gst_value_get_fraction_numerator(high),
                       gst_value_get_fraction_denominator(high)};
        // For 5/1–30000/1001 the range is closed: 30000/1001 is pushed first, then 5, 10, 15, 20,
        // 24 and 25, since 30 lies above the maximum. For 0/1–2147483647/1 the range is open: no
        // maximum is pushed, and every common rate from 5 to 60 is.
        const bool open = Value(max) > kHighestOwnRate;
        open_range = open_range || open;
        if (!open && Value(max) > 0) out.push_back(max);
        for (int rate : kCommonRates) {
            if (rate >= Value(min) && rate <= Value(max) && (open || rate != Value(max)))
                out.push_back({rate, 1});
        }
    } else if (GST_VALUE_HOLDS_LIST(value)) {
        for (guint i = 0; i < gst_value_list_get_size(value); ++i)
            CollectRates(gst_value_list_get_value(value, i), out, open_range);
    }
}

// The rates a listed structure offers, highest first; `open_range` tells that they come from an
// open range (a test source) rather than the camera's own limits.
std::vector<Rate> Rates(const GstStructure* s, bool& open_range) {
    open_range = false;
    const GValue* value = gst_structure_get_value(s, "framerate");
    // A missing framerate field gives a single 0/1 entry, so each size still yields a mode;
    // CapsFromFormat then leaves the rate out.
    if (!value) return {{0, 1}};
    std::vector<Rate> rates;
    CollectRates(value, rates, open_range);
    // A variable rate (0/1) beside fixed ones says nothing a user could choose.
    if (std::any_of(rates.begin(), rates.end(), [](const Rate& r) { return Value(r) > 0; }))
        std::erase_if(rates, [](const Rate& r) { return Value(r) <= 0; });
    std::stable_sort(rates.begin(), rates.end(),
                     [](const Rate& a, const Rate& b) { return Value(a) > Value(b); });
    return rates;
}

std::tuple<std::string, int, int, int, int> Key(const VideoFormat& f) {
    return {f.pixel_format, f.width, f.height, f.fps_numerator, f.fps_denominator};
}

struct ListedMode {
    VideoFormat format;
    bool open_rate;  // one of the common rates an open range was given
};

// Every mode the caps offer, in the device's order: the one reading of a camera's caps, for the
// format dialog's list and for the choice at build.
std::vector<ListedMode> ListModes(const GstCaps* caps) {
    std::vector<ListedMode> modes;
    if (!caps || gst_caps_is_any(caps)) return modes;
    // An open source lists every raw format at every size: thousands of modes.
    std::set<std::tuple<std::string, int, int, int, int>> seen;
    for (guint i = 0; i < gst_caps_get_size(caps); ++i) {
        if (!SystemMemory(caps, i)) continue;
        const GstStructure* s = gst_caps_get_structure(caps, i);
        const std::vector<std::string> formats = PixelFormats(s);
        if (formats.empty()) continue;
        const std::vector<Size> sizes = Sizes(s);
        bool open_rates = false;
        const std::vector<Rate> rates = Rates(s, open_rates);
        for (const std::string& pixel_format : formats) {
            for (const Size& size : sizes) {
                for (const Rate& rate : rates) {
                    VideoFormat mode{pixel_format, size.width, size.height, rate.numerator,
                                     rate.denominator};
                    if (seen.insert(Key(mode)).second)
                        modes.push_back({std::move(mode), open_rates});
                }
            }
        }
    }
    return modes;
}

// Raw formats a camera may list together; the first found is taken. I420 needs no conversion
// before the encoder.
constexpr const char* kRawPreference[] = {"I420", "YUY2", "NV12"};

// Returns the index in kRawPreference; MJPG and any unlisted format get 3, the list's length.
int RawPreference(const VideoFormat& f) {
    const auto* end = std::end(kRawPreference);
    return static_cast<int>(std::find(std::begin(kRawPreference), end, f.pixel_format) -
                            std::begin(kRawPreference));
}

// Smaller is better: the preferred size, else the nearest; JPEG before raw; the highest rate,
// but 30 from an open range.
auto Rank(const ListedMode& m) {
    const VideoFormat& f = m.format;
    const bool exact = f.width == kPreferredWidth && f.height == kPreferredHeight;
    const int distance =
        std::abs(f.width - kPreferredWidth) + std::abs(f.height - kPreferredHeight);
    const bool not_thirty = m.open_rate && !(f.fps_numerator == 30 && f.fps_denominator == 1);
    // Tuples compare element by element, so earlier fields dominate, and the negated rate puts
    // higher rates first. With only 800 × 600 and 320 × 240 offered, the distances are 280 and
    // 560, so 800 × 600 wins. At 640 × 480, MJPG beats YUY2 on the third field. From an open
    // range, 30/1 beats 60/1 on the fifth.
    return std::make_tuple(exact ? 0 : 1, distance, IsJpeg(f) ? 0 : 1, RawPreference(f),
                           not_thirty ? 1 : 0, -Value({f.fps_numerator, f.fps_denominator}));
}

}  // namespace

bool IsJpeg(const VideoFormat& format) { return format.pixel_format == "MJPG"; }

std::vector<VideoFormat> ListCameraModes(const GstCaps* caps) {
    std::vector<VideoFormat> modes;
    for (ListedMode& listed : ListModes(caps)) modes.push_back(std::move(listed.format));
    return modes;
}

std::optional<VideoFormat> ChooseCameraFormat(const GstCaps* offered) {
    std::optional<ListedMode> best;
    for (ListedMode& mode : ListModes(offered))
        if (!best || Rank(mode) < Rank(*best)) best = std::move(mode);
    if (!best) return std::nullopt;
    return best->format;
}

CapsHandle CapsFromFormat(const VideoFormat& format) {
    // JPEG caps carry no format field, and neither do raw ones whose pixel format is empty.
    GstStructure* s = gst_structure_new_empty(IsJpeg(format) ? "image/jpeg" : "video/x-raw");
    if (!IsJpeg(format) && !format.pixel_format.empty())
        gst_structure_set(s, "format", G_TYPE_STRING, format.pixel_format.c_str(), nullptr);
    gst_structure_set(s, "width", G_TYPE_INT, format.width, "height", G_TYPE_INT, format.height,
                      nullptr);
    if (format.fps_numerator > 0 && format.fps_denominator > 0)
        gst_structure_set(s, "framerate", GST_TYPE_FRACTION, format.fps_numerator,
                          format.fps_denominator, nullptr);
    GstCaps* caps = gst_caps_new_empty();
    // The caps take ownership of the structure. New caps are not floating, so Adopt adds nothing
    // to their one reference.
    gst_caps_append_structure(caps, s);
    return CapsHandle::Adopt(caps);
}

}  // namespace capture
