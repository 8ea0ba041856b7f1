// Work that may hang on a device or a disk, waited for no longer than a bound.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include "base/unique_fd.h"

namespace base {

// Runs `work` on a thread of its own and waits for it at most `bound`: its result, or nothing
// when it takes longer. Then it goes on alone and ends by itself, with what it holds; whatever
// it must let go of before it counts as done, it lets go of inside `work`. What it gives once
// nobody waits any more goes to `late`, on its own thread: what it made (a file) is undone there.
template <typename Work, typename Late>
auto RunWithin(std::chrono::milliseconds bound, Work work, Late late)
    -> std::optional<std::invoke_result_t<Work&>> {
    using Result = std::invoke_result_t<Work&>;
    struct Shared {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<Result> result;
        bool given_up = false;
    };
    auto shared = std::make_shared<Shared>();
    std::thread([shared, work = std::move(work), late = std::move(late)]() mutable {
        Result result = work();
        {
            std::lock_guard lock(shared->mutex);
            if (!shared->given_up) {
                shared->result = std::move(result);
                shared->done.notify_all();
                return;
            }
        }
        late(std::move(result));
    }).detach();
    std::unique_lock lock(shared->mutex);
    if (!shared->done.wait_for(lock, bound, [&] { return shared->result.has_value(); })) {
        shared->given_up = true;
        return std::nullopt;
    }
    return std::move(shared->result);
}

template <typename Work>
auto RunWithin(std::chrono::milliseconds bound, Work work)
    -> std::optional<std::invoke_result_t<Work&>> {
    return RunWithin(bound, std::move(work), [](auto&&) {});
}

// Work asked for again and again (a timer's), each time waited for no longer than a bound. While
// one is still under way past its bound the next is not started, and gives nothing: a disk that
// does not answer ties up one thread, not one more at every tick.
class OneAtATime {
  public:
    template <typename Work, typename Late>
    auto RunWithin(std::chrono::milliseconds bound, Work work, Late late)
        -> std::optional<std::invoke_result_t<Work&>> {
        if (busy_->exchange(true)) return std::nullopt;
        return base::RunWithin(
            bound,
            [busy = busy_, work = std::move(work)]() mutable {
                auto result = work();
                busy->store(false);
                return result;
            },
            std::move(late));
    }

    template <typename Work>
    auto RunWithin(std::chrono::milliseconds bound, Work work)
        -> std::optional<std::invoke_result_t<Work&>> {
        return RunWithin(bound, std::move(work), [](auto&&) {});
    }

  private:
    std::shared_ptr<std::atomic<bool>> busy_ = std::make_shared<std::atomic<bool>>(false);
};

// Closes `fd` on a thread of its own: a close waits for the disk where the file system flushes
// at every close (network and FUSE file systems), and a disk in trouble may not answer for long.
inline void CloseAside(UniqueFd fd) {
    if (!fd) return;
    std::thread([fd = std::move(fd)]() mutable { fd.reset(); }).detach();
}

}  // namespace base
