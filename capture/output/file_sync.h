// Makes a recording's file durable while it is written. Linux keeps written data in memory for
// up to half a minute; a power cut loses all of it. A thread of its own syncs the file's data
// about every second, and its folder (which holds the new name) at the start and at the end, so
// a cut loses no more than the last couple of seconds, and a file completed and synced loses
// nothing. Nothing here waits for the disk on the caller's thread: a sync that hangs keeps only
// its thread, with its own copy of the descriptor, and that thread ends once the disk answers.
#pragma once

#include <chrono>
#include <memory>
#include <string>

namespace capture {

class FileSync {
  public:
    static constexpr auto kInterval = std::chrono::milliseconds(1000);

    // Starts syncing a copy of `fd`, and the folder `folder` (left alone when empty). Null when
    // the descriptor cannot be copied.
    static std::unique_ptr<FileSync> Start(int fd, const std::string& folder);
    // Stops the thread, without waiting for a sync under way.
    ~FileSync();
    FileSync(const FileSync&) = delete;
    FileSync& operator=(const FileSync&) = delete;

    // Syncs the file and its folder once more, after everything written before the call, and
    // waits up to `bound` for it. True when both were synced in time, with no error since the
    // start.
    bool SyncNow(std::chrono::milliseconds bound);

    // How long the sync under way has waited for the disk; zero when none is under way.
    std::chrono::nanoseconds busy() const;

    // The first error (errno) a sync met; 0 while none did.
    int error() const;

  private:
    struct State;
    explicit FileSync(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

}  // namespace capture
