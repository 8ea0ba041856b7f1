/*
 * Checks how ChooseDevices picks, from devices reported by several GStreamer device providers, the
 * indices to keep for a category. For cameras, a v4l2 entry wins over a PipeWire entry with the
 * same node or, when the PipeWire entry has no node, the same name. For audio input, entries whose
 * class is "monitor" are dropped. When a sound server provider is present, only its entries and
 * those of other providers stay. The cases run as one parameterized test named by their labels.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture/gst_devices.h"

namespace capture {
namespace {

// Argument order follows the ListedDevice aggregate: provider, name, node, class. Node and class
// default to empty, which the cases use for nodeless PipeWire entries and class-less audio
// devices.
ListedDevice Device(std::string provider, std::string name, std::string node = {},
                    std::string device_class = {}) {
    return ListedDevice{std::move(provider), std::move(name), std::move(node),
                        std::move(device_class)};
}

// The expected field holds indices into devices, in ascending order.
struct ChoiceCase {
    const char* label;
    DeviceCategory category;
    std::vector<ListedDevice> devices;
    std::vector<std::size_t> expected;
};

class ChooseDevicesTest : public ::testing::TestWithParam<ChoiceCase> {};

// Comparing whole index vectors checks both which entries stay and their order.
TEST_P(ChooseDevicesTest, ListsEachDeviceOnceAndNoOutputMonitors) {
    const ChoiceCase& c = GetParam();
    EXPECT_EQ(ChooseDevices(c.devices, c.category), c.expected);
}

// In the third case, a PipeWire camera on another node and an unknown provider's device both
// survive, so only duplicates of v4l2 entries are removed. In the last audio case, ALSA entries
// stay because no pulse provider is listed.
const ChoiceCase kCases[] = {
    {"CameraFromV4l2AndPipeWire_TheV4l2OneStays",
     DeviceCategory::VideoInput,
     {Device("pipewiredeviceprovider", "Webcam", "/dev/video0"),
      Device("v4l2deviceprovider", "Webcam", "/dev/video0")},
     {1}},
    {"PipeWireCameraWithoutNode_SameNameAsV4l2_LeftOut",
     DeviceCategory::VideoInput,
     {Device("v4l2deviceprovider", "Webcam", "/dev/video0"),
      Device("pipewiredeviceprovider", "Webcam")},
     {0}},
    {"CameraOnlyPipeWireKnows_Stays",
     DeviceCategory::VideoInput,
     {Device("v4l2deviceprovider", "Webcam", "/dev/video0"),
      Device("pipewiredeviceprovider", "Other camera", "/dev/video2"),
      Device("vistreltestprovider", "Test Camera")},
     {0, 1, 2}},
    {"MonitorsOfOutputs_AreNoMicrophones",
     DeviceCategory::AudioInput,
     {Device("pulsedeviceprovider", "Monitor of Speakers", {}, "monitor"),
      Device("pulsedeviceprovider", "Microphone", {}, "sound")},
     {1}},
    {"SoundFromSeveralProviders_OnlyTheSoundServersOwn",
     DeviceCategory::AudioInput,
     {Device("alsadeviceprovider", "Microphone"), Device("pipewiredeviceprovider", "Microphone"),
      Device("pulsedeviceprovider", "Microphone"), Device("vistreltestprovider", "Test Mic")},
     {2, 3}},
    {"NoSoundServer_AlsaMicrophonesStay",
     DeviceCategory::AudioInput,
     {Device("alsadeviceprovider", "Microphone")},
     {0}},
};

// Labels become test names, so each must be unique and made only of letters, digits and
// underscores, as gtest requires.
INSTANTIATE_TEST_SUITE_P(Cases, ChooseDevicesTest, ::testing::ValuesIn(kCases),
                         [](const auto& param_info) {
                             return std::string(param_info.param.label);
                         });

}  // namespace
}  // namespace capture
