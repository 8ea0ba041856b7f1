// What the control page makes of the answers V4L2 drivers give, recorded here as the structs
// the ioctls fill; no device is opened.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "capture/devices/v4l2_controls.h"

namespace capture {
namespace {

using Kind = ControlDescription::Kind;

// Fills the struct the way VIDIOC_QUERY_EXT_CTRL would for a single-value control.
// Zero-initialising keeps nr_of_dims, dims and the reserved fields at 0. snprintf cuts the name to
// the field and always terminates it. elem_size is 8 for INTEGER64 and 4 for the other types used
// here.
v4l2_query_ext_ctrl Query(__u32 id, __u32 type, const char* name, __s64 minimum, __s64 maximum,
                          __u64 step, __s64 default_value, __u32 flags = 0) {
    v4l2_query_ext_ctrl q{};
    q.id = id;
    q.type = type;
    std::snprintf(q.name, sizeof(q.name), "%s", name);
    q.minimum = minimum;
    q.maximum = maximum;
    q.step = step;
    q.default_value = default_value;
    q.flags = flags;
    q.elems = 1;
    q.elem_size = type == V4L2_CTRL_TYPE_INTEGER64 ? 8 : 4;
    return q;
}

// One VIDIOC_QUERYMENU answer for a named menu item. The name field is declared as bytes, hence
// the cast.
v4l2_querymenu Item(__u32 id, __u32 index, const char* name) {
    v4l2_querymenu m{};
    m.id = id;
    m.index = index;
    std::snprintf(reinterpret_cast<char*>(m.name), sizeof(m.name), "%s", name);
    return m;
}

// One answer for an integer-menu item. `value` shares storage with `name` in the struct, so no
// name is written.
v4l2_querymenu IntegerItem(__u32 id, __u32 index, __s64 value) {
    v4l2_querymenu m{};
    m.id = id;
    m.index = index;
    m.value = value;
    return m;
}

// The fields the test expects in the description. `choices` pairs a menu index with the text shown
// for it.
struct Shown {
    Kind kind;
    std::int64_t minimum, maximum, step, default_value;
    bool read_only, write_only, inactive;
    std::vector<ControlChoice> choices;
};

// One driver answer: the control query, the menu items answered for it, and the expected result.
struct Case {
    const char* what;
    v4l2_query_ext_ctrl query;
    std::vector<v4l2_querymenu> menu;
    std::optional<Shown> shown;  // nothing: left off the page
};

// Answers of a typical USB camera (uvcvideo) and a few drivers with less common controls.
std::vector<Case> Cases() {
    // Kept as constants so a case's menu items carry the same id as its query, or deliberately
    // another one.
    const __u32 kPowerLine = V4L2_CID_POWER_LINE_FREQUENCY;
    const __u32 kExposureAuto = V4L2_CID_EXPOSURE_AUTO;
    const __u32 kLinkFreq = 0x009f0901;  // an integer menu of an image sensor
    // The rules these cases pin down: a step of 0 becomes 1 (the button too). GRABBED is reported
    // as inactive. Disabled controls, class headings, strings, bit masks and ranges with minimum
    // above maximum give no description. Menu items count only when their id matches and their
    // index lies in [minimum, maximum]. A menu left with no item is dropped. Integer-menu choices
    // show the value in decimal.
    return {
        {"integer with range, step and default",
         Query(V4L2_CID_BRIGHTNESS, V4L2_CTRL_TYPE_INTEGER, "Brightness", -64, 64, 1, 0),
         {},
         Shown{Kind::Integer, -64, 64, 1, 0, false, false, false, {}}},
        {"integer stepping by 10",
         Query(V4L2_CID_WHITE_BALANCE_TEMPERATURE, V4L2_CTRL_TYPE_INTEGER,
               "White Balance Temperature", 2800, 6500, 10, 4600),
         {},
         Shown{Kind::Integer, 2800, 6500, 10, 4600, false, false, false, {}}},
        {"a step of 0 from a careless driver moves by 1",
         Query(V4L2_CID_GAIN, V4L2_CTRL_TYPE_INTEGER, "Gain", 0, 100, 0, 0),
         {},
         Shown{Kind::Integer, 0, 100, 1, 0, false, false, false, {}}},
        {"64-bit integer",
         Query(V4L2_CID_PIXEL_RATE, V4L2_CTRL_TYPE_INTEGER64, "Pixel Rate", 1, 5000000000LL, 1,
               4000000000LL),
         {},
         Shown{Kind::Integer, 1, 5000000000LL, 1, 4000000000LL, false, false, false, {}}},
        {"boolean",
         Query(V4L2_CID_AUTO_WHITE_BALANCE, V4L2_CTRL_TYPE_BOOLEAN, "White Balance, Automatic", 0,
               1, 1, 1),
         {},
         Shown{Kind::Boolean, 0, 1, 1, 1, false, false, false, {}}},
        {"menu with every item",
         Query(kPowerLine, V4L2_CTRL_TYPE_MENU, "Power Line Frequency", 0, 2, 1, 1),
         {Item(kPowerLine, 0, "Disabled"), Item(kPowerLine, 1, "50 Hz"),
          Item(kPowerLine, 2, "60 Hz")},
         Shown{Kind::Menu,
               0,
               2,
               1,
               1,
               false,
               false,
               false,
               {{0, "Disabled"}, {1, "50 Hz"}, {2, "60 Hz"}}}},
        {"menu whose driver refuses some indices keeps the others with their own values",
         Query(kExposureAuto, V4L2_CTRL_TYPE_MENU, "Auto Exposure", 0, 3, 1, 3),
         {Item(kExposureAuto, 1, "Manual Mode"), Item(kExposureAuto, 3, "Aperture Priority Mode")},
         Shown{Kind::Menu,
               0,
               3,
               1,
               3,
               false,
               false,
               false,
               {{1, "Manual Mode"}, {3, "Aperture Priority Mode"}}}},
        {"menu answers of another control or outside the range are ignored",
         Query(kPowerLine, V4L2_CTRL_TYPE_MENU, "Power Line Frequency", 0, 1, 1, 0),
         {Item(kPowerLine, 0, "Disabled"), Item(kExposureAuto, 1, "Manual Mode"),
          Item(kPowerLine, 5, "Stale")},
         Shown{Kind::Menu, 0, 1, 1, 0, false, false, false, {{0, "Disabled"}}}},
        {"integer menu shows the numbers",
         Query(kLinkFreq, V4L2_CTRL_TYPE_INTEGER_MENU, "Link Frequency", 0, 1, 1, 0),
         {IntegerItem(kLinkFreq, 0, 456000000), IntegerItem(kLinkFreq, 1, 912000000)},
         Shown{Kind::Menu, 0, 1, 1, 0, false, false, false, {{0, "456000000"}, {1, "912000000"}}}},
        {"menu without a single item is left off",
         Query(kPowerLine, V4L2_CTRL_TYPE_MENU, "Power Line Frequency", 0, 2, 1, 0),
         {},
         std::nullopt},
        {"button",
         Query(V4L2_CID_PAN_RESET, V4L2_CTRL_TYPE_BUTTON, "Pan, Reset", 0, 0, 0, 0,
               V4L2_CTRL_FLAG_WRITE_ONLY),
         {},
         Shown{Kind::Button, 0, 0, 1, 0, false, true, false, {}}},
        {"read-only",
         Query(V4L2_CID_EXPOSURE_ABSOLUTE, V4L2_CTRL_TYPE_INTEGER, "Exposure Time, Absolute", 3,
               2047, 1, 250, V4L2_CTRL_FLAG_READ_ONLY),
         {},
         Shown{Kind::Integer, 3, 2047, 1, 250, true, false, false, {}}},
        {"inactive while another control is automatic",
         Query(V4L2_CID_WHITE_BALANCE_TEMPERATURE, V4L2_CTRL_TYPE_INTEGER,
               "White Balance Temperature", 2800, 6500, 1, 4600, V4L2_CTRL_FLAG_INACTIVE),
         {},
         Shown{Kind::Integer, 2800, 6500, 1, 4600, false, false, true, {}}},
        {"grabbed while streaming is shown disabled too",
         Query(V4L2_CID_HFLIP, V4L2_CTRL_TYPE_BOOLEAN, "Horizontal Flip", 0, 1, 1, 0,
               V4L2_CTRL_FLAG_GRABBED),
         {},
         Shown{Kind::Boolean, 0, 1, 1, 0, false, false, true, {}}},
        {"disabled is hidden",
         Query(V4L2_CID_HUE, V4L2_CTRL_TYPE_INTEGER, "Hue", -40, 40, 1, 0, V4L2_CTRL_FLAG_DISABLED),
         {},
         std::nullopt},
        {"class heading is skipped",
         Query(V4L2_CID_CAMERA_CLASS, V4L2_CTRL_TYPE_CTRL_CLASS, "Camera Controls", 0, 0, 0, 0,
               V4L2_CTRL_FLAG_READ_ONLY | V4L2_CTRL_FLAG_WRITE_ONLY),
         {},
         std::nullopt},
        {"string is skipped",
         Query(0x00980a00, V4L2_CTRL_TYPE_STRING, "Name", 0, 32, 1, 0, V4L2_CTRL_FLAG_HAS_PAYLOAD),
         {},
         std::nullopt},
        {"bit mask is skipped",
         Query(0x00980a01, V4L2_CTRL_TYPE_BITMASK, "Flags", 0, 0xff, 0, 0),
         {},
         std::nullopt},
        {"integer with an empty range is skipped",
         Query(V4L2_CID_ZOOM_ABSOLUTE, V4L2_CTRL_TYPE_INTEGER, "Zoom, Absolute", 10, 1, 1, 1),
         {},
         std::nullopt},
    };
}

// SCOPED_TRACE adds the case text to any failure. The ASSERT ends the whole test at the first case
// whose presence differs, so later cases are not checked after that.
TEST(V4l2ControlsTest, DescribeV4l2Control_DriverAnswers_ShownAsThePageNeeds) {
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.what);
        const std::optional<ControlDescription> d = DescribeV4l2Control(c.query, c.menu);
        ASSERT_EQ(d.has_value(), c.shown.has_value());
        // Both absent is a pass, and there is nothing more to compare.
        if (!d) continue;
        EXPECT_EQ(d->id, c.query.id);
        // The name is compared with the query's C string, so it must stop at the terminating zero.
        EXPECT_EQ(d->name, c.query.name);
        EXPECT_EQ(d->kind, c.shown->kind);
        EXPECT_EQ(d->minimum, c.shown->minimum);
        EXPECT_EQ(d->maximum, c.shown->maximum);
        EXPECT_EQ(d->step, c.shown->step);
        EXPECT_EQ(d->default_value, c.shown->default_value);
        EXPECT_EQ(d->read_only, c.shown->read_only);
        EXPECT_EQ(d->write_only, c.shown->write_only);
        EXPECT_EQ(d->inactive, c.shown->inactive);
        EXPECT_EQ(d->choices, c.shown->choices);
    }
}

// Editable is false for read-only and inactive controls. Restorable is false for read-only,
// write-only and button controls. A button stays editable because pressing it is its only use.
TEST(V4l2ControlsTest, DescribeV4l2Control_Flags_DecideWhatCanBeChangedAndPutBack) {
    // A plain integer with a valid range is always described here, so dereferencing the optional
    // is expected to hold.
    const auto brightness = [](__u32 flags) {
        return *DescribeV4l2Control(
            Query(V4L2_CID_BRIGHTNESS, V4L2_CTRL_TYPE_INTEGER, "Brightness", 0, 255, 1, 128, flags),
            {});
    };
    EXPECT_TRUE(brightness(0).Editable());
    EXPECT_TRUE(brightness(0).Restorable());
    EXPECT_FALSE(brightness(V4L2_CTRL_FLAG_READ_ONLY).Editable());
    EXPECT_FALSE(brightness(V4L2_CTRL_FLAG_READ_ONLY).Restorable());
    // Inactive now, but its value is still the user's to put back.
    EXPECT_FALSE(brightness(V4L2_CTRL_FLAG_INACTIVE).Editable());
    EXPECT_TRUE(brightness(V4L2_CTRL_FLAG_INACTIVE).Restorable());
    EXPECT_FALSE(brightness(V4L2_CTRL_FLAG_WRITE_ONLY).Restorable());
    const ControlDescription button = *DescribeV4l2Control(
        Query(V4L2_CID_TILT_RESET, V4L2_CTRL_TYPE_BUTTON, "Tilt, Reset", 0, 0, 0, 0), {});
    EXPECT_TRUE(button.Editable());
    EXPECT_FALSE(button.Restorable());
}

TEST(V4l2ControlsTest, DescribeV4l2Control_ArrayOrNameFillingTheField_HandledSafely) {
    v4l2_query_ext_ctrl array =
        Query(V4L2_CID_BRIGHTNESS, V4L2_CTRL_TYPE_INTEGER, "Brightness", 0, 255, 1, 128);
    // All three array markers are set together, so the query is a consistent four-element array;
    // it must not be described.
    array.nr_of_dims = 1;
    array.dims[0] = 4;
    array.elems = 4;
    EXPECT_FALSE(DescribeV4l2Control(array, {}).has_value());

    // 32 characters and no terminating zero.
    const std::string long_name(sizeof(v4l2_query_ext_ctrl::name), 'x');
    // Built with an empty name, then the memcpy fills every byte of the field, leaving no
    // terminator. The description must still hold exactly those characters.
    v4l2_query_ext_ctrl full = Query(V4L2_CID_CONTRAST, V4L2_CTRL_TYPE_INTEGER, "", 0, 10, 1, 5);
    std::memcpy(full.name, long_name.data(), sizeof(full.name));
    const std::optional<ControlDescription> d = DescribeV4l2Control(full, {});
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->name, long_name);
}

// ExtendedQuery turns a legacy VIDIOC_QUERYCTRL answer into the extended form. Describing that
// must give the same result as an extended query built from the same fields, including no
// description for the disabled case.
TEST(V4l2ControlsTest, ExtendedQuery_OldQueryAnswers_ShownLikeTheExtendedOnes) {
    struct Old {
        const char* what;
        v4l2_queryctrl query;
        std::vector<v4l2_querymenu> menu;
    };
    // Builds the legacy struct, whose limits are 32-bit and whose name is a byte array.
    const auto old = [](__u32 id, __u32 type, const char* name, __s32 minimum, __s32 maximum,
                        __s32 step, __s32 default_value, __u32 flags) {
        v4l2_queryctrl q{};
        q.id = id;
        q.type = type;
        std::snprintf(reinterpret_cast<char*>(q.name), sizeof(q.name), "%s", name);
        q.minimum = minimum;
        q.maximum = maximum;
        q.step = step;
        q.default_value = default_value;
        q.flags = flags;
        return q;
    };
    const std::vector<Old> cases = {
        {"integer",
         old(V4L2_CID_SATURATION, V4L2_CTRL_TYPE_INTEGER, "Saturation", 0, 100, 2, 64, 0),
         {}},
        {"inactive boolean",
         old(V4L2_CID_AUTOGAIN, V4L2_CTRL_TYPE_BOOLEAN, "Gain, Automatic", 0, 1, 1, 1,
             V4L2_CTRL_FLAG_INACTIVE),
         {}},
        {"menu",
         old(V4L2_CID_POWER_LINE_FREQUENCY, V4L2_CTRL_TYPE_MENU, "Power Line Frequency", 0, 1, 1, 0,
             0),
         {Item(V4L2_CID_POWER_LINE_FREQUENCY, 0, "Disabled"),
          Item(V4L2_CID_POWER_LINE_FREQUENCY, 1, "50 Hz")}},
        {"disabled",
         old(V4L2_CID_HUE, V4L2_CTRL_TYPE_INTEGER, "Hue", 0, 10, 1, 0, V4L2_CTRL_FLAG_DISABLED),
         {}},
    };
    for (const Old& c : cases) {
        SCOPED_TRACE(c.what);
        const std::optional<ControlDescription> from_old =
            DescribeV4l2Control(ExtendedQuery(c.query), c.menu);
        // The step is cast because the extended struct holds it as an unsigned 64-bit value. The
        // flags pass through unchanged.
        v4l2_query_ext_ctrl ext =
            Query(c.query.id, c.query.type, reinterpret_cast<const char*>(c.query.name),
                  c.query.minimum, c.query.maximum, static_cast<__u64>(c.query.step),
                  c.query.default_value, c.query.flags);
        // Comparing the optionals covers both outcomes: both absent, or equal descriptions.
        EXPECT_EQ(from_old, DescribeV4l2Control(ext, c.menu));
    }
}

}  // namespace
}  // namespace capture
