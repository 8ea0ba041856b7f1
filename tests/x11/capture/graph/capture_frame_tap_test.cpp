// The frame tap of the preview graph, with the test cameras: the camera's latest picture, scaled
// to the motion area, in the motion monitor's frame format (RGB, rows bottom-up).
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>
#include <QWidget>

#include <gst/gst.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "capture/devices/gst_devices.h"
#include "capture/dshow.h"
#include "capture/platform/gst_platform.h"
#include "x11/capture/capture_test_devices.h"

namespace {

using x11test::Spin;

constexpr int kWidth = 530;
constexpr int kHeight = 380;

struct Rgb {
    int red;
    int green;
    int blue;
};

std::ostream& operator<<(std::ostream& out, const Rgb& c) {
    return out << "(" << c.red << ", " << c.green << ", " << c.blue << ")";
}

// Video goes through YUV and, for some cameras, JPEG: colours come back close, not exact.
bool Near(const Rgb& a, const Rgb& b, int tolerance = 24) {
    return std::abs(a.red - b.red) <= tolerance && std::abs(a.green - b.green) <= tolerance &&
           std::abs(a.blue - b.blue) <= tolerance;
}

// A copied picture: packed RGB, rows from the bottom of the picture up, no padding.
struct Picture {
    int width = kWidth;
    int height = kHeight;
    std::vector<uint8_t> bytes = std::vector<uint8_t>(std::size_t{kWidth} * kHeight * 3);

    // x from the left, y from the top of the picture.
    Rgb At(int x, int y) const {
        const std::size_t at = (static_cast<std::size_t>(height - 1 - y) * width + x) * 3;
        return {bytes[at], bytes[at + 1], bytes[at + 2]};
    }
    bool Uniform(const Rgb& colour) const {
        for (int y : {4, height / 2, height - 5})
            for (int x : {4, width / 2, width - 5})
                if (!Near(At(x, y), colour)) return false;
        return true;
    }
};

// A native window that Qt never paints over, for the preview's sink, as in the main window.
struct Graph {
    ComPtr<IGraphBuilder> graph;
    ComPtr<ICaptureGraphBuilder2> builder;
    ComPtr<IBaseFilter> camera;
    ComPtr<IFrameTap> tap;
    ComPtr<IMediaControl> control;
    std::vector<GraphEvent> events;

    ~Graph() {
        if (control) control->Stop();
        camera = nullptr;
        tap = nullptr;
        control = nullptr;
        builder = nullptr;
        graph = nullptr;
    }

    // Elements made by `factory` in the pipeline the camera was added to.
    int CountElements(const char* factory) const {
        auto* source = dynamic_cast<capture::GstSourceFilter*>(camera.Get());
        GstObject* parent = source ? GST_OBJECT_PARENT(source->element()) : nullptr;
        if (!parent || !GST_IS_BIN(parent)) return -1;
        int count = 0;
        GstIterator* it = gst_bin_iterate_recurse(GST_BIN(parent));
        GValue item = G_VALUE_INIT;
        while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
            auto* element = GST_ELEMENT(g_value_get_object(&item));
            GstElementFactory* made_by = gst_element_get_factory(element);
            if (made_by && std::string(GST_OBJECT_NAME(made_by)) == factory) ++count;
            g_value_reset(&item);
        }
        g_value_unset(&item);
        gst_iterator_free(it);
        return count;
    }

    // Copies until `wanted` holds or `timeout_ms` passes; whether it held.
    bool WaitFor(Picture& picture, int timeout_ms,
                 const std::function<bool(const Picture&)>& wanted) {
        QElapsedTimer timer;
        timer.start();
        do {
            if (tap->CopyLatestFrame(picture.bytes.data(), picture.width, picture.height) == S_OK &&
                wanted(picture))
                return true;
            Spin(20);
        } while (timer.elapsed() < timeout_ms);
        return false;
    }
};

class FrameTapTest : public x11test::PlatformSuite<FrameTapTest> {
  protected:
    // One camera "Cam" whose picture is read from a control file.
    void UseCamera(const QString& formats, const QString& picture) {
        ShowOnCamera(picture);
        const QString config = work_.filePath("devices.conf");
        QFile file(config);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(QString("camera name=Cam formats=%1 control=%2\n")
                       .arg(formats, work_.filePath("picture.ctl"))
                       .toUtf8());
        file.close();
        qputenv("VISTREL_TESTDEV_CONFIG", QFile::encodeName(config));
    }

    // Written whole and renamed into place, as the camera expects.
    void ShowOnCamera(const QString& picture) {
        const QString path = work_.filePath("picture.ctl");
        QFile file(path + ".tmp");
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(picture.toUtf8() + "\n");
        file.close();
        ASSERT_EQ(std::rename(QFile::encodeName(path + ".tmp").constData(),
                              QFile::encodeName(path).constData()),
                  0);
    }

    // A preview graph in the window's order, with a tap of width × height asked for before the
    // preview video is rendered (none when width is 0), then run.
    HRESULT Build(Graph& g, int width = kWidth, int height = kHeight) {
        HRESULT hr = CoCreateInstance(*platform_, CLSID_FilterGraph, g.graph);
        if (FAILED(hr)) return hr;
        hr = CoCreateInstance(*platform_, CLSID_CaptureGraphBuilder2, g.builder);
        if (FAILED(hr)) return hr;
        if (FAILED(hr = g.builder->SetFiltergraph(g.graph.Get()))) return hr;
        ComPtr<IMediaEventEx> events;
        if (FAILED(hr = QueryInterface(g.graph, events))) return hr;
        events->SetNotify([&g](const GraphEvent& event) { g.events.push_back(event); });
        g.camera = x11test::BindDevice(*platform_, CLSID_VideoInputDeviceCategory, L"Cam");
        if (!g.camera) return E_FAIL;
        if (FAILED(hr = g.graph->AddFilter(g.camera.Get(), L"VideoCaptureFilter"))) return hr;
        if (FAILED(hr = QueryInterface(g.graph, g.tap))) return hr;
        if (width > 0 && FAILED(hr = g.tap->SetTapSize(width, height))) return hr;
        hr = g.builder->RenderStream(PIN_CATEGORY_PREVIEW, MEDIATYPE_Video, g.camera.Get(), nullptr,
                                     nullptr);
        if (FAILED(hr)) return hr;
        ComPtr<IVideoWindow> window;
        if (FAILED(hr = QueryInterface(g.graph, window))) return hr;
        window->put_WindowStyle(WS_CHILD | WS_CLIPSIBLINGS);
        window->put_Owner(static_cast<OAHWND>(video_->winId()));
        window->SetWindowPosition(0, 0, video_->width(), video_->height());
        window->put_Visible(OATRUE);
        if (FAILED(hr = QueryInterface(g.graph, g.control))) return hr;
        return g.control->Run();
    }
};

constexpr Rgb kFirst{192, 32, 64};
constexpr Rgb kSecond{32, 192, 64};

struct CameraCase {
    const char* label;
    const char* formats;
};
void PrintTo(const CameraCase& c, std::ostream* out) { *out << c.label; }

class FrameTapCameraTest : public FrameTapTest, public ::testing::WithParamInterface<CameraCase> {};

TEST_P(FrameTapCameraTest, PictureChanges_CopiedFrameFollowsWithinASecond) {
    UseCamera(GetParam().formats, "#c02040");
    Graph g;
    ASSERT_EQ(Build(g), S_OK);
    Picture picture;
    ASSERT_TRUE(g.WaitFor(picture, 5000, [](const Picture& p) { return p.Uniform(kFirst); }))
        << "first picture at the centre: " << picture.At(kWidth / 2, kHeight / 2);
    // The sink holds no newer picture yet: the last one is copied again.
    Picture again;
    EXPECT_EQ(g.tap->CopyLatestFrame(again.bytes.data(), kWidth, kHeight), S_OK);
    EXPECT_TRUE(again.Uniform(kFirst)) << again.At(kWidth / 2, kHeight / 2);

    ShowOnCamera("#20c040");
    EXPECT_TRUE(g.WaitFor(picture, 1000, [](const Picture& p) { return p.Uniform(kSecond); }))
        << "at the centre: " << picture.At(kWidth / 2, kHeight / 2);
    EXPECT_TRUE(g.events.empty());
}

INSTANTIATE_TEST_SUITE_P(Cameras, FrameTapCameraTest,
                         ::testing::Values(CameraCase{"Raw640", "raw:640x480@30"},
                                           CameraCase{"Jpeg640", "jpeg:640x480@30"},
                                           // Smaller than the area: scaled up to fill it.
                                           CameraCase{"Raw320At15", "raw:320x240@15"}),
                         [](const auto& param_info) {
                             return std::string(param_info.param.label);
                         });

// Colour bars: white then yellow … blue across the top, dark blue (-I) at the bottom left.
TEST_F(FrameTapTest, ColourBars_RowsBottomUpInRgbOrder) {
    UseCamera("raw:640x480@30", "smpte");
    Graph g;
    ASSERT_EQ(Build(g), S_OK);
    Picture picture;
    const auto bars = [](const Picture& p) {
        return Near(p.At(10, 10), {255, 255, 255}, 40) &&
               Near(p.At(kWidth - 10, 10), {0, 0, 255}, 40);
    };
    ASSERT_TRUE(g.WaitFor(picture, 5000, bars))
        << "top left " << picture.At(10, 10) << ", top right " << picture.At(kWidth - 10, 10);
    // Stored first: the bottom row of the picture.
    const Rgb bottom_left{picture.bytes[0], picture.bytes[1], picture.bytes[2]};
    constexpr Rgb kMinusI{0, 32, 132};  // made in YUV it comes out a little greener
    EXPECT_TRUE(Near(bottom_left, kMinusI, 40)) << bottom_left;
    EXPECT_TRUE(Near(picture.At(10, kHeight - 10), kMinusI, 40)) << picture.At(10, kHeight - 10);
}

TEST_F(FrameTapTest, NoTapAsked_NothingBuiltAndNoneAddedWhileRunning) {
    UseCamera("raw:640x480@30", "#c02040");
    Graph g;
    ASSERT_EQ(Build(g, 0, 0), S_OK);
    EXPECT_EQ(g.CountElements("ximagesink") + g.CountElements("xvimagesink"), 1);
    EXPECT_EQ(g.CountElements("appsink"), 0);
    Picture picture;
    EXPECT_EQ(g.tap->CopyLatestFrame(picture.bytes.data(), kWidth, kHeight), E_UNEXPECTED);
    EXPECT_EQ(g.tap->SetTapSize(kWidth, kHeight), E_UNEXPECTED);
    EXPECT_EQ(g.CountElements("appsink"), 0);
}

TEST_F(FrameTapTest, BadArgumentsAndNoPictureYet) {
    UseCamera("raw:640x480@30", "#c02040");
    ComPtr<IGraphBuilder> graph;
    ASSERT_EQ(CoCreateInstance(*platform_, CLSID_FilterGraph, graph), S_OK);
    ComPtr<IFrameTap> tap;
    ASSERT_EQ(QueryInterface(graph, tap), S_OK);
    for (auto [width, height] : {std::pair{0, kHeight}, {kWidth, 0}, {-1, -1}})
        EXPECT_EQ(tap->SetTapSize(width, height), E_INVALIDARG) << width << "x" << height;
    ASSERT_EQ(tap->SetTapSize(kWidth, kHeight), S_OK);
    Picture picture;
    std::fill(picture.bytes.begin(), picture.bytes.end(), uint8_t{0x5a});
    EXPECT_EQ(tap->CopyLatestFrame(picture.bytes.data(), kWidth, kHeight), S_FALSE);
    EXPECT_TRUE(std::all_of(picture.bytes.begin(), picture.bytes.end(), [](uint8_t b) {
        return b == 0x5a;
    })) << "written without a picture";
    EXPECT_EQ(tap->CopyLatestFrame(nullptr, kWidth, kHeight), E_POINTER);
    EXPECT_EQ(tap->CopyLatestFrame(picture.bytes.data(), kWidth - 1, kHeight), E_INVALIDARG);
}

TEST_F(FrameTapTest, ResizedWhileRunning_PicturesOfTheNewSize) {
    UseCamera("raw:640x480@30", "#c02040");
    Graph g;
    ASSERT_EQ(Build(g), S_OK);
    Picture picture;
    ASSERT_TRUE(g.WaitFor(picture, 5000, [](const Picture& p) { return p.Uniform(kFirst); }));
    ASSERT_EQ(g.tap->SetTapSize(265, 190), S_OK);
    EXPECT_EQ(g.tap->CopyLatestFrame(picture.bytes.data(), kWidth, kHeight), E_INVALIDARG);
    Picture small;
    small.width = 265;
    small.height = 190;
    small.bytes.resize(std::size_t{265} * 190 * 3);
    EXPECT_TRUE(g.WaitFor(small, 2000, [](const Picture& p) { return p.Uniform(kFirst); }));
    EXPECT_EQ(g.CountElements("appsink"), 1);
}

// The format dialog stops the graph, a format of the other kind is chosen and the graph runs
// again: the preview is made again for it, and the tap with it.
TEST_F(FrameTapTest, CameraSwitchedFromJpegToRawWhileStopped_TapFollows) {
    UseCamera("jpeg:640x480@30,raw:640x480@30", "#c02040");
    Graph g;
    ASSERT_EQ(Build(g), S_OK);
    EXPECT_EQ(g.CountElements("vistrelpreviewdec"), 1);  // the preview's
    EXPECT_EQ(g.CountElements("jpegdec"), 1);            // the tap's
    Picture picture;
    ASSERT_TRUE(g.WaitFor(picture, 5000, [](const Picture& p) { return p.Uniform(kFirst); }));

    ASSERT_EQ(g.control->Stop(), S_OK);
    ComPtr<IAMStreamConfig> config;
    ASSERT_EQ(
        g.builder->FindInterface(PIN_CATEGORY_CAPTURE, MEDIATYPE_Video, g.camera.Get(), config),
        S_OK);
    ASSERT_EQ(config->SetFormat(VideoFormat{"YUY2", 640, 480, 30, 1}), S_OK);
    ShowOnCamera("#20c040");
    ASSERT_EQ(g.control->Run(), S_OK);
    EXPECT_EQ(g.CountElements("jpegdec") + g.CountElements("vistrelpreviewdec"), 0);
    EXPECT_EQ(g.CountElements("appsink"), 1);
    EXPECT_TRUE(g.WaitFor(picture, 5000, [](const Picture& p) { return p.Uniform(kSecond); }))
        << "at the centre: " << picture.At(kWidth / 2, kHeight / 2);
    EXPECT_TRUE(g.events.empty());
}

// How long the preview has shown pictures: from its first picture after each start, through a
// stop and a change of format that makes the preview again.
TEST_F(FrameTapTest, ShownTime_CountsFromTheFirstPictureOfEachStart) {
    UseCamera("jpeg:640x480@30,raw:640x480@30", "#c02040");
    Graph g;
    QElapsedTimer since_run;
    since_run.start();
    ASSERT_EQ(Build(g), S_OK);
    ComPtr<IPreviewShown> preview;
    ASSERT_EQ(QueryInterface(g.graph, preview), S_OK);
    std::int64_t shown_ms = -1;
    // The first answer with a picture shown, and how long after the start it came.
    const auto first_shown = [&]() -> std::int64_t {
        while (preview->GetShownTime(shown_ms) != S_OK) {
            EXPECT_EQ(shown_ms, 0);
            if (since_run.elapsed() > 5000) return -1;
            Spin(10);
        }
        return since_run.elapsed();
    };
    for (const char* start : {"first run", "run after a change of format"}) {
        SCOPED_TRACE(start);
        const std::int64_t came_ms = first_shown();
        ASSERT_GE(came_ms, 0) << "no picture shown";
        EXPECT_LE(shown_ms, came_ms);
        Spin(300);
        ASSERT_EQ(preview->GetShownTime(shown_ms), S_OK);
        EXPECT_GE(shown_ms, 250);
        EXPECT_LE(shown_ms, since_run.elapsed());

        ASSERT_EQ(g.control->Stop(), S_OK);
        EXPECT_EQ(preview->GetShownTime(shown_ms), S_FALSE);
        EXPECT_EQ(shown_ms, 0);
        ComPtr<IAMStreamConfig> config;
        ASSERT_EQ(
            g.builder->FindInterface(PIN_CATEGORY_CAPTURE, MEDIATYPE_Video, g.camera.Get(), config),
            S_OK);
        ASSERT_EQ(config->SetFormat(VideoFormat{"YUY2", 640, 480, 30, 1}), S_OK);
        since_run.restart();
        ASSERT_EQ(g.control->Run(), S_OK);
    }
    EXPECT_TRUE(g.events.empty());
}

}  // namespace
