/*
 * Checks where recordings go and how that place is shown. Writability decides between a Records
 * folder beside the program and one in the videos folder. CanWriteFolder is tested as a real check
 * on the file system, and StatusFileText gives the short path shown to the user. The choice tests
 * pass a predicate built from a set of paths, so they never touch the disk.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QSet>
#include <QTemporaryDir>

#include "recording/records_location.h"

namespace recording {
namespace {

// `writable` lists the paths the stub predicate answers true for; `expected_beside` is the flag
// the chosen location must carry.
struct LocationCase {
    const char* name;
    QStringList writable;  // folders the predicate says files can be made in
    QString videos_dir;
    QString expected_folder;
    bool expected_beside;
};

void PrintTo(const LocationCase& c, std::ostream* os) { *os << c.name; }

class ChooseRecordsLocationTest : public testing::TestWithParam<LocationCase> {};

TEST_P(ChooseRecordsLocationTest, ChoosesTheFolderInUse) {
    const LocationCase& c = GetParam();
    // The predicate answers from this set alone, so each case fixes writability exactly.
    const QSet<QString> writable(c.writable.begin(), c.writable.end());
    const RecordsLocation chosen =
        ChooseRecordsLocation(QStringLiteral("/opt/vistrel/bin"), c.videos_dir,
                              [&writable](const QString& dir) { return writable.contains(dir); });
    EXPECT_EQ(chosen.folder, c.expected_folder);
    EXPECT_EQ(chosen.beside_program, c.expected_beside);
}

// Equal to the program folder passed in the test body, so kBeside is its Records subfolder and
// kInVideos the videos folder's.
const QString kBin = QStringLiteral("/opt/vistrel/bin");
const QString kBeside = QStringLiteral("/opt/vistrel/bin/Records");
const QString kVideos = QStringLiteral("/home/u/Видео");
const QString kInVideos = QStringLiteral("/home/u/Видео/Records");

// If the program folder or its Records is writable, Records beside the program is chosen.
// Otherwise the videos folder's Records is used, with a trailing slash on the videos folder
// dropped. With no videos folder the choice falls back to beside, even though it cannot be
// written.
INSTANTIATE_TEST_SUITE_P(
    Folders, ChooseRecordsLocationTest,
    testing::Values(
        // A build folder or a copy in the user's folders: Records is made there at Record; a
        // Records there that cannot be used gives the folder message, as before.
        LocationCase{"WritableProgramFolder", {kBin}, kVideos, kBeside, true},
        LocationCase{"WritableProgramFolderAndRecords", {kBin, kBeside}, kVideos, kBeside, true},
        // Someone made a writable Records beside a system-wide copy: it is used.
        LocationCase{"OnlyRecordsBesideWritable", {kBeside}, kVideos, kBeside, true},
        // Installed system-wide.
        LocationCase{"NothingBesideWritable", {}, kVideos, kInVideos, false},
        LocationCase{"VideosWithTrailingSlash", {}, kVideos + u'/', kInVideos, false},
        // No home, so no videos folder: Record says that Records beside cannot be written.
        LocationCase{"NoVideosFolder", {}, QString(), kBeside, true}),
    [](const testing::TestParamInfo<LocationCase>& param_info) {
        return std::string(param_info.param.name);
    });

// Refuses a missing path and a regular file. A folder with mode 0555 is refused unless the process
// runs with effective uid 0.
TEST(CanWriteFolderTest, OnlyAnExistingFolderThisProcessMayWriteIn) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    EXPECT_TRUE(CanWriteFolder(dir.path()));
    EXPECT_FALSE(CanWriteFolder(dir.filePath(QStringLiteral("missing"))));
    QFile file(dir.filePath(QStringLiteral("file")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    EXPECT_FALSE(CanWriteFolder(file.fileName()));
    const QString read_only = dir.filePath(QStringLiteral("read-only"));
    ASSERT_TRUE(QDir().mkdir(read_only));
    ASSERT_EQ(::chmod(QFile::encodeName(read_only).constData(), 0555), 0);
    // Root writes whatever the permissions say.
    EXPECT_EQ(CanWriteFolder(read_only), ::geteuid() == 0);
}

struct StatusCase {
    const char* name;
    RecordsLocation location;
    QString home;
    QString expected;
};

void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class StatusFileTextTest : public testing::TestWithParam<StatusCase> {};

// The base name is fixed, so only the location and the home folder vary between cases.
TEST_P(StatusFileTextTest, NamesTheFile) {
    const StatusCase& c = GetParam();
    EXPECT_EQ(StatusFileText(c.location, QStringLiteral("16.12.2026  19.30.05 .avi"), c.home),
              c.expected);
}

// Beside the program the text is Records, a backslash and the name. Under home it starts with ~/,
// and a trailing slash on home makes no difference. A folder whose name merely begins with the
// home text keeps its full path, and so does any folder when home is /.
INSTANTIATE_TEST_SUITE_P(
    Texts, StatusFileTextTest,
    testing::Values(StatusCase{"BesideTheProgram",
                               {kBeside, true},
                               QStringLiteral("/home/u"),
                               QStringLiteral("Records\\16.12.2026  19.30.05 .avi")},
                    StatusCase{"VideosUnderHome",
                               {kInVideos, false},
                               QStringLiteral("/home/u"),
                               QStringLiteral("~/Видео/Records/16.12.2026  19.30.05 .avi")},
                    StatusCase{"HomeWithTrailingSlash",
                               {kInVideos, false},
                               QStringLiteral("/home/u/"),
                               QStringLiteral("~/Видео/Records/16.12.2026  19.30.05 .avi")},
                    // A name that merely starts like the home folder is not under it.
                    StatusCase{"SiblingOfHome",
                               {kInVideos, false},
                               QStringLiteral("/home/u/Вид"),
                               QStringLiteral("/home/u/Видео/Records/16.12.2026  19.30.05 .avi")},
                    StatusCase{"VideosOutsideHome",
                               {QStringLiteral("/srv/video/Records"), false},
                               QStringLiteral("/home/u"),
                               QStringLiteral("/srv/video/Records/16.12.2026  19.30.05 .avi")},
                    StatusCase{"RootAsHome",
                               {QStringLiteral("/Videos/Records"), false},
                               QStringLiteral("/"),
                               QStringLiteral("/Videos/Records/16.12.2026  19.30.05 .avi")}),
    [](const testing::TestParamInfo<StatusCase>& param_info) {
        return std::string(param_info.param.name);
    });

}  // namespace
}  // namespace recording
