/*
 * Builds, links and unlinks one branch of a pipeline. Build fills a named bin with a linked chain
 * and gives it a ghost sink pad. Link adds that bin to a pipeline under a name no sibling holds
 * and feeds it from a new tee request pad. Unlink waits on an idle probe before taking the bin
 * out. The held request pad is what marks a branch as linked, so Build and Link refuse while it is
 * held and Unlink does nothing without it.
 */
#include "capture/gst/gst_branch.h"

#include <condition_variable>
#include <memory>
#include <mutex>

#include "capture/gst/gst_elements.h"

namespace capture {

namespace {

// Shared by Unlink and the probe, which may run on a streaming thread after Unlink gave up.
struct IdleWait {
    // Holding the ghost pad here keeps it alive for the probe even after Unlink has returned.
    PadHandle ghost;
    std::mutex mutex;
    std::condition_variable idle;
    bool unlinked = false;
};

// Runs once, either inline inside gst_pad_add_probe when the pad is already idle or later on a
// streaming thread. It unlinks before setting the flag, so a woken Unlink finds the pads apart.
// GST_PAD_PROBE_REMOVE drops the probe, whose destroy notify then deletes the heap shared_ptr.
GstPadProbeReturn OnTeePadIdle(GstPad* pad, GstPadProbeInfo*, gpointer data) {
    auto* wait = static_cast<std::shared_ptr<IdleWait>*>(data)->get();
    gst_pad_unlink(pad, wait->ghost.get());
    std::lock_guard lock(wait->mutex);
    wait->unlinked = true;
    wait->idle.notify_all();
    return GST_PAD_PROBE_REMOVE;
}

}  // namespace

bool GstBranch::Build(const std::string& name, const std::vector<ElementHandle>& chain) {
    if (linked()) return false;
    bin_.Reset();
    if (chain.empty()) return false;
    for (const ElementHandle& e : chain)
        if (!e) return false;
    ElementHandle bin = MakeElement("bin", name.c_str());
    if (!bin) return false;
    for (const ElementHandle& e : chain)
        if (!gst_bin_add(GST_BIN(bin.get()), e.get())) return false;
    for (std::size_t i = 1; i < chain.size(); ++i)
        if (!gst_element_link(chain[i - 1].get(), chain[i].get())) return false;
    PadHandle first = PadHandle::Adopt(gst_element_get_static_pad(chain.front().get(), "sink"));
    if (!first) return false;
    // Floating until the bin takes it.
    GstPad* ghost = gst_ghost_pad_new("sink", first.get());
    if (!ghost || !gst_element_add_pad(bin.get(), ghost)) return false;
    bin_ = std::move(bin);
    return true;
}

bool GstBranch::Link(GstElement* pipeline, GstElement* tee) {
    if (!bin_ || linked() || !pipeline || !tee) return false;
    // A second branch of its kind (two microphones listened to) is numbered.
    const std::string name = UniqueChildName(pipeline, GST_OBJECT_NAME(bin_.get()));
    if (name != GST_OBJECT_NAME(bin_.get()))
        gst_object_set_name(GST_OBJECT(bin_.get()), name.c_str());
    if (!gst_bin_add(GST_BIN(pipeline), bin_.get())) return false;
    PadHandle tee_pad = PadHandle::Adopt(gst_element_request_pad_simple(tee, "src_%u"));
    PadHandle ghost = PadHandle::Adopt(gst_element_get_static_pad(bin_.get(), "sink"));
    // On any failure the tee pad goes back and the bin leaves the pipeline, but bin_ keeps its own
    // reference, so the branch stays built and can be linked again.
    if (!tee_pad || !ghost || gst_pad_link(tee_pad.get(), ghost.get()) != GST_PAD_LINK_OK) {
        if (tee_pad) gst_element_release_request_pad(tee, tee_pad.get());
        gst_bin_remove(GST_BIN(pipeline), bin_.get());
        return false;
    }
    // Without this the newly added bin would stay in NULL inside a running pipeline.
    gst_element_sync_state_with_parent(bin_.get());
    pipeline_ = ElementHandle::Share(pipeline);
    tee_ = ElementHandle::Share(tee);
    tee_pad_ = std::move(tee_pad);
    return true;
}

void GstBranch::Unlink() {
    if (!linked()) return;
    auto wait = std::make_shared<IdleWait>();
    wait->ghost = PadHandle::Adopt(gst_element_get_static_pad(bin_.get(), "sink"));
    // Idle at once when nothing flows (a stopped graph): the probe then runs here.
    gst_pad_add_probe(tee_pad_.get(), GST_PAD_PROBE_TYPE_IDLE, &OnTeePadIdle,
                      new std::shared_ptr<IdleWait>(wait),
                      [](gpointer data) { delete static_cast<std::shared_ptr<IdleWait>*>(data); });
    {
        // On timeout Unlink carries on regardless; the probe may still fire later on a streaming
        // thread, which is why its state is shared rather than on this stack.
        std::unique_lock lock(wait->mutex);
        if (!wait->idle.wait_for(lock, kUnlinkTimeout, [&] { return wait->unlinked; }))
            qCInfo(lcGraph) << "branch" << GST_OBJECT_NAME(bin_.get())
                            << "taken out while data still flowed";
    }
    gst_element_set_state(bin_.get(), GST_STATE_NULL);
    gst_bin_remove(GST_BIN(pipeline_.get()), bin_.get());
    gst_element_release_request_pad(tee_.get(), tee_pad_.get());
    tee_pad_.Reset();
    tee_.Reset();
    pipeline_.Reset();
}

ElementHandle LeakyQueue(const char* name, guint buffers, guint64 time) {
    ElementHandle queue = MakeElement("queue", name);
    if (queue)
        g_object_set(queue.get(), "leaky", 2 /* downstream */, "max-size-buffers", buffers,
                     "max-size-bytes", 0u, "max-size-time", time, nullptr);
    return queue;
}

// Tries stem, then stem-2, stem-3 and so on until no child is named candidate + suffix. For stem
// "preview" and suffix "-queue" with "preview-queue" taken, it checks "preview-2-queue" and
// returns "preview-2", without the suffix.
std::string UniqueChildName(GstElement* bin, const std::string& stem, const std::string& suffix) {
    std::string name = stem;
    for (int n = 2;; ++n) {
        ElementHandle taken =
            ElementHandle::Adopt(gst_bin_get_by_name(GST_BIN(bin), (name + suffix).c_str()));
        if (!taken) return name;
        name = stem + "-" + std::to_string(n);
    }
}

}  // namespace capture
