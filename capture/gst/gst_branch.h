// A branch of the pipeline: one bin fed from a source's tee through its ghost sink pad. The
// graph links and unlinks whole branches; what is inside a branch is the branch's own.
//
// Every element is named after its role ("preview-queue", "listen-sink", …) so that a message
// on the bus says where it came from.
#pragma once

#include <gst/gst.h>

#include <chrono>
#include <string>
#include <vector>

#include "capture/gst/gst_handle.h"

namespace capture {

class GstBranch {
  public:
    // How long Unlink waits for the data in flight to pass the tee's pad before it lets go.
    static constexpr auto kUnlinkTimeout = std::chrono::milliseconds(1000);

    GstBranch() = default;
    virtual ~GstBranch() = default;
    GstBranch(const GstBranch&) = delete;
    GstBranch& operator=(const GstBranch&) = delete;

    // Makes the bin `name` holding `chain`, linked in order, the first element's sink pad as
    // the bin's sink. False when an element is missing or the chain does not link; a bin made
    // before is dropped first, so a branch that is not linked can be built again.
    bool Build(const std::string& name, const std::vector<ElementHandle>& chain);
    GstElement* bin() const { return bin_.get(); }
    bool linked() const { return static_cast<bool>(tee_pad_); }

    // Adds the bin to `pipeline` and links it from a new pad of `tee`; the bin then follows the
    // pipeline's state. False, with the pipeline as it was, when it cannot.
    bool Link(GstElement* pipeline, GstElement* tee);
    // Blocks the tee's pad until no data is in flight through it, unlinks the bin, sets it to
    // NULL, takes it out of the pipeline and gives the pad back to the tee.
    void Unlink();

  private:
    ElementHandle bin_;
    ElementHandle pipeline_;
    ElementHandle tee_;
    PadHandle tee_pad_;
};

// Drops the oldest when full, so that a slow branch never holds the tee back.
ElementHandle LeakyQueue(const char* name, guint buffers, guint64 time);

// `stem`, or `stem` with a number after it, such that `bin` holds no element named
// stem + suffix.
std::string UniqueChildName(GstElement* bin, const std::string& stem,
                            const std::string& suffix = {});

}  // namespace capture
