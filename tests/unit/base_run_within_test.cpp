/*
 * Checks that RunWithin gives the work's result when the work ends within the bound, and an empty
 * optional at the bound when it doesn't, while the work goes on alone and keeps what its lambda
 * captured until it ends. An optional third argument receives a result made after the bound, and
 * never one made in time. OneAtATime refuses new work while earlier work is still past its bound,
 * and CloseAside closes a descriptor away from the caller. Each test blocks work on a promise it
 * holds and sets it only after RunWithin has returned.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>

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

    // The work cannot end before `release` is set, so RunWithin must return at the 100 ms bound;
    // the 5 s ceiling shows it did not wait for the work.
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
    // Polls up to 500 times at 10 ms, about 5 s, for the released work to end; the expired weak
    // pointer then shows `held` went with the work.
    release.set_value();
    for (int i = 0; i < 500 && !finished; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(finished);
    EXPECT_TRUE(watch.expired());
}

// What work makes after the waiter gave up (a file) is handed over to be undone, and what it
// makes in time never is.
TEST(RunWithinTest, ResultPastTheBound_GoesToLateOnlyThen) {
    std::atomic<int> late_calls = 0;
    // Counts only a value of 1, the result made in time, so a late call for the first run would
    // show here.
    auto count_late = [&late_calls](std::unique_ptr<int> made) {
        if (made && *made == 1) ++late_calls;
    };
    const std::optional<std::unique_ptr<int>> in_time = RunWithin(
        5s, [] { return std::make_unique<int>(1); }, count_late);
    ASSERT_TRUE(in_time && *in_time);
    EXPECT_EQ(**in_time, 1);

    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<std::unique_ptr<int>> undone;
    std::future<std::unique_ptr<int>> undone_result = undone.get_future();
    // The late handler moves the pointer made after the 50 ms bound into a promise, so the test
    // ends up owning it.
    const std::optional<std::unique_ptr<int>> past = RunWithin(
        50ms,
        [released] {
            released.wait();
            return std::make_unique<int>(2);
        },
        [&undone](std::unique_ptr<int> made) { undone.set_value(std::move(made)); });
    EXPECT_FALSE(past);
    release.set_value();
    ASSERT_EQ(undone_result.wait_for(5s), std::future_status::ready);
    const std::unique_ptr<int> made = undone_result.get();
    ASSERT_TRUE(made);
    EXPECT_EQ(*made, 2);
    // Gives a stray late call for the first, in-time run time to arrive before the count is read.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(late_calls, 0);
}

TEST(RunWithinTest, OneAtATime_StartsNothingWhileEarlierWorkIsPastItsBound) {
    OneAtATime asks;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> started = 0;
    const auto held = [&started, released] {
        ++started;
        released.wait();
        return 1;
    };

    EXPECT_FALSE(asks.RunWithin(50ms, held));
    // Asked again while the first still waits: nothing more is started, and nothing waits.
    const auto start = std::chrono::steady_clock::now();
    // Returns empty at once, under 1 s despite its 5 s bound, and never runs its lambda, as
    // `started` staying 1 shows.
    EXPECT_FALSE(asks.RunWithin(5s, [&started] { return ++started; }));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_EQ(started, 1);

    release.set_value();
    std::optional<int> answer;
    // The released first work needs a moment to end, so this retries until `asks` takes new work
    // and gives 2.
    for (int i = 0; i < 500 && !answer; ++i) {
        answer = asks.RunWithin(5s, [] { return 2; });
        if (!answer) std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(answer, 2);
}

TEST(RunWithinTest, CloseAside_TheDescriptorIsClosedSoon) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    UniqueFd write_end(pipe_fds[1]);
    CloseAside(std::move(write_end));
    // The moved-from UniqueFd is left empty.
    EXPECT_FALSE(write_end);
    // Closed once the thread has run: the reader sees the end of the pipe.
    char byte = 0;
    // The read blocks while the write end is open and returns 0 for end of file once it is closed,
    // so a descriptor never closed hangs here.
    EXPECT_EQ(::read(pipe_fds[0], &byte, 1), 0);
    ::close(pipe_fds[0]);
}

}  // namespace
}  // namespace base
