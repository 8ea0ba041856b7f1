// Whether the motion monitor may read the screen: yes on a plain X server such as Xvfb, and as a
// test says where it says so.
#include <gtest/gtest.h>

#include <cstdlib>

#include "motion/screen_grab.h"

namespace motion {
namespace {

using Readability = ScreenGrabber::Readability;

TEST(ScreenIsReadable, PlainXServer_Readable) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X server";
    ScreenGrabber grabber;
    ASSERT_TRUE(grabber.Connected());
    EXPECT_TRUE(grabber.ScreenIsReadable());
}

TEST(ScreenIsReadable, GivenByTheTest_OverridesTheServer) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X server";
    struct Case {
        Readability given;
        bool readable;
    };
    for (const Case& c :
         {Case{Readability::kUnreadable, false}, Case{Readability::kReadable, true}}) {
        ScreenGrabber grabber(ScreenGrabber::Transport::kAuto, nullptr, c.given);
        ASSERT_TRUE(grabber.Connected());
        EXPECT_EQ(grabber.ScreenIsReadable(), c.readable) << static_cast<int>(c.given);
    }
}

// Nothing is known against reading a server that is not there: the grab reads black as ever.
TEST(ScreenIsReadable, NoServer_Readable) {
    ScreenGrabber grabber(ScreenGrabber::Transport::kAuto, ":4999");
    EXPECT_FALSE(grabber.Connected());
    EXPECT_TRUE(grabber.ScreenIsReadable());
}

}  // namespace
}  // namespace motion
