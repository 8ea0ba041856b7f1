#include "recording/recording_session.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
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

QString StopReason(const Ending& ending) {
    switch (ending.stopped) {
        case StopResult::Completed:
        case StopResult::NothingWritten:
            return {};
        case StopResult::Cut:
            return texts::kReasonCut;
        case StopResult::Unfinished:
        case StopResult::Abandoned:
            return texts::kReasonUnfinished;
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

RecordingSession::~RecordingSession() { Release(); }

QString RecordingSession::Start(const QString& folder, const QDateTime& now,
                                const QString& short_date_format) {
    Release();
    CreatedRecordFile created = CreateRecordFile(folder, now, short_date_format);
    if (!created.ok()) return StartFailure(created.error);
    fd_ = std::move(created.fd);
    path_ = created.path;
    base_name_ = created.base_name;
    // Held while the file is written, so a repair run by another copy leaves it alone.
    if (!Lock(fd_.get())) {
        Abandon();
        return texts::kNotLocked;
    }
    return {};
}

void RecordingSession::Abandon() {
    RemoveIfEmpty();
    Release();
}

Answer RecordingSession::Finish(const Ending& ending) {
    Answer answer;
    answer.rebuild_preview =
        ending.stopped != StopResult::Abandoned && ending.cause != EndCause::GraphError;
    const FileState state = active() ? CheckFile() : FileState::Empty;
    if (state == FileState::Empty) RemoveIfEmpty();
    Release();

    QString reason = Reason(ending);
    if (reason.isEmpty() && state != FileState::Empty && state != FileState::Whole)
        reason = texts::kReasonNotWhole;
    QStringList lines;
    if (ending.cause == EndCause::DiskGuard) {
        lines << texts::kDiskFull;
        if (!reason.isEmpty()) lines << reason;
    } else if (!reason.isEmpty()) {
        lines << texts::kRecordingFailed << reason;
    }
    if (state == FileState::Repaired) lines << texts::kFileRepaired;
    if (state == FileState::NotWhole) lines << texts::kFileRepairedLater;
    if (state == FileState::Unrepairable) lines << texts::kFileUnrepairable;
    answer.message = lines.join(QLatin1Char('\n'));
    return answer;
}

// The repair's own check: it reads the headers, and rewrites only a file that is not whole. On
// a thread of its own with a copy of the descriptor (and so of the lock), which finishes on its
// own when the disk answers late; the start-up repair takes up what it could not do.
RecordingSession::FileState RecordingSession::CheckFile() {
    struct stat st {};
    if (::fstat(fd_.get(), &st) == 0 && st.st_size == 0) return FileState::Empty;
    const int copy = ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 3);
    if (copy < 0) return FileState::NotWhole;
    const std::optional<RepairOutcome> outcome =
        base::RunWithin(kCheckTimeout, [fd = base::UniqueFd(copy)]() mutable {
            const RepairOutcome checked = RepairAviFd(fd.get());
            // Closed before telling, so the lock is the session's alone again by then.
            fd.reset();
            return checked;
        });
    if (!outcome) return FileState::NotWhole;
    switch (*outcome) {
        case RepairOutcome::Complete:
            return FileState::Whole;
        case RepairOutcome::Repaired:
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
void RecordingSession::RemoveIfEmpty() {
    if (!fd_ || path_.isEmpty()) return;
    struct stat ours {};
    struct stat named {};
    const QByteArray native = QFile::encodeName(path_);
    if (::fstat(fd_.get(), &ours) != 0 || ours.st_size != 0 ||
        ::lstat(native.constData(), &named) != 0 || named.st_dev != ours.st_dev ||
        named.st_ino != ours.st_ino) {
        return;
    }
    ::unlink(native.constData());
}

void RecordingSession::Release() {
    fd_.reset();
    path_.clear();
    base_name_.clear();
}

}  // namespace recording
