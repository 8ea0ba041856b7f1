#include "capture/output/file_sync.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "base/unique_fd.h"

namespace capture {

namespace {

std::int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A descriptor that cannot be synced (a pipe, /dev/null) has nothing to lose: not an error.
int Result(int rc) { return rc == 0 || errno == EINVAL || errno == EROFS ? 0 : errno; }

int SyncData(int fd) {
    int rc;
    do {
        rc = ::fdatasync(fd);
    } while (rc != 0 && errno == EINTR);
    return Result(rc);
}

int SyncAll(int fd) {
    int rc;
    do {
        rc = ::fsync(fd);
    } while (rc != 0 && errno == EINTR);
    return Result(rc);
}

}  // namespace

struct FileSync::State {
    base::UniqueFd file;
    std::string folder;
    std::mutex mutex;
    std::condition_variable wake;    // to the thread: stop, or sync now
    std::condition_variable synced;  // from the thread: a sync has ended
    bool stopping = false;
    std::uint64_t asked = 0;   // syncs asked for by SyncNow, counted
    std::uint64_t served = 0;  // of those, how many the last finished sync covered
    bool folder_synced = false;
    std::atomic<std::int64_t> busy_since_ns{0};
    std::atomic<int> error{0};

    void Fail(int code) {
        int none = 0;
        if (code != 0) error.compare_exchange_strong(none, code);
    }

    // The folder's name for the file is what makes it found after a cut; its descriptor is
    // opened here, on this thread, since opening can wait for the disk too.
    bool SyncFolder() {
        if (folder.empty()) return true;
        base::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!dir) {
            Fail(errno);
            return false;
        }
        const int code = SyncAll(dir.get());
        Fail(code);
        return code == 0;
    }

    void Run() {
        std::unique_lock lock(mutex);
        bool first = true;
        bool half = false;
        while (!stopping) {
            // Writeback is started half way between two syncs, so a sync finds less to wait for.
            if (!first &&
                !wake.wait_for(lock, kInterval / 2, [this] { return stopping || asked > served; })) {
                half = !half;
                if (half) {
                    lock.unlock();
                    busy_since_ns.store(NowNs());
                    ::sync_file_range(file.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
                    busy_since_ns.store(0);
                    lock.lock();
                    continue;
                }
            }
            if (stopping) break;
            const std::uint64_t round = asked;
            const bool folder_too = first || round > served;
            first = false;
            half = false;
            lock.unlock();
            busy_since_ns.store(NowNs());
            const int code = SyncData(file.get());
            Fail(code);
            const bool folder_ok = !folder_too || SyncFolder();
            busy_since_ns.store(0);
            lock.lock();
            if (folder_too) folder_synced = folder_ok;
            served = round;
            synced.notify_all();
        }
    }
};

FileSync::FileSync(std::shared_ptr<State> state) : state_(std::move(state)) {}

std::unique_ptr<FileSync> FileSync::Start(int fd, const std::string& folder) {
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (copy < 0) return nullptr;
    auto state = std::make_shared<State>();
    state->file.reset(copy);
    state->folder = folder;
    // The thread keeps the state: it may outlive this object inside a sync that hangs.
    std::thread([state] { state->Run(); }).detach();
    return std::unique_ptr<FileSync>(new FileSync(std::move(state)));
}

FileSync::~FileSync() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->wake.notify_all();
}

bool FileSync::SyncNow(std::chrono::milliseconds bound) {
    std::unique_lock lock(state_->mutex);
    const std::uint64_t round = ++state_->asked;
    state_->wake.notify_all();
    const bool done =
        state_->synced.wait_for(lock, bound, [&] { return state_->served >= round; });
    return done && state_->folder_synced && state_->error.load() == 0;
}

std::chrono::nanoseconds FileSync::busy() const {
    const std::int64_t since = state_->busy_since_ns.load();
    return std::chrono::nanoseconds(since == 0 ? 0 : NowNs() - since);
}

int FileSync::error() const { return state_->error.load(); }

}  // namespace capture
