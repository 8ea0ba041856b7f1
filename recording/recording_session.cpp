#include "recording/recording_session.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QLocale>
#include <QStringList>

#include <cerrno>
#include <optional>
#include <thread>

#include "base/run_within.h"
#include "recording/avi_repair.h"
#include "recording/record_file_name.h"

namespace recording {

namespace {

// Another copy's start-up repair may hold a new, empty file's lock for a moment.
constexpr int kLockAttempts = 20;
constexpr auto kLockRetry = std::chrono::milliseconds(10);

bool Lock(int fd) {
    for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(kLockRetry);
        int rc;
        do {
            rc = ::flock(fd, LOCK_EX | LOCK_NB);
        } while (rc != 0 && errno == EINTR);
        if (rc == 0) return true;
        if (errno != EWOULDBLOCK) return false;
    }
    return false;
}

QString StartFailure(int error) {
    switch (error) {
        case EEXIST:
            return texts::kAllNamesTaken;
        case ENOSPC:
        case EDQUOT:
            return texts::kDiskFull;
        default:
            return texts::kFolderNotWritable;
    }
}

bool Lost(const Ending& ending) { return ending.lost_ms >= kLossToTellMs; }

QString LossLine(const Ending& ending) {
    return texts::kReasonDiskLost.arg(LostSeconds(ending.lost_ms));
}

QString StopReason(const Ending& ending) {
    switch (ending.stopped) {
        case StopResult::Completed:
        case StopResult::NothingWritten:
            return Lost(ending) ? LossLine(ending) : QString();
        case StopResult::Cut:
            // The drain runs out of time only when the disk cannot take what is left.
            return Lost(ending) ? LossLine(ending) : texts::kReasonCut;
        case StopResult::NotSynced:
            return texts::kReasonNotSynced;
        case StopResult::Unfinished:
            return texts::kReasonUnfinished;
        case StopResult::Abandoned:
            return texts::kReasonAbandoned;
        case StopResult::Failed:
            return texts::kReasonCode.arg(ending.code, 8, 16, QLatin1Char('0'));
    }
    return {};
}

// Why the recording ended, as the lines after kRecordingFailed say it; empty after a plain
// stop that went well.
QString Reason(const Ending& ending) {
    switch (ending.cause) {
        case EndCause::GraphError:
        case EndCause::DeviceLost:
            return ending.reason;
        case EndCause::WriteError:
            return texts::kReasonWriteError.arg(ending.reason);
        case EndCause::NoSpace:
            return texts::kReasonNoSpace;
        case EndCause::Stalled:
            return texts::kReasonStalled;
        case EndCause::Stop:
        case EndCause::DiskGuard:
            return StopReason(ending);
    }
    return {};
}

}  // namespace

QString LostSeconds(qint64 lost_ms) {
    return QLocale(QLocale::Russian, QLocale::Russia).toString(lost_ms / 1000.0, 'f', 1);
}

RecordingSession::~RecordingSession() { Release(); }

QString RecordingSession::Start(const QString& folder, const QDateTime& now,
                                const QString& short_date_format) {
    Release();
    struct Made {
        CreatedRecordFile created;
        bool locked = false;
    };
    // Off the UI thread: a disk that hangs in open or flock must not hold the window.
    auto make = [folder, now, short_date_format, locale = QLocale::system()] {
        Made made{CreateRecordFile(folder, now, short_date_format, locale)};
        // Held while the file is written, so a repair run by another copy leaves it alone.
        if (made.created.ok()) made.locked = Lock(made.created.fd.get());
        return made;
    };
    // Made once nobody waited: it will never be written.
    auto undo = [](Made made) {
        if (made.created.ok())
            RemoveIfEmpty(made.created.fd.get(), QFile::encodeName(made.created.path));
    };
    std::optional<Made> made = starts_.RunWithin(kStartTimeout, std::move(make), std::move(undo));
    if (!made) return texts::kFolderNotAnswering;
    if (!made->created.ok()) return StartFailure(made->created.error);
    fd_ = std::move(made->created.fd);
    path_ = made->created.path;
    base_name_ = made->created.base_name;
    if (!made->locked) {
        Abandon();
        return texts::kNotLocked;
    }
    return {};
}

void RecordingSession::Abandon() {
    if (active()) {
        // Off the UI thread, as the check after a stop: the disk may not answer.
        base::RunWithin(kCheckTimeout,
                        [fd = std::move(fd_), path = QFile::encodeName(path_)]() mutable {
                            RemoveIfEmpty(fd.get(), path);
                            fd.reset();
                            return true;
                        });
    }
    Release();
}

Answer RecordingSession::Finish(const Ending& ending) {
    Answer answer;
    answer.rebuild_preview =
        ending.stopped != StopResult::Abandoned && ending.cause != EndCause::GraphError;
    const FileState state = active() ? SettleFile() : FileState::Empty;
    Release();

    QString reason = Reason(ending);
    if (reason.isEmpty() && state != FileState::Empty && state != FileState::Whole)
        reason = texts::kReasonNotWhole;
    QStringList lines;
    if (ending.cause == EndCause::DiskGuard || ending.cause == EndCause::DeviceLost) {
        lines << (ending.cause == EndCause::DiskGuard ? texts::kDiskFull : ending.heading);
        if (!reason.isEmpty()) lines << reason;
    } else if (!reason.isEmpty()) {
        // Stopped as asked, with a file that lacks only what the disk did not take.
        const bool only_lost = ending.cause == EndCause::Stop &&
                               (reason == LossLine(ending) || reason == texts::kReasonCut);
        lines << (only_lost ? texts::kPartLost : texts::kRecordingFailed) << reason;
    }
    // What else ended it may have come after the disk fell behind.
    if (Lost(ending) && !lines.contains(LossLine(ending))) lines << LossLine(ending);
    if (state == FileState::Repaired) lines << texts::kFileRepaired;
    if (state == FileState::NotWhole) lines << texts::kFileRepairedLater;
    if (state == FileState::Unrepairable) lines << texts::kFileUnrepairable;
    answer.message = lines.join(QLatin1Char('\n'));
    return answer;
}

// The repair's own check: it reads the headers, and rewrites only a file that is not whole; a file
// with nothing in it goes. On a thread of its own, which takes the descriptor (and so the lock)
// and finishes on its own when the disk answers late: nothing here may hold the window. The
// start-up repair takes up what it could not do.
RecordingSession::FileState RecordingSession::SettleFile() {
    auto settle = [fd = std::move(fd_), path = QFile::encodeName(path_)]() mutable {
        FileState state = CheckFile(fd.get());
        if (state == FileState::Empty) RemoveIfEmpty(fd.get(), path);
        // Closed before telling, so the lock is let go by then.
        fd.reset();
        return state;
    };
    return base::RunWithin(kCheckTimeout, std::move(settle)).value_or(FileState::NotWhole);
}

RecordingSession::FileState RecordingSession::CheckFile(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size == 0) return FileState::Empty;
    switch (RepairAviFd(fd)) {
        case RepairOutcome::Complete:
            return FileState::Whole;
        case RepairOutcome::Repaired:
        case RepairOutcome::RepairedIndexedInPart:
            return FileState::Repaired;
        case RepairOutcome::Unrepairable:
        case RepairOutcome::NotAvi:
        case RepairOutcome::Foreign:
            return FileState::Unrepairable;
        default:
            return FileState::NotWhole;
    }
}

// Only the file this session made: a name that now leads elsewhere is left alone.
void RecordingSession::RemoveIfEmpty(int fd, const QByteArray& path) {
    if (fd < 0 || path.isEmpty()) return;
    struct stat ours {};
    struct stat named {};
    if (::fstat(fd, &ours) != 0 || ours.st_size != 0 || ::lstat(path.constData(), &named) != 0 ||
        named.st_dev != ours.st_dev || named.st_ino != ours.st_ino) {
        return;
    }
    ::unlink(path.constData());
}

void RecordingSession::Release() {
    base::CloseAside(std::move(fd_));
    path_.clear();
    base_name_.clear();
}

}  // namespace recording
