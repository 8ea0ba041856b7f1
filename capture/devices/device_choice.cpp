/*
 * Keeps or drops each listed device by tests that look across the whole listing. The kept ones are
 * returned with their index and binding, in listing order. A device must first have a binding.
 * After that, a second listing of a V4L2 camera, an output monitor, an ALSA input where a sound
 * server lists devices, and a PipeWire entry with a better-ranked sibling are each dropped.
 * Providers are compared by their factory names as plain strings.
 */
#include "capture/devices/device_choice.h"

#include <algorithm>
#include <optional>

namespace capture {
namespace {

constexpr const char* kV4l2Provider = "v4l2deviceprovider";
constexpr const char* kPulseProvider = "pulsedeviceprovider";
constexpr const char* kPipeWireProvider = "pipewiredeviceprovider";
constexpr const char* kAlsaProvider = "alsadeviceprovider";

std::optional<DeviceBinding> BindingOf(const ListedDevice& d) {
    // A source element binds directly. A PipeWire entry that makes no source, such as a sink, is
    // read through pipewiresrc only when its serial is known. Anything else has no binding and is
    // never chosen.
    if (d.element_is_source) return DeviceBinding::DeviceElement;
    if (d.provider == kPipeWireProvider && !d.pipewire_serial.empty())
        return DeviceBinding::PipeWireSource;
    return std::nullopt;
}

// Which of the entries of one PipeWire node is listed: the lowest.
int NodeEntryRank(const ListedDevice& d) {
    // Entries that make no source rank last. A node listed as a source by both PulseAudio (0) and
    // PipeWire (1) keeps the PulseAudio entry, and a PipeWire sink entry (3) survives only without
    // a bound sibling.
    if (!d.element_is_source) return 3;
    if (d.provider == kPulseProvider) return 0;
    if (d.provider == kPipeWireProvider) return 1;
    return 2;
}

bool SameCameraAsV4l2(const std::vector<ListedDevice>& devices, const ListedDevice& d) {
    return std::any_of(devices.begin(), devices.end(), [&](const ListedDevice& other) {
        // Matches on the node path when d has one and on the display name only when it has none,
        // so same-named cameras on different nodes stay apart.
        return other.provider == kV4l2Provider &&
               ((!d.node_path.empty() && other.node_path == d.node_path) ||
                (d.node_path.empty() && other.name == d.name));
    });
}

// Another entry of the same PipeWire node is listed in place of devices[i].
bool BetterEntryOfNode(const std::vector<ListedDevice>& devices, std::size_t i) {
    const ListedDevice& d = devices[i];
    // Entries without a serial belong to no node and are never displaced here.
    if (d.pipewire_serial.empty()) return false;
    for (std::size_t j = 0; j < devices.size(); ++j) {
        const ListedDevice& other = devices[j];
        // Only siblings that would themselves get a binding can displace d.
        if (j == i || other.pipewire_serial != d.pipewire_serial || !BindingOf(other)) continue;
        const int rank = NodeEntryRank(d), other_rank = NodeEntryRank(other);
        // Ties go to the lower index, so of two equal entries exactly one survives.
        if (other_rank < rank || (other_rank == rank && j < i)) return true;
    }
    return false;
}

}  // namespace

std::vector<ChosenDevice> ChooseDevices(const std::vector<ListedDevice>& devices,
                                        DeviceCategory category) {
    const bool video = category == DeviceCategory::VideoInput;
    // The hardware a sound server runs is its; ALSA's own listing of it is for machines
    // without one.
    const bool sound_server_lists =
        std::any_of(devices.begin(), devices.end(), [](const ListedDevice& d) {
            // Looks at every entry regardless of category, so a single PulseAudio or PipeWire
            // entry is enough to drop all ALSA inputs.
            return d.provider == kPulseProvider || d.provider == kPipeWireProvider;
        });
    std::vector<ChosenDevice> chosen;
    for (std::size_t i = 0; i < devices.size(); ++i) {
        const ListedDevice& d = devices[i];
        const std::optional<DeviceBinding> binding = BindingOf(d);
        if (!binding) continue;
        // Only non-V4L2 video entries are tested, so a V4L2 entry itself is never dropped here.
        if (video && d.provider != kV4l2Provider && SameCameraAsV4l2(devices, d)) continue;
        if (!video && d.device_class == "monitor") continue;
        if (!video && d.provider == kAlsaProvider && sound_server_lists) continue;
        // Compares against the full listing, including siblings that other tests above may have
        // dropped.
        if (BetterEntryOfNode(devices, i)) continue;
        chosen.push_back({i, *binding});
    }
    return chosen;
}

}  // namespace capture
