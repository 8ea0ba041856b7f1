/*
 * Checks how a recording's file name is built and how the file is made. A date is formatted in a
 * given locale, and characters forbidden in paths become dashes. The base name joins that date, a
 * padded time and an attempt number, and a Records folder is placed under a given path. Exclusive
 * creation walks attempt numbers until a name is free. Each creation test runs in a fresh
 * temporary folder and compares the returned descriptor, path, base name and errno with what lands
 * on disk.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <cerrno>

#include "recording/record_file_name.h"

namespace recording {
namespace {

// One parameter set for FormatRecordDate: `name` labels the generated test, and the other fields
// are the inputs and the exact string expected.
struct DateCase {
    const char* name;
    QLocale locale;
    QString format;
    QDate date;
    QString expected;
};

// Lets gtest print a failing parameter by its name rather than as the raw bytes of the struct.
void PrintTo(const DateCase& c, std::ostream* os) { *os << c.name; }

class FormatRecordDateTest : public testing::TestWithParam<DateCase> {};

TEST_P(FormatRecordDateTest, FormatsWithLocaleAndSanitizes) {
    const DateCase& c = GetParam();
    EXPECT_EQ(FormatRecordDate(c.date, c.format, c.locale), c.expected);
}

// Padding comes from the format alone: M/d/yy gives 5-3-26 for 3 May while dd.MM.yyyy gives
// 03.05.2026. Month names follow the locale, and the Russian form changes with the month.
INSTANTIATE_TEST_SUITE_P(
    ShortDateFormats, FormatRecordDateTest,
    testing::Values(
        DateCase{"DottedRussian", QLocale(QLocale::Russian), "dd.MM.yyyy", QDate(2026, 12, 15),
                 "15.12.2026"},
        DateCase{"DottedPadsDayAndMonth", QLocale(QLocale::Russian), "dd.MM.yyyy",
                 QDate(2026, 5, 3), "03.05.2026"},
        DateCase{"SlashesBecomeDashes", QLocale(QLocale::English, QLocale::UnitedStates), "M/d/yy",
                 QDate(2026, 12, 15), "12-15-26"},
        DateCase{"SlashesUnpadded", QLocale(QLocale::English, QLocale::UnitedStates), "M/d/yy",
                 QDate(2026, 5, 3), "5-3-26"},
        DateCase{"Iso", QLocale(QLocale::Swedish), "yyyy-MM-dd", QDate(2026, 12, 15), "2026-12-15"},
        DateCase{"RussianMonthName", QLocale(QLocale::Russian), "d MMM yyyy", QDate(2026, 12, 15),
                 "15 дек. 2026"},
        DateCase{"RussianMonthNameGenitive", QLocale(QLocale::Russian), "d MMM yyyy",
                 QDate(2026, 5, 3), "3 мая 2026"},
        DateCase{"EnglishMonthName", QLocale(QLocale::English), "d MMM yyyy", QDate(2026, 12, 15),
                 "15 Dec 2026"},
        DateCase{"BackslashesBecomeDashes", QLocale::c(), "dd\\MM\\yyyy", QDate(2026, 12, 15),
                 "15-12-2026"}),
    [](const testing::TestParamInfo<DateCase>& param_info) {
        // The case name becomes the test's suffix, so it has to be unique and made only of
        // letters, digits and underscores.
        return std::string(param_info.param.name);
    });

TEST(SanitizeDateTextTest, EveryForbiddenCharacterBecomesDash) {
    EXPECT_EQ(SanitizeDateText(QStringLiteral("a/b\\c:d*e?f\"g<h>i|j")),
              QStringLiteral("a-b-c-d-e-f-g-h-i-j"));
    EXPECT_EQ(SanitizeDateText(QStringLiteral("//")), QStringLiteral("--"));
}

// Letters outside ASCII, dots, commas, quotes, spaces and the other punctuation shown pass through
// unchanged.
TEST(SanitizeDateTextTest, OtherCharactersStayAsTheyAre) {
    const QString text = QStringLiteral("15 дек. 2026, 'вт' _-+()");
    EXPECT_EQ(SanitizeDateText(text), text);
}

struct NameCase {
    QTime time;
    int attempt;
    QString expected;
};

TEST(RecordBaseNameTest, PadsTimeAndNumbersLaterAttempts) {
    // The layout shown is the date text, two spaces, hh.mm.ss padded to two digits, then " (n)"
    // only from attempt 2, then " .avi". For example, 21:05:07 on attempt 12 gives "15.12.2026
    // 21.05.07 (12) .avi".
    const NameCase cases[] = {
        {QTime(0, 0, 0), 1, "15.12.2026  00.00.00 .avi"},
        {QTime(9, 5, 3), 1, "15.12.2026  09.05.03 .avi"},
        {QTime(23, 59, 59), 1, "15.12.2026  23.59.59 .avi"},
        {QTime(21, 5, 7), 2, "15.12.2026  21.05.07 (2) .avi"},
        {QTime(21, 5, 7), 12, "15.12.2026  21.05.07 (12) .avi"},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.expected.toStdString());
        EXPECT_EQ(RecordBaseName(QStringLiteral("15.12.2026"), c.time, c.attempt), c.expected);
    }
}

// Date text holding %1 and %2 must come out untouched, so it is never treated as placeholders when
// the name is assembled.
TEST(RecordBaseNameTest, PercentInDateTextIsKeptLiterally) {
    EXPECT_EQ(RecordBaseName(QStringLiteral("%1 %2"), QTime(1, 2, 3), 1),
              QStringLiteral("%1 %2  01.02.03 .avi"));
}

// A trailing slash on the folder is not doubled, and the root folder gives /Records.
TEST(RecordsFolderTest, RecordsBesideTheExecutable) {
    EXPECT_EQ(RecordsFolder(QStringLiteral("/opt/vistrel")),
              QStringLiteral("/opt/vistrel/Records"));
    EXPECT_EQ(RecordsFolder(QStringLiteral("/opt/vistrel/")),
              QStringLiteral("/opt/vistrel/Records"));
    EXPECT_EQ(RecordsFolder(QStringLiteral("/")), QStringLiteral("/Records"));
}

// Uses ASSERT macros, which need a void function. A failure returns from this helper only, and the
// calling test is marked failed.
void WriteFile(const QString& path, const QByteArray& content) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(content), content.size());
}

// Returns a marker instead of asserting, so an unreadable file shows up as a mismatch in the
// caller's EXPECT.
QByteArray ReadFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return "<unreadable>";
    return file.readAll();
}

class CreateRecordFileTest : public testing::Test {
  protected:
    const QString kDotted = QStringLiteral("dd.MM.yyyy");
    // The 480 ms part never shows in names: 21:05:07.480 gives 21.05.07, so milliseconds are
    // dropped, not rounded.
    const QDateTime kNow{QDate(2026, 12, 15), QTime(21, 5, 7, 480)};
    // A fresh folder for each test, removed with its contents when the fixture is destroyed.
    QTemporaryDir dir_;

    QString In(const QString& name) const { return QDir(dir_.path()).filePath(name); }
};

TEST_F(CreateRecordFileTest, FreeName_CreatesEmptyFileOpenForWriting) {
    ASSERT_TRUE(dir_.isValid());
    const CreatedRecordFile created = CreateRecordFile(dir_.path(), kNow, kDotted);
    ASSERT_TRUE(created.ok()) << created.error;
    EXPECT_EQ(created.error, 0);
    EXPECT_EQ(created.base_name, QStringLiteral("15.12.2026  21.05.07 .avi"));
    EXPECT_EQ(created.path, In(created.base_name));

    // Zero-initialised, so a failed fstat leaves nothing undefined to compare.
    struct stat st {};
    ASSERT_EQ(::fstat(created.fd.get(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 0);
    // The umask can only be read by setting it, so it is set to 0 and the old mask put straight
    // back. With a mask of 022 the expected mode is 0644; with 077 it is 0600.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask);

    // The descriptor is the file at the path.
    ASSERT_EQ(::write(created.fd.get(), "x", 1), 1);
    // Writing through the descriptor and reading by path shows that both name the same file.
    EXPECT_EQ(ReadFile(created.path), QByteArray("x"));
}

// Both taken names keep their content, so creation never overwrites: attempts 1 and 2 fail and
// attempt 3 is used.
TEST_F(CreateRecordFileTest, TakenNames_GetNextFreeSuffixAndKeepOldFiles) {
    ASSERT_TRUE(dir_.isValid());
    WriteFile(In("15.12.2026  21.05.07 .avi"), "first");
    WriteFile(In("15.12.2026  21.05.07 (2) .avi"), "second");

    const CreatedRecordFile created = CreateRecordFile(dir_.path(), kNow, kDotted);
    ASSERT_TRUE(created.ok()) << created.error;
    EXPECT_EQ(created.base_name, QStringLiteral("15.12.2026  21.05.07 (3) .avi"));
    EXPECT_EQ(ReadFile(In("15.12.2026  21.05.07 .avi")), QByteArray("first"));
    EXPECT_EQ(ReadFile(In("15.12.2026  21.05.07 (2) .avi")), QByteArray("second"));
}

// Two calls with the same instant: the second finds the first's file on disk and moves on to
// attempt 2.
TEST_F(CreateRecordFileTest, SameSecondTwice_SecondRecordingGetsSuffix) {
    ASSERT_TRUE(dir_.isValid());
    const CreatedRecordFile first = CreateRecordFile(dir_.path(), kNow, kDotted);
    const CreatedRecordFile second = CreateRecordFile(dir_.path(), kNow, kDotted);
    ASSERT_TRUE(first.ok());
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(first.base_name, QStringLiteral("15.12.2026  21.05.07 .avi"));
    EXPECT_EQ(second.base_name, QStringLiteral("15.12.2026  21.05.07 (2) .avi"));
}

// Fills every name from attempt 1 to kRecordFileAttempts. The call must then report EEXIST, return
// an empty path and leave the file count unchanged.
TEST_F(CreateRecordFileTest, EveryNameTaken_FailsWithEexistAndCreatesNothing) {
    ASSERT_TRUE(dir_.isValid());
    for (int attempt = 1; attempt <= kRecordFileAttempts; ++attempt) {
        WriteFile(In(RecordBaseName(QStringLiteral("15.12.2026"), kNow.time(), attempt)), "");
    }
    const CreatedRecordFile created = CreateRecordFile(dir_.path(), kNow, kDotted);
    EXPECT_FALSE(created.ok());
    EXPECT_EQ(created.error, EEXIST);
    EXPECT_TRUE(created.path.isEmpty());
    EXPECT_EQ(QDir(dir_.path()).entryList(QDir::Files).size(), kRecordFileAttempts);
}

// The folder is not made on demand: creation fails with ENOENT and nothing appears at that path.
TEST_F(CreateRecordFileTest, MissingFolder_FailsWithErrno) {
    ASSERT_TRUE(dir_.isValid());
    const CreatedRecordFile created = CreateRecordFile(In("absent"), kNow, kDotted);
    EXPECT_FALSE(created.ok());
    EXPECT_EQ(created.error, ENOENT);
    EXPECT_FALSE(QFileInfo::exists(In("absent")));
}

// The US short format writes 12/15/26. Unsanitised, those slashes would put the file in nested
// subfolders, so the name must read 12-15-26.
TEST_F(CreateRecordFileTest, DateTextWithSlashes_FileLandsInTheFolder) {
    ASSERT_TRUE(dir_.isValid());
    const CreatedRecordFile created =
        CreateRecordFile(dir_.path(), kNow, QStringLiteral("M/d/yy"),
                         QLocale(QLocale::English, QLocale::UnitedStates));
    ASSERT_TRUE(created.ok()) << created.error;
    EXPECT_EQ(created.base_name, QStringLiteral("12-15-26  21.05.07 .avi"));
    EXPECT_TRUE(QFileInfo::exists(In("12-15-26  21.05.07 .avi")));
}

// Date and time come from one QDateTime, so 23:59:59.999 stays on the 15th, and 00:00:00.001 on 1
// January gives 00.00.00. Each case yields a distinct name, so no suffix appears.
TEST_F(CreateRecordFileTest, AroundMidnight_DateAndTimeFromTheSameInstant) {
    ASSERT_TRUE(dir_.isValid());
    const struct {
        QDateTime now;
        QString expected;
    } cases[] = {
        {QDateTime(QDate(2026, 12, 15), QTime(23, 59, 59, 999)), "15.12.2026  23.59.59 .avi"},
        {QDateTime(QDate(2026, 12, 16), QTime(0, 0, 0, 0)), "16.12.2026  00.00.00 .avi"},
        {QDateTime(QDate(2026, 12, 31), QTime(23, 59, 59, 999)), "31.12.2026  23.59.59 .avi"},
        {QDateTime(QDate(2027, 1, 1), QTime(0, 0, 0, 1)), "01.01.2027  00.00.00 .avi"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected.toStdString());
        const CreatedRecordFile created = CreateRecordFile(dir_.path(), c.now, kDotted);
        ASSERT_TRUE(created.ok()) << created.error;
        EXPECT_EQ(created.base_name, c.expected);
    }
}

// A default QDateTime is invalid: the call returns EINVAL and the folder stays empty.
TEST_F(CreateRecordFileTest, InvalidTime_FailsWithoutCreatingAFile) {
    ASSERT_TRUE(dir_.isValid());
    const CreatedRecordFile created = CreateRecordFile(dir_.path(), QDateTime(), kDotted);
    EXPECT_FALSE(created.ok());
    EXPECT_EQ(created.error, EINVAL);
    EXPECT_TRUE(QDir(dir_.path()).isEmpty());
}

}  // namespace
}  // namespace recording
