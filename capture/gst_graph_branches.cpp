// The branches of the pipeline: each source feeds a tee; every branch starts with a queue that
// leaks, so that nothing downstream ever holds the camera back. The file branches are the file
// output's inputs (gst_file_output.h).
//
// No sink waits for its first data before the pipeline may play: a sink holding its first frame
// in PAUSED keeps its queue full, a query from the camera then waits behind it, and with it every
// other branch, so the pipeline would never reach PLAYING.
#include <gst/gst.h>

#include <initializer_list>
#include <mutex>

#include "capture/gst_elements.h"
#include "capture/gst_graph_format.h"
#include "capture/gst_graph_impl.h"

namespace capture {

namespace {

constexpr guint64 kListenQueueTime = 200 * GST_MSECOND;

ElementHandle Make(const char* factory) { return MakeElement(factory); }

bool AllMade(const std::vector<ElementHandle>& chain) {
    for (const ElementHandle& e : chain)
        if (!e) return false;
    return true;
}

ElementHandle Capsfilter(CapsHandle caps) { return MakeCapsfilter(std::move(caps)); }

// Drops the oldest when full, so a slow sink never blocks the tee.
ElementHandle LeakyQueue(guint buffers, guint64 time) {
    ElementHandle queue = Make("queue");
    if (queue)
        g_object_set(queue.get(), "leaky", 2 /* downstream */, "max-size-buffers", buffers,
                     "max-size-bytes", 0u, "max-size-time", time, nullptr);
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
    if (file_ || file_completed_) return E_UNEXPECTED;
    file_ = GstFileOutput::Create(pipeline_.get(), path);
    return file_ ? S_OK : E_FAIL;
}

HRESULT GstFilterGraph::RenderCapture(Source& source) {
    if (source.capture) return E_UNEXPECTED;
    if (!file_) return E_UNEXPECTED;
    if (HRESULT hr = EnsureHead(source); FAILED(hr)) return hr;
    if (HRESULT hr = LinkFileInput(source); FAILED(hr)) return hr;
    source.capture = true;
    return S_OK;
}

}  // namespace capture
