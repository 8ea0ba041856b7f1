#include "capture/gst_preview_branch.h"

#include <gst/video/videooverlay.h>

#include <vector>

#include "capture/gst_elements.h"

namespace capture {

namespace {

using ShownCounter = std::shared_ptr<std::atomic<std::int64_t>>;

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
    if (sink)
        g_object_set(sink.get(), "force-aspect-ratio", FALSE, "handle-events", FALSE, "async",
                     FALSE, nullptr);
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
    std::vector<ElementHandle> chain = {LeakyQueue("preview-queue", 2, 0)};
    if (jpeg) chain.push_back(MakeElement("jpegdec", "preview-decoder"));
    chain.push_back(MakeElement("videoconvert", "preview-convert"));
    if (XvImageSinkUsable()) {
        // Xv scales to the whole window itself.
        branch->sink_ = VideoSink("xvimagesink");
    } else {
        // ximagesink draws at the picture's own size: scale it to the panel first.
        ElementHandle scale = MakeElement("videoscale", "preview-scale");
        // Stretched to fill, as the panel is filled on every platform.
        if (scale) g_object_set(scale.get(), "add-borders", FALSE, nullptr);
        chain.push_back(scale);
        branch->panel_size_ = MakeCapsfilter(CapsHandle(), "preview-size");
        chain.push_back(branch->panel_size_);
        branch->sink_ = VideoSink("ximagesink");
    }
    chain.push_back(branch->sink_);
    if (!branch->Build("preview", chain)) return nullptr;

    PadHandle pad = PadHandle::Adopt(gst_element_get_static_pad(branch->sink_.get(), "sink"));
    if (pad)
        gst_pad_add_probe(pad.get(), GST_PAD_PROBE_TYPE_BUFFER, &OnShownPicture,
                          new ShownCounter(branch->first_shown_us_),
                          [](gpointer data) { delete static_cast<ShownCounter*>(data); });
    return branch;
}

void GstPreviewBranch::SetWindowHandle(guintptr window) {
    // Before READY the sink has not asked yet: the bus watch answers it then.
    if (window != 0 && GST_STATE(sink_.get()) >= GST_STATE_READY)
        gst_video_overlay_set_window_handle(GST_VIDEO_OVERLAY(sink_.get()), window);
}

void GstPreviewBranch::SetPanelSize(long width, long height) {
    if (!panel_size_ || width <= 0 || height <= 0) return;
    CapsHandle caps = CapsHandle::Adopt(gst_caps_new_simple(
        "video/x-raw", "width", G_TYPE_INT, static_cast<int>(width), "height", G_TYPE_INT,
        static_cast<int>(height), "pixel-aspect-ratio", GST_TYPE_FRACTION, 1, 1, nullptr));
    g_object_set(panel_size_.get(), "caps", caps.get(), nullptr);
}

}  // namespace capture
