// The capture interfaces the window code calls, as abstract classes returning HRESULT.
// Two implementations: the GStreamer one (capture/<group>/gst_*; the groups: capture/README.md)
// and a scriptable fake for tests (tests/fake/fake_platform.*).
//
// interface                     GStreamer class (file, under capture/)           fake class
// ComPlatform                   GstComPlatform (platform/gst_platform.*; its     FakePlatform
//                                 start beside the window's:
//                                 platform/gst_early_start.*)
// ICreateDevEnum                GstDevEnum (devices/gst_devices.*; which         FakeDevEnum
//                                 devices are listed, and how read:
//                                 devices/device_choice.*)
// IEnumMoniker                  GstMonikerEnum (devices/gst_devices.cpp)         FakeEnumMoniker
// IMoniker                      GstMoniker (devices/gst_devices.*)               FakeMoniker
// IPropertyBag                  GstPropertyBag (devices/gst_devices.cpp)         FakePropertyBag
// IBaseFilter, capture device   GstSourceFilter (devices/gst_source_filter.*)    FakeFilter
//   + ISpecifyPropertyPages       which pages: devices/device_pages.*; the
//                                 pages: pages/property_pages*.*,
//                                 pages/property_frame.*
// IGraphBuilder, IMediaControl, GstFilterGraph (graph/gst_filter_graph.h,       FakeGraph
//   IVideoWindow, IMediaEventEx,  graph/gst_graph.cpp,
//   IFrameTap, IPreviewShown,     graph/gst_graph_branches.cpp; its branches:    (no IPreCapture)
//   IPreCapture                   graph/gst_preview_branch.*,
//                                 graph/gst_listening_branch.*,
//                                 graph/gst_frame_tap.*, output/gst_file_output.*,
//                                 output/gst_input_timeline.*,
//                                 output/gst_precapture_*.*)
// ICaptureGraphBuilder2         GstCaptureGraphBuilder                           FakeCaptureBuilder
//                                 (graph/gst_graph_builder.cpp)
// IBaseFilter + IConfigAviMux   GstMuxFilter (graph/gst_filter_graph.h,          FakeMux
//                                 graph/gst_graph.cpp)
// IFileSinkFilter               GstFileSinkFilter (same)                         FakeFileSink
// IAMStreamConfig               GstStreamConfig (devices/gst_stream_config.*)    FakeStreamConfig
//   + ISpecifyPropertyPages
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "capture/com.h"

class QWidget;

using OAHWND = std::uintptr_t;
constexpr long OATRUE = -1;
constexpr long OAFALSE = 0;
constexpr long WS_CHILD = 0x40000000;
constexpr long WS_CLIPSIBLINGS = 0x04000000;

enum class Clsid { SystemDeviceEnum, FilterGraph, CaptureGraphBuilder2 };
inline constexpr Clsid CLSID_SystemDeviceEnum = Clsid::SystemDeviceEnum;
inline constexpr Clsid CLSID_FilterGraph = Clsid::FilterGraph;
inline constexpr Clsid CLSID_CaptureGraphBuilder2 = Clsid::CaptureGraphBuilder2;

enum class DeviceCategory { VideoInput, AudioInput };
inline constexpr DeviceCategory CLSID_VideoInputDeviceCategory = DeviceCategory::VideoInput;
inline constexpr DeviceCategory CLSID_AudioInputDeviceCategory = DeviceCategory::AudioInput;

enum class PinCategory { Preview, Capture };
inline constexpr PinCategory PIN_CATEGORY_PREVIEW = PinCategory::Preview;
inline constexpr PinCategory PIN_CATEGORY_CAPTURE = PinCategory::Capture;

enum class MediaType { Video, Audio };
inline constexpr MediaType MEDIATYPE_Video = MediaType::Video;
inline constexpr MediaType MEDIATYPE_Audio = MediaType::Audio;

enum class MediaSubtype { Avi };
inline constexpr MediaSubtype MEDIASUBTYPE_Avi = MediaSubtype::Avi;

// Unassigned, or a string.
using VARIANT = std::variant<std::monostate, std::wstring>;
inline void VariantClear(VARIANT& v) { v = std::monostate{}; }

class IBaseFilter;
class IFilterGraph;
class IAMStreamConfig;

class IPropertyBag : public virtual IUnknown {
  public:
    VISTREL_INTERFACE(IPropertyBag);
    virtual HRESULT Read(const wchar_t* name, VARIANT& value) = 0;
};

class IMoniker : public virtual IUnknown {
  public:
    VISTREL_INTERFACE(IMoniker);
    virtual HRESULT BindToStorage(ComPtr<IPropertyBag>& bag) = 0;
    // Makes the device's capture filter.
    virtual HRESULT BindToObject(ComPtr<IBaseFilter>& filter) = 0;
};

class IEnumMoniker : public virtual IUnknown {
  public:
    VISTREL_INTERFACE(IEnumMoniker);
    // S_OK with a moniker while a device remains, S_FALSE after the last.
    virtual HRESULT Next(ComPtr<IMoniker>& moniker) = 0;
};

class ICreateDevEnum : public virtual IUnknown {
  public:
    VISTREL_INTERFACE(ICreateDevEnum);
    // S_OK with an enumerator; S_FALSE (and none) for an empty category.
    virtual HRESULT CreateClassEnumerator(DeviceCategory category, ComPtr<IEnumMoniker>& out,
                                          unsigned flags) = 0;
};

struct FILTER_INFO {
    std::wstring achName;
    ComPtr<IFilterGraph> pGraph;
};

class IBaseFilter : public virtual IUnknown {
  public:
    VISTREL_INTERFACE(IBaseFilter);
    virtual HRESULT QueryFilterInfo(FILTER_INFO& info) = 0;
};

class IFileSinkFilter : public virtual IUnknown {
  public:
    VISTREL_INTERFACE(IFileSinkFilter);
    virtual HRESULT GetCurFile(std::wstring& path) = 0;
    // Writes through this descriptor (a copy is kept) instead of opening the path: set before
    // Run. It must be open for writing and seekable.
    virtual HRESULT SetFileDescriptor(int fd) = 0;
};

class IFilterGraph : public virtual IUnknown {
  public:
    VISTREL_INTERFACE(IFilterGraph);
    virtual HRESULT AddFilter(IBaseFilter* filter, const wchar_t* name) = 0;
};

class IGraphBuilder : public IFilterGraph {
  public:
    VISTREL_INTERFACE(IGraphBuilder);
};

class ICaptureGraphBuilder2 : public virtual IUnknown {
  public:
    VISTREL_INTERFACE(ICaptureGraphBuilder2);
    virtual HRESULT SetFiltergraph(IGraphBuilder* graph) = 0;
    // Connects a stream of `source` to `sink`, or to a renderer when `sink` is none.
    virtual HRESULT RenderStream(PinCategory category, MediaType type, IUnknown* source,
                                 IBaseFilter* intermediate, IBaseFilter* sink) = 0;
    virtual HRESULT SetOutputFileName(MediaSubtype type, const wchar_t* path,
                                      ComPtr<IBaseFilter>& mux, ComPtr<IFileSinkFilter>& sink) = 0;
    virtual HRESULT FindInterface(PinCategory category, MediaType type, IBaseFilter* filter,
                                  ComPtr<IAMStreamConfig>& out) = 0;
};

class IVideoWindow : public virtual IUnknown {
  public:
    VISTREL_INTERFACE(IVideoWindow);
    virtual HRESULT put_WindowStyle(long style) = 0;
    virtual HRESULT put_Owner(OAHWND owner) = 0;
    virtual HRESULT SetWindowPosition(long left, long top, long width, long height) = 0;
    virtual HRESULT put_Visible(long visible) = 0;
    // The owner's window was exposed (first shown, uncovered): the last picture is drawn again
    // now. The next one may be a latency away, and what was drawn before the window was on
    // the screen is not there.
    virtual HRESULT RepaintVideo() = 0;
};

class IMediaControl : public virtual IUnknown {
  public:
    VISTREL_INTERFACE(IMediaControl);
    virtual HRESULT Run() = 0;
    // On a file-writing graph this completes the file: S_OK when all of it is written, S_FALSE
    // when nothing was, VFW_E_FILE_CUT or VFW_E_FILE_UNFINISHED when not all of it. VFW_E_TIMEOUT
    // when the graph could not be stopped in time. Bounded in time, whatever the disk does.
    virtual HRESULT Stop() = 0;
};

// How much of a recording did not reach its file because the disk took it too slowly.
class IFileLosses : public virtual IUnknown {
  public:
    VISTREL_INTERFACE(IFileLosses);
    // Milliseconds of the recording dropped so far while the disk fell behind; once Stop has
    // completed the file, with what was still on its way when the file had to be cut.
    virtual HRESULT GetLostTime(std::int64_t& lost_ms) = 0;
};

// What goes wrong while a graph runs (a camera unplugged, a full disk) arrives later, on the UI
// thread. `recording` tells whether the graph was writing a file.
struct GraphEvent {
    enum class Kind {
        Error,           // a device or the graph: `reason` is its text
        FileWriteError,  // writing the file failed: `reason` is the system's text
        FileFull,        // no space left for the file
        FileStalled,     // the file took no data for longer than the graph waits
        FileBehind,      // the disk takes the file more slowly than it is recorded, so some of
                         // the recording is lost; the recording goes on. Told once per file.
    };
    // The capture device it came from, if any.
    enum class Device { None, Camera, Microphone };
    Kind kind = Kind::Error;
    bool recording = false;
    std::wstring reason;
    // Where in the graph it came from, for diagnostics: the element's path, whose last names
    // say its role ("/GstPipeline:pipeline0/GstBin:preview/GstXImageSink:preview-sink").
    std::wstring origin;
    Device device = Device::None;
    // The device had handed data over before it failed: it was lost (unplugged, its server
    // gone), not refused at the start (busy, missing).
    bool streamed = false;
};

class IMediaEventEx : public virtual IUnknown {
  public:
    VISTREL_INTERFACE(IMediaEventEx);
    virtual HRESULT SetNotify(std::function<void(const GraphEvent&)> handler) = 0;
    // What made the last Stop fail that no event will tell (VFW_E_FILE_WRITE_FAILED: a write that
    // failed while Stop completed the file): S_OK with it, S_FALSE when there is nothing.
    virtual HRESULT GetStopEvent(GraphEvent& event) = 0;
};

// The latest picture of the preview video, for the motion monitor where the screen cannot be
// read. Packed red, green, blue, rows bottom-up, no padding.
class IFrameTap : public virtual IUnknown {
  public:
    VISTREL_INTERFACE(IFrameTap);
    // Pictures are scaled to width × height (stretched, square pixels). Asked before the graph
    // runs; while it runs, only a tap it already has can change size.
    virtual HRESULT SetTapSize(int width, int height) = 0;
    // Copies the newest picture of the tap's size into `rgb_bottom_up` (width × height × 3
    // bytes) on the caller's thread. S_FALSE, the buffer untouched, while there is none yet;
    // E_INVALIDARG for another size, E_UNEXPECTED when no tap was asked for.
    virtual HRESULT CopyLatestFrame(uint8_t* rgb_bottom_up, int width, int height) = 0;
};

// How long the preview has shown pictures. A camera just opened (a new graph, or the same one run
// again) first leaves the panel blank and then adjusts its exposure; the motion monitor waits.
class IPreviewShown : public virtual IUnknown {
  public:
    VISTREL_INTERFACE(IPreviewShown);
    // Milliseconds since the first picture reached the preview's video sink after the graph last
    // started running. S_FALSE and 0 while none has, and while the graph is stopped.
    // VFW_E_NOT_CONNECTED and 0 where none will come: the graph has no preview video, was never
    // run, or its camera or preview failed.
    virtual HRESULT GetShownTime(std::int64_t& shown_ms) = 0;
};

namespace capture {
class PreCaptureBuffer;
}

// The seconds before a motion, for record on motion: a preview graph keeps them in a buffer
// that outlives it, and the file of the recording graph that follows begins with them.
class IPreCapture : public virtual IUnknown {
  public:
    VISTREL_INTERFACE(IPreCapture);
    // Keeps the last seconds of the camera and microphone in `buffer` from now on, also while
    // the graph runs; none takes the branches out again. E_UNEXPECTED on a file-writing graph.
    virtual HRESULT FillPreCapture(std::shared_ptr<capture::PreCaptureBuffer> buffer) = 0;
    // Takes what `buffer` holds to begin the file with, before the file's branches are rendered.
    // S_FALSE when it holds no recent pictures: the file then starts as any other.
    virtual HRESULT BeginFileWith(capture::PreCaptureBuffer& buffer) = 0;
};

class IConfigAviMux : public virtual IUnknown {
  public:
    VISTREL_INTERFACE(IConfigAviMux);
    virtual HRESULT SetMasterStream(long stream) = 0;
};

// Property pages are named, not numbered with class identifiers.
enum class PropertyPageId { StreamFormat, CameraControls, SourceProperties, MicrophoneLevel };

struct CAUUID {
    unsigned long cElems = 0;
    PropertyPageId* pElems = nullptr;
};
void* CoTaskMemAlloc(std::size_t bytes);
void CoTaskMemFree(void* p);

class ISpecifyPropertyPages : public virtual IUnknown {
  public:
    VISTREL_INTERFACE(ISpecifyPropertyPages);
    // Fills `pages` with a list allocated by CoTaskMemAlloc; the caller frees it.
    virtual HRESULT GetPages(CAUUID& pages) = 0;
};

// One capture format of a camera.
struct VideoFormat {
    std::string pixel_format;  // "MJPG", "YUY2", "I420" ...
    int width = 0;
    int height = 0;
    int fps_numerator = 0;
    int fps_denominator = 1;
    bool operator==(const VideoFormat&) const = default;
};

class IAMStreamConfig : public virtual IUnknown {
  public:
    VISTREL_INTERFACE(IAMStreamConfig);
    virtual HRESULT GetStreamCaps(std::vector<VideoFormat>& formats) = 0;
    virtual HRESULT GetFormat(VideoFormat& format) = 0;
    virtual HRESULT SetFormat(const VideoFormat& format) = 0;
};

// CoInitialize, CoCreateInstance and the property frame, behind one object so tests can
// replace the whole platform.
class ComPlatform {
  public:
    virtual ~ComPlatform() = default;
    // Counted: the first call brings the platform up, only the last CoUninitialize takes it
    // down.
    virtual HRESULT CoInitialize() = 0;
    virtual void CoUninitialize() = 0;
    virtual HRESULT CoCreateInstance(Clsid clsid, ComPtr<IUnknown>& out) = 0;
    // Modal; returns when the user closes the frame. The pages apply their own changes.
    virtual HRESULT OleCreatePropertyFrame(QWidget* owner, int x, int y,
                                           const std::wstring& caption, IUnknown* object,
                                           const CAUUID& pages) = 0;
};

template <class I>
HRESULT CoCreateInstance(ComPlatform& platform, Clsid clsid, ComPtr<I>& out) {
    out = nullptr;
    ComPtr<IUnknown> unknown;
    HRESULT hr = platform.CoCreateInstance(clsid, unknown);
    if (FAILED(hr)) return hr;
    return QueryInterface(unknown, out);
}
