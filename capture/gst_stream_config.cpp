/*
 * Turns what a camera offers (GstCaps) into a flat list of concrete modes a user can choose, and
 * serves that list through an IAMStreamConfig on a video source filter. ListCameraModes takes each
 * structure in system memory, expands its pixel formats, sizes and rates into every combination
 * and keeps only the first of each duplicate; open ranges are cut down to common sizes and rates.
 * FormatFromCaps reads one fixed format back, and FindFormat maps a format to its index in the
 * list. GstStreamConfig's GetFormat prefers the negotiated format, then the saved setting, then a
 * chosen default, and SetFormat stores only a mode found in the list.
 */
#include "capture/gst_stream_config.h"

#include <algorithm>
#include <set>
#include <string>
#include <tuple>
#include <utility>

#include "capture/gst_devices.h"
#include "capture/gst_graph_format.h"
#include "capture/property_pages.h"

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
// Frame rates offered from a fraction range, in frames per second with denominator 1.
constexpr int kCommonRates[] = {5, 10, 15, 20, 24, 25, 30, 50, 60};
// A range reaching above this is an open one (a test source), not a camera's own limit.
constexpr int kHighestOwnRate = 120;

// A structure with no features or ANY features counts as system memory; structures naming any
// other memory are skipped by ListCameraModes.
bool SystemMemory(const GstCaps* caps, guint index) {
    GstCapsFeatures* features = gst_caps_get_features(caps, index);
    return !features || gst_caps_features_is_any(features) ||
           gst_caps_features_contains(features, GST_CAPS_FEATURE_MEMORY_SYSTEM_MEMORY);
}

// JPEG becomes "MJPG" whatever its fields hold; raw video gives its format strings, and anything
// else, or raw video without a format field, gives none, so the caller skips the structure.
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
        // A step of 0 or less is taken as 1, so the modulo never divides by zero. Example: range
        // 16..1920 step 8 accepts 1280, since (1280 - 16) % 8 = 0.
        const int step = std::max(1, gst_value_get_int_range_step(value));
        return n >= min && n <= max && (n - min) % step == 0;
    }
    if (GST_VALUE_HOLDS_LIST(value)) {
        for (guint i = 0; i < gst_value_list_get_size(value); ++i)
            if (Accepts(gst_value_list_get_value(value, i), n)) return true;
    }
    return false;
}

// True when the field, or any item nested in its lists, is a range; Sizes then offers the common
// table instead of listing values.
bool HoldsRange(const GValue* value) {
    if (!value) return false;
    if (GST_VALUE_HOLDS_INT_RANGE(value)) return true;
    if (GST_VALUE_HOLDS_LIST(value)) {
        for (guint i = 0; i < gst_value_list_get_size(value); ++i)
            if (HoldsRange(gst_value_list_get_value(value, i))) return true;
    }
    return false;
}

// Only fixed ints and lists are read; Sizes calls this only once HoldsRange has ruled out ranges.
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
    // With a range on either side, each common size is tested against both fields; otherwise every
    // listed width is paired with every listed height, so widths {640, 1280} and heights {480,
    // 720} give four sizes, 640x720 among them.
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
    // Largest area first, wider first on equal area; e.g. 1280x720 (921600) comes before 1024x768
    // (786432).
    std::stable_sort(sizes.begin(), sizes.end(), [](const Size& a, const Size& b) {
        const long long area_a = static_cast<long long>(a.width) * a.height;
        const long long area_b = static_cast<long long>(b.width) * b.height;
        return area_a != area_b ? area_a > area_b : a.width > b.width;
    });
    return sizes;
}

// A denominator of 0 or less gives 0, so such a rate counts as variable.
double Value(const Rate& r) { return r.denominator > 0 ? double(r.numerator) / r.denominator : 0; }

void CollectRates(const GValue* value, std::vector<Rate>& out) {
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
        // Above 120 fps the range is treated as open: its maximum is not offered and all common
        // rates within it are. Example: a camera range 1/1..30/1 gives 30/1 first, then 5, 10, 15,
        // 20, 24 and 25, with 30 skipped as already listed.
        const bool open = Value(max) > kHighestOwnRate;
        if (!open && Value(max) > 0) out.push_back(max);
        for (int rate : kCommonRates) {
            if (rate >= Value(min) && rate <= Value(max) && (open || rate != Value(max)))
                out.push_back({rate, 1});
        }
    } else if (GST_VALUE_HOLDS_LIST(value)) {
        for (guint i = 0; i < gst_value_list_get_size(value); ++i)
            CollectRates(gst_value_list_get_value(value, i), out);
    }
}

std::vector<Rate> Rates(const GstStructure* s) {
    const GValue* value = gst_structure_get_value(s, "framerate");
    // Without a framerate field each size still yields one mode, at the variable rate 0/1.
    if (!value) return {{0, 1}};
    std::vector<Rate> rates;
    CollectRates(value, rates);
    // A variable rate (0/1) beside fixed ones says nothing a user could choose.
    if (std::any_of(rates.begin(), rates.end(), [](const Rate& r) { return Value(r) > 0; }))
        std::erase_if(rates, [](const Rate& r) { return Value(r) <= 0; });
    // Fastest first; stable, so equal rates keep their collected order.
    std::stable_sort(rates.begin(), rates.end(),
                     [](const Rate& a, const Rate& b) { return Value(a) > Value(b); });
    return rates;
}

// Rates are keyed by numerator and denominator as given, so 30/1 and 60/2 are distinct keys here,
// while SameRate treats them as equal.
std::tuple<std::string, int, int, int, int> Key(const VideoFormat& f) {
    return {f.pixel_format, f.width, f.height, f.fps_numerator, f.fps_denominator};
}

// Cross-multiplied in 64 bits to compare fractions without rounding or overflow: 30000/1001
// against 30/1 gives 30000 against 30030, not equal.
bool SameRate(const VideoFormat& a, const VideoFormat& b) {
    return static_cast<long long>(a.fps_numerator) * b.fps_denominator ==
           static_cast<long long>(b.fps_numerator) * a.fps_denominator;
}

}  // namespace

std::vector<VideoFormat> ListCameraModes(const GstCaps* caps) {
    std::vector<VideoFormat> modes;
    // Null or ANY caps give an empty list, which GetStreamCaps turns into E_FAIL.
    if (!caps || gst_caps_is_any(caps)) return modes;
    // An open source lists every raw format at every size: thousands of modes.
    std::set<std::tuple<std::string, int, int, int, int>> seen;
    // Modes come out in caps order, then by format, size (largest first) and rate (fastest first).
    for (guint i = 0; i < gst_caps_get_size(caps); ++i) {
        if (!SystemMemory(caps, i)) continue;
        const GstStructure* s = gst_caps_get_structure(caps, i);
        const std::vector<std::string> formats = PixelFormats(s);
        if (formats.empty()) continue;
        const std::vector<Size> sizes = Sizes(s);
        const std::vector<Rate> rates = Rates(s);
        for (const std::string& pixel_format : formats) {
            for (const Size& size : sizes) {
                for (const Rate& rate : rates) {
                    VideoFormat mode{pixel_format, size.width, size.height, rate.numerator,
                                     rate.denominator};
                    if (seen.insert(Key(mode)).second) modes.push_back(std::move(mode));
                }
            }
        }
    }
    return modes;
}

std::optional<VideoFormat> FormatFromCaps(const GstCaps* caps) {
    // Only the first structure is read, and each field must be fixed: a range or list width fails
    // gst_structure_get_int and gives nullopt.
    if (!caps || gst_caps_get_size(caps) == 0 || gst_caps_is_any(caps)) return std::nullopt;
    const GstStructure* s = gst_caps_get_structure(caps, 0);
    VideoFormat format;
    if (gst_structure_has_name(s, "image/jpeg")) {
        format.pixel_format = "MJPG";
    } else if (gst_structure_has_name(s, "video/x-raw")) {
        const gchar* name = gst_structure_get_string(s, "format");
        if (!name) return std::nullopt;
        format.pixel_format = name;
    } else {
        return std::nullopt;
    }
    if (!gst_structure_get_int(s, "width", &format.width) ||
        !gst_structure_get_int(s, "height", &format.height))
        return std::nullopt;
    if (!gst_structure_get_fraction(s, "framerate", &format.fps_numerator,
                                    &format.fps_denominator)) {
        // A missing or non-fraction framerate is stored as variable, 0/1.
        format.fps_numerator = 0;
        format.fps_denominator = 1;
    }
    return format;
}

int FindFormat(const std::vector<VideoFormat>& modes, const VideoFormat& format) {
    auto same_picture = [&](const VideoFormat& m) {
        return m.pixel_format == format.pixel_format && m.width == format.width &&
               m.height == format.height;
    };
    // An exact match comes first, with rates compared by value rather than by their written
    // fraction.
    for (std::size_t i = 0; i < modes.size(); ++i)
        if (same_picture(modes[i]) && SameRate(modes[i], format)) return static_cast<int>(i);
    // A format with no rate (numerator 0) falls back to the first listed mode with the same pixel
    // format and size, whatever its rate.
    if (format.fps_numerator == 0) {
        for (std::size_t i = 0; i < modes.size(); ++i)
            if (same_picture(modes[i])) return static_cast<int>(i);
    }
    return -1;
}

namespace {

// Per-filter COM object; it holds the filter through a ComPtr and recomputes the mode list from
// the device on every call.
class GstStreamConfig : public IAMStreamConfig, public ISpecifyPropertyPages {
  public:
    explicit GstStreamConfig(ComPtr<GstSourceFilter> filter) : filter_(std::move(filter)) {}

    HRESULT GetStreamCaps(std::vector<VideoFormat>& formats) override {
        formats = ListCameraModes(Offered().get());
        return formats.empty() ? E_FAIL : S_OK;
    }

    // The format the camera streamed in last, else the one the next graph will ask for.
    HRESULT GetFormat(VideoFormat& format) override {
        if (std::optional<VideoFormat> used = filter_->NegotiatedFormat()) {
            format = *used;
            return S_OK;
        }
        if (filter_->settings().format) {
            format = *filter_->settings().format;
            return S_OK;
        }
        if (std::optional<VideoFormat> chosen = ChooseCameraFormat(Offered().get())) {
            format = *chosen;
            return S_OK;
        }
        return E_FAIL;
    }

    // Kept for every graph built from this camera until the program ends.
    HRESULT SetFormat(const VideoFormat& format) override {
        std::vector<VideoFormat> modes;
        // The format is checked against the modes listed now; one the camera does not offer gives
        // E_INVALIDARG and leaves the setting unchanged.
        if (FAILED(GetStreamCaps(modes))) return E_FAIL;
        const int index = FindFormat(modes, format);
        if (index < 0) return E_INVALIDARG;
        // The list's mode is stored, not the caller's: 640x480 at rate 0/1 is saved with the first
        // rate listed for that picture.
        const VideoFormat& chosen = modes[static_cast<std::size_t>(index)];
        // The negotiated format is dropped only when it differs, so GetFormat reports the new
        // setting until a graph negotiates again.
        if (filter_->NegotiatedFormat() != chosen) filter_->ForgetNegotiatedFormat();
        filter_->settings().format = chosen;
        return S_OK;
    }

    HRESULT GetPages(CAUUID& pages) override {
        return AllocatePages({PropertyPageId::StreamFormat}, pages);
    }

  private:
    // What the device lists; a bare source element (no device behind it) answers for itself.
    CapsHandle Offered() const {
        // The device's caps are used when there is one; otherwise the source element's src pad is
        // queried, and an empty handle leads to an empty mode list.
        if (filter_->device()) return CapsHandle::Adopt(gst_device_get_caps(filter_->device()));
        if (!filter_->element()) return {};
        PadHandle pad = PadHandle::Adopt(gst_element_get_static_pad(filter_->element(), "src"));
        return pad ? CapsHandle::Adopt(gst_pad_query_caps(pad.get(), nullptr)) : CapsHandle();
    }

    ComPtr<GstSourceFilter> filter_;
};

}  // namespace

HRESULT CreateStreamConfig(GstSourceFilter* filter, ComPtr<IAMStreamConfig>& out) {
    // Cleared first, so a failed call never leaves an earlier interface in `out`; only video
    // filters are given one, others get E_NOINTERFACE.
    out = nullptr;
    if (!filter) return E_POINTER;
    if (filter->type() != MediaType::Video) return E_NOINTERFACE;
    out = MakeCom<GstStreamConfig>(ComPtr<GstSourceFilter>::Share(filter));
    return S_OK;
}

}  // namespace capture
