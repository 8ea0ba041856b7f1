#include "recording/background_repair.h"

#include <QMetaObject>

#include <utility>

namespace recording {

BackgroundRepair::BackgroundRepair(const std::string& dir, QObject* context, Done done) {
    std::vector<std::string> names = ListAviFiles(dir);
    if (names.empty()) return;
    thread_ = std::thread([this, dir, names = std::move(names), context, done = std::move(done)]() {
        const FolderRepairReport report = RepairAviFiles(dir, names, &stop_);
        if (stop_.load()) return;
        // Queued to the context's thread; dropped there if the context goes before it runs.
        QMetaObject::invokeMethod(
            context, [done, report]() { done(report); }, Qt::QueuedConnection);
    });
}

BackgroundRepair::~BackgroundRepair() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
}

}  // namespace recording
