// The stream format page's list: a device's caps as discrete modes, and the mode in use found
// among them.
#include <gtest/gtest.h>

#include <ostream>

#include <gst/gst.h>

#include <algorithm>
#include <string>
#include <vector>

#include "capture/devices/gst_stream_config.h"
#include "capture/gst/gst_handle.h"
#include "capture/pages/property_pages_format.h"

// Readable failures.
inline void PrintTo(const VideoFormat& f, std::ostream* out) {
    *out << f.pixel_format << ' ' << f.width << 'x' << f.height << '@' << f.fps_numerator << '/'
         << f.fps_denominator;
}

namespace capture {
namespace {

// Fixture for the format page tests; gst_init runs once for the whole suite, before any caps
// string is parsed.
class PagesFormatsTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { gst_init(nullptr, nullptr); }

    // Parses a caps string and lists its modes. A parse failure is reported as a non-fatal failure
    // naming the string, and the handle is still passed on.
    static std::vector<VideoFormat> Modes(const char* caps) {
        CapsHandle parsed = CapsHandle::Adopt(gst_caps_from_string(caps));
        EXPECT_TRUE(parsed) << caps;
        return ListCameraModes(parsed.get());
    }
};

// Builds an expected mode; the denominator defaults to 1, so F("YUY2", 640, 480, 30) means 30/1.
VideoFormat F(const char* pixel_format, int width, int height, int fps_n, int fps_d = 1) {
    return VideoFormat{pixel_format, width, height, fps_n, fps_d};
}

// Tests membership by VideoFormat equality, for lists whose full order the test does not pin down.
bool Contains(const std::vector<VideoFormat>& modes, const VideoFormat& mode) {
    return std::find(modes.begin(), modes.end(), mode) != modes.end();
}

// Each case gives the exact ordered list. The cases cover these rules: a format list expands
// within each size, image/jpeg is reported as MJPG, and a rate list comes out highest first even
// when written as {15/1,30/1}. Size lists become every width and height pair, larger first, and
// 0/1 is dropped only when a fixed rate sits beside it. Duplicates collapse, and DMABuf memory,
// H.264, formatless raw and Bayer are all omitted.
TEST_F(PagesFormatsTest, ListCameraModes_DiscreteCaps_EveryModeInTheDeviceOrder) {
    struct Case {
        const char* what;
        const char* caps;
        std::vector<VideoFormat> modes;
    };
    const std::vector<Case> cases = {
        {"the test camera: two raw formats per size",
         "video/x-raw,format={YUY2,I420},width=640,height=480,framerate=30/1,"
         "pixel-aspect-ratio=1/1;"
         "video/x-raw,format={YUY2,I420},width=320,height=240,framerate=30/1",
         {F("YUY2", 640, 480, 30), F("I420", 640, 480, 30), F("YUY2", 320, 240, 30),
          F("I420", 320, 240, 30)}},
        {"a USB camera: JPEG first, rate lists highest first",
         "image/jpeg,width=1280,height=720,framerate={15/1,30/1};"
         "video/x-raw,format=YUY2,width=640,height=480,framerate={30/1,20/1,5/1}",
         {F("MJPG", 1280, 720, 30), F("MJPG", 1280, 720, 15), F("YUY2", 640, 480, 30),
          F("YUY2", 640, 480, 20), F("YUY2", 640, 480, 5)}},
        {"NTSC rates kept as they are",
         "video/x-raw,format=NV12,width=1920,height=1080,framerate={30000/1001,24000/1001}",
         {F("NV12", 1920, 1080, 30000, 1001), F("NV12", 1920, 1080, 24000, 1001)}},
        {"size lists give every pair, larger first",
         "video/x-raw,format=I420,width={320,640},height={240,480},framerate=25/1",
         {F("I420", 640, 480, 25), F("I420", 640, 240, 25), F("I420", 320, 480, 25),
          F("I420", 320, 240, 25)}},
        {"a variable rate beside fixed ones is dropped, alone it stays",
         "video/x-raw,format=YUY2,width=640,height=480,framerate={0/1,30/1};"
         "video/x-raw,format=YUY2,width=320,height=240,framerate=0/1",
         {F("YUY2", 640, 480, 30), F("YUY2", 320, 240, 0)}},
        {"no rate at all: an open one",
         "image/jpeg,width=800,height=600",
         {F("MJPG", 800, 600, 0)}},
        {"the same mode listed twice appears once",
         "video/x-raw,format=YUY2,width=640,height=480,framerate=30/1;"
         "video/x-raw,format=YUY2,width=640,height=480,framerate={30/1,15/1}",
         {F("YUY2", 640, 480, 30), F("YUY2", 640, 480, 15)}},
        {"what a graph cannot use is left out: other memory, compressed video, raw without format",
         "video/x-raw(memory:DMABuf),format=NV12,width=640,height=480,framerate=30/1;"
         "video/x-h264,width=1920,height=1080,framerate=30/1;"
         "video/x-raw,width=640,height=480,framerate=30/1;"
         "video/x-bayer,format=bggr,width=640,height=480,framerate=30/1;"
         "image/jpeg,width=320,height=240,framerate=30/1",
         {F("MJPG", 320, 240, 30)}},
    };
    // SCOPED_TRACE names the failing case, since all cases share one EXPECT.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Modes(c.caps), c.modes);
    }
    // Null caps and ANY caps both give an empty list rather than failing.
    EXPECT_TRUE(ListCameraModes(nullptr).empty());
    CapsHandle any = CapsHandle::Adopt(gst_caps_new_any());
    EXPECT_TRUE(ListCameraModes(any.get()).empty());
}

// Ranges are not enumerated step by step. Instead, common sizes and rates that fall inside the
// range are offered.
TEST_F(PagesFormatsTest, ListCameraModes_Ranges_BecomeCommonSizesAndRatesInside) {
    // An open source (videotestsrc): common sizes, common rates up to 60.
    const std::vector<VideoFormat> open = Modes(
        "video/x-raw,format=I420,width=[1,2147483647],height=[1,2147483647],"
        "framerate=[0/1,2147483647/1]");
    ASSERT_FALSE(open.empty());
    // The first mode is the largest common size at the highest offered rate.
    EXPECT_EQ(open.front(), F("I420", 3840, 2160, 60));
    EXPECT_TRUE(Contains(open, F("I420", 640, 480, 30)));
    EXPECT_TRUE(Contains(open, F("I420", 320, 240, 5)));
    // The range's lower bound of 0/1 is not offered as an open rate.
    EXPECT_FALSE(Contains(open, F("I420", 640, 480, 0)));

    // A camera's own stepwise range: its limit is a choice, sizes must fit the step.
    const std::vector<VideoFormat> stepwise = Modes(
        "video/x-raw,format=YUY2,width=[160,1280,16],height=[120,720,8],framerate=[1/1,24/1]");
    // The range's upper limits themselves, 1280x720 at 24, are offered even though 24 is not below
    // them.
    EXPECT_TRUE(Contains(stepwise, F("YUY2", 1280, 720, 24)));
    EXPECT_TRUE(Contains(stepwise, F("YUY2", 640, 480, 5)));
    EXPECT_TRUE(Contains(stepwise, F("YUY2", 320, 240, 15)));
    EXPECT_FALSE(Contains(stepwise, F("YUY2", 424, 240, 24)));   // 424 is off the 16 step
    EXPECT_FALSE(Contains(stepwise, F("YUY2", 1280, 960, 24)));  // taller than 720
    EXPECT_FALSE(Contains(stepwise, F("YUY2", 640, 480, 25)));   // faster than 24
    EXPECT_FALSE(Contains(stepwise, F("YUY2", 640, 480, 30)));
    // Counts the rates offered at 640x480, which also shows that the 24 limit and any common rate
    // equal to it produce one entry.
    const auto rates_of_vga = std::count_if(stepwise.begin(), stepwise.end(), [](auto& m) {
        return m.width == 640 && m.height == 480;
    });
    EXPECT_EQ(rates_of_vga, 5);  // 24, 20, 15, 10, 5: the limit is not listed twice
}

// FormatFromCaps reads one fixed structure. Extra fields are ignored, image/jpeg gives MJPG, a
// missing framerate gives rate 0, and audio or raw video without a format gives nullopt.
TEST_F(PagesFormatsTest, FormatFromCaps_NegotiatedCaps_GiveTheModeInUse) {
    struct Case {
        const char* caps;
        std::optional<VideoFormat> format;
    };
    const std::vector<Case> cases = {
        {"video/x-raw,format=YUY2,width=640,height=480,framerate=30/1,pixel-aspect-ratio=1/1,"
         "colorimetry=bt601,interlace-mode=progressive",
         F("YUY2", 640, 480, 30)},
        {"image/jpeg,width=1280,height=720,framerate=30000/1001",
         F("MJPG", 1280, 720, 30000, 1001)},
        {"video/x-raw,format=I420,width=320,height=240", F("I420", 320, 240, 0)},
        {"audio/x-raw,format=S16LE,rate=48000,channels=2", std::nullopt},
        {"video/x-raw,width=320,height=240,framerate=30/1", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.caps);
        CapsHandle caps = CapsHandle::Adopt(gst_caps_from_string(c.caps));
        EXPECT_EQ(FormatFromCaps(caps.get()), c.format);
    }
}

// FindFormat returns the index of the listed mode or -1.
TEST_F(PagesFormatsTest, FindFormat_ModeInUse_MarkedWhereverItIsListed) {
    const std::vector<VideoFormat> modes = {F("MJPG", 1280, 720, 30), F("YUY2", 640, 480, 30),
                                            F("YUY2", 640, 480, 15), F("I420", 640, 480, 30)};
    EXPECT_EQ(FindFormat(modes, F("YUY2", 640, 480, 15)), 2);
    // Rates are compared as values, so 60/2 matches the 30/1 entry at index 1.
    EXPECT_EQ(FindFormat(modes, F("YUY2", 640, 480, 60, 2)), 1);  // the same rate, written apart
    // Here a sought rate of 0 matches the I420 entry at 30/1, so an open rate is compared by
    // format and size alone.
    EXPECT_EQ(FindFormat(modes, F("I420", 640, 480, 0)), 3);      // an open rate
    EXPECT_EQ(FindFormat(modes, F("YUY2", 640, 480, 25)), -1);
    EXPECT_EQ(FindFormat(modes, F("NV12", 640, 480, 30)), -1);
    // An empty list gives -1.
    EXPECT_EQ(FindFormat({}, F("YUY2", 640, 480, 30)), -1);
}

// The rate part of the label is written with its fraction resolved, e.g. 30000/1001 becomes 29.97.
// With rate 0, the rate part is left out entirely.
TEST_F(PagesFormatsTest, FormatLabel_ShowsFormatSizeAndRate) {
    EXPECT_EQ(FormatLabel(F("YUY2", 640, 480, 30)), QStringLiteral("YUY2  640 × 480  30 кадр/с"));
    EXPECT_EQ(FormatLabel(F("MJPG", 1920, 1080, 30000, 1001)),
              QStringLiteral("MJPG  1920 × 1080  29.97 кадр/с"));
    EXPECT_EQ(FormatLabel(F("I420", 320, 240, 0)), QStringLiteral("I420  320 × 240"));
}

}  // namespace
}  // namespace capture
