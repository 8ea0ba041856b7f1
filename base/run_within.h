// Work that may hang on a device or a disk, waited for no longer than a bound.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

namespace base {

// Runs `work` on a thread of its own and waits for it at most `bound`: its result, or nothing
// when it takes longer. Then it goes on alone and ends by itself, with what it holds; whatever
// it must let go of before it counts as done, it lets go of inside `work`.
template <typename Work>
auto RunWithin(std::chrono::milliseconds bound, Work work)
    -> std::optional<std::invoke_result_t<Work&>> {
    using Result = std::invoke_result_t<Work&>;
    struct Shared {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<Result> result;
    };
    auto shared = std::make_shared<Shared>();
    std::thread([shared, work = std::move(work)]() mutable {
        Result result = work();
        std::lock_guard lock(shared->mutex);
        shared->result = std::move(result);
        shared->done.notify_all();
    }).detach();
    std::unique_lock lock(shared->mutex);
    if (!shared->done.wait_for(lock, bound, [&] { return shared->result.has_value(); }))
        return std::nullopt;
    return shared->result;
}

}  // namespace base
