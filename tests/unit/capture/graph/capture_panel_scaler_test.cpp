// The preview's panel scaler: each raw picture it converts looks as videoconvert and videoscale
// make it, what it cannot convert passes through to them, and the panel's size follows changes.
#include <gtest/gtest.h>

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <cstdint>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "capture/graph/gst_panel_scaler.h"
#include "capture/gst/gst_handle.h"

namespace {

using capture::CapsHandle;
using capture::ElementHandle;
using capture::PadHandle;

// The panel size both tests scale to. The format test also writes it into the reference pipeline's
// caps, so both pipelines end at the same width and height.
constexpr int kPanelWidth = 537;
constexpr int kPanelHeight = 385;

// SetUp initializes GStreamer only once per process. It then calls MakePanelScaler before any
// pipeline is parsed, so that gst_parse_launch can resolve "vistrelpanelscale" by name; without
// that call, Launch would fail to find the element.
class PanelScalerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!gst_is_initialized()) gst_init(nullptr, nullptr);
        capture::MakePanelScaler(nullptr);  // registers the factory
    }
};

// A parse error becomes a non-fatal failure and its GError is freed. The pipeline is returned even
// when it is null or only partly built, so every caller checks it with ASSERT_TRUE before using
// it.
ElementHandle Launch(const std::string& description) {
    GError* error = nullptr;
    ElementHandle pipeline = ElementHandle::Adopt(gst_parse_launch(description.c_str(), &error));
    if (error) {
        ADD_FAILURE() << error->message;
        g_error_free(error);
    }
    return pipeline;
}

// gst_bin_get_by_name hands back a new reference, or null when no child has that name. Adopt takes
// that reference over, so it is released when the returned handle goes away.
ElementHandle Named(const ElementHandle& pipeline, const char* name) {
    return ElementHandle::Adopt(gst_bin_get_by_name(GST_BIN(pipeline.get()), name));
}

// Holds the negotiated video info of one pulled sample, plus the bytes of its first plane with the
// per-row stride padding removed.
struct Picture {
    GstVideoInfo info{};
    std::vector<std::uint8_t> pixels;  // B G R, rows top-down, tightly packed
};

// Waits up to ten seconds for a sample. On a timeout or end of stream it returns a Picture whose
// pixels are empty, and the tests check for that. Only plane 0 is copied, so the result is
// meaningful for packed formats such as BGR and BGRx.
Picture Pull(GstElement* sink) {
    Picture picture;
    GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 10 * GST_SECOND);
    if (!sample) return picture;
    GstVideoFrame frame;
    if (gst_video_info_from_caps(&picture.info, gst_sample_get_caps(sample)) &&
        gst_video_frame_map(&frame, &picture.info, gst_sample_get_buffer(sample), GST_MAP_READ)) {
        // Counts only the visible bytes of a row, for example 3 × 537 = 1611 for BGR at the panel
        // width, while the plane's stride may be larger. Two pictures whose padding differs
        // therefore still compare byte for byte.
        const int row_bytes =
            GST_VIDEO_INFO_COMP_PSTRIDE(&picture.info, 0) * GST_VIDEO_INFO_WIDTH(&picture.info);
        for (int y = 0; y < GST_VIDEO_INFO_HEIGHT(&picture.info); ++y) {
            const auto* row =
                static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0)) +
                y * GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0);
            picture.pixels.insert(picture.pixels.end(), row, row + row_bytes);
        }
        gst_video_frame_unmap(&frame);
    }
    // The pixels were already copied before the unmap, so releasing the sample here leaves the
    // returned Picture valid.
    gst_sample_unref(sample);
    return picture;
}

// The caps the element's output was negotiated to.
CapsHandle OutputCaps(const ElementHandle& element) {
    // Both calls return new references, which the handles adopt. The current caps are null until
    // the pad has negotiated, so callers must read them while the pipeline is still playing.
    PadHandle pad = PadHandle::Adopt(gst_element_get_static_pad(element.get(), "src"));
    return CapsHandle::Adopt(gst_pad_get_current_caps(pad.get()));
}

// One camera format to feed through both pipelines, and whether the panel scaler is expected to
// convert it or pass it through.
struct RawCase {
    const char* label;
    const char* caps;  // what the camera sends
    bool converted;    // by the panel scaler itself; else passed through to videoscale
};
// Makes gtest print the case label rather than the raw bytes of the struct.
void PrintTo(const RawCase& c, std::ostream* out) { *out << c.label; }

// Inherits the GStreamer and factory setup from PanelScalerTest, and takes one RawCase per
// instantiation.
class PanelScalerFormatTest : public PanelScalerTest,
                              public ::testing::WithParamInterface<RawCase> {};

// Colour bars and their edges: another matrix, range, byte order or chroma placement differs at
// every bar or every edge. A pinwheel's fine grey edges: a picture stretched or moved by a row
// differs along each of them.
TEST_P(PanelScalerFormatTest, LooksAsVideoconvertAndVideoscaleMakeIt) {
    const RawCase& c = GetParam();
    // Panel caps shared by both pipelines. The fixed pixel-aspect-ratio of 1/1 together with the
    // width and height leaves videoscale no freedom in the size it outputs.
    const std::string panel = "width=" + std::to_string(kPanelWidth) +
                              ",height=" + std::to_string(kPanelHeight) + ",pixel-aspect-ratio=1/1";
    for (const char* pattern : {"smpte75", "pinwheel"}) {
        SCOPED_TRACE(pattern);
        // num-buffers=1 makes each pipeline produce exactly one picture. The caps filter forces
        // the camera's format and size onto videotestsrc.
        const std::string source =
            std::string("videotestsrc pattern=") + pattern + " num-buffers=1 ! " + c.caps + " ! ";
        // As the preview runs it: whatever the panel scaler passes through, the others convert.
        ElementHandle ours = Launch(
            source + "vistrelpanelscale name=panel ! videoscale add-borders=false ! video/x-raw," +
            panel + " ! videoconvert ! video/x-raw,format=BGR ! appsink name=out sync=false");
        ElementHandle reference = Launch(
            source + "videoconvert ! videoscale add-borders=false ! video/x-raw,format=BGR," +
            panel + " ! appsink name=out sync=false");
        ASSERT_TRUE(ours && reference);
        ElementHandle scaler = Named(ours, "panel");
        // The size is set before PLAYING, so the very first negotiation already uses the panel
        // size.
        capture::SetPanelScalerSize(scaler.get(), kPanelWidth, kPanelHeight);
        ElementHandle ours_sink = Named(ours, "out");
        ElementHandle reference_sink = Named(reference, "out");
        // Both pipelines run at the same time. sync=false keeps each appsink from waiting on the
        // clock.
        gst_element_set_state(ours.get(), GST_STATE_PLAYING);
        gst_element_set_state(reference.get(), GST_STATE_PLAYING);
        const Picture mine = Pull(ours_sink.get());
        const Picture theirs = Pull(reference_sink.get());
        // Read before either pipeline goes to NULL, because deactivating the pad clears its
        // negotiated caps and this would then return null.
        const CapsHandle out = OutputCaps(scaler);
        gst_element_set_state(ours.get(), GST_STATE_NULL);
        gst_element_set_state(reference.get(), GST_STATE_NULL);

        ASSERT_TRUE(out);
        GstVideoInfo info;
        ASSERT_TRUE(gst_video_info_from_caps(&info, out.get()));
        // A converted case must leave the scaler as BGRx at exactly the panel size. A case that is
        // passed through must leave it with caps that are a subset of the camera's own caps, which
        // means unchanged.
        if (c.converted) {
            EXPECT_EQ(GST_VIDEO_INFO_FORMAT(&info), GST_VIDEO_FORMAT_BGRx);
            EXPECT_EQ(GST_VIDEO_INFO_WIDTH(&info), kPanelWidth);
            EXPECT_EQ(GST_VIDEO_INFO_HEIGHT(&info), kPanelHeight);
        } else {
            CapsHandle camera = CapsHandle::Adopt(gst_caps_from_string(c.caps));
            EXPECT_TRUE(gst_caps_is_subset(out.get(), camera.get())) << "not passed through";
        }

        // Both pictures are BGR at 537 × 385, so each holds 620,235 bytes, and the loop below
        // compares them index by index.
        ASSERT_EQ(mine.pixels.size(), theirs.pixels.size());
        ASSERT_FALSE(mine.pixels.empty());
        std::uint64_t sum = 0;
        std::uint64_t far = 0;
        // Tolerates rounding differences between converters but nothing systematic. The mean
        // absolute difference must stay below 3, and fewer than 1% of bytes (about 6,202 here) may
        // be off by more than 40.
        for (std::size_t i = 0; i < mine.pixels.size(); ++i) {
            const int diff = std::abs(int{mine.pixels[i]} - int{theirs.pixels[i]});
            sum += static_cast<std::uint64_t>(diff);
            if (diff > 40) ++far;
        }
        const double mean = static_cast<double>(sum) / static_cast<double>(mine.pixels.size());
        const double share_far = static_cast<double>(far) / static_cast<double>(mine.pixels.size());
        EXPECT_LT(mean, 3.0) << "far off: " << share_far;
        EXPECT_LT(share_far, 0.01) << "mean " << mean;
    }
}

// Three cases expect a pass-through: YUY2 in bt709, I420 in smpte240m, and RGB. Every other case
// is converted by the scaler. The last argument names each generated test after its label.
INSTANTIATE_TEST_SUITE_P(
    Cameras, PanelScalerFormatTest,
    ::testing::Values(
        RawCase{"I420Vga", "video/x-raw,format=I420,width=640,height=480,colorimetry=bt601", true},
        RawCase{"I420Hd709", "video/x-raw,format=I420,width=1280,height=720,colorimetry=bt709",
                true},
        RawCase{
            "I420FullHd709",
            "video/x-raw,format=I420,width=1920,height=1080,colorimetry=bt709,chroma-site=mpeg2",
            true},
        RawCase{"Y42bFullHd", "video/x-raw,format=Y42B,width=1920,height=1080,colorimetry=bt601",
                true},
        // JPEG's planes, as the preview's decoder gives them; the large ones scaled in their
        // planes before they are converted.
        RawCase{"I420JpegHd",
                "video/x-raw,format=I420,width=1280,height=720,colorimetry=1:4:0:0,"
                "chroma-site=jpeg",
                true},
        RawCase{"Y42bJpegHd",
                "video/x-raw,format=Y42B,width=1280,height=720,colorimetry=1:4:0:0,"
                "chroma-site=jpeg",
                true},
        RawCase{"Y444Hd", "video/x-raw,format=Y444,width=1280,height=720,colorimetry=1:4:0:0",
                true},
        RawCase{"GreyHd", "video/x-raw,format=GRAY8,width=1280,height=720", true},
        RawCase{"I420FullRange", "video/x-raw,format=I420,width=960,height=540,colorimetry=1:4:0:0",
                true},
        RawCase{"Yv12", "video/x-raw,format=YV12,width=640,height=480,colorimetry=bt601", true},
        RawCase{"Y42bFullRange",
                "video/x-raw,format=Y42B,width=1280,height=720,colorimetry=1:4:0:0", true},
        RawCase{"Y444", "video/x-raw,format=Y444,width=640,height=480,colorimetry=bt601", true},
        RawCase{"Nv12", "video/x-raw,format=NV12,width=1280,height=720,colorimetry=bt709", true},
        RawCase{"Nv21", "video/x-raw,format=NV21,width=640,height=480,colorimetry=bt601", true},
        RawCase{"Yuy2", "video/x-raw,format=YUY2,width=640,height=480,colorimetry=bt601", true},
        RawCase{"Uyvy", "video/x-raw,format=UYVY,width=800,height=600,colorimetry=bt601", true},
        RawCase{"Grey", "video/x-raw,format=GRAY8,width=1280,height=720", true},
        RawCase{"I420Bt2020", "video/x-raw,format=I420,width=1280,height=720,colorimetry=bt2020",
                true},
        // Odd sizes: chroma planes of their own rounding.
        RawCase{"I420Odd", "video/x-raw,format=I420,width=641,height=481,colorimetry=bt601", true},
        // Smaller than the panel: scaled up.
        RawCase{"I420Small", "video/x-raw,format=I420,width=320,height=240,colorimetry=bt601",
                true},
        // What libyuv does not convert the others do.
        RawCase{"Yuy2Bt709", "video/x-raw,format=YUY2,width=640,height=480,colorimetry=bt709",
                false},
        RawCase{"I420Smpte240m",
                "video/x-raw,format=I420,width=640,height=480,colorimetry=smpte240m", false},
        RawCase{"Rgb", "video/x-raw,format=RGB,width=640,height=480", false}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

// The panel's size changes while pictures flow (the window's layout), and the pictures follow.
TEST_F(PanelScalerTest, PanelSizeChangedWhileRunning_PicturesFollowIt) {
    // A live source at 30 frames per second feeds the scaler straight into appsink, with no
    // converter in between, so the sink sees the scaler's own output. With max-buffers=2 and
    // drop=true only the newest pictures wait in the sink, so frames of the new size arrive soon
    // after a change.
    ElementHandle pipeline = Launch(
        "videotestsrc pattern=smpte75 is-live=true ! "
        "video/x-raw,format=I420,width=640,height=480,framerate=30/1 ! vistrelpanelscale "
        "name=panel ! appsink name=out sync=false max-buffers=2 drop=true");
    ASSERT_TRUE(pipeline);
    ElementHandle scaler = Named(pipeline, "panel");
    ElementHandle sink = Named(pipeline, "out");
    capture::SetPanelScalerSize(scaler.get(), kPanelWidth, kPanelHeight);
    gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
    const Picture first = Pull(sink.get());
    // The size changes while pictures flow. Up to 30 pulls follow, and the loop stops at the first
    // picture 320 wide, or at an empty one if pulling timed out.
    capture::SetPanelScalerSize(scaler.get(), 320, 200);
    Picture later;
    for (int i = 0; i < 30; ++i) {
        later = Pull(sink.get());
        if (later.pixels.empty() || GST_VIDEO_INFO_WIDTH(&later.info) == 320) break;
    }
    // Not known: the picture's own size.
    capture::SetPanelScalerSize(scaler.get(), 0, 0);
    // Same polling, this time waiting for the source's own width of 640.
    Picture own;
    for (int i = 0; i < 30; ++i) {
        own = Pull(sink.get());
        if (own.pixels.empty() || GST_VIDEO_INFO_WIDTH(&own.info) == 640) break;
    }
    // The pipeline is stopped before any assertion, so an ASSERT that returns early cannot leave
    // it playing.
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);

    ASSERT_FALSE(first.pixels.empty());
    EXPECT_EQ(GST_VIDEO_INFO_FORMAT(&first.info), GST_VIDEO_FORMAT_BGRx);
    EXPECT_EQ(GST_VIDEO_INFO_WIDTH(&first.info), kPanelWidth);
    EXPECT_EQ(GST_VIDEO_INFO_HEIGHT(&first.info), kPanelHeight);
    ASSERT_FALSE(later.pixels.empty());
    EXPECT_EQ(GST_VIDEO_INFO_WIDTH(&later.info), 320);
    EXPECT_EQ(GST_VIDEO_INFO_HEIGHT(&later.info), 200);
    ASSERT_FALSE(own.pixels.empty());
    EXPECT_EQ(GST_VIDEO_INFO_WIDTH(&own.info), 640);
    EXPECT_EQ(GST_VIDEO_INFO_HEIGHT(&own.info), 480);
    // Even at the picture's own size the scaler still converts I420 to BGRx.
    EXPECT_EQ(GST_VIDEO_INFO_FORMAT(&own.info), GST_VIDEO_FORMAT_BGRx);
}

}  // namespace
