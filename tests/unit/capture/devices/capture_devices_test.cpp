/*
 * Table tests of ChooseDevices, which takes devices as providers list them plus a category, and
 * returns, by index into that list, each device to offer once and how to bind it: through its own
 * element, or through a PipeWire source. The cases cover one device listed by several providers,
 * monitors of outputs, sinks, and devices whose element is no source or is missing.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "capture/devices/device_choice.h"

namespace capture {

// Lets gtest print a ChosenDevice in failure messages; it sits in namespace capture so that
// argument-dependent lookup finds it.
void PrintTo(const ChosenDevice& c, std::ostream* os) {
    *os << "{" << c.index << ", "
        << (c.binding == DeviceBinding::PipeWireSource ? "PipeWireSource" : "DeviceElement") << "}";
}

namespace {

constexpr const char* kV4l2 = "v4l2deviceprovider";
constexpr const char* kPipeWire = "pipewiredeviceprovider";
constexpr const char* kPulse = "pulsedeviceprovider";
constexpr const char* kAlsa = "alsadeviceprovider";
constexpr const char* kTest = "vistreltestdeviceprovider";

// Sets only provider, name, node path and class; every other field keeps its default.
ListedDevice Device(std::string provider, std::string name, std::string node = {},
                    std::string device_class = {}) {
    ListedDevice d;
    d.provider = std::move(provider);
    d.name = std::move(name);
    d.node_path = std::move(node);
    d.device_class = std::move(device_class);
    return d;
}

// A PipeWire node as a provider lists it: `element` is what the device makes.
ListedDevice Node(std::string provider, std::string name, std::string serial, std::string element,
                  bool element_is_source = true, std::string device_class = {}) {
    // Adds the PipeWire serial, the element the device makes, and whether that element is a
    // source.
    ListedDevice d = Device(std::move(provider), std::move(name), {}, std::move(device_class));
    d.pipewire_serial = std::move(serial);
    d.element = std::move(element);
    d.element_is_source = element_is_source;
    return d;
}

constexpr DeviceBinding kElement = DeviceBinding::DeviceElement;
constexpr DeviceBinding kPipeWireSource = DeviceBinding::PipeWireSource;

// `expected` holds indices into `devices` in the order the result must list them.
struct ChoiceCase {
    const char* label;
    DeviceCategory category;
    std::vector<ListedDevice> devices;
    std::vector<ChosenDevice> expected;
};

void PrintTo(const ChoiceCase& c, std::ostream* os) { *os << c.label; }

class ChooseDevicesTest : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(ChooseDevicesTest, ListsEachDeviceOnceAsASource) {
    const ChoiceCase& c = GetParam();
    // Compares the whole vector, so order, indices and bindings must all match.
    EXPECT_EQ(ChooseDevices(c.devices, c.category), c.expected);
}

// For example, in the virtual microphone case only PipeWire lists, index 0 makes a pipewiresink
// with serial 43 and no Pulse row shares that serial, so it is read through a PipeWire source,
// while the real microphone at index 1 keeps its own element. When pulse lists the same serial,
// its pulsesrc row is the one kept.
const ChoiceCase kCases[] = {
    {"CameraFromV4l2AndPipeWire_TheV4l2OneStays",
     DeviceCategory::VideoInput,
     {Device(kPipeWire, "Webcam", "/dev/video0"), Device(kV4l2, "Webcam", "/dev/video0")},
     {{1, kElement}}},
    {"PipeWireCameraWithoutNode_SameNameAsV4l2_LeftOut",
     DeviceCategory::VideoInput,
     {Device(kV4l2, "Webcam", "/dev/video0"), Device(kPipeWire, "Webcam")},
     {{0, kElement}}},
    {"CameraOnlyPipeWireKnows_Stays",
     DeviceCategory::VideoInput,
     {Device(kV4l2, "Webcam", "/dev/video0"), Device(kPipeWire, "Other camera", "/dev/video2"),
      Device(kTest, "Test Camera")},
     {{0, kElement}, {1, kElement}, {2, kElement}}},
    {"CameraWhoseElementIsNoSource_LeftOut",
     DeviceCategory::VideoInput,
     {Node(kTest, "Display", {}, "ximagesink", false), Device(kTest, "Webcam")},
     {{1, kElement}}},
    {"MonitorsOfOutputs_AreNoMicrophones",
     DeviceCategory::AudioInput,
     {Device(kPulse, "Monitor of Speakers", {}, "monitor"),
      Device(kPulse, "Microphone", {}, "sound")},
     {{1, kElement}}},
    {"HardwareBehindASoundServer_OnlyTheServersOwn",
     DeviceCategory::AudioInput,
     {Device(kAlsa, "Microphone"), Device(kPulse, "Microphone"), Device(kTest, "Test Mic")},
     {{1, kElement}, {2, kElement}}},
    {"NoSoundServer_AlsaMicrophonesStay",
     DeviceCategory::AudioInput,
     {Device(kAlsa, "Microphone")},
     {{0, kElement}}},
    {"PipeWireNodeFromPipeWireAndPipeWirePulse_OneRow_PulsesWithItsVolume",
     DeviceCategory::AudioInput,
     {Node(kPipeWire, "Published Tone", "49", "pipewiresrc"),
      Node(kPulse, "Published Tone", "49", "pulsesrc"), Device(kTest, "Test Mic")},
     {{1, kElement}, {2, kElement}}},
    {"VirtualMicrophone_PipeWireMakesASink_PulsesSourceListed",
     DeviceCategory::AudioInput,
     {Node(kPipeWire, "Virtual Mic", "43", "pipewiresink", false),
      Node(kPulse, "Virtual Mic", "43", "pulsesrc")},
     {{1, kElement}}},
    {"VirtualMicrophone_OnlyPipeWireLists_ReadThroughPipeWireSource",
     DeviceCategory::AudioInput,
     {Node(kPipeWire, "Virtual Mic", "43", "pipewiresink", false),
      Node(kPipeWire, "Microphone", "50", "pipewiresrc")},
     {{0, kPipeWireSource}, {1, kElement}}},
    {"PipeWireMonitorOfAnOutput_LeftOut",
     DeviceCategory::AudioInput,
     {Node(kPulse, "Monitor of Speakers", "32", "pulsesrc", true, "monitor"),
      Node(kPipeWire, "Speakers", "32", "pipewiresink", false, "monitor")},
     {}},
    {"SinkWithoutAPipeWireNode_LeftOut",
     DeviceCategory::AudioInput,
     {Node(kTest, "Loudspeaker", {}, "fakesink", false), Device(kTest, "Test Mic")},
     {{1, kElement}}},
    {"DeviceThatMakesNoElement_StaysAndFailsWhenBound",
     DeviceCategory::AudioInput,
     {Node(kTest, "Broken Mic", {}, {})},
     {{0, kElement}}},
};

// Each test is named by its case label, so labels must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ChooseDevicesTest, ::testing::ValuesIn(kCases),
                         [](const auto& param_info) {
                             return std::string(param_info.param.label);
                         });

}  // namespace
}  // namespace capture
