// The preview with the test devices: every picture drawn while the sound plays, a JPEG camera's
// panel picture as a whole decode would draw it, and its file holding the camera's own JPEG.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QProcess>
#include <QScreen>
#include <QTemporaryDir>
#include <QWidget>

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "capture/devices/gst_source_filter.h"
#include "capture/dshow.h"
#include "capture/graph/gst_panel_scaler.h"
#include "capture/graph/gst_preview_branch.h"
#include "capture/graph/gst_preview_decoder.h"
#include "capture/gst/gst_handle.h"
#include "capture/platform/gst_platform.h"
#include "x11/capture/capture_test_devices.h"

namespace {

using capture::ElementHandle;
using capture::PadHandle;
using x11test::kPanelHeight;
using x11test::kPanelWidth;
using x11test::Spin;

// Counts the buffers through a pad, and keeps each one's MD5 where asked to.
struct PadCount {
    std::atomic<std::uint64_t> buffers{0};
    bool hash = false;
    std::mutex mutex;
    std::set<QByteArray> hashes;
};

GstPadProbeReturn OnBuffer(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* count = static_cast<PadCount*>(data);
    count->buffers.fetch_add(1);
    if (count->hash) {
        GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
        GstMapInfo map;
        if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
            const QByteArray md5 =
                QCryptographicHash::hash(QByteArrayView(map.data, static_cast<qsizetype>(map.size)),
                                         QCryptographicHash::Md5);
            gst_buffer_unmap(buffer, &map);
            std::lock_guard lock(count->mutex);
            count->hashes.insert(md5.toHex());
        }
    }
    return GST_PAD_PROBE_OK;
}

struct Graph {
    ComPtr<IGraphBuilder> graph;
    ComPtr<ICaptureGraphBuilder2> builder;
    ComPtr<IBaseFilter> camera;
    ComPtr<IBaseFilter> microphone;
    ComPtr<IBaseFilter> mux;
    ComPtr<IFileSinkFilter> sink;
    ComPtr<IMediaControl> control;
    std::vector<GraphEvent> events;

    ~Graph() {
        if (control) control->Stop();
        microphone = nullptr;
        camera = nullptr;
        control = nullptr;
        sink = nullptr;
        mux = nullptr;
        builder = nullptr;
        graph = nullptr;
    }

    GstElement* pipeline() const {
        auto* source = dynamic_cast<capture::GstSourceFilter*>(camera.Get());
        GstObject* parent = source ? GST_OBJECT_PARENT(source->element()) : nullptr;
        return parent && GST_IS_PIPELINE(parent) ? GST_ELEMENT(parent) : nullptr;
    }
    ElementHandle Find(const char* name) const {
        GstElement* p = pipeline();
        return p ? ElementHandle::Adopt(gst_bin_get_by_name(GST_BIN(p), name)) : ElementHandle();
    }
    // What the preview's sink says it drew since it started.
    std::uint64_t Drawn() const {
        ElementHandle preview_sink = Find("preview-sink");
        if (!preview_sink) return 0;
        GstStructure* stats = nullptr;
        g_object_get(preview_sink.get(), "stats", &stats, nullptr);
        guint64 rendered = 0;
        if (stats) {
            gst_structure_get_uint64(stats, "rendered", &rendered);
            gst_structure_free(stats);
        }
        return rendered;
    }
    GstClockTime Latency() const {
        GstQuery* query = gst_query_new_latency();
        GstClockTime min = 0;
        if (pipeline() && gst_element_query(pipeline(), query))
            gst_query_parse_latency(query, nullptr, &min, nullptr);
        gst_query_unref(query);
        return min;
    }
    // Counts the camera's pictures as it sends them (before the tee any branch hangs from).
    bool CountCamera(PadCount& count) const {
        auto* source = dynamic_cast<capture::GstSourceFilter*>(camera.Get());
        if (!source) return false;
        PadHandle pad = PadHandle::Adopt(gst_element_get_static_pad(source->element(), "src"));
        return pad && gst_pad_add_probe(pad.get(), GST_PAD_PROBE_TYPE_BUFFER, &OnBuffer, &count,
                                        nullptr) != 0;
    }
};

class PreviewTest : public x11test::PlatformSuite<PreviewTest> {
  protected:
    // A camera "Cam" showing `picture` (a colour or a videotestsrc pattern), and a microphone
    // "Mic" playing its tone.
    void UseDevices(const QString& formats, const QString& picture) {
        const QString control = work_.filePath("picture.ctl");
        QFile ctl(control);
        ASSERT_TRUE(ctl.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ctl.write(picture.toUtf8() + "\n");
        ctl.close();
        const QString config = work_.filePath("devices.conf");
        QFile file(config);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(QString("camera name=Cam formats=%1 control=%2\nmicrophone name=Mic\n")
                       .arg(formats, control)
                       .toUtf8());
        file.close();
        qputenv("VISTREL_TESTDEV_CONFIG", QFile::encodeName(config));
    }

    // The window's steps: the microphone played, the camera previewed in the panel, and with a
    // file, both recorded. `before_run` sees the graph built and not yet running.
    HRESULT Build(Graph& g, bool sound, const QString& file,
                  const std::function<bool(Graph&)>& before_run = {}) {
        HRESULT hr = CoCreateInstance(*platform_, CLSID_FilterGraph, g.graph);
        if (FAILED(hr)) return hr;
        if (FAILED(hr = CoCreateInstance(*platform_, CLSID_CaptureGraphBuilder2, g.builder)))
            return hr;
        if (FAILED(hr = g.builder->SetFiltergraph(g.graph.Get()))) return hr;
        ComPtr<IMediaEventEx> events;
        if (FAILED(hr = QueryInterface(g.graph, events))) return hr;
        events->SetNotify([&g](const GraphEvent& event) { g.events.push_back(event); });
        g.camera = x11test::BindDevice(*platform_, CLSID_VideoInputDeviceCategory, L"Cam");
        if (!g.camera) return E_FAIL;
        g.graph->AddFilter(g.camera.Get(), L"VideoCaptureFilter");
        if (sound) {
            g.microphone = x11test::BindDevice(*platform_, CLSID_AudioInputDeviceCategory, L"Mic");
            if (!g.microphone) return E_FAIL;
            g.graph->AddFilter(g.microphone.Get(), L"AudioCaptureFilter");
            hr = g.builder->RenderStream(PIN_CATEGORY_PREVIEW, MEDIATYPE_Audio, g.microphone.Get(),
                                         nullptr, nullptr);
            if (FAILED(hr)) return hr;
        }
        hr = g.builder->RenderStream(PIN_CATEGORY_PREVIEW, MEDIATYPE_Video, g.camera.Get(), nullptr,
                                     nullptr);
        if (FAILED(hr)) return hr;
        ComPtr<IVideoWindow> window;
        if (FAILED(hr = QueryInterface(g.graph, window))) return hr;
        window->put_WindowStyle(WS_CHILD | WS_CLIPSIBLINGS);
        window->put_Owner(static_cast<OAHWND>(video_->winId()));
        window->SetWindowPosition(0, 0, kPanelWidth, kPanelHeight);
        window->put_Visible(OATRUE);
        if (!file.isEmpty()) {
            hr = g.builder->SetOutputFileName(MEDIASUBTYPE_Avi, file.toStdWString().c_str(), g.mux,
                                              g.sink);
            if (FAILED(hr)) return hr;
            hr = g.builder->RenderStream(PIN_CATEGORY_CAPTURE, MEDIATYPE_Video, g.camera.Get(),
                                         nullptr, g.mux.Get());
            if (FAILED(hr)) return hr;
            if (sound) {
                hr = g.builder->RenderStream(PIN_CATEGORY_CAPTURE, MEDIATYPE_Audio,
                                             g.microphone.Get(), nullptr, g.mux.Get());
                if (FAILED(hr)) return hr;
            }
        }
        if (FAILED(hr = QueryInterface(g.graph, g.control))) return hr;
        if (before_run && !before_run(g)) return E_FAIL;
        return g.control->Run();
    }

    // Spins until the sink has drawn a picture, bounded.
    static bool WaitForPicture(const Graph& g, int timeout_ms) {
        QElapsedTimer timer;
        timer.start();
        while (g.Drawn() == 0 && timer.elapsed() < timeout_ms) Spin(20);
        return g.Drawn() > 0;
    }
};

// ---- every picture drawn ----

struct DrawCase {
    const char* label;
    const char* formats;
    bool recording;
};
void PrintTo(const DrawCase& c, std::ostream* out) { *out << c.label; }

class PreviewDrawTest : public PreviewTest, public ::testing::WithParamInterface<DrawCase> {};

// The sound output raises the pipeline's latency to well over the few pictures a short queue
// holds: the sink must still draw what the camera sends. Counts, not times: of the pictures the
// camera sent in a few seconds, the sink drew all but one in thirty.
TEST_P(PreviewDrawTest, SoundPlaying_SinkDrawsAtLeast29Of30Pictures) {
    const DrawCase& c = GetParam();
    UseDevices(c.formats, "ball");
    PadCount camera;
    Graph g;
    ASSERT_EQ(Build(g, true, c.recording ? work_.filePath("record.avi") : QString(),
                    [&camera](Graph& graph) { return graph.CountCamera(camera); }),
              S_OK);
    ASSERT_TRUE(WaitForPicture(g, 5000));
    // Past the start, where the sound output joins and raises the latency, bounded.
    QElapsedTimer joined;
    joined.start();
    while (g.Latency() < 100 * GST_MSECOND && joined.elapsed() < 5000) Spin(50);
    Spin(1000);
    const GstClockTime latency = g.Latency();
    ASSERT_GE(latency, 100 * GST_MSECOND)
        << "the sound output did not raise the latency (" << latency / GST_MSECOND
        << " ms): without a sound server this test shows nothing";
    const std::uint64_t sent_before = camera.buffers.load();
    const std::uint64_t drawn_before = g.Drawn();
    Spin(4000);
    const std::uint64_t sent = camera.buffers.load() - sent_before;
    const std::uint64_t drawn = g.Drawn() - drawn_before;
    ASSERT_GE(sent, 60u) << "the camera sent too few pictures to judge";
    EXPECT_GE(drawn * 30, sent * 29) << "drew " << drawn << " of " << sent << " pictures, latency "
                                     << latency / GST_MSECOND << " ms";
    EXPECT_TRUE(g.events.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cameras, PreviewDrawTest,
    ::testing::Values(DrawCase{"Raw640Idle", "raw:640x480@30", false},
                      DrawCase{"Raw640Recording", "raw:640x480@30", true},
                      DrawCase{"Jpeg1080Recording", "jpeg:1920x1080@30", true}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

// ---- a JPEG camera's panel picture ----

// The panel's pixels, B G R bytes per pixel, rows top-down.
std::vector<std::uint8_t> PanelPixels(const QWidget& video) {
    const QImage shot = QGuiApplication::primaryScreen()
                            ->grabWindow(video.winId())
                            .toImage()
                            .convertToFormat(QImage::Format_RGB888);
    std::vector<std::uint8_t> pixels;
    if (shot.width() != kPanelWidth || shot.height() != kPanelHeight) return pixels;
    pixels.reserve(std::size_t{kPanelWidth} * kPanelHeight * 3);
    for (int y = 0; y < kPanelHeight; ++y) {
        const uchar* row = shot.constScanLine(y);
        for (int x = 0; x < kPanelWidth; ++x)
            pixels.insert(pixels.end(), {row[3 * x + 2], row[3 * x + 1], row[3 * x]});
    }
    return pixels;
}

// The camera's picture decoded whole by jpegdec, converted and scaled to the panel, as the
// preview drew it before it decoded at a smaller scale; B G R bytes per pixel, rows top-down.

// The panel's rows of a packed RGB sample, appended to `pixels`.
void AppendPanelRows(GstSample* sample, std::vector<std::uint8_t>& pixels) {
    GstVideoInfo info;
    GstVideoFrame frame;
    if (!gst_video_info_from_caps(&info, gst_sample_get_caps(sample)) ||
        !gst_video_frame_map(&frame, &info, gst_sample_get_buffer(sample), GST_MAP_READ))
        return;
    for (int y = 0; y < kPanelHeight; ++y) {
        const auto* row = static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0)) +
                          y * GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0);
        pixels.insert(pixels.end(), row, row + 3 * kPanelWidth);
    }
    gst_video_frame_unmap(&frame);
}

std::vector<std::uint8_t> WholeDecode(const char* caps) {
    const std::string description =
        std::string("vistreltestcamsrc device-name=Cam ! ") + caps +
        (std::string(caps).rfind("image/jpeg", 0) == 0 ? " ! jpegdec" : "") +
        " ! videoconvert ! videoscale add-borders=false ! video/x-raw,format=BGR,width=" +
        std::to_string(kPanelWidth) + ",height=" + std::to_string(kPanelHeight) +
        ",pixel-aspect-ratio=1/1 ! appsink name=out sync=false";
    std::vector<std::uint8_t> pixels;
    GError* error = nullptr;
    ElementHandle pipeline = ElementHandle::Adopt(gst_parse_launch(description.c_str(), &error));
    if (error) g_error_free(error);
    if (!pipeline) return pixels;
    ElementHandle sink = ElementHandle::Adopt(gst_bin_get_by_name(GST_BIN(pipeline.get()), "out"));
    gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
    // A few pictures in: the first of a camera's start may differ.
    GstSample* sample = nullptr;
    for (int i = 0; i < 5; ++i) {
        if (sample) gst_sample_unref(sample);
        sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink.get()), 5 * GST_SECOND);
        if (!sample) break;
    }
    if (sample) {
        AppendPanelRows(sample, pixels);
        gst_sample_unref(sample);
    }
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);
    return pixels;
}

struct Difference {
    double mean = 0;        // per sample, of 255
    double share_over = 0;  // of samples that differ by more than kFar
    static constexpr int kFar = 40;
};

Difference Compare(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    Difference d;
    if (a.size() != b.size() || a.empty()) return {255, 1};
    std::uint64_t sum = 0;
    std::uint64_t far = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const int diff = std::abs(int{a[i]} - int{b[i]});
        sum += static_cast<std::uint64_t>(diff);
        if (diff > Difference::kFar) ++far;
    }
    d.mean = static_cast<double>(sum) / static_cast<double>(a.size());
    d.share_over = static_cast<double>(far) / static_cast<double>(a.size());
    return d;
}

struct PanelCase {
    const char* label;
    const char* formats;
    const char* caps;   // the same mode, for the whole decode
    int decoded_width;  // what the preview decodes it to; 0: a raw camera
    int decoded_height;
};
void PrintTo(const PanelCase& c, std::ostream* out) { *out << c.label; }

class PreviewPanelTest : public PreviewTest, public ::testing::WithParamInterface<PanelCase> {
  protected:
    // What the graph's element `name` sends on; empty (format unknown) where it is not there.
    static GstVideoInfo OutputInfo(Graph& g, const char* name) {
        GstVideoInfo info;
        gst_video_info_init(&info);
        ElementHandle element = g.Find(name);
        EXPECT_TRUE(element) << name;
        if (!element) return info;
        PadHandle out = PadHandle::Adopt(gst_element_get_static_pad(element.get(), "src"));
        capture::CapsHandle caps = capture::CapsHandle::Adopt(gst_pad_get_current_caps(out.get()));
        EXPECT_TRUE(caps && gst_video_info_from_caps(&info, caps.get())) << name;
        return info;
    }
};

// Colour bars and their edges: a picture decoded at another scale, converted with another matrix,
// range or pixel order, or placed or stretched otherwise, differs at every bar or every edge.
TEST_P(PreviewPanelTest, Camera_PanelMatchesAWholeDecodeWithinASmallDifference) {
    const PanelCase& c = GetParam();
    UseDevices(c.formats, "smpte75");
    std::vector<std::uint8_t> panel;
    {
        Graph g;
        ASSERT_EQ(Build(g, false, QString()), S_OK);
        ASSERT_TRUE(WaitForPicture(g, 5000));
        Spin(800);
        panel = PanelPixels(*video_);
        EXPECT_TRUE(g.events.empty());
        // Flat bars look alike from any scale: the scale is read from the decoder's output.
        if (c.decoded_width > 0) {
            const GstVideoInfo info = OutputInfo(g, "preview-decoder");
            EXPECT_EQ(GST_VIDEO_INFO_WIDTH(&info), c.decoded_width);
            EXPECT_EQ(GST_VIDEO_INFO_HEIGHT(&info), c.decoded_height);
        }
        // Converted and scaled by the panel scaler, not passed through to videoscale: the
        // picture would look the same either way.
        if (capture::XvImageSinkUsable()) {
            EXPECT_FALSE(g.Find("preview-panel")) << "Xv scales by itself";
        } else {
            const GstVideoInfo info = OutputInfo(g, "preview-panel");
            EXPECT_EQ(GST_VIDEO_INFO_FORMAT(&info), GST_VIDEO_FORMAT_BGRx);
            EXPECT_EQ(GST_VIDEO_INFO_WIDTH(&info), kPanelWidth);
            EXPECT_EQ(GST_VIDEO_INFO_HEIGHT(&info), kPanelHeight);
        }
    }
    ASSERT_FALSE(panel.empty()) << "the panel could not be read";
    const std::vector<std::uint8_t> whole = WholeDecode(c.caps);
    ASSERT_FALSE(whole.empty()) << "no picture from the whole decode";
    const Difference d = Compare(panel, whole);
    EXPECT_LT(d.mean, 3.0) << "far off: " << d.share_over;
    EXPECT_LT(d.share_over, 0.01) << "mean " << d.mean;
}

INSTANTIATE_TEST_SUITE_P(
    Cameras, PreviewPanelTest,
    ::testing::Values(
        // Decoded at half its size.
        PanelCase{"Jpeg1080", "jpeg:1920x1080@30", "image/jpeg,width=1920,height=1080", 960, 540},
        // Decoded whole: half would not cover the panel.
        PanelCase{"Jpeg720", "jpeg:1280x720@30", "image/jpeg,width=1280,height=720", 1280, 720},
        // Raw: nothing to decode.
        PanelCase{"Raw640", "raw:640x480@30", "video/x-raw,width=640,height=480", 0, 0}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

// ---- a JPEG camera's file ----

// Each packet of the file's video stream, as MD5 in hex.
std::vector<QByteArray> FilePackets(const QString& path) {
    QProcess ffmpeg;
    ffmpeg.start("ffmpeg",
                 {"-v", "error", "-i", path, "-map", "0:v", "-c", "copy", "-f", "framemd5", "-"});
    std::vector<QByteArray> packets;
    if (!ffmpeg.waitForFinished(60000) || ffmpeg.exitCode() != 0) return packets;
    for (const QByteArray& line : ffmpeg.readAllStandardOutput().split('\n')) {
        if (line.startsWith('#') || line.trimmed().isEmpty()) continue;
        packets.push_back(line.split(',').last().trimmed());
    }
    return packets;
}

class PreviewFileTest : public PreviewTest, public ::testing::WithParamInterface<const char*> {};

// The preview decodes at its own scale; the file keeps the camera's JPEG as it came. The ball
// moves, so every picture the camera sends is a JPEG of its own.
TEST_P(PreviewFileTest, JpegCamera_FileHoldsTheCamerasOwnPictures) {
    UseDevices(GetParam(), "ball");
    const QString file = work_.filePath("record.avi");
    PadCount camera;
    camera.hash = true;
    {
        Graph g;
        ASSERT_EQ(
            Build(g, true, file, [&camera](Graph& graph) { return graph.CountCamera(camera); }),
            S_OK);
        ASSERT_TRUE(WaitForPicture(g, 5000));
        Spin(2000);
        EXPECT_EQ(g.control->Stop(), S_OK);
        EXPECT_TRUE(g.events.empty());
    }
    const std::vector<QByteArray> packets = FilePackets(file);
    ASSERT_GE(packets.size(), 45u) << "too few pictures in the file";
    std::lock_guard lock(camera.mutex);
    std::size_t foreign = 0;
    for (const QByteArray& packet : packets)
        if (!camera.hashes.count(packet)) ++foreign;
    EXPECT_EQ(foreign, 0u) << "of " << packets.size() << " pictures in the file, " << foreign
                           << " are not the camera's";
    // Repeated where the rate needed it, but most are pictures of their own.
    const std::set<QByteArray> distinct(packets.begin(), packets.end());
    EXPECT_GE(distinct.size() * 10, packets.size() * 9);
}

INSTANTIATE_TEST_SUITE_P(Cameras, PreviewFileTest,
                         ::testing::Values("jpeg:1920x1080@30", "jpeg:640x480@30"),
                         [](const auto& param_info) {
                             return std::string(param_info.param).substr(5, 4) == "1920"
                                        ? std::string("Jpeg1080")
                                        : std::string("Jpeg640");
                         });

// ---- the decoder against jpegdec, for each kind of JPEG ----

// One picture through `description`, whose last element is an appsink "out" of BGR at the
// panel's size; the decoder in it, where there is one named "dec", covers the panel.
std::vector<std::uint8_t> RunPicture(const std::string& description) {
    std::vector<std::uint8_t> pixels;
    // Registers the factories.
    capture::MakePreviewDecoder(nullptr);
    capture::MakePanelScaler(nullptr);
    GError* error = nullptr;
    ElementHandle pipeline = ElementHandle::Adopt(gst_parse_launch(description.c_str(), &error));
    if (error) {
        ADD_FAILURE() << error->message;
        g_error_free(error);
    }
    if (!pipeline) return pixels;
    ElementHandle dec = ElementHandle::Adopt(gst_bin_get_by_name(GST_BIN(pipeline.get()), "dec"));
    if (dec) capture::SetPreviewDecoderPanel(dec.get(), kPanelWidth, kPanelHeight);
    ElementHandle panel =
        ElementHandle::Adopt(gst_bin_get_by_name(GST_BIN(pipeline.get()), "panel"));
    if (panel) capture::SetPanelScalerSize(panel.get(), kPanelWidth, kPanelHeight);
    ElementHandle sink = ElementHandle::Adopt(gst_bin_get_by_name(GST_BIN(pipeline.get()), "out"));
    gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
    GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink.get()), 10 * GST_SECOND);
    if (sample) {
        AppendPanelRows(sample, pixels);
        gst_sample_unref(sample);
    }
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);
    return pixels;
}

struct KindCase {
    const char* label;
    const char* raw;      // what jpegenc is given: its format sets the JPEG's subsampling
    bool packed = false;  // downstream takes no planes: the decoder writes BGRx
};
void PrintTo(const KindCase& c, std::ostream* out) { *out << c.label; }

class PreviewDecoderTest : public ::testing::TestWithParam<KindCase> {
  protected:
    void SetUp() override {
        if (!gst_is_initialized()) gst_init(nullptr, nullptr);
    }
};

// The same JPEG through the preview's way (decoded at its scale, converted and scaled to the
// panel) and through jpegdec decoding it whole: the same picture, within a small difference.
TEST_P(PreviewDecoderTest, EveryKindOfJpeg_LooksAsAWholeDecode) {
    const std::string panel = "width=" + std::to_string(kPanelWidth) +
                              ",height=" + std::to_string(kPanelHeight) + ",pixel-aspect-ratio=1/1";
    const std::string source = std::string("videotestsrc pattern=smpte75 num-buffers=1 ! ") +
                               GetParam().raw + " ! jpegenc quality=90 ! ";
    const std::vector<std::uint8_t> ours =
        RunPicture(source +
                   "vistrelpreviewdec name=dec ! vistrelpanelscale name=panel "
                   "! videoscale add-borders=false "
                   "! video/x-raw," +
                   panel +
                   " ! videoconvert ! video/x-raw,format=BGR "
                   "! appsink name=out sync=false");
    const std::vector<std::uint8_t> whole =
        RunPicture(source +
                   "jpegdec ! videoconvert ! videoscale add-borders=false "
                   "! video/x-raw,format=BGR," +
                   panel + " ! appsink name=out sync=false");
    ASSERT_FALSE(ours.empty());
    ASSERT_FALSE(whole.empty());
    const Difference d = Compare(ours, whole);
    EXPECT_LT(d.mean, 3.0) << "far off: " << d.share_over;
    EXPECT_LT(d.share_over, 0.01) << "mean " << d.mean;
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, PreviewDecoderTest,
    ::testing::Values(
        KindCase{"Yuv420At1080", "video/x-raw,format=I420,width=1920,height=1080"},
        KindCase{"Yuv422At1080", "video/x-raw,format=Y42B,width=1920,height=1080"},
        KindCase{"Yuv444At1080", "video/x-raw,format=Y444,width=1920,height=1080"},
        KindCase{"GreyAt1080", "video/x-raw,format=GRAY8,width=1920,height=1080"},
        KindCase{"Yuv420At720", "video/x-raw,format=I420,width=1280,height=720"},
        KindCase{"Yuv422At720", "video/x-raw,format=Y42B,width=1280,height=720"},
        // Odd sizes: planes of their own rounding.
        KindCase{"Yuv420Odd", "video/x-raw,format=I420,width=1283,height=771"},
        KindCase{"Yuv420At1080Packed", "video/x-raw,format=I420,width=1920,height=1080", true},
        KindCase{"Yuv422At720Packed", "video/x-raw,format=Y42B,width=1280,height=720", true}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

}  // namespace
