#pragma once

// The start-up repair of the Records folder, run off the UI thread so that no file, however
// large or strange, holds up the window or the first preview.

#include <QObject>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "recording/avi_repair.h"

namespace recording {

class BackgroundRepair {
  public:
    using Done = std::function<void(const FolderRepairReport&)>;

    // Lists the folder now, so that recordings this program starts later are never among the
    // files, and repairs them on a thread of its own. `done` runs on the thread of `context`
    // once all are done, unless this object went first; the context must outlive this object.
    BackgroundRepair(const std::string& dir, QObject* context, Done done);
    BackgroundRepair(const BackgroundRepair&) = delete;
    BackgroundRepair& operator=(const BackgroundRepair&) = delete;
    // Asks the repair to stop at its next step and waits for it: a file is left either as it
    // was or in a state the next start repairs to the same end.
    ~BackgroundRepair();

  private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace recording
