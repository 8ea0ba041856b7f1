// GStreamer's part of the program's start, begun on a thread of its own before the window is
// made: bringing GStreamer up (reading its registry), asking whether Xv can draw, listing the
// devices and loading the plugins the first preview is built from. The window's own start (Qt,
// fonts) runs meanwhile; what it needs of this waits only for that piece.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "capture/devices/gst_devices.h"

namespace capture {

class GstEarlyStart : public EarlyListing {
  public:
    GstEarlyStart();
    ~GstEarlyStart() override;
    GstEarlyStart(const GstEarlyStart&) = delete;
    GstEarlyStart& operator=(const GstEarlyStart&) = delete;

    // Waits until GStreamer is up; whether it came up.
    bool WaitInitialised();
    // The listing of one category made on the thread, waited for; once for each category.
    std::optional<ProbedDevices> Take(DeviceCategory category) override;

  private:
    void Run();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<bool> initialised_;
    bool listed_ = false;
    std::optional<ProbedDevices> cameras_;
    std::optional<ProbedDevices> microphones_;
    std::thread thread_;  // last: started once the rest is made
};

}  // namespace capture
