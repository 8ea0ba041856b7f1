// The recording clock and lamp across recordings, through the window's own handlers.
#include "app_form_fixture.h"

namespace apptest {
namespace {

TEST_F(FormTest, NextRecording_ClockStartsOverAndTheBlinkGoesOn) {
    MakePreviewing();
    form->Button1Click();
    for (int i = 0; i < 3; ++i) form->Timer2Timer();
    ASSERT_EQ(form->windowTitle(), QStringLiteral("00:00:03"));
    form->Button2Click();
    ASSERT_FALSE(state.IsRecording);

    form->Button1Click();
    form->Timer2Timer();

    EXPECT_EQ(form->windowTitle(), QStringLiteral("00:00:01"));
    // The fourth tick of the run is even, so the lamp is lit although this recording's first.
    EXPECT_EQ(state.BlinkTicks, 4);
    EXPECT_EQ(Picture(form->I2), Picture(form->Image1));
}

}  // namespace
}  // namespace apptest
