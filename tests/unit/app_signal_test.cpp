// Signals: the first is an event for the window, a second SIGTERM or SIGINT ends the program at
// once, even while the window is busy and reads no events.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

#include "app/SignalWatcher.h"
#include "app_form_fixture.h"

namespace apptest {
namespace {

struct SignalCase {
    const char* name;
    int first;
    int second;  // 0: none
    int exit_code;
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class SignalTest : public ::testing::TestWithParam<SignalCase> {
  protected:
    static void SetUpTestSuite() {
        EnsureApplication();
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
};

// The child never returns to the event loop: it stands for a window held up by a stalled disk.
TEST_P(SignalTest, SignalsWhileTheWindowIsBusy_OnlyASecondTermOrIntEndsTheProcess) {
    const SignalCase& c = GetParam();
    EXPECT_EXIT(
        {
            int handled = 0;
            app::SignalWatcher watcher([&handled](int) { ++handled; });
            std::raise(c.first);
            if (c.second) std::raise(c.second);
            std::_Exit(handled == 0 ? 3 : 4);
        },
        ::testing::ExitedWithCode(c.exit_code), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, SignalTest,
                         ::testing::Values(SignalCase{"OneTerm", SIGTERM, 0, 3},
                                           SignalCase{"TwoTerms", SIGTERM, SIGTERM, 128 + SIGTERM},
                                           SignalCase{"HupThenInt", SIGHUP, SIGINT, 128 + SIGINT},
                                           SignalCase{"TermThenHup", SIGTERM, SIGHUP, 3}),
                         CaseName());

}  // namespace
}  // namespace apptest
