// Start-up: the states the window can open in.
#include <functional>

#include "app_form_fixture.h"

namespace apptest {
namespace {

using fake::Script;

// One row of the start-up table: a script applied to the fake platform before the window exists,
// the messages start-up must show in order, and whether a graph runs, Record is enabled and the
// motion timer runs afterwards.
struct StartCase {
    const char* name;
    std::function<void(Script&)> script;
    std::vector<QString> messages;
    bool previewing;
    bool record_enabled;
    bool motion_timer_active;
};

void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class FormCreateTest : public FormTest, public ::testing::WithParamInterface<StartCase> {};

// The script is applied before Make because the window's constructor runs FormCreate, which lists
// devices and builds the first graph at once; changes made after Make would not be seen by
// start-up.
TEST_P(FormCreateTest, OpensInItsState) {
    const StartCase& c = GetParam();
    c.script(platform.script());
    Make();

    EXPECT_EQ(messages, c.messages);
    // Previewing is checked two ways, a "Run" entry in the platform log and a MediaControl held in
    // the state, so a graph that was built but never run fails the case.
    EXPECT_EQ(platform.Logged("Run"), c.previewing);
    EXPECT_EQ(static_cast<bool>(state.MediaControl), c.previewing);
    if (c.previewing) {
        ASSERT_NE(platform.last_graph(), nullptr);
        EXPECT_TRUE(platform.last_graph()->running);
        // With two cameras listed, the filter's device is expected to be Cam A, the first row.
        EXPECT_EQ(fake::As<fake::FakeFilter>(state.VideoFilter)->device().name, L"Cam A");
    }
    EXPECT_EQ(form->Button1->isEnabled(), c.record_enabled);
    // Stop is disabled in every case because nothing is recording at start-up.
    EXPECT_FALSE(form->Button2->isEnabled());
    EXPECT_EQ(form->Timer1->isActive(), c.motion_timer_active);
    EXPECT_FALSE(state.IsRecording);
    EXPECT_EQ(Status(), QString());
    // COM is brought up once by FormCreate, before anything is listed.
    EXPECT_EQ(platform.com_count(), 1);
    ASSERT_FALSE(platform.log().empty());
    EXPECT_EQ(platform.log().front(), "CoInitialize");
}

// Shared by the working case and two failing ones, so each failing case differs from the working
// start only by its one refused step.
void TwoCamerasOneMicrophone(Script& s) {
    s.cameras = {Named(L"Cam A"), Named(L"Cam B")};
    s.microphones = {Named(L"Mic 1")};
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FormCreateTest,
    ::testing::Values(
        StartCase{"CameraAndMicrophone_Previewing", TwoCamerasOneMicrophone, {}, true, true, true},
        StartCase{"NoMicrophoneCategory_PreviewsTheFirstCamera",
                  [](Script& s) { s.cameras = {Named(L"Cam A")}; },
                  {texts::kNoMicrophone},
                  true,
                  true,
                  true},
        StartCase{"ListingFails_InitialisationMessageRecordAndMotionStayOn",
                  [](Script& s) {
                      TwoCamerasOneMicrophone(s);
                      s.create_instance[Clsid::SystemDeviceEnum] = E_FAIL;
                  },
                  {texts::kInitError},
                  false,
                  true,
                  true},
        StartCase{"NoCameraNamed_BothMessagesInOrder",
                  [](Script& s) {
                      // The device keeps its name but reading it fails, so no camera is listed;
                      // the camera-name message must come before the initialisation message.
                      fake::Device unnamed = Named(L"Cam A");
                      unnamed.read = E_FAIL;
                      s.cameras = {unnamed};
                      s.microphones = {Named(L"Mic 1")};
                  },
                  {texts::kNoCameraNamed, texts::kInitError},
                  false,
                  true,
                  true},
        StartCase{"NoCamera_CameraMessageRecordAndMotionOff",
                  [](Script& s) { s.microphones = {Named(L"Mic 1")}; },
                  {texts::kNoCameraAtStart},
                  false,
                  false,
                  false},
        StartCase{"FirstBuildFails_GraphMessageRecordStaysOn",
                  [](Script& s) {
                      TwoCamerasOneMicrophone(s);
                      // Only the video preview stream fails to render, so listing succeeds and the
                      // failure shows at the first graph build as the graph message, with no graph
                      // left running.
                      s.render_stream[{PinCategory::Preview, MediaType::Video}] = E_FAIL;
                  },
                  {texts::kGraphError},
                  false,
                  true,
                  true}),
    CaseName());

// ShutDownAfterWindow runs only after the window is destroyed; a COM count of 0 means the
// CoInitialize made by FormCreate was balanced, and no live graphs means none is still held.
TEST_F(FormTest, ClosingWhilePreviewing_BalancesComAndReleasesTheGraph) {
    MakePreviewing();
    form->close();
    form.reset();
    ShutDownAfterWindow(state, platform);
    EXPECT_EQ(platform.com_count(), 0);
    EXPECT_EQ(platform.live_graphs(), 0);
}

}  // namespace
}  // namespace apptest
