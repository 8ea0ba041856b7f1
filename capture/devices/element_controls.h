// Controls that live on a source element's properties: a camera without V4L2 controls, and a
// microphone's volume and mute.
#pragma once

#include <gst/gst.h>

#include <memory>
#include <optional>

#include "capture/devices/device_controls.h"
#include "capture/devices/gst_source_filter.h"

namespace capture {

// How a property is shown, `id` naming it on the page; nothing for a property the user should
// not change while the element runs: not writable, construct-only, deprecated, of a type without
// a simple widget, or not marked as changeable while playing (controllable or mutable in
// PLAYING).
std::optional<ControlDescription> DescribeElementProperty(const GParamSpec* property,
                                                          std::uint32_t id);

// The element's own properties (not those every source or bin has) that DescribeElementProperty
// shows. Nullptr when there are none.
std::unique_ptr<ControlDevice> OpenElementControls(ComPtr<GstSourceFilter> filter);

// Volume (in per cent) and mute of a microphone's source element, kept in the device's settings
// on OK or Apply so later graphs start with them. Nullptr when the element has neither.
std::unique_ptr<ControlDevice> OpenMicrophoneControls(ComPtr<GstSourceFilter> filter);

}  // namespace capture
