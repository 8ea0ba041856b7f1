// Device listing: what each answer of the platform leaves in the lists, the arrays, the
// selection and the messages.
#include <functional>

#include "app_form_fixture.h"

namespace apptest {
namespace {

using fake::Device;
using fake::Script;

// A result distinct from E_FAIL, so a case can tell that Initializ returns the platform's own
// failing result unchanged rather than a general failure.
constexpr HRESULT kRefused = static_cast<HRESULT>(0x8004AB01u);

// Makes a named device whose one step, chosen by member pointer such as &Device::read or
// &Device::bind_to_storage, returns E_FAIL, so a table row can break any single step of a single
// device while every other step works.
Device Failing(const wchar_t* name, HRESULT Device::*step) {
    Device device = Named(name);
    device.*step = E_FAIL;
    return device;
}

// Expected rows of each list in order, the selected row of each (-1 for none), the HRESULT
// Initializ returns and the messages it shows, in order.
struct ListingCase {
    const char* name;
    std::function<void(Script&)> script;
    HRESULT result;
    std::vector<QString> cameras;
    std::vector<QString> microphones;
    int camera_row;
    int microphone_row;
    std::vector<QString> messages;
};

void PrintTo(const ListingCase& c, std::ostream* os) { *os << c.name; }

class InitializTest : public FormTest, public ::testing::WithParamInterface<ListingCase> {};

TEST_P(InitializTest, ListsSelectsAndReports) {
    const ListingCase& c = GetParam();
    // A window whose own start-up listed nothing, so the lists start empty.
    platform.script().create_instance[Clsid::SystemDeviceEnum] = E_FAIL;
    Make();
    // Replacing the script after Make removes the refused enumerator, so Initializ sees only what
    // the case scripts; Forget then drops start-up's messages and log entries.
    platform.script() = Script{};
    c.script(platform.script());
    Forget();

    EXPECT_EQ(form->Initializ(), c.result);

    EXPECT_EQ(messages, c.messages);
    ASSERT_EQ(Rows(form->ListBox1), c.cameras);
    ASSERT_EQ(Rows(form->ListBox2), c.microphones);
    // The moniker arrays must be exactly as long as the lists, so that a list row index also
    // indexes the matching moniker.
    ASSERT_EQ(state.VideoMonikers.size(), c.cameras.size());
    ASSERT_EQ(state.AudioMonikers.size(), c.microphones.size());
    EXPECT_EQ(Selected(form->ListBox1), c.camera_row);
    EXPECT_EQ(Selected(form->ListBox2), c.microphone_row);

    // Entry i of each array is the device of row i.
    for (std::size_t i = 0; i < state.VideoMonikers.size(); ++i) {
        ComPtr<IBaseFilter> filter;
        // Binding each moniker and comparing the bound filter's device name with the row text
        // checks that each entry belongs to its row, which equal counts alone would not show.
        ASSERT_EQ(state.VideoMonikers[i]->BindToObject(filter), S_OK);
        EXPECT_EQ(QString::fromStdWString(fake::As<fake::FakeFilter>(filter)->device().name),
                  c.cameras[i]);
    }
    for (std::size_t i = 0; i < state.AudioMonikers.size(); ++i) {
        ComPtr<IBaseFilter> filter;
        ASSERT_EQ(state.AudioMonikers[i]->BindToObject(filter), S_OK);
        EXPECT_EQ(QString::fromStdWString(fake::As<fake::FakeFilter>(filter)->device().name),
                  c.microphones[i]);
    }
}

const QString kCamA = QStringLiteral("Cam A");
const QString kCamB = QStringLiteral("Cam B");
const QString kCamC = QStringLiteral("Cam C");
const QString kMic = QStringLiteral("Mic 1");

INSTANTIATE_TEST_SUITE_P(
    Cases, InitializTest,
    ::testing::Values(
        ListingCase{"TwoCamerasOneMicrophone_BothListedFirstRowsSelected",
                    [](Script& s) {
                        s.cameras = {Named(L"Cam A"), Named(L"Cam B")};
                        s.microphones = {Named(L"Mic 1")};
                    },
                    S_OK,
                    {kCamA, kCamB},
                    {kMic},
                    0,
                    0,
                    {}},
        ListingCase{"EnumeratorCannotBeMade_ItsResultNothingListed",
                    [](Script& s) {
                        // With the enumerator refused no device is reached: Initializ returns
                        // kRefused, both lists stay empty and no message is shown, although a
                        // camera and a microphone are scripted.
                        s.create_instance[Clsid::SystemDeviceEnum] = kRefused;
                        s.cameras = {Named(L"Cam A")};
                        s.microphones = {Named(L"Mic 1")};
                    },
                    kRefused,
                    {},
                    {},
                    -1,
                    -1,
                    {}},
        ListingCase{"CameraCategoryEmpty_FalseWithoutMessage",
                    [](Script& s) { s.microphones = {Named(L"Mic 1")}; },
                    S_FALSE,
                    {},
                    {},
                    -1,
                    -1,
                    {}},
        ListingCase{"MicrophoneCategoryEmpty_CameraSelectedNoMicrophoneMessage",
                    [](Script& s) {
                        s.cameras = {Named(L"Cam A"), Named(L"Cam B")};
                    },
                    S_OK,
                    {kCamA, kCamB},
                    {},
                    0,
                    -1,
                    {texts::kNoMicrophone}},
        ListingCase{
            "NameCannotBeRead_DeviceLeftOut",
            [](Script& s) {
                // A device whose name cannot be read is left out rather than listed blank, and
                // later devices move up: Cam C becomes row 1 and Mic 1 becomes row 0.
                s.cameras = {Named(L"Cam A"), Failing(L"Cam B", &Device::read), Named(L"Cam C")};
                s.microphones = {Failing(L"Mic 0", &Device::read), Named(L"Mic 1")};
            },
            S_OK,
            {kCamA, kCamC},
            {kMic},
            0,
            0,
            {}},
        ListingCase{"PropertyBagFails_DeviceLeftOut",
                    [](Script& s) {
                        // A failing property bag leaves the device out the same way, so Cam B
                        // becomes row 0 and is selected.
                        s.cameras = {Failing(L"Cam A", &Device::bind_to_storage), Named(L"Cam B")};
                        s.microphones = {Named(L"Mic 1")};
                    },
                    S_OK,
                    {kCamB},
                    {kMic},
                    0,
                    0,
                    {}},
        ListingCase{"NoCameraNamed_FailsWithCameraMessage",
                    [](Script& s) {
                        // With every camera left out, Initializ returns E_FAIL with the
                        // camera-name message; the microphone is still listed, but neither list
                        // has a selection.
                        s.cameras = {Failing(L"Cam A", &Device::read),
                                     Failing(L"Cam B", &Device::bind_to_storage)};
                        s.microphones = {Named(L"Mic 1")};
                    },
                    E_FAIL,
                    {},
                    {kMic},
                    -1,
                    -1,
                    {texts::kNoCameraNamed}},
        ListingCase{"SoundEnumeratorFails_ItsResultCamerasListedNothingSelected",
                    [](Script& s) {
                        s.cameras = {Named(L"Cam A")};
                        s.microphones = {Named(L"Mic 1")};
                        // The sound category's enumerator is refused after the cameras are listed:
                        // Cam A stays listed, kRefused is returned, and no row is selected in
                        // either list.
                        s.class_enumerator[DeviceCategory::AudioInput] = kRefused;
                    },
                    kRefused,
                    {kCamA},
                    {},
                    -1,
                    -1,
                    {}},
        ListingCase{"NoMicrophoneNamed_CameraSelectedNoMicrophoneMessage",
                    [](Script& s) {
                        s.cameras = {Named(L"Cam A")};
                        // A microphone whose name cannot be read ends like an empty category: the
                        // camera is selected, the no-microphone message shows, and the result is
                        // still S_OK.
                        s.microphones = {Failing(L"Mic 1", &Device::read)};
                    },
                    S_OK,
                    {kCamA},
                    {},
                    0,
                    -1,
                    {texts::kNoMicrophone}}),
    CaseName());

// Since Cam B is left out, row 1 holds Cam C, and CreateGraph must bind the moniker stored for
// that row; the log shows Cam C bound and Cam B never bound.
TEST_F(FormTest, CameraWithoutPropertyBag_NextCameraRowOpensItsOwnDevice) {
    platform.script().cameras = {Named(L"Cam A"), Failing(L"Cam B", &Device::bind_to_storage),
                                 Named(L"Cam C")};
    platform.script().microphones = {Named(L"Mic 1")};
    Make();
    ASSERT_EQ(Rows(form->ListBox1), (std::vector<QString>{kCamA, kCamC}));
    form->ListBox1->setCurrentRow(1);
    platform.ClearLog();

    ASSERT_EQ(form->CreateGraph(), S_OK);

    EXPECT_TRUE(platform.Logged("BindToObject(Cam C)"));
    EXPECT_FALSE(platform.Logged("BindToObject(Cam B)"));
    EXPECT_EQ(fake::As<fake::FakeFilter>(state.VideoFilter)->device().name, L"Cam C");
}

}  // namespace
}  // namespace apptest
