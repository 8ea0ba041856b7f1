#include "capture/graph/gst_preview_branch.h"

#include <gst/video/videooverlay.h>

#include <vector>

#include "capture/graph/gst_panel_scaler.h"
#include "capture/graph/gst_preview_decoder.h"
#include "capture/gst/gst_elements.h"

namespace capture {

namespace {

using ShownCounter = std::shared_ptr<std::atomic<std::int64_t>>;
using ArrivedCounter = std::shared_ptr<std::atomic<std::uint64_t>>;

// What the queue holds beyond the pipeline's latency: room for drawing that runs late by a few
// pictures.
constexpr GstClockTime kQueueSlack = 100 * GST_MSECOND;
// The queue is also bounded in pictures, at this rate, in case pictures carry no timestamps.
constexpr guint64 kMostPicturesPerSecond = 60;

void HoldFor(GstElement* queue, GstClockTime latency) {
    const GstClockTime time = latency + kQueueSlack;
    const auto pictures =
        static_cast<guint>(gst_util_uint64_scale_ceil(time, kMostPicturesPerSecond, GST_SECOND));
    g_object_set(queue, "max-size-time", static_cast<guint64>(time), "max-size-buffers", pictures,
                 nullptr);
}

// The latency the pipeline gives its sinks travels upstream from the sink through the queue.
GstPadProbeReturn OnLatency(GstPad* pad, GstPadProbeInfo* info, gpointer) {
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (GST_EVENT_TYPE(event) != GST_EVENT_LATENCY) return GST_PAD_PROBE_OK;
    GstClockTime latency = 0;
    gst_event_parse_latency(event, &latency);
    if (!GST_CLOCK_TIME_IS_VALID(latency)) return GST_PAD_PROBE_OK;
    ElementHandle queue = ElementHandle::Adopt(gst_pad_get_parent_element(pad));
    if (queue) {
        HoldFor(queue.get(), latency);
        qCDebug(lcGraph) << "preview queue holds" << (latency + kQueueSlack) / GST_MSECOND
                         << "ms of pictures";
    }
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn OnArrived(GstPad*, GstPadProbeInfo*, gpointer data) {
    (*static_cast<ArrivedCounter*>(data))->fetch_add(1, std::memory_order_relaxed);
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn OnShownPicture(GstPad*, GstPadProbeInfo*, gpointer data) {
    std::atomic<std::int64_t>& first_us = **static_cast<ShownCounter*>(data);
    // One load per picture once the first is noted.
    if (first_us.load(std::memory_order_relaxed) == 0) {
        std::int64_t none = 0;
        first_us.compare_exchange_strong(none, g_get_monotonic_time());
    }
    return GST_PAD_PROBE_OK;
}

ElementHandle VideoSink(const char* factory) {
    ElementHandle sink = MakeElement(factory, "preview-sink");
    // Not handling events, the sink selects none on our window, so no expose ever reaches it:
    // left on, expose handling only wakes a thread of the sink's 20 times a second to look.
    if (sink)
        g_object_set(sink.get(), "force-aspect-ratio", FALSE, "handle-events", FALSE,
                     "handle-expose", FALSE, "async", FALSE, nullptr);
    return sink;
}

}  // namespace

bool XvImageSinkUsable() {
    static const bool usable = [] {
        ElementHandle sink = MakeElement("xvimagesink");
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

std::unique_ptr<GstPreviewBranch> GstPreviewBranch::Create(bool jpeg) {
    std::unique_ptr<GstPreviewBranch> branch(new GstPreviewBranch());
    ElementHandle queue = LeakyQueue("preview-queue", 0, 0);
    // Until the pipeline tells its latency, as much as that of the camera alone needs.
    if (queue) HoldFor(queue.get(), 50 * GST_MSECOND);
    std::vector<ElementHandle> chain = {queue};
    if (jpeg) {
        branch->decoder_ = MakePreviewDecoder("preview-decoder");
        chain.push_back(branch->decoder_);
    }
    if (XvImageSinkUsable()) {
        // Xv scales to the whole window itself.
        chain.push_back(MakeElement("videoconvert", "preview-convert"));
        branch->sink_ = VideoSink("xvimagesink");
    } else {
        // ximagesink draws at the picture's own size. The panel scaler converts and scales
        // what libyuv knows in one pass; whatever it passes through, videoscale brings to the
        // panel in its own format and videoconvert converts only the panel's pixels. After the
        // panel scaler, both pass its pictures through.
        branch->panel_scaler_ = MakePanelScaler("preview-panel");
        chain.push_back(branch->panel_scaler_);
        ElementHandle scale = MakeElement("videoscale", "preview-scale");
        // Stretched to fill, as the panel is filled on every platform.
        if (scale) g_object_set(scale.get(), "add-borders", FALSE, nullptr);
        chain.push_back(scale);
        branch->panel_size_ = MakeCapsfilter(CapsHandle(), "preview-size");
        chain.push_back(branch->panel_size_);
        chain.push_back(MakeElement("videoconvert", "preview-convert"));
        branch->sink_ = VideoSink("ximagesink");
    }
    chain.push_back(branch->sink_);
    if (!branch->Build("preview", chain)) return nullptr;

    PadHandle queue_in = PadHandle::Adopt(gst_element_get_static_pad(queue.get(), "sink"));
    PadHandle queue_out = PadHandle::Adopt(gst_element_get_static_pad(queue.get(), "src"));
    if (queue_in)
        gst_pad_add_probe(queue_in.get(), GST_PAD_PROBE_TYPE_BUFFER, &OnArrived,
                          new ArrivedCounter(branch->arrived_),
                          [](gpointer data) { delete static_cast<ArrivedCounter*>(data); });
    if (queue_out)
        gst_pad_add_probe(queue_out.get(), GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, &OnLatency, nullptr,
                          nullptr);
    PadHandle pad = PadHandle::Adopt(gst_element_get_static_pad(branch->sink_.get(), "sink"));
    if (pad)
        gst_pad_add_probe(pad.get(), GST_PAD_PROBE_TYPE_BUFFER, &OnShownPicture,
                          new ShownCounter(branch->first_shown_us_),
                          [](gpointer data) { delete static_cast<ShownCounter*>(data); });
    return branch;
}

void GstPreviewBranch::LogCounts() const {
    if (!lcGraph().isDebugEnabled()) return;
    const PictureCounts counts = Counts();
    const std::int64_t first_us = first_shown_us();
    const double seconds = first_us ? (g_get_monotonic_time() - first_us) / 1e6 : 0.0;
    qCDebug(lcGraph) << "preview drew" << counts.drawn << "of" << counts.arrived << "pictures in"
                     << seconds << "s";
}

void GstPreviewBranch::ResetShown() {
    first_shown_us_->store(0);
    arrived_->store(0);
}

GstPreviewBranch::PictureCounts GstPreviewBranch::Counts() const {
    PictureCounts counts;
    counts.arrived = arrived_->load(std::memory_order_relaxed);
    GstStructure* stats = nullptr;
    g_object_get(sink_.get(), "stats", &stats, nullptr);
    guint64 rendered = 0;
    if (stats && gst_structure_get_uint64(stats, "rendered", &rendered)) counts.drawn = rendered;
    if (stats) gst_structure_free(stats);
    return counts;
}

void GstPreviewBranch::SetWindowHandle(guintptr window) {
    // Before READY the sink has not asked yet: the bus watch answers it then.
    if (window != 0 && GST_STATE(sink_.get()) >= GST_STATE_READY)
        gst_video_overlay_set_window_handle(GST_VIDEO_OVERLAY(sink_.get()), window);
}

void GstPreviewBranch::Repaint() {
    // A sink that has no window yet, or no picture, draws nothing.
    if (GST_STATE(sink_.get()) >= GST_STATE_READY)
        gst_video_overlay_expose(GST_VIDEO_OVERLAY(sink_.get()));
}

void GstPreviewBranch::SetPanelSize(long width, long height) {
    if (width <= 0 || height <= 0) return;
    if (decoder_)
        SetPreviewDecoderPanel(decoder_.get(), static_cast<int>(width), static_cast<int>(height));
    if (panel_scaler_)
        SetPanelScalerSize(panel_scaler_.get(), static_cast<int>(width), static_cast<int>(height));
    if (!panel_size_) return;
    CapsHandle caps = CapsHandle::Adopt(gst_caps_new_simple(
        "video/x-raw", "width", G_TYPE_INT, static_cast<int>(width), "height", G_TYPE_INT,
        static_cast<int>(height), "pixel-aspect-ratio", GST_TYPE_FRACTION, 1, 1, nullptr));
    g_object_set(panel_size_.get(), "caps", caps.get(), nullptr);
}

}  // namespace capture
