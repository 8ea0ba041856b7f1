#include "capture/platform/gst_early_start.h"

#include <gst/gst.h>

#include "capture/graph/gst_preview_branch.h"
#include "capture/gst/gst_elements.h"

namespace capture {

namespace {

// Made once and dropped: loads each plugin and sets up its element class, which the first
// graph would otherwise do on the window's thread.
constexpr const char* kFirstGraphElements[] = {
    "tee",        "queue",        "capsfilter",    "videoconvert",  "videoscale",
    "ximagesink", "audioconvert", "audioresample", "autoaudiosink",
};

}  // namespace

GstEarlyStart::GstEarlyStart() : thread_([this] { Run(); }) {}

GstEarlyStart::~GstEarlyStart() {
    if (thread_.joinable()) thread_.join();
}

void GstEarlyStart::Run() {
    GError* error = nullptr;
    const bool up = gst_init_check(nullptr, nullptr, &error);
    if (error) g_error_free(error);
    {
        const std::lock_guard lock(mutex_);
        initialised_ = up;
    }
    changed_.notify_all();
    if (!up) return;
    // In the order the window asks: the listing first, then the first graph's needs.
    ProbedDevices cameras = ProbeDevices(DeviceCategory::VideoInput);
    ProbedDevices microphones = ProbeDevices(DeviceCategory::AudioInput);
    {
        const std::lock_guard lock(mutex_);
        cameras_ = std::move(cameras);
        microphones_ = std::move(microphones);
        listed_ = true;
    }
    changed_.notify_all();
    // Asked here, it opens its own display connection beside Qt's.
    XvImageSinkUsable();
    for (const char* name : kFirstGraphElements) MakeElement(name);
}

bool GstEarlyStart::WaitInitialised() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return initialised_.has_value(); });
    return *initialised_;
}

std::optional<ProbedDevices> GstEarlyStart::Take(DeviceCategory category) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return listed_ || initialised_ == false; });
    std::optional<ProbedDevices>& listing =
        category == DeviceCategory::VideoInput ? cameras_ : microphones_;
    return std::exchange(listing, std::nullopt);
}

}  // namespace capture
