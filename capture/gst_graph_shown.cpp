// How long the preview has shown pictures: from the first buffer that reaches its video sink.
// That sink draws what the screen shows and feeds nothing else; the frame tap hangs off the same
// tee, so its pictures start with the sink's.
#include <gst/gst.h>

#include "capture/gst_graph_impl.h"

namespace capture {

namespace {

GstPadProbeReturn OnShownPicture(GstPad*, GstPadProbeInfo*, gpointer data) {
    auto* first_us = static_cast<std::atomic<gint64>*>(data);
    // One load per picture once the first is noted.
    if (first_us->load(std::memory_order_relaxed) == 0) {
        gint64 none = 0;
        first_us->compare_exchange_strong(none, g_get_monotonic_time());
    }
    return GST_PAD_PROBE_OK;
}

}  // namespace

void GstFilterGraph::WatchShownPictures(GstElement* sink) {
    PadHandle pad = PadHandle::Adopt(gst_element_get_static_pad(sink, "sink"));
    // The graph outlives its pipeline's streaming: it is set to NULL before the graph goes.
    if (pad)
        gst_pad_add_probe(pad.get(), GST_PAD_PROBE_TYPE_BUFFER, &OnShownPicture, &first_shown_us_,
                          nullptr);
}

HRESULT GstFilterGraph::GetShownTime(std::int64_t& shown_ms) {
    shown_ms = 0;
    const gint64 first_us = first_shown_us_.load();
    if (first_us == 0 || !running()) return S_FALSE;
    shown_ms = (g_get_monotonic_time() - first_us) / 1000;
    return S_OK;
}

}  // namespace capture
