#include "capture/graph/gst_listening_branch.h"

#include <vector>

#include "capture/gst/gst_elements.h"

namespace capture {

namespace {

constexpr guint64 kListenQueueTime = 200 * GST_MSECOND;

}  // namespace

std::unique_ptr<GstListeningBranch> GstListeningBranch::Create() {
    std::unique_ptr<GstListeningBranch> branch(new GstListeningBranch());
    ElementHandle sink = MakeElement("autoaudiosink", "listen-sink");
    // Like the other sinks, it does not hold the pipeline back waiting for its first sound.
    if (sink) g_object_set(sink.get(), "async-handling", TRUE, nullptr);
    const std::vector<ElementHandle> chain = {LeakyQueue("listen-queue", 0, kListenQueueTime),
                                              MakeElement("audioconvert", "listen-convert"),
                                              MakeElement("audioresample", "listen-resample"),
                                              sink};
    if (!branch->Build("listen", chain)) return nullptr;
    return branch;
}

}  // namespace capture
