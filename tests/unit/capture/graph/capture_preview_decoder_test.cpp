// The scale the preview decodes a JPEG camera's pictures at: the smallest that covers the panel.
#include <gtest/gtest.h>

#include <ostream>

#include "capture/graph/gst_preview_decoder.h"

namespace {

using capture::DecodeScale;

struct ScaleCase {
    const char* label;
    int width;
    int height;
    int panel_width;
    int panel_height;
    DecodeScale expected;
};
void PrintTo(const ScaleCase& c, std::ostream* out) { *out << c.label; }

class PreviewDecodeScaleTest : public ::testing::TestWithParam<ScaleCase> {};

TEST_P(PreviewDecodeScaleTest, SmallestFastScaleCoveringThePanel) {
    const ScaleCase& c = GetParam();
    const DecodeScale scale =
        capture::PreviewDecodeScale(c.width, c.height, c.panel_width, c.panel_height);
    EXPECT_EQ(scale.numerator, c.expected.numerator);
    EXPECT_EQ(scale.denominator, c.expected.denominator);
    // Whatever the scale, the decoded picture covers the panel where the whole one does.
    if (c.width >= c.panel_width && c.height >= c.panel_height) {
        EXPECT_GE(capture::ScaledSize(c.width, scale), c.panel_width);
        EXPECT_GE(capture::ScaledSize(c.height, scale), c.panel_height);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Pictures, PreviewDecodeScaleTest,
    ::testing::Values(ScaleCase{"FullHd_Half", 1920, 1080, 537, 385, {1, 2}},
                      // Half would be 640 × 360, short of the panel's 385 rows.
                      ScaleCase{"Hd_Whole", 1280, 720, 537, 385, {1, 1}},
                      ScaleCase{"Vga_Whole", 640, 480, 537, 385, {1, 1}},
                      ScaleCase{"UltraHd_Quarter", 3840, 2160, 537, 385, {1, 4}},
                      ScaleCase{"Qhd_Half", 2560, 1440, 537, 385, {1, 2}},
                      ScaleCase{"SmallerThanThePanel_Whole", 320, 240, 537, 385, {1, 1}},
                      // Exactly the panel's size at half: still covered.
                      ScaleCase{"HalfIsExactlyThePanel_Half", 1074, 770, 537, 385, {1, 2}},
                      // One row short at half, rounded up as the library rounds: 769 / 2 = 385.
                      ScaleCase{"OddSizeRoundedUp_Half", 1073, 769, 537, 385, {1, 2}},
                      ScaleCase{"OneRowShortAtHalf_Whole", 1074, 768, 537, 385, {1, 1}},
                      ScaleCase{"SmallPanel_Eighth", 1920, 1080, 200, 100, {1, 8}},
                      ScaleCase{"PanelNotKnown_Whole", 1920, 1080, 0, 0, {1, 1}}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

TEST(ScaledSizeTest, RoundsUpAsTheLibraryDoes) {
    EXPECT_EQ(capture::ScaledSize(1920, {1, 2}), 960);
    EXPECT_EQ(capture::ScaledSize(1081, {1, 2}), 541);
    EXPECT_EQ(capture::ScaledSize(1081, {1, 8}), 136);
    EXPECT_EQ(capture::ScaledSize(1080, {1, 1}), 1080);
}

}  // namespace
