// Live listening: the microphone's sound played on the sound output.
//
//   "listen": listen-queue (leaky, 200 ms) → listen-convert → listen-resample
//       → autoaudiosink "listen-sink"
//
// The microphone's own volume and mute are set on its source, not here. With no sound server
// the sink falls back to a fake sink and runs.
#pragma once

#include <memory>

#include "capture/gst/gst_branch.h"

namespace capture {

class GstListeningBranch : public GstBranch {
  public:
    // Null when an element cannot be made.
    static std::unique_ptr<GstListeningBranch> Create();

  private:
    GstListeningBranch() = default;
};

}  // namespace capture
