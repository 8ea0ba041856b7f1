// Which of the devices GStreamer's providers list the program shows, and how each becomes a
// source: a pure function of what the listing saw, tested with a table of cases.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "capture/dshow.h"

namespace capture {

// How a listed device becomes its source element; decided once, when devices are listed.
enum class DeviceBinding {
    DeviceElement,   // the element the device makes
    PipeWireSource,  // a pipewiresrc reading the device's PipeWire node
};

// What the listing keeps of one device, for the choice.
struct ListedDevice {
    std::string provider;      // factory name of the provider, e.g. "v4l2deviceprovider"
    std::string name;          // display name
    std::string node_path;     // V4L2 device node where known
    std::string device_class;  // the "device.class" property, "monitor" for output monitors
    // Factory of the element the device makes, and whether that is a source: PipeWire's
    // provider makes a pipewiresink for a virtual microphone. Empty when it makes none.
    std::string element;
    bool element_is_source = true;
    // "object.serial" of the PipeWire node behind the device, whichever provider lists it
    // (pipewire-pulse hands it on); empty where there is no PipeWire.
    std::string pipewire_serial;
};

struct ChosenDevice {
    std::size_t index;  // into the listed devices
    DeviceBinding binding;
    bool operator==(const ChosenDevice&) const = default;
};

// One provider policy: a device reported by several providers is listed once (for cameras the
// V4L2 one, since its node is needed for the camera's controls; for a PipeWire node the entry
// that makes a source, PulseAudio's first, since pulsesrc has the volume the sound page sets),
// sound inputs of the hardware (ALSA) only where no sound server lists any, monitors of
// outputs are no microphones, and every device listed gives a source: a PipeWire node whose
// element is not one is read through pipewiresrc, any other such device is left out. Returns
// the devices to list, in the order given.
std::vector<ChosenDevice> ChooseDevices(const std::vector<ListedDevice>& devices,
                                        DeviceCategory category);

}  // namespace capture
