#include "recording/background_repair.h"

#include <QMetaObject>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

namespace recording {

// Kept by the repair's thread as long as it runs, which may be longer than this object.
struct BackgroundRepair::Shared {
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::condition_variable ended_signal;
    bool ended = false;
    QObject* context = nullptr;  // none once the owner has gone
};

BackgroundRepair::BackgroundRepair(const std::string& dir, QObject* context, Done done) {
    std::vector<std::string> names = ListAviFiles(dir);
    if (names.empty()) return;
    shared_ = std::make_shared<Shared>();
    shared_->context = context;
    std::thread([shared = shared_, dir, names = std::move(names), done = std::move(done)]() {
        const FolderRepairReport report = RepairAviFiles(dir, names, &shared->stop);
        std::lock_guard lock(shared->mutex);
        shared->ended = true;
        shared->ended_signal.notify_all();
        if (shared->stop.load() || !shared->context) return;
        // Queued to the context's thread; dropped there if the context goes before it runs.
        // Posted under the lock, so the owner cannot let the context go meanwhile.
        QMetaObject::invokeMethod(
            shared->context, [done, report]() { done(report); }, Qt::QueuedConnection);
    }).detach();
}

BackgroundRepair::~BackgroundRepair() {
    if (!shared_) return;
    shared_->stop.store(true);
    std::unique_lock lock(shared_->mutex);
    shared_->context = nullptr;
    shared_->ended_signal.wait_for(lock, kStopTimeout, [this] { return shared_->ended; });
}

}  // namespace recording
