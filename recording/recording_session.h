// One recording's file, from its creation to the check that it is whole: the descriptor it is
// written through, its lock and its name. The window tells the session what happened (a file
// started, the graph stopped and why) and shows what the session answers. No widgets here.
#pragma once

#include <QDateTime>
#include <QString>

#include <chrono>

#include "base/run_within.h"
#include "base/unique_fd.h"

namespace recording {

namespace texts {
inline const QString kFolderNotWritable =
    QStringLiteral("Внимание! Папка Records недоступна для записи");
// The folder's disk did not answer in time (a stalled USB or network disk).
inline const QString kFolderNotAnswering =
    QStringLiteral("Внимание! Диск с папкой Records не отвечает");
inline const QString kRecordingFailed = QStringLiteral("Внимание! Запись остановлена из-за ошибки");
inline const QString kDiskFull = QStringLiteral("Внимание! Недостаточно места на диске");
inline const QString kAllNamesTaken =
    QStringLiteral("Внимание! Не удалось создать файл: все имена для этой секунды заняты");
inline const QString kNotLocked = QStringLiteral("Внимание! Не удалось заблокировать файл записи");
// The user stopped, and the disk had not taken all of the recording.
inline const QString kPartLost = QStringLiteral("Внимание! Часть записи не попала в файл");
// While recording, in the status bar: the disk takes the file more slowly than it is recorded.
inline const QString kDiskBehind =
    QStringLiteral("Диск не успевает записывать, часть записи теряется");
// Why, on the line after kRecordingFailed or kPartLost.
inline const QString kReasonDiskLost = QStringLiteral("Диск не успел принять %1 с записи.");
inline const QString kReasonCut = QStringLiteral("Диск не успел принять конец записи.");
inline const QString kReasonUnfinished =
    QStringLiteral("Диск не принял конец записи: файл не дописан.");
inline const QString kReasonAbandoned = QStringLiteral("Файл не был завершён вовремя.");
inline const QString kReasonWriteError = QStringLiteral("Ошибка записи файла: %1");
inline const QString kReasonNoSpace = QStringLiteral("Недостаточно места на диске.");
inline const QString kReasonStalled = QStringLiteral("Диск не принимает запись дольше 5 секунд.");
inline const QString kReasonNotWhole = QStringLiteral("Файл записан не полностью.");
inline const QString kReasonNotSynced = QStringLiteral("Диск не подтвердил запись файла.");
inline const QString kReasonCode = QStringLiteral("Ошибка 0x%1");
// What became of the file, on the last line.
inline const QString kFileRepaired =
    QStringLiteral("Файл восстановлен: в нём всё, что успело записаться.");
inline const QString kFileRepairedLater =
    QStringLiteral("Файл будет восстановлен при следующем запуске программы.");
inline const QString kFileUnrepairable =
    QStringLiteral("В файле не осталось ни одного целого кадра.");
}  // namespace texts

// What stopping the graph gave.
enum class StopResult {
    Completed,       // the file was completed with everything
    NothingWritten,  // the graph never wrote
    Cut,             // completed without its last moments
    Unfinished,      // the writer did not complete it
    NotSynced,       // completed, but the disk did not confirm in time that it holds it
    Abandoned,       // the graph did not stop in time; its devices may still be held
    Failed,          // another failure, `code`
};

// Why the recording ends.
enum class EndCause {
    Stop,        // Stop, the idle stop of record on motion, a device switch, closing
    DiskGuard,   // the free space fell below the limit
    GraphError,  // a device or the graph failed: `reason` says what
    WriteError,  // writing failed: `reason` is the system's words
    NoSpace,     // writing failed for want of space
    Stalled,     // the disk took nothing for too long
    DeviceLost,  // a camera lost, or a device refused as the recording started: `heading` says
                 // which, `reason` the device's words; the preview is built again
};

struct Ending {
    EndCause cause = EndCause::Stop;
    StopResult stopped = StopResult::Completed;
    quint32 code = 0;  // with StopResult::Failed
    QString reason;
    QString heading;  // with DeviceLost: the first line, in place of kRecordingFailed
    // What of the recording the disk did not take: dropped while it fell behind, and cut off
    // at the end.
    qint64 lost_ms = 0;
};

// Less than this lost is not worth a word.
inline constexpr qint64 kLossToTellMs = 100;
// "12,3": the seconds lost, as the messages give them.
QString LostSeconds(qint64 lost_ms);

// What the window does once the file is finished.
struct Answer {
    QString message;              // shown when not empty
    bool rebuild_preview = true;  // a preview graph can be built again
};

class RecordingSession {
  public:
    // How long Finish waits for the check (and repair) of the file before it leaves the rest to
    // a thread of its own: a disk that does not answer must not hold the window.
    static constexpr auto kCheckTimeout = std::chrono::milliseconds(300);
    // How long Start waits for the file to be made and locked; a disk that answers later finds
    // nobody waiting, and the empty file goes again.
    static constexpr auto kStartTimeout = std::chrono::milliseconds(1000);

    RecordingSession() = default;
    RecordingSession(const RecordingSession&) = delete;
    RecordingSession& operator=(const RecordingSession&) = delete;
    ~RecordingSession();

    // Creates a new file in `folder`, named after `now`, and locks it, waiting no longer than
    // kStartTimeout. Empty on success, otherwise the message to show.
    QString Start(const QString& folder, const QDateTime& now, const QString& short_date_format);

    bool active() const { return static_cast<bool>(fd_); }
    int fd() const { return fd_.get(); }
    const QString& path() const { return path_; }
    const QString& base_name() const { return base_name_; }

    // The graph that was to write the file could not be built or never ran: an empty file goes.
    void Abandon();

    // The graph has stopped: checks that the file is whole, repairs it where it is not, removes
    // it when nothing was written, lets it go, and says what the window shows.
    Answer Finish(const Ending& ending);

  private:
    enum class FileState { Empty, Whole, Repaired, Unrepairable, NotWhole };
    // Checks the file, removes it when empty and lets its descriptor go, bounded in time.
    FileState SettleFile();
    static FileState CheckFile(int fd);
    static void RemoveIfEmpty(int fd, const QByteArray& path);
    // Lets the file go; its descriptor is closed off this thread.
    void Release();

    base::OneAtATime starts_;
    base::UniqueFd fd_;
    QString path_;
    QString base_name_;
};

}  // namespace recording
