// Building the graph: each source feeds a tee (a camera through the caps filter of its chosen
// format), and each branch is a bin linked from a pad of that tee. Every branch starts with a
// queue that leaks, so that nothing downstream ever holds the camera back. The file branches are
// the file output's inputs (gst_file_output.h).
//
// No sink waits for its first data before the pipeline may play: a sink holding its first frame
// in PAUSED keeps its queue full, a query from the camera then waits behind it, and with it every
// other branch, so the pipeline would never reach PLAYING.
#include <gst/gst.h>

#include "capture/graph/gst_filter_graph.h"
#include "capture/gst/gst_elements.h"
#include "capture/gst/gst_graph_format.h"
#include "capture/output/gst_precapture_tap.h"

namespace capture {

namespace {

void RemoveAll(GstBin* bin, const std::vector<ElementHandle>& elements) {
    for (const ElementHandle& e : elements) {
        if (!e || GST_OBJECT_PARENT(e.get()) != GST_OBJECT(bin)) continue;
        gst_element_set_state(e.get(), GST_STATE_NULL);
        gst_bin_remove(bin, e.get());
    }
}

CapsHandle SourceCaps(GstSourceFilter& source) {
    if (source.device()) return CapsHandle::Adopt(gst_device_get_caps(source.device()));
    PadHandle pad = PadHandle::Adopt(gst_element_get_static_pad(source.element(), "src"));
    return pad ? CapsHandle::Adopt(gst_pad_query_caps(pad.get(), nullptr)) : CapsHandle();
}

}  // namespace

// The source's head: the camera's format filter, then the tee every branch is linked from.
HRESULT GstFilterGraph::EnsureHead(Source& source) {
    if (source.tee) return S_OK;
    GstBin* bin = GST_BIN(pipeline_.get());
    GstSourceFilter& filter = *source.source;
    ElementHandle tee = MakeElement("tee", (source.role + "-tee").c_str());
    if (!tee) return BuildFailed(source.role + "-tee");

    std::vector<ElementHandle> head = {tee};
    if (filter.type() == MediaType::Video) {
        // Chosen here, explicitly: left open, a camera starts in its largest mode.
        if (filter.settings().format) {
            source.format = filter.settings().format;
        } else {
            CapsHandle offered = SourceCaps(filter);
            source.format = ChooseCameraFormat(offered.get());
        }
        ElementHandle format_filter =
            MakeCapsfilter(source.format ? CapsFromFormat(*source.format) : CapsHandle(),
                           (source.role + "-format").c_str());
        if (!format_filter) return BuildFailed(source.role + "-format");
        qCDebug(lcGraph) << "camera format" << (source.format ? source.format->width : 0)
                         << (source.format ? source.format->height : 0)
                         << (source.format ? source.format->pixel_format.c_str() : "any");
        source.format_filter = format_filter;
        head.insert(head.begin(), format_filter);
    }
    bool linked = true;
    for (const ElementHandle& e : head) linked = linked && gst_bin_add(bin, e.get());
    linked = linked && gst_element_link(filter.element(), head.front().get());
    for (std::size_t i = 1; linked && i < head.size(); ++i)
        linked = gst_element_link(head[i - 1].get(), head[i].get());
    if (!linked) {
        RemoveAll(bin, head);
        source.format_filter.Reset();
        return BuildFailed(source.role + "-head");
    }
    source.tee = tee;
    // Whether the device ever handed data over tells a device lost from one refused at start.
    PadHandle tee_sink = PadHandle::Adopt(gst_element_get_static_pad(tee.get(), "sink"));
    gst_pad_add_probe(
        tee_sink.get(),
        static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        [](GstPad*, GstPadProbeInfo*, gpointer data) {
            (*static_cast<std::shared_ptr<std::atomic<bool>>*>(data))
                ->store(true, std::memory_order_release);
            return GST_PAD_PROBE_REMOVE;
        },
        new std::shared_ptr<std::atomic<bool>>(source.streamed),
        [](gpointer data) { delete static_cast<std::shared_ptr<std::atomic<bool>>*>(data); });
    return S_OK;
}

HRESULT GstFilterGraph::RenderPreviewVideo(Source& source) {
    if (source.preview || preview_) return E_UNEXPECTED;
    if (HRESULT hr = EnsureHead(source); FAILED(hr)) return hr;
    std::unique_ptr<GstPreviewBranch> preview =
        GstPreviewBranch::Create(source.format && IsJpeg(*source.format));
    if (!preview || !preview->Link(pipeline_.get(), source.tee.get()))
        return BuildFailed("preview");
    preview_ = std::move(preview);
    preview_->SetPanelSize(panel_width_, panel_height_);
    source.preview = true;
    return S_OK;
}

HRESULT GstFilterGraph::RenderPreviewAudio(Source& source) {
    if (source.preview) return E_UNEXPECTED;
    if (HRESULT hr = EnsureHead(source); FAILED(hr)) return hr;
    std::unique_ptr<GstListeningBranch> listening = GstListeningBranch::Create();
    if (!listening || !listening->Link(pipeline_.get(), source.tee.get()))
        return BuildFailed("listen");
    source.listening = std::move(listening);
    source.preview = true;
    return S_OK;
}

HRESULT GstFilterGraph::CreateFileOutput(const std::string& path) {
    if (file_ || file_completed_) return E_UNEXPECTED;
    file_ = GstFileOutput::Create(pipeline_.get(), path);
    return file_ ? S_OK : BuildFailed("file-output");
}

HRESULT GstFilterGraph::RenderCapture(Source& source) {
    if (source.capture) return E_UNEXPECTED;
    if (!file_) return E_UNEXPECTED;
    if (HRESULT hr = EnsureHead(source); FAILED(hr)) return hr;
    if (FAILED(LinkFileInput(source))) return BuildFailed(source.role + "-file-input");
    source.capture = true;
    return S_OK;
}

// Raw and JPEG need different preview elements, so where the kind changed the preview branch
// is made again. A file branch keeps the format its file was started with.
void GstFilterGraph::ApplyCameraSettings() {
    for (auto& s : sources_) {
        const std::optional<VideoFormat>& wanted = s->source->settings().format;
        if (s->source->type() != MediaType::Video || !wanted || !s->format_filter || s->capture ||
            wanted == s->format)
            continue;
        const bool other_kind = !s->format || IsJpeg(*s->format) != IsJpeg(*wanted);
        SetCameraFormat(s->filter.Get(), *wanted);
        if (!other_kind || !s->preview || !preview_) continue;
        RemovePreviewVideo(*s);
        if (FAILED(RenderPreviewVideo(*s))) qCInfo(lcGraph) << "no preview for the new format";
        // The new sink asks for its window anew; the bus watch still has it.
    }
}

void GstFilterGraph::RemovePreviewVideo(Source& source) {
    preview_->Unlink();
    preview_.reset();
    // Its decoding follows the preview's: it is made again with it at Run.
    if (tap_) tap_->Remove();
    source.preview = false;
}

// ---- the frame tap ----

HRESULT GstFilterGraph::SetTapSize(int width, int height) {
    if (width <= 0 || height <= 0) return E_INVALIDARG;
    if (tap_ && tap_->linked()) {
        tap_->SetSize(width, height);
        return S_OK;
    }
    if (running()) return E_UNEXPECTED;
    if (tap_)
        tap_->SetSize(width, height);
    else
        tap_ = std::make_unique<GstFrameTap>(width, height);
    return S_OK;
}

HRESULT GstFilterGraph::CopyLatestFrame(uint8_t* rgb_bottom_up, int width, int height) {
    if (!tap_) return E_UNEXPECTED;
    return tap_->CopyLatestFrame(rgb_bottom_up, width, height);
}

// At Run from stopped, beside the preview video on its camera's tee: the camera's format, and
// with it whether pictures must be decoded, is settled only then.
void GstFilterGraph::AttachFrameTap() {
    if (!tap_ || tap_->linked() || !preview_) return;
    for (auto& s : sources_) {
        if (s->source->type() != MediaType::Video || !s->preview || !s->tee) continue;
        const bool jpeg = s->format && IsJpeg(*s->format);
        if (!tap_->Make(jpeg) || !tap_->Link(pipeline_.get(), s->tee.get())) {
            qCInfo(lcGraph) << "no frame tap";
            DumpGraph("tap-failed");
        }
        return;
    }
}

// ---- how long the preview has shown pictures ----

HRESULT GstFilterGraph::GetShownTime(std::int64_t& shown_ms) {
    shown_ms = 0;
    if (!preview_ || !ran_ || pictures_failed_) return VFW_E_NOT_CONNECTED;
    const std::int64_t first_us = preview_ ? preview_->first_shown_us() : 0;
    if (first_us == 0 || !running()) return S_FALSE;
    shown_ms = (g_get_monotonic_time() - first_us) / 1000;
    return S_OK;
}

// ---- the seconds before a motion ----

HRESULT GstFilterGraph::FillPreCapture(std::shared_ptr<PreCaptureBuffer> buffer) {
    if (precapture_tap_) {
        if (precapture_tap_->buffer() == buffer) return S_OK;
        precapture_tap_->Detach();
        precapture_tap_.reset();
    }
    if (!buffer) return S_OK;
    if (file_) return E_UNEXPECTED;
    precapture_tap_ = std::make_unique<GstPreCaptureTap>(std::move(buffer));
    bool attached = false;
    for (auto& s : sources_) {
        if (!s->tee || !s->preview) continue;
        const bool video = s->source->type() == MediaType::Video;
        const PreCaptureStream stream = video ? PreCaptureStream::Video : PreCaptureStream::Audio;
        const GstPreCaptureTap::Keeping keeping =
            video && KeepsAsJpeg(s->format, *precapture_tap_->buffer())
                ? GstPreCaptureTap::Keeping::AsJpeg
                : GstPreCaptureTap::Keeping::AsTheyCome;
        if (precapture_tap_->Attach(pipeline_.get(), s->tee.get(), stream, keeping))
            attached = true;
        else
            qCInfo(lcGraph) << "no branch for the seconds before a motion";
    }
    return attached ? S_OK : E_FAIL;
}

HRESULT GstFilterGraph::BeginFileWith(PreCaptureBuffer& buffer) {
    if (running() || (file_ && file_->inputs() > 0)) return E_UNEXPECTED;
    GstHandle<GstClock> clock = GstHandle<GstClock>::Adopt(gst_system_clock_obtain());
    PreCaptureSnapshot snapshot =
        buffer.Take(static_cast<std::int64_t>(gst_clock_get_time(clock.get())));
    if (snapshot.video.empty()) {
        precapture_feed_.reset();
        return S_FALSE;
    }
    precapture_feed_ = std::make_unique<GstPreCaptureFeed>(std::move(snapshot));
    return S_OK;
}

// The file output's input, with the kept seconds at its head; where they cannot start this file
// (no pictures, another camera format), the input is linked from the tee as any other. Fed from
// the kept seconds, the input holds them all: the tee is not behind it, its live samples wait
// in the feed.
HRESULT GstFilterGraph::LinkFileInput(Source& source) {
    const bool video = source.source->type() == MediaType::Video;
    GstPreCaptureFeed::Fit fit = GstPreCaptureFeed::Fit::No;
    if (precapture_feed_ && video) {
        if (source.format) fit = precapture_feed_->Fits(CapsFromFormat(*source.format).get());
        if (fit == GstPreCaptureFeed::Fit::No) {
            qCInfo(lcPreCapture) << "the kept pictures are of another format";
            precapture_feed_.reset();
        }
    }
    if (!precapture_feed_) {
        GstPad* input = file_->AddInput(source.source->type(), source.format);
        if (!input) return E_FAIL;
        PadHandle tee_pad =
            PadHandle::Adopt(gst_element_request_pad_simple(source.tee.get(), "src_%u"));
        if (!tee_pad || gst_pad_link(tee_pad.get(), input) != GST_PAD_LINK_OK) {
            if (tee_pad) gst_element_release_request_pad(source.tee.get(), tee_pad.get());
            return E_FAIL;
        }
        return S_OK;
    }
    // Raw pictures kept as JPEG: the live ones are encoded before the feed too, and the file
    // stores both as they come.
    const bool encoded = fit == GstPreCaptureFeed::Fit::Encoded;
    std::optional<VideoFormat> format = source.format;
    if (encoded) format->pixel_format = "MJPG";
    GstPreCaptureFeed::Head head = precapture_feed_->MakeHead(
        video ? PreCaptureStream::Video : PreCaptureStream::Audio, encoded);
    if (!head.source) return E_FAIL;
    GstPad* input = file_->AddInput(source.source->type(), format, GstFileOutput::Head::Holding,
                                    precapture_feed_->origin());
    if (!input) return E_FAIL;
    GstBin* bin = GST_BIN(pipeline_.get());
    if (!gst_bin_add(bin, head.source.get())) return E_FAIL;
    PadHandle out = PadHandle::Adopt(gst_element_get_static_pad(head.source.get(), "src"));
    const bool linked = out && gst_pad_link(out.get(), input) == GST_PAD_LINK_OK;
    if (!linked || !head.live->Link(pipeline_.get(), source.tee.get())) {
        RemoveAll(bin, {head.source});
        return E_FAIL;
    }
    return S_OK;
}

}  // namespace capture
