// The camera's stream configuration object on a real source element (a test picture): the modes
// it offers, the one in use as the element negotiated it, and the choice kept for later graphs.
#include <gtest/gtest.h>

#include <gst/gst.h>

#include <memory>
#include <ostream>
#include <vector>

#include "capture/devices/gst_source_filter.h"
#include "capture/devices/gst_stream_config.h"
#include "capture/graph/gst_graph.h"

// Lets gtest print a mismatched format in failure messages, e.g. the `small` format below prints
// as "I420 320x240@15/1".
inline void PrintTo(const VideoFormat& f, std::ostream* out) {
    *out << f.pixel_format << ' ' << f.width << 'x' << f.height << '@' << f.fps_numerator << '/'
         << f.fps_denominator;
}

namespace capture {
namespace {

class StreamConfigTest : public ::testing::Test {
  protected:
    // GStreamer must be initialised before any element factory is used. Each test gets a fresh
    // camera built on a real videotestsrc element, which shares `settings_` with the test so the
    // test can read what SetFormat stores.
    void SetUp() override {
        gst_init(nullptr, nullptr);
        ElementHandle element =
            ElementHandle::Adopt(gst_element_factory_make("videotestsrc", nullptr));
        // GTEST_SKIP here stops the test body from running, so no test touches a null `camera_`.
        if (!element) GTEST_SKIP() << "videotestsrc is not installed";
        settings_ = std::make_shared<DeviceSettings>();
        camera_ = MakeCom<GstSourceFilter>(std::move(element), DeviceHandle(), MediaType::Video,
                                           settings_);
    }

    // Streams the camera's element once in `format`, as a graph would.
    void Stream(const VideoFormat& format) {
        // Builds camera → capsfilter → fakesink in a new pipeline. The capsfilter narrows
        // negotiation to exactly `format`. PAUSED is enough, because the source negotiates and
        // prerolls a buffer on its way there. The wait is bounded at 10 seconds.
        ElementHandle pipeline = ElementHandle::Adopt(gst_pipeline_new(nullptr));
        GstElement* caps = gst_element_factory_make("capsfilter", nullptr);
        GstElement* sink = gst_element_factory_make("fakesink", nullptr);
        // ASSERT_* in a void helper returns from Stream only, not from the calling test.
        ASSERT_TRUE(caps && sink);
        GstCaps* wanted = gst_caps_new_simple(
            "video/x-raw", "format", G_TYPE_STRING, format.pixel_format.c_str(), "width",
            G_TYPE_INT, format.width, "height", G_TYPE_INT, format.height, "framerate",
            GST_TYPE_FRACTION, format.fps_numerator, format.fps_denominator, nullptr);
        g_object_set(caps, "caps", wanted, nullptr);
        // Setting the "caps" property takes its own reference, so this one is dropped.
        gst_caps_unref(wanted);
        gst_bin_add_many(GST_BIN(pipeline.get()), camera_->element(), caps, sink, nullptr);
        ASSERT_TRUE(gst_element_link_many(camera_->element(), caps, sink, nullptr));
        gst_element_set_state(pipeline.get(), GST_STATE_PAUSED);
        EXPECT_EQ(gst_element_get_state(pipeline.get(), nullptr, nullptr, 10 * GST_SECOND),
                  GST_STATE_CHANGE_SUCCESS);
        // The pipeline is stopped first, then the camera's element is taken back out. An element
        // can have only one parent, so this lets a later Stream call, or a graph, add it again.
        gst_element_set_state(pipeline.get(), GST_STATE_NULL);
        gst_bin_remove(GST_BIN(pipeline.get()), camera_->element());
    }

    // The same object the camera writes its chosen format into; a test reads it to see whether
    // SetFormat kept a choice.
    std::shared_ptr<DeviceSettings> settings_;
    ComPtr<GstSourceFilter> camera_;
};

// The builder hands out the camera's IAMStreamConfig, which offers exactly one property page. A
// null filter gives E_POINTER, and an audio source gives E_NOINTERFACE.
TEST_F(StreamConfigTest, FoundThroughTheBuilder_OffersTheFormatPage) {
    ComPtr<IUnknown> unknown;
    ASSERT_EQ(CreateGstCaptureGraphBuilder(unknown), S_OK);
    ComPtr<ICaptureGraphBuilder2> builder;
    ASSERT_EQ(QueryInterface(unknown, builder), S_OK);
    ComPtr<IAMStreamConfig> config;
    ASSERT_EQ(builder->FindInterface(PIN_CATEGORY_CAPTURE, MEDIATYPE_Video, camera_.Get(), config),
              S_OK);
    ComPtr<ISpecifyPropertyPages> specify;
    ASSERT_EQ(QueryInterface(config, specify), S_OK);
    CAUUID pages;
    ASSERT_EQ(specify->GetPages(pages), S_OK);
    EXPECT_EQ(std::vector<PropertyPageId>(pages.pElems, pages.pElems + pages.cElems),
              std::vector<PropertyPageId>{PropertyPageId::StreamFormat});
    // The page array comes back in task memory that the caller frees.
    CoTaskMemFree(pages.pElems);

    EXPECT_EQ(builder->FindInterface(PIN_CATEGORY_CAPTURE, MEDIATYPE_Video, nullptr, config),
              E_POINTER);
    ComPtr<IBaseFilter> microphone =
        MakeCom<GstSourceFilter>(ElementHandle::Adopt(gst_element_factory_make("fakesrc", nullptr)),
                                 DeviceHandle(), MediaType::Audio, settings_);
    EXPECT_EQ(
        builder->FindInterface(PIN_CATEGORY_CAPTURE, MEDIATYPE_Audio, microphone.Get(), config),
        E_NOINTERFACE);
    // The failed lookup emptied `config`, even though it still held the interface from the first
    // call.
    EXPECT_FALSE(config);
}

TEST_F(StreamConfigTest, FormatInUse_IsWhatTheSourceNegotiated_ThenTheChoiceUntilItStreams) {
    ComPtr<IAMStreamConfig> config;
    ASSERT_EQ(CreateStreamConfig(camera_.Get(), config), S_OK);
    std::vector<VideoFormat> modes;
    ASSERT_EQ(config->GetStreamCaps(modes), S_OK);
    const VideoFormat small{"I420", 320, 240, 15, 1};
    const VideoFormat large{"I420", 640, 480, 30, 1};
    // FindFormat answers -1 for a format not among the modes. Both sizes must be offered before
    // the test relies on them.
    ASSERT_NE(FindFormat(modes, small), -1);
    ASSERT_NE(FindFormat(modes, large), -1);

    VideoFormat in_use;
    Stream(small);
    ASSERT_EQ(config->GetFormat(in_use), S_OK);
    EXPECT_EQ(in_use, small);
    // Negotiating by streaming reports the format but stores no choice.
    EXPECT_FALSE(settings_->format.has_value());

    EXPECT_EQ(config->SetFormat(large), S_OK);
    EXPECT_EQ(settings_->format, large);
    // Not streamed yet: the stale negotiation no longer counts.
    ASSERT_EQ(config->GetFormat(in_use), S_OK);
    EXPECT_EQ(in_use, large);
    Stream(large);
    ASSERT_EQ(config->GetFormat(in_use), S_OK);
    EXPECT_EQ(in_use, large);

    // 123x45 is not among the offered modes, so it is refused and the stored choice stays `large`.
    EXPECT_EQ(config->SetFormat(VideoFormat{"I420", 123, 45, 30, 1}), E_INVALIDARG);
    EXPECT_EQ(settings_->format, large);
}

}  // namespace
}  // namespace capture
