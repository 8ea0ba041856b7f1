// The branches of the pipeline: each source feeds a tee; preview branches leak so that nothing
// downstream ever holds the camera back, file branches do not.
//
// No sink waits for its first data before the pipeline may play: a sink holding its first frame
// in PAUSED keeps its queue full, a query from the camera then waits behind it, and with it every
// other branch, so the pipeline would never reach PLAYING.
#include <gst/gst.h>

#include <initializer_list>
#include <mutex>

#include "capture/gst_graph_format.h"
#include "capture/gst_graph_impl.h"

namespace capture {

namespace {

constexpr int kJpegQuality = 85;
constexpr int kFallbackFps = 30;
constexpr guint64 kFileQueueTime = 2 * GST_SECOND;
constexpr guint kFileQueueBytes = 64u << 20;
constexpr guint64 kListenQueueTime = 200 * GST_MSECOND;

ElementHandle Make(const char* factory) {
    GstElement* element = gst_element_factory_make(factory, nullptr);
    if (!element) qCInfo(lcGraph) << "cannot make" << factory;
    return ElementHandle::Adopt(element);
}

bool AllMade(const std::vector<ElementHandle>& chain) {
    for (const ElementHandle& e : chain)
        if (!e) return false;
    return true;
}

ElementHandle Capsfilter(CapsHandle caps) {
    ElementHandle filter = Make("capsfilter");
    if (filter && caps) g_object_set(filter.get(), "caps", caps.get(), nullptr);
    return filter;
}

// Drops the oldest when full, so a slow sink never blocks the tee.
ElementHandle LeakyQueue(guint buffers, guint64 time) {
    ElementHandle queue = Make("queue");
    if (queue)
        g_object_set(queue.get(), "leaky", 2 /* downstream */, "max-size-buffers", buffers,
                     "max-size-bytes", 0u, "max-size-time", time, nullptr);
    return queue;
}

// Takes up a slow disk for a while without losing data.
ElementHandle FileQueue() {
    ElementHandle queue = Make("queue");
    if (queue)
        g_object_set(queue.get(), "max-size-buffers", 0u, "max-size-bytes", kFileQueueBytes,
                     "max-size-time", kFileQueueTime, nullptr);
    return queue;
}

void RemoveAll(GstBin* bin, const std::vector<ElementHandle>& elements) {
    for (const ElementHandle& e : elements) {
        if (GST_OBJECT_PARENT(e.get()) != GST_OBJECT(bin)) continue;
        gst_element_set_state(e.get(), GST_STATE_NULL);
        gst_bin_remove(bin, e.get());
    }
}

bool AddAll(GstBin* bin, const std::vector<ElementHandle>& elements) {
    for (const ElementHandle& e : elements) {
        if (!gst_bin_add(bin, e.get())) {
            RemoveAll(bin, elements);
            return false;
        }
    }
    return true;
}

bool LinkAll(const std::vector<ElementHandle>& chain) {
    for (std::size_t i = 1; i < chain.size(); ++i)
        if (!gst_element_link(chain[i - 1].get(), chain[i].get())) return false;
    return true;
}

CapsHandle SourceCaps(GstSourceFilter& source) {
    if (source.device()) return CapsHandle::Adopt(gst_device_get_caps(source.device()));
    PadHandle pad = PadHandle::Adopt(gst_element_get_static_pad(source.element(), "src"));
    return pad ? CapsHandle::Adopt(gst_pad_query_caps(pad.get(), nullptr)) : CapsHandle();
}

}  // namespace

bool XvImageSinkUsable() {
    static const bool usable = [] {
        ElementHandle sink = Make("xvimagesink");
        if (!sink) return false;
        // Without an Xv port (Xvfb, some drivers) it fails here.
        const bool ok =
            gst_element_set_state(sink.get(), GST_STATE_READY) == GST_STATE_CHANGE_SUCCESS;
        gst_element_set_state(sink.get(), GST_STATE_NULL);
        qCDebug(lcGraph) << "xvimagesink usable:" << ok;
        return ok;
    }();
    return usable;
}

HRESULT GstFilterGraph::EnsureHead(Source& source) {
    if (source.tee) return S_OK;
    GstBin* bin = GST_BIN(pipeline_.get());
    GstSourceFilter& filter = *source.source;
    ElementHandle tee = Make("tee");
    if (!tee) return E_FAIL;

    std::vector<ElementHandle> head;
    if (filter.type() == MediaType::Video) {
        // Chosen here, explicitly: left open, a camera starts in its largest mode.
        if (filter.settings().format) {
            source.format = filter.settings().format;
        } else {
            CapsHandle offered = SourceCaps(filter);
            source.format = ChooseCameraFormat(offered.get());
        }
        ElementHandle format_filter =
            Capsfilter(source.format ? CapsFromFormat(*source.format) : CapsHandle());
        if (!format_filter) return E_FAIL;
        qCDebug(lcGraph) << "camera format" << (source.format ? source.format->width : 0)
                         << (source.format ? source.format->height : 0)
                         << (source.format ? source.format->pixel_format.c_str() : "any");
        source.format_filter = format_filter;
        head = {format_filter, tee};
    } else {
        head = {tee};
    }
    if (!AddAll(bin, head)) return E_FAIL;
    if (!gst_element_link(filter.element(), head.front().get()) || !LinkAll(head)) {
        RemoveAll(bin, head);
        source.format_filter.Reset();
        return E_FAIL;
    }
    source.tee = tee;
    return S_OK;
}

HRESULT GstFilterGraph::LinkBranch(Source& source, const std::vector<ElementHandle>& chain,
                                   GstPad* end) {
    GstBin* bin = GST_BIN(pipeline_.get());
    if (!AllMade(chain) || !AddAll(bin, chain)) return E_FAIL;
    PadHandle tee_pad =
        PadHandle::Adopt(gst_element_request_pad_simple(source.tee.get(), "src_%u"));
    PadHandle first = PadHandle::Adopt(gst_element_get_static_pad(chain.front().get(), "sink"));
    PadHandle last = PadHandle::Adopt(gst_element_get_static_pad(chain.back().get(), "src"));
    bool linked = tee_pad && first && LinkAll(chain) &&
                  gst_pad_link(tee_pad.get(), first.get()) == GST_PAD_LINK_OK;
    if (linked && end) linked = last && gst_pad_link(last.get(), end) == GST_PAD_LINK_OK;
    if (!linked) {
        if (tee_pad) gst_element_release_request_pad(source.tee.get(), tee_pad.get());
        RemoveAll(bin, chain);
        return E_FAIL;
    }
    return S_OK;
}

HRESULT GstFilterGraph::RenderPreviewVideo(Source& source) {
    if (source.preview || video_sink_) return E_UNEXPECTED;
    if (HRESULT hr = EnsureHead(source); FAILED(hr)) return hr;
    const bool jpeg = source.format && IsJpeg(*source.format);

    std::vector<ElementHandle> chain = {LeakyQueue(2, 0)};
    if (jpeg) chain.push_back(Make("jpegdec"));
    chain.push_back(Make("videoconvert"));
    ElementHandle sink;
    ElementHandle panel_size;
    if (XvImageSinkUsable()) {
        // Xv scales to the whole window itself.
        sink = Make("xvimagesink");
        if (sink)
            g_object_set(sink.get(), "force-aspect-ratio", FALSE, "handle-events", FALSE, "async",
                         FALSE, nullptr);
    } else {
        // ximagesink draws at the picture's own size: scale it to the panel first.
        ElementHandle scale = Make("videoscale");
        // Stretched to fill, as the panel is filled on every platform.
        if (scale) g_object_set(scale.get(), "add-borders", FALSE, nullptr);
        chain.push_back(scale);
        panel_size = Capsfilter(CapsHandle());
        chain.push_back(panel_size);
        sink = Make("ximagesink");
        if (sink)
            g_object_set(sink.get(), "force-aspect-ratio", FALSE, "handle-events", FALSE, "async",
                         FALSE, nullptr);
    }
    chain.push_back(sink);
    if (HRESULT hr = LinkBranch(source, chain, nullptr); FAILED(hr)) return hr;
    WatchShownPictures(sink.get());
    video_sink_ = sink;
    panel_size_ = panel_size;
    if (panel_width_ > 0 && panel_height_ > 0) SetWindowPosition(0, 0, panel_width_, panel_height_);
    source.preview = true;
    return S_OK;
}

HRESULT GstFilterGraph::RenderPreviewAudio(Source& source) {
    if (source.preview) return E_UNEXPECTED;
    if (HRESULT hr = EnsureHead(source); FAILED(hr)) return hr;
    // With no sound server autoaudiosink falls back to a fake sink and runs.
    ElementHandle sink = Make("autoaudiosink");
    if (sink) g_object_set(sink.get(), "async-handling", TRUE, nullptr);
    std::vector<ElementHandle> chain = {LeakyQueue(0, kListenQueueTime), Make("audioconvert"),
                                        Make("audioresample"), sink};
    if (HRESULT hr = LinkBranch(source, chain, nullptr); FAILED(hr)) return hr;
    source.preview = true;
    return S_OK;
}

HRESULT GstFilterGraph::CreateFileOutput(const std::string& path) {
    if (mux_) return E_UNEXPECTED;
    GstBin* bin = GST_BIN(pipeline_.get());
    std::vector<ElementHandle> chain = {Make("avimux"), Make("filesink")};
    if (!AllMade(chain)) return E_FAIL;
    g_object_set(chain[1].get(), "location", path.c_str(), "async", FALSE, nullptr);
    if (!AddAll(bin, chain)) return E_FAIL;
    if (!LinkAll(chain)) {
        RemoveAll(bin, chain);
        return E_FAIL;
    }
    mux_ = chain[0];
    file_sink_ = chain[1];
    return S_OK;
}

// AVI keeps no timestamps, only counts: the video is held at the fixed rate of its caps
// (frames missing in low light are repeated) and the sound is made continuous, both from the
// start of the stream, so the two keep step in the file.
HRESULT GstFilterGraph::RenderCapture(Source& source) {
    if (source.capture) return E_UNEXPECTED;
    if (!mux_) return E_UNEXPECTED;
    if (HRESULT hr = EnsureHead(source); FAILED(hr)) return hr;

    std::vector<ElementHandle> chain = {FileQueue()};
    const char* pad_template = "audio_%u";
    if (source.source->type() == MediaType::Video) {
        pad_template = "video_%u";
        const bool jpeg = source.format && IsJpeg(*source.format);
        int fps_n = kFallbackFps;
        int fps_d = 1;
        if (source.format && source.format->fps_numerator > 0 &&
            source.format->fps_denominator > 0) {
            fps_n = source.format->fps_numerator;
            fps_d = source.format->fps_denominator;
        }
        chain.push_back(Make("videorate"));
        chain.push_back(Capsfilter(
            CapsHandle::Adopt(gst_caps_new_simple(jpeg ? "image/jpeg" : "video/x-raw", "framerate",
                                                  GST_TYPE_FRACTION, fps_n, fps_d, nullptr))));
        if (!jpeg) {
            // Left free, the encoder takes the preview's BGRx and writes RGB JPEG.
            chain.push_back(Make("videoconvert"));
            chain.push_back(Capsfilter(CapsHandle::Adopt(
                gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "I420", nullptr))));
            ElementHandle encoder = Make("jpegenc");
            if (encoder) g_object_set(encoder.get(), "quality", kJpegQuality, nullptr);
            chain.push_back(encoder);
        }
        // Camera JPEG carries its size and rate in the caps and is stored as it comes.
    } else {
        chain.push_back(Make("audioconvert"));
        chain.push_back(Capsfilter(CapsHandle::Adopt(
            gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, "S16LE", nullptr))));
        chain.push_back(Make("audiorate"));
    }
    if (!AllMade(chain)) return E_FAIL;

    PadHandle mux_pad = PadHandle::Adopt(gst_element_request_pad_simple(mux_.get(), pad_template));
    if (!mux_pad) return E_FAIL;
    if (HRESULT hr = LinkFileBranch(source, chain, mux_pad.get()); FAILED(hr)) {
        gst_element_release_request_pad(mux_.get(), mux_pad.get());
        return hr;
    }
    mux_pads_.push_back(std::move(mux_pad));
    file_heads_.push_back(
        PadHandle::Adopt(gst_element_get_static_pad(chain.front().get(), "sink")));
    source.capture = true;
    return S_OK;
}

}  // namespace capture
