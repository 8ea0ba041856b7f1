/*
 * Turns a source element's GObject properties into control descriptions, and into control devices
 * that read and write them live on the filter's element. Every value crosses as an int64: integers
 * and enums as they are, booleans as 0 or 1, and floating point scaled by 100 to show two
 * decimals, with FromValue and ToValue as the two directions. OpenElementControls keeps the
 * properties a running element lets change and numbers them by position. OpenMicrophoneControls
 * looks only for a volume and a mute property and shows volume in percent. Both devices hold a
 * counted reference to the filter.
 */
#include "capture/devices/element_controls.h"

#include <gst/base/gstpushsrc.h>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

namespace capture {

namespace {

// Fractional properties are shown with two decimals.
constexpr int kRealDecimals = 2;
// Matches kRealDecimals: 1.234 is stored as llround(123.4) = 123 and shown as 1.23. With the limit
// below, scaled values stay within ±1e15, below 2^53.
constexpr double kRealScale = 100.0;
// Keeps scaled values exact in a double and inside the 64-bit range.
constexpr double kRealLimit = 1e13;

// Scoped GValue: initialised to one type, unset on destruction, and not copyable, since a copy
// would unset the same value twice.
class Value {
  public:
    explicit Value(GType type) { g_value_init(&value_, type); }
    Value(const Value&) = delete;
    Value& operator=(const Value&) = delete;
    ~Value() { g_value_unset(&value_); }
    GValue* get() { return &value_; }

  private:
    // g_value_init needs a zeroed GValue, which G_VALUE_INIT provides.
    GValue value_ = G_VALUE_INIT;
};

std::int64_t ScaleReal(double value) {
    // Clamps before scaling so infinite or huge defaults become ±1e15 instead of overflowing
    // llround; -0.005 rounds away from zero to -1.
    return std::llround(std::clamp(value, -kRealLimit, kRealLimit) * kRealScale);
}

// Types other than these six (strings, objects) give nullopt, which DescribeElementProperty also
// rejects, so listed controls always convert.
std::optional<std::int64_t> FromValue(const GValue* value) {
    const GType type = G_VALUE_TYPE(value);
    if (type == G_TYPE_INT) return g_value_get_int(value);
    if (type == G_TYPE_UINT) return g_value_get_uint(value);
    if (type == G_TYPE_DOUBLE) return ScaleReal(g_value_get_double(value));
    if (type == G_TYPE_FLOAT) return ScaleReal(g_value_get_float(value));
    if (type == G_TYPE_BOOLEAN) return g_value_get_boolean(value) ? 1 : 0;
    if (G_TYPE_IS_ENUM(type)) return g_value_get_enum(value);
    return std::nullopt;
}

// Inverse of FromValue: a stored 75 becomes 0.75 for a double. Returns false, and WriteProperty
// then sets nothing, for other types.
bool ToValue(std::int64_t raw, GValue* value) {
    const GType type = G_VALUE_TYPE(value);
    if (type == G_TYPE_INT)
        g_value_set_int(value, static_cast<gint>(raw));
    else if (type == G_TYPE_UINT)
        g_value_set_uint(value, static_cast<guint>(raw));
    else if (type == G_TYPE_DOUBLE)
        g_value_set_double(value, static_cast<double>(raw) / kRealScale);
    else if (type == G_TYPE_FLOAT)
        g_value_set_float(value, static_cast<float>(static_cast<double>(raw) / kRealScale));
    else if (type == G_TYPE_BOOLEAN)
        g_value_set_boolean(value, raw != 0);
    else if (G_TYPE_IS_ENUM(type))
        g_value_set_enum(value, static_cast<gint>(raw));
    else
        return false;
    return true;
}

std::optional<std::int64_t> ReadProperty(GstElement* element, const GParamSpec* property) {
    // The GValue takes the spec's own type so g_object_get_property can fill it.
    Value value(property->value_type);
    g_object_get_property(G_OBJECT(element), property->name, value.get());
    return FromValue(value.get());
}

bool WriteProperty(GstElement* element, const GParamSpec* property, std::int64_t raw) {
    Value value(property->value_type);
    if (!ToValue(raw, value.get())) return false;
    g_object_set_property(G_OBJECT(element), property->name, value.get());
    return true;
}

// A range of 0.0 to 1.0 with default 0.5 becomes 0 to 100 with default 50, shown with two
// decimals.
void Real(ControlDescription& d, double minimum, double maximum, double default_value) {
    d.kind = ControlDescription::Kind::Integer;
    d.decimals = kRealDecimals;
    d.minimum = ScaleReal(minimum);
    d.maximum = ScaleReal(maximum);
    d.default_value = ScaleReal(default_value);
}

// Properties every source or bin has (name, blocksize, num-buffers ...) are no device settings.
bool IsCommonProperty(const GParamSpec* property) {
    // True when the property's owner is GstPushSrc or one of its ancestors, or GstBin or one of
    // its ancestors, so only properties declared further down, by the concrete element, are kept.
    return g_type_is_a(GST_TYPE_PUSH_SRC, property->owner_type) ||
           g_type_is_a(GST_TYPE_BIN, property->owner_type);
}

// Ids are positions in properties_, assigned in that order by OpenElementControls. Controls
// returns the descriptions made at open time, while Get and Set touch the element each call.
class ElementControlDevice : public ControlDevice {
  public:
    ElementControlDevice(ComPtr<GstSourceFilter> filter, std::vector<const GParamSpec*> properties,
                         std::vector<ControlDescription> controls)
        : filter_(std::move(filter)),
          properties_(std::move(properties)),
          controls_(std::move(controls)) {}

    std::vector<ControlDescription> Controls() override { return controls_; }
    std::optional<std::int64_t> Get(std::uint32_t id) override {
        if (id >= properties_.size()) return std::nullopt;
        return ReadProperty(filter_->element(), properties_[id]);
    }
    bool Set(std::uint32_t id, std::int64_t value) override {
        // True means the value was handed to the element, not that the element kept it.
        return id < properties_.size() && WriteProperty(filter_->element(), properties_[id], value);
    }

  private:
    ComPtr<GstSourceFilter> filter_;
    std::vector<const GParamSpec*> properties_;  // owned by the element's class
    std::vector<ControlDescription> controls_;
};

// Fixed ids, independent of property order; any other id is refused by Get and Set.
enum MicrophoneControl : std::uint32_t { kVolume = 1, kMute = 2 };
// A property allowing up to 10.0 is still offered only up to 200.
constexpr double kHighestVolume = 2.0;  // 200 %

// Returns null unless the property has exactly this type, is readable and writable, and is not
// construct-only. The exact type also makes the spec casts in Controls valid.
const GParamSpec* WritableProperty(GstElement* element, const char* name, GType type) {
    const GParamSpec* property = g_object_class_find_property(G_OBJECT_GET_CLASS(element), name);
    if (!property || property->value_type != type) return nullptr;
    const GParamFlags needed = static_cast<GParamFlags>(G_PARAM_READABLE | G_PARAM_WRITABLE);
    if ((property->flags & needed) != needed || (property->flags & G_PARAM_CONSTRUCT_ONLY))
        return nullptr;
    return property;
}

class MicrophoneControlDevice : public ControlDevice {
  public:
    MicrophoneControlDevice(ComPtr<GstSourceFilter> filter, const GParamSpec* volume,
                            const GParamSpec* mute)
        : filter_(std::move(filter)), volume_(volume), mute_(mute) {}

    std::vector<ControlDescription> Controls() override {
        std::vector<ControlDescription> controls;
        if (volume_) {
            const auto* param = G_PARAM_SPEC_DOUBLE(volume_);
            ControlDescription d;
            d.id = kVolume;
            d.name = "Громкость";
            d.kind = ControlDescription::Kind::Integer;
            // Percent: a volume of 1.0 shows as 100, and the minimum is raised to 0 if the
            // property allows negatives.
            d.minimum = std::llround(std::max(0.0, param->minimum) * 100);
            d.maximum = std::llround(std::min(kHighestVolume, param->maximum) * 100);
            d.default_value = std::llround(param->default_value * 100);
            d.unit = "%";
            controls.push_back(std::move(d));
        }
        if (mute_) {
            ControlDescription d;
            d.id = kMute;
            d.name = "Выключить звук";
            d.kind = ControlDescription::Kind::Boolean;
            d.maximum = 1;
            d.default_value = G_PARAM_SPEC_BOOLEAN(mute_)->default_value ? 1 : 0;
            controls.push_back(std::move(d));
        }
        return controls;
    }

    std::optional<std::int64_t> Get(std::uint32_t id) override {
        GstElement* element = filter_->element();
        if (id == kVolume && volume_) {
            // The defaults stay only if the element leaves the value unset.
            double volume = 1.0;
            g_object_get(element, volume_->name, &volume, nullptr);
            return std::llround(volume * 100);
        }
        if (id == kMute && mute_) {
            gboolean mute = FALSE;
            g_object_get(element, mute_->name, &mute, nullptr);
            return mute ? 1 : 0;
        }
        return std::nullopt;
    }

    bool Set(std::uint32_t id, std::int64_t value) override {
        GstElement* element = filter_->element();
        if (id == kVolume && volume_) {
            // 150 is written as 1.5; mute is written as TRUE for any non-zero value.
            g_object_set(element, volume_->name, static_cast<double>(value) / 100, nullptr);
            return true;
        }
        if (id == kMute && mute_) {
            g_object_set(element, mute_->name, value != 0 ? TRUE : FALSE, nullptr);
            return true;
        }
        return false;
    }

    // Set changes only the element; Commit copies the values it now has into the filter's
    // settings, so only confirmed values are kept there.
    void Commit() override {
        DeviceSettings& settings = filter_->settings();
        if (volume_) {
            double volume = 1.0;
            g_object_get(filter_->element(), volume_->name, &volume, nullptr);
            settings.volume = volume;
        }
        if (mute_) {
            gboolean mute = FALSE;
            g_object_get(filter_->element(), mute_->name, &mute, nullptr);
            settings.mute = mute != FALSE;
        }
    }

  private:
    ComPtr<GstSourceFilter> filter_;
    const GParamSpec* volume_;  // owned by the element's class
    const GParamSpec* mute_;
};

}  // namespace

std::optional<ControlDescription> DescribeElementProperty(const GParamSpec* property,
                                                          std::uint32_t id) {
    if (!property) return std::nullopt;
    const GParamFlags flags = property->flags;
    // A control must be both readable and writable, not fixed at construction, and not deprecated.
    if (!(flags & G_PARAM_WRITABLE) || !(flags & G_PARAM_READABLE) ||
        (flags & (G_PARAM_CONSTRUCT_ONLY | G_PARAM_DEPRECATED)))
        return std::nullopt;
    // It must also be changeable on a running element, either controllable or mutable while
    // playing.
    if (!(flags & (GST_PARAM_CONTROLLABLE | GST_PARAM_MUTABLE_PLAYING))) return std::nullopt;

    ControlDescription d;
    d.id = id;
    const gchar* nick = g_param_spec_get_nick(const_cast<GParamSpec*>(property));
    // Falls back to the property name when the nick is missing or empty.
    d.name = nick && *nick ? nick : property->name;
    const GType type = property->value_type;
    if (type == G_TYPE_INT) {
        const auto* param = G_PARAM_SPEC_INT(property);
        d.minimum = param->minimum;
        d.maximum = param->maximum;
        d.default_value = param->default_value;
    } else if (type == G_TYPE_UINT) {
        const auto* param = G_PARAM_SPEC_UINT(property);
        d.minimum = param->minimum;
        d.maximum = param->maximum;
        d.default_value = param->default_value;
    } else if (type == G_TYPE_DOUBLE) {
        const auto* param = G_PARAM_SPEC_DOUBLE(property);
        Real(d, param->minimum, param->maximum, param->default_value);
    } else if (type == G_TYPE_FLOAT) {
        const auto* param = G_PARAM_SPEC_FLOAT(property);
        Real(d, param->minimum, param->maximum, param->default_value);
    } else if (type == G_TYPE_BOOLEAN) {
        d.kind = ControlDescription::Kind::Boolean;
        d.maximum = 1;
        d.default_value = G_PARAM_SPEC_BOOLEAN(property)->default_value ? 1 : 0;
    } else if (G_TYPE_IS_ENUM(type)) {
        const auto* param = G_PARAM_SPEC_ENUM(property);
        d.kind = ControlDescription::Kind::Menu;
        d.default_value = param->default_value;
        for (guint i = 0; i < param->enum_class->n_values; ++i) {
            const GEnumValue& value = param->enum_class->values[i];
            d.choices.push_back(
                {value.value, value.value_nick ? value.value_nick : value.value_name});
        }
        // An enum without values has nothing to offer and is left out.
        if (d.choices.empty()) return std::nullopt;
        // Enum values need not be sorted or contiguous, so the range is taken from the smallest
        // and largest value.
        auto [low, high] = std::minmax_element(
            d.choices.begin(), d.choices.end(),
            [](const ControlChoice& a, const ControlChoice& b) { return a.value < b.value; });
        d.minimum = low->value;
        d.maximum = high->value;
    } else {
        return std::nullopt;
    }
    return d;
}

std::unique_ptr<ControlDevice> OpenElementControls(ComPtr<GstSourceFilter> filter) {
    if (!filter || !filter->element()) return nullptr;
    guint count = 0;
    // Only the array is freed; the specs belong to the element's class.
    std::unique_ptr<GParamSpec*, decltype(&g_free)> all(
        g_object_class_list_properties(G_OBJECT_GET_CLASS(filter->element()), &count), &g_free);
    std::vector<const GParamSpec*> properties;
    std::vector<ControlDescription> controls;
    for (guint i = 0; i < count; ++i) {
        const GParamSpec* property = all.get()[i];
        if (IsCommonProperty(property)) continue;
        // Taken before a property is kept, so kept properties get ids 0, 1, 2 and so on, matching
        // their positions in properties.
        const auto id = static_cast<std::uint32_t>(properties.size());
        if (std::optional<ControlDescription> d = DescribeElementProperty(property, id)) {
            properties.push_back(property);
            controls.push_back(std::move(*d));
        }
    }
    // No qualifying property means no device, and PagesOfFilter then offers no page.
    if (controls.empty()) return nullptr;
    return std::make_unique<ElementControlDevice>(std::move(filter), std::move(properties),
                                                  std::move(controls));
}

std::unique_ptr<ControlDevice> OpenMicrophoneControls(ComPtr<GstSourceFilter> filter) {
    if (!filter || !filter->element()) return nullptr;
    const GParamSpec* volume = WritableProperty(filter->element(), "volume", G_TYPE_DOUBLE);
    const GParamSpec* mute = WritableProperty(filter->element(), "mute", G_TYPE_BOOLEAN);
    // Either property alone is enough; a missing one is simply not shown.
    if (!volume && !mute) return nullptr;
    return std::make_unique<MicrophoneControlDevice>(std::move(filter), volume, mute);
}

}  // namespace capture
