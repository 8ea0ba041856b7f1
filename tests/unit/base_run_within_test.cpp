#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>

#include "base/run_within.h"

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(RunWithinTest, WorkDoneInTime_GivesItsResult) {
    EXPECT_EQ(RunWithin(5s, [] { return 42; }), 42);
}

TEST(RunWithinTest, WorkPastTheBound_GivesNothingAtTheBoundAndEndsAlone) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto held = std::make_shared<int>(7);
    std::weak_ptr<int> watch = held;
    std::atomic<bool> finished = false;

    const auto start = std::chrono::steady_clock::now();
    const std::optional<bool> result =
        RunWithin(100ms, [released, held = std::move(held), &finished]() mutable {
            released.wait();
            held.reset();
            finished = true;
            return true;
        });
    const auto waited = std::chrono::steady_clock::now() - start;

    EXPECT_FALSE(result);
    EXPECT_GE(waited, 100ms);
    EXPECT_LT(waited, 5s);
    // The work still holds what it took until it ends.
    EXPECT_FALSE(watch.expired());
    release.set_value();
    for (int i = 0; i < 500 && !finished; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(finished);
    EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace base
