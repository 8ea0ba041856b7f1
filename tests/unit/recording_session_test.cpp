// The recording session: the file it creates and locks, and what it says once the graph has
// stopped, for each way a recording can end and each state the file can be left in.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <functional>
#include <string>

#include "recording/avi_repair.h"
#include "recording/record_file_name.h"
#include "recording/recording_session.h"
#include "recording_avi_repair_fixture.h"

namespace recording {
namespace {

// A fixed instant, so in a fresh folder the session's file is named "05.03.2024  14.07.09 .avi".
const QDateTime kNow(QDate(2024, 3, 5), QTime(14, 7, 9));
const QString kFormat = QStringLiteral("dd.MM.yyyy");

// What the writer left in the file before the graph stopped.
enum class Left { Nothing, Complete, CutInsideMovi, HeaderOnly };

// One way a recording ends: the bytes the file holds, the Ending handed to Finish, and what must
// follow from them.
struct EndCase {
    const char* name;
    Left left;
    Ending ending;
    // The message, line by line; none for an ending that went well.
    QStringList lines;
    bool file_kept;
    bool whole_after;  // the file reads back whole (when kept)
    // Whether the answer asks for the preview graph to be built again.
    bool rebuild_preview;
};

// Lets gtest name a failing case instead of dumping the struct's bytes.
void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

// Builds an Ending field by field. Reason and heading default to empty and lost_ms to 0, which is
// what a plain stop needs.
Ending End(EndCause cause, StopResult stopped, QString reason = {}, QString heading = {},
           qint64 lost_ms = 0) {
    Ending ending;
    ending.cause = cause;
    ending.stopped = stopped;
    ending.reason = std::move(reason);
    ending.heading = std::move(heading);
    ending.lost_ms = lost_ms;
    return ending;
}

// The heading expected to open every DeviceLost message.
const QString kLostHeading = QStringLiteral("Внимание! Связь с камерой потеряна.");

class SessionEndTest : public testing::TestWithParam<EndCase> {
  protected:
    // Makes one complete AVI for the whole suite with gst-launch-1.0 and keeps its bytes; an empty
    // return from RecordComplete is taken as success. Without the tool, or if recording fails,
    // complete_ stays empty and every case skips.
    static void SetUpTestSuite() {
        if (!avi_fixture::HaveTool("gst-launch-1.0")) return;
        // A static local, so the folder outlives this call and the recording is made once per
        // process.
        static avi_fixture::TempDir dir;
        const std::string path = dir.File("complete.avi");
        if (avi_fixture::RecordComplete(path, avi_fixture::RecordingFormat{}).empty())
            complete_ = avi_fixture::ReadAll(path);
    }

    // Returns the bytes for each Left state, all cut from the one complete file. A 30000-byte
    // recording, for example, gives its first 20000 bytes for CutInsideMovi and its first 200 for
    // HeaderOnly.
    std::string Bytes(Left left) const {
        switch (left) {
            case Left::Nothing:
                return {};
            case Left::Complete:
                return complete_;
            case Left::CutInsideMovi:
                // No index and a torn last chunk, as a writer that failed leaves it.
                return complete_.substr(0, complete_.size() * 2 / 3);
            case Left::HeaderOnly:
                return complete_.substr(0, 200);
        }
        // Reached only for a value outside the enum; it keeps every path returning a value.
        return {};
    }

    // Shared by all cases and filled once in SetUpTestSuite.
    static inline std::string complete_;
};

// Start creates and locks the file, the case's bytes go in through the session's own descriptor as
// the writer would put them, and then Finish judges the file against the ending. Wholeness is
// checked afterwards with RepairAviFile, and only a Complete outcome counts as whole.
TEST_P(SessionEndTest, Finish_ChecksTheFileAndSaysWhatHappened) {
    const EndCase& c = GetParam();
    if (complete_.empty()) GTEST_SKIP() << "no recording could be made with gst-launch-1.0";
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    RecordingSession session;
    // Start answers an empty string on success and the message text otherwise.
    ASSERT_EQ(session.Start(folder.path(), kNow, kFormat), QString());
    // Taken before Finish, so the file's existence can still be checked once the session has
    // ended.
    const QString path = session.path();
    const std::string bytes = Bytes(c.left);
    // pwrite at offset 0 leaves the descriptor's position alone. For Nothing it writes zero bytes,
    // so the file stays empty.
    ASSERT_EQ(::pwrite(session.fd(), bytes.data(), bytes.size(), 0),
              static_cast<ssize_t>(bytes.size()));

    const Answer answer = session.Finish(c.ending);

    // An empty line list joins to an empty string, which means no message.
    EXPECT_EQ(answer.message, c.lines.join(QLatin1Char('\n')));
    EXPECT_EQ(answer.rebuild_preview, c.rebuild_preview);
    // The session is inactive after Finish, whatever the outcome.
    EXPECT_FALSE(session.active());
    EXPECT_EQ(QFile::exists(path), c.file_kept);
    if (c.file_kept) {
        const std::string native = QFile::encodeName(path).toStdString();
        EXPECT_EQ(RepairAviFile(native) == RepairOutcome::Complete, c.whole_after);
    }
}

using namespace texts;

// With NothingWritten the file is removed. A file cut inside movi is repaired and reported as
// repaired, even when the stop claimed Completed. A header-only file is kept but cannot be made
// whole. Abandoned, and a graph error before anything was written, do not ask for a rebuilt
// preview. DeviceLost messages open with their own heading. lost_ms is shown to one decimal with a
// comma, so 12345 gives 12,3, and a loss below kLossToTellMs is not told.
INSTANTIATE_TEST_SUITE_P(
    Cases, SessionEndTest,
    testing::Values(EndCase{"StopWentWell",
                            Left::Complete,
                            End(EndCause::Stop, StopResult::Completed),
                            {},
                            true,
                            true,
                            true},
                    EndCase{"StopBeforeTheGraphRan",
                            Left::Nothing,
                            End(EndCause::Stop, StopResult::NothingWritten),
                            {},
                            false,
                            false,
                            true},
                    EndCase{"CameraBusyAtRecord",
                            Left::Nothing,
                            End(EndCause::GraphError, StopResult::NothingWritten,
                                QStringLiteral("Device is busy.")),
                            {kRecordingFailed, QStringLiteral("Device is busy.")},
                            false,
                            false,
                            false},
                    // A device that went away ends the recording with its own heading, and
                    // the preview is built again (the device may be back).
                    EndCase{"CameraLostAfterAWholeFile",
                            Left::Complete,
                            End(EndCause::DeviceLost, StopResult::Completed,
                                QStringLiteral("Device was lost."), kLostHeading),
                            {kLostHeading, QStringLiteral("Device was lost.")},
                            true,
                            true,
                            true},
                    EndCase{"CameraLostWithTheFileCut",
                            Left::CutInsideMovi,
                            End(EndCause::DeviceLost, StopResult::Unfinished, {}, kLostHeading),
                            {kLostHeading, kReasonNotWhole, kFileRepaired},
                            true,
                            true,
                            true},
                    EndCase{"CameraRefusedAtRecord",
                            Left::Nothing,
                            End(EndCause::DeviceLost, StopResult::NothingWritten,
                                QStringLiteral("Device is busy."), kLostHeading),
                            {kLostHeading, QStringLiteral("Device is busy.")},
                            false,
                            false,
                            true},
                    EndCase{"FileTooLarge",
                            Left::CutInsideMovi,
                            End(EndCause::WriteError, StopResult::Unfinished,
                                QStringLiteral("File too large")),
                            {kRecordingFailed,
                             QStringLiteral("Ошибка записи файла: File too large"), kFileRepaired},
                            true,
                            true,
                            true},
                    EndCase{"StopSaidDoneButTheIndexIsMissing",
                            Left::CutInsideMovi,
                            End(EndCause::Stop, StopResult::Completed),
                            {kRecordingFailed, kReasonNotWhole, kFileRepaired},
                            true,
                            true,
                            true},
                    EndCase{"DrainRanOutOfTime",
                            Left::Complete,
                            End(EndCause::Stop, StopResult::Cut),
                            {kPartLost, kReasonCut},
                            true,
                            true,
                            true},
                    EndCase{"StalledWithNothingToSave",
                            Left::HeaderOnly,
                            End(EndCause::Stalled, StopResult::Unfinished),
                            {kRecordingFailed, kReasonStalled, kFileUnrepairable},
                            true,
                            false,
                            true},
                    EndCase{"NoSpace",
                            Left::CutInsideMovi,
                            End(EndCause::NoSpace, StopResult::Unfinished),
                            {kRecordingFailed, kReasonNoSpace, kFileRepaired},
                            true,
                            true,
                            true},
                    EndCase{"DiskGuard",
                            Left::Complete,
                            End(EndCause::DiskGuard, StopResult::Completed),
                            {kDiskFull},
                            true,
                            true,
                            true},
                    EndCase{"StopAfterTheDiskFellBehind",
                            Left::Complete,
                            End(EndCause::Stop, StopResult::Completed, {}, {}, 12345),
                            {kPartLost, QStringLiteral("Диск не успел принять 12,3 с записи.")},
                            true,
                            true,
                            true},
                    EndCase{"StopWithLessLostThanWorthTelling",
                            Left::Complete,
                            End(EndCause::Stop, StopResult::Completed, {}, {}, kLossToTellMs - 1),
                            {},
                            true,
                            true,
                            true},
                    EndCase{"DrainCutOnADiskThatFellBehind",
                            Left::Complete,
                            End(EndCause::Stop, StopResult::Cut, {}, {}, 4000),
                            {kPartLost, kReasonDiskLost.arg(QStringLiteral("4,0"))},
                            true,
                            true,
                            true},
                    EndCase{"StopOnADiskThatTakesNothing",
                            Left::CutInsideMovi,
                            End(EndCause::Stop, StopResult::Unfinished),
                            {kRecordingFailed, kReasonUnfinished, kFileRepaired},
                            true,
                            true,
                            true},
                    EndCase{"StalledAfterTheDiskFellBehind",
                            Left::HeaderOnly,
                            End(EndCause::Stalled, StopResult::Unfinished, {}, {}, 2500),
                            {kRecordingFailed, kReasonStalled,
                             kReasonDiskLost.arg(QStringLiteral("2,5")), kFileUnrepairable},
                            true,
                            false,
                            true},
                    EndCase{"GraphLeftToStop",
                            Left::Complete,
                            End(EndCause::Stop, StopResult::Abandoned),
                            {kRecordingFailed, kReasonAbandoned},
                            true,
                            true,
                            false}),
    [](const testing::TestParamInfo<EndCase>& param) { return std::string(param.param.name); });

// Start names the file from kNow and holds an exclusive flock on it. A second descriptor's
// non-blocking LOCK_EX fails until Abandon, which removes the empty file and lets the lock go.
// After that, the same descriptor locks the now-unlinked file.
TEST(RecordingSession, Start_CreatesLocksAndNamesTheFile) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    RecordingSession session;

    ASSERT_EQ(session.Start(folder.path(), kNow, kFormat), QString());

    EXPECT_EQ(session.base_name(), QStringLiteral("05.03.2024  14.07.09 .avi"));
    EXPECT_EQ(session.path(), QDir(folder.path()).filePath(session.base_name()));
    // Another opener cannot take the lock while the session holds the file.
    const int other = ::open(QFile::encodeName(session.path()).constData(), O_RDONLY);
    ASSERT_GE(other, 0);
    EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
    session.Abandon();
    EXPECT_FALSE(
        QFile::exists(QDir(folder.path()).filePath(QStringLiteral("05.03.2024  14.07.09 .avi"))));
    EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
    ::close(other);
}

// Every name for that second exists, so no file can be made. Start must answer kAllNamesTaken
// rather than the folder message, stay inactive and add no file.
TEST(RecordingSession, EveryNameOfTheSecondTaken_SaysSoAndNotThatTheFolderIsNotWritable) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    for (int attempt = 1; attempt <= kRecordFileAttempts; ++attempt) {
        // Each QFile closes when it leaves the loop body, leaving an empty file under that name.
        QFile taken(
            QDir(folder.path())
                .filePath(RecordBaseName(QStringLiteral("05.03.2024"), kNow.time(), attempt)));
        ASSERT_TRUE(taken.open(QIODevice::WriteOnly));
    }
    RecordingSession session;

    EXPECT_EQ(session.Start(folder.path(), kNow, kFormat), texts::kAllNamesTaken);
    EXPECT_FALSE(session.active());
    EXPECT_EQ(QDir(folder.path()).entryList(QDir::Files).size(), kRecordFileAttempts);
}

// A folder that does not exist yields the folder-not-writable message.
TEST(RecordingSession, MissingFolder_FolderMessage) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    RecordingSession session;
    EXPECT_EQ(session.Start(folder.filePath(QStringLiteral("gone")), kNow, kFormat),
              texts::kFolderNotWritable);
}

// An empty file goes only while its name still leads to it: what was put there instead stays.
TEST(RecordingSession, NameTakenOverBeforeTheEnd_TheOtherFileStays) {
    // Moves the session's file aside and puts a new empty file under its name. Finish with
    // NothingWritten then runs, and both files must remain.
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    RecordingSession session;
    ASSERT_EQ(session.Start(folder.path(), kNow, kFormat), QString());
    const QString path = session.path();
    ASSERT_TRUE(QFile::rename(path, path + QStringLiteral(".moved")));
    QFile other(path);
    ASSERT_TRUE(other.open(QIODevice::WriteOnly));
    other.close();

    session.Finish(End(EndCause::Stop, StopResult::NothingWritten));

    EXPECT_TRUE(QFile::exists(path));
    EXPECT_TRUE(QFile::exists(path + QStringLiteral(".moved")));
}

}  // namespace
}  // namespace recording
