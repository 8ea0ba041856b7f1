/*
 * Checks ChooseCameraFormat against caps lists as devices report them. The expected choices show
 * JPEG taken before raw, I420 before YUY2, 640 × 480 when offered or else the nearest size, and
 * the highest listed rate. Open ranges are fixed to 640 × 480 at 30 frames, and stepped ranges to
 * 640 × 480 within their limits. DMABuf memory is skipped, and compressed-only, EMPTY or ANY caps
 * give no format. Each choice must also be found by FindFormat among ListCameraModes of the same
 * caps. CapsFromFormat must round-trip through ChooseCameraFormat and leave framerate out when the
 * rate is zero.
 */
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "capture/devices/gst_stream_config.h"
#include "capture/gst/gst_graph_format.h"

namespace capture {
namespace {

// A chosen value of nullopt means no format may be picked from the offered caps.
struct FormatCase {
    const char* label;
    const char* offered;  // caps as the device lists them
    std::optional<VideoFormat> chosen;
};
void PrintTo(const FormatCase& c, std::ostream* out) { *out << c.label; }

class ChooseCameraFormatTest : public ::testing::TestWithParam<FormatCase> {
  protected:
    // GStreamer must be initialized before gst_caps_from_string parses any case.
    static void SetUpTestSuite() { gst_init(nullptr, nullptr); }
};

TEST_P(ChooseCameraFormatTest, PicksThePreferredMode) {
    const FormatCase& c = GetParam();
    // "EMPTY" and "ANY" parse to the special empty and any caps, so those cases reach
    // ChooseCameraFormat. The assert catches any description that fails to parse.
    CapsHandle offered = CapsHandle::Adopt(gst_caps_from_string(c.offered));
    ASSERT_TRUE(offered) << c.offered;
    const std::optional<VideoFormat> chosen = ChooseCameraFormat(offered.get());
    // Presence must match first. Only when both hold a format are the fields compared one by one,
    // so a failure names the field that differs.
    ASSERT_EQ(chosen.has_value(), c.chosen.has_value());
    if (!chosen) return;
    EXPECT_EQ(chosen->pixel_format, c.chosen->pixel_format);
    EXPECT_EQ(chosen->width, c.chosen->width);
    EXPECT_EQ(chosen->height, c.chosen->height);
    EXPECT_EQ(chosen->fps_numerator, c.chosen->fps_numerator);
    EXPECT_EQ(chosen->fps_denominator, c.chosen->fps_denominator);
    // What is chosen is one of the modes the format dialog lists.
    EXPECT_GE(FindFormat(ListCameraModes(offered.get()), *chosen), 0);
}

// In the first case, JPEG is offered at 1280 × 720 and 640 × 480 and YUY2 at 640 × 480. The choice
// is JPEG 640 × 480 at 30/1, the highest of its rates {15, 30, 5}. "MJPG" is the pixel_format that
// stands for image/jpeg.
INSTANTIATE_TEST_SUITE_P(
    Cameras, ChooseCameraFormatTest,
    ::testing::Values(
        // A typical webcam: larger modes first, each size in JPEG and YUY2.
        FormatCase{"WebcamTakesJpeg640AtHighestRate",
                   "image/jpeg, width=1280, height=720, framerate={30/1, 15/1}; "
                   "image/jpeg, width=640, height=480, framerate={15/1, 30/1, 5/1}; "
                   "video/x-raw, format=YUY2, width=640, height=480, framerate={30/1, 15/1}",
                   VideoFormat{"MJPG", 640, 480, 30, 1}},
        FormatCase{"JpegBeforeRawEvenAtALowerRate",
                   "video/x-raw, format=YUY2, width=640, height=480, framerate=30/1; "
                   "image/jpeg, width=640, height=480, framerate=15/1",
                   VideoFormat{"MJPG", 640, 480, 15, 1}},
        FormatCase{"RawOnlyHighestRate",
                   "video/x-raw, format=YUY2, width=320, height=240, framerate=60/1; "
                   "video/x-raw, format=YUY2, width=640, height=480, framerate={10/1, 25/1, "
                   "15/1}",
                   VideoFormat{"YUY2", 640, 480, 25, 1}},
        FormatCase{"FractionalRateKept",
                   "video/x-raw, format=YUY2, width=640, height=480, framerate=30000/1001",
                   VideoFormat{"YUY2", 640, 480, 30000, 1001}},
        FormatCase{"Without640TheNearestMode",
                   "video/x-raw, format=YUY2, width=1280, height=720, framerate=30/1; "
                   "video/x-raw, format=YUY2, width=320, height=240, framerate=30/1",
                   VideoFormat{"YUY2", 320, 240, 30, 1}},
        FormatCase{"NearestTieGoesToJpeg",
                   "video/x-raw, format=YUY2, width=800, height=600, framerate=30/1; "
                   "image/jpeg, width=800, height=600, framerate=30/1",
                   VideoFormat{"MJPG", 800, 600, 30, 1}},
        FormatCase{"FormatListPrefersI420",
                   "video/x-raw, format={ YUY2, I420 }, width=640, height=480, framerate=30/1",
                   VideoFormat{"I420", 640, 480, 30, 1}},
        // A source with open ranges (a test source) is fixed explicitly, at 30 frames.
        FormatCase{"OpenRangesFixedTo640At30",
                   "video/x-raw, format={ I420, YUY2 }, width=[1, 2147483647], "
                   "height=[1, 2147483647], framerate=[0/1, 2147483647/1]",
                   VideoFormat{"I420", 640, 480, 30, 1}},
        FormatCase{"StepwiseRangeTakes640AtItsLimit",
                   "video/x-raw, format=YUY2, width=[160, 1280, 16], height=[120, 720, 8], "
                   "framerate=[1/1, 24/1]",
                   VideoFormat{"YUY2", 640, 480, 24, 1}},
        FormatCase{"I420BeforeYuy2AcrossListedStructures",
                   "video/x-raw, format=YUY2, width=640, height=480, framerate=30/1; "
                   "video/x-raw, format=I420, width=640, height=480, framerate=30/1",
                   VideoFormat{"I420", 640, 480, 30, 1}},
        FormatCase{"NoRateLeavesItOpen", "image/jpeg, width=640, height=480",
                   VideoFormat{"MJPG", 640, 480, 0, 1}},
        FormatCase{"OtherMemoryIsSkipped",
                   "video/x-raw(memory:DMABuf), format=YUY2, width=640, height=480, "
                   "framerate=30/1; "
                   "video/x-raw, format=YUY2, width=320, height=240, framerate=30/1",
                   VideoFormat{"YUY2", 320, 240, 30, 1}},
        FormatCase{"OnlyCompressedStreamsGiveNothing",
                   "video/x-h264, width=640, height=480, framerate=30/1", std::nullopt},
        FormatCase{"EmptyGivesNothing", "EMPTY", std::nullopt},
        FormatCase{"AnyGivesNothing", "ANY", std::nullopt}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

// Caps made from a format must be fixed. Choosing from them must give back the same format,
// including a fractional rate of 30000/1001 kept as it is. gst_init is called here because this
// suite has no fixture.
TEST(CapsFromFormatTest, GivesBackTheFormatItWasMadeFrom) {
    gst_init(nullptr, nullptr);
    for (const VideoFormat& format :
         {VideoFormat{"MJPG", 640, 480, 30, 1}, VideoFormat{"YUY2", 320, 240, 30000, 1001}}) {
        CapsHandle caps = CapsFromFormat(format);
        ASSERT_TRUE(gst_caps_is_fixed(caps.get()));
        const std::optional<VideoFormat> back = ChooseCameraFormat(caps.get());
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, format);
    }
}

// A rate of 0 means no rate, so the caps carry no framerate field. NoRateLeavesItOpen shows the
// reverse direction: such caps are read back as 0/1.
TEST(CapsFromFormatTest, NoRateLeavesTheRateOut) {
    gst_init(nullptr, nullptr);
    CapsHandle caps = CapsFromFormat(VideoFormat{"YUY2", 640, 480, 0, 1});
    EXPECT_FALSE(gst_structure_has_field(gst_caps_get_structure(caps.get(), 0), "framerate"));
}

}  // namespace
}  // namespace capture
