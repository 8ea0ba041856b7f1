/*
 * Tests BackgroundRepair, which runs the folder repair while the caller carries on and passes the
 * resulting report to a callback. One test waits in an event loop for the report and checks that
 * it arrives on the thread of the context object. The other destroys the repair while it scans a
 * huge file, then checks that destruction returns quickly, that no report is delivered and that
 * the file is untouched. SetUp builds a cut recording from two thirds of a complete one and makes
 * an empty Records folder.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QObject>
#include <QThread>
#include <QTimer>

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "recording/background_repair.h"
#include "unit/recording_avi_repair_fixture.h"

namespace {

using namespace avi_fixture;
using Clock = std::chrono::steady_clock;

class BackgroundRepairTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!HaveTool("gst-launch-1.0")) GTEST_SKIP() << "gst-launch-1.0 is not installed";
        ASSERT_FALSE(dir_.path().empty());
        const std::string complete = dir_.File("complete.avi");
        ASSERT_EQ(RecordComplete(complete, RecordingFormat{}), "");
        const std::string bytes = ReadAll(complete);
        ASSERT_EQ(unlink(complete.c_str()), 0);
        // Keeps the first two thirds of the recorded bytes as the cut recording both tests write.
        cut_ = bytes.substr(0, bytes.size() * 2 / 3);
        ASSERT_EQ(mkdir(records_.c_str(), 0755), 0);
    }

    TempDir dir_;
    // dir_ is declared first, so it is initialised first and File already has its directory.
    const std::string records_ = dir_.File("Records");
    std::string cut_;
    // QCoreApplication keeps referring to argc and argv, so they live in the fixture and outlast
    // each application.
    int argc_ = 1;
    char name_[8] = "test";
    char* argv_[2] = {name_, nullptr};
};

TEST_F(BackgroundRepairTest, CutRecording_IsRepairedAndTheCountArrivesOnTheContextsThread) {
    const QCoreApplication application(argc_, argv_);
    ASSERT_TRUE(WriteAll(records_ + "/cut.avi", cut_));
    QObject context;
    QEventLoop loop;
    std::optional<recording::FolderRepairReport> report;
    QThread* delivered_on = nullptr;
    // The callback is tied to context, which lives on this thread, and quitting the loop lets the
    // test go on.
    recording::BackgroundRepair repair(records_, &context,
                                       [&](const recording::FolderRepairReport& done) {
                                           report = done;
                                           delivered_on = QThread::currentThread();
                                           loop.quit();
                                       });
    // Guards against a hang: the loop quits after 30 s even without a report, and the assertion
    // below then fails.
    QTimer::singleShot(30000, &loop, &QEventLoop::quit);
    loop.exec();

    ASSERT_TRUE(report) << "no report within 30 s";
    EXPECT_EQ(report->repaired, 1);
    EXPECT_EQ(delivered_on, QThread::currentThread());
    // Running the repair again on the same file now finds it complete.
    EXPECT_EQ(recording::RepairAviFile(records_ + "/cut.avi"), recording::RepairOutcome::Complete);
}

TEST_F(BackgroundRepairTest, StoppedWhileItRuns_EndsAtOnceLeavesTheFileAndReportsNothing) {
    const QCoreApplication application(argc_, argv_);
    // 64 GB of nothing after the cut: the repair looks through it all for a chunk.
    const std::string path = records_ + "/huge.avi";
    ASSERT_TRUE(WriteAll(path, cut_));
    constexpr off_t kHugeBytes = off_t{64} << 30;
    // 64 << 30 bytes is 64 GiB; truncate extends the file with zeros after the cut.
    ASSERT_EQ(truncate(path.c_str(), kHugeBytes), 0);
    QObject context;
    bool reported = false;
    std::optional<recording::BackgroundRepair> repair;
    repair.emplace(records_, &context,
                   [&](const recording::FolderRepairReport&) { reported = true; });
    // Gives the repair time to start searching before it is stopped.
    QThread::msleep(300);

    const Clock::time_point stopping = Clock::now();
    // Destroying the repair stops it, and the time this takes is what the next check measures.
    repair.reset();
    // The whole search would take minutes.
    EXPECT_LT(Clock::now() - stopping, std::chrono::seconds(10));
    // Runs any report already queued for this thread, so a late delivery would still set reported.
    QCoreApplication::processEvents();
    EXPECT_FALSE(reported);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, kHugeBytes);
    std::string head(cut_.size(), '\0');
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Reads back only the first cut_.size() bytes; the rest are the zeros from truncate.
    EXPECT_EQ(pread(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
    ::close(fd);
    EXPECT_TRUE(head == cut_) << "a file the repair did not finish was written";
}

}  // namespace
