#pragma once

// The start-up repair of the Records folder, run off the UI thread so that no file, however
// large or strange, holds up the window or the first preview.

#include <QObject>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "recording/avi_repair.h"

namespace recording {

class BackgroundRepair {
  public:
    using Done = std::function<void(const FolderRepairReport&)>;
    // How long the end waits for the repair to stop; a repair held inside a read or write of a
    // disk that does not answer ends on its own when it does.
    static constexpr auto kStopTimeout = std::chrono::milliseconds(1000);

    // Lists the folder now, so that recordings this program starts later are never among the
    // files, and repairs them on a thread of its own. `done` runs on the thread of `context`
    // once all are done, unless this object went first; the context must outlive this object.
    BackgroundRepair(const std::string& dir, QObject* context, Done done);
    BackgroundRepair(const BackgroundRepair&) = delete;
    BackgroundRepair& operator=(const BackgroundRepair&) = delete;
    // Asks the repair to stop at its next step and waits for it, at most kStopTimeout: a file
    // is left either as it was or in a state the next start repairs to the same end.
    ~BackgroundRepair();

  private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

}  // namespace recording
