// Record, Stop and the device switch: the states they leave, the files they name, their messages.
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "app_form_fixture.h"
#include "recording/avi_repair.h"

namespace apptest {
namespace {

using fake::FakeGraph;
using fake::Script;

// The name the first recording gets from the fixture's `now`: the date and time with two spaces
// between them, then " .avi".
const QString kFirstName = QStringLiteral("05.03.2024  14.07.09 .avi");

// The edit boxes are given a stale clock. Record resets them to 00, swaps which of Record and Stop
// is enabled, creates the Records folder with one file, and builds a new graph that writes to that
// file.
TEST_F(FormTest, Record_StartsTheClockNamesTheFileAndRecordsIntoIt) {
    MakePreviewing();
    form->Edit1->setText(QStringLiteral("07"));
    form->Edit2->setText(QStringLiteral("08"));
    form->Edit3->setText(QStringLiteral("09"));
    ASSERT_FALSE(QFileInfo::exists(RecordsPath()));

    form->Button1Click();

    EXPECT_TRUE(form->Timer2->isActive());
    EXPECT_FALSE(form->Button1->isEnabled());
    EXPECT_TRUE(form->Button2->isEnabled());
    EXPECT_EQ(form->Edit1->text(), QStringLiteral("00"));
    EXPECT_EQ(form->Edit2->text(), QStringLiteral("00"));
    EXPECT_EQ(form->Edit3->text(), QStringLiteral("00"));
    EXPECT_TRUE(state.IsRecording);
    EXPECT_EQ(state.RecordFileName, QDir(RecordsPath()).filePath(kFirstName));
    EXPECT_EQ(RecordFiles(), QStringList{kFirstName});
    EXPECT_EQ(Status(), QStringLiteral("файл: Records\\") + kFirstName);
    EXPECT_TRUE(messages.empty());

    // The output name must be set on the newly created graph: searching from `built` onward fails
    // if SetOutputFileName came earlier in the log.
    const std::size_t built = platform.Find("CoCreateInstance(FilterGraph)");
    ASSERT_NE(built, fake::FakePlatform::npos);
    EXPECT_NE(platform.Find("SetOutputFileName(" + state.RecordFileName.toStdString() + ")", built),
              fake::FakePlatform::npos);
    // A single live graph means the preview graph was released when the recording graph took its
    // place.
    EXPECT_EQ(platform.live_graphs(), 1);
    EXPECT_EQ(platform.last_graph()->output_file, state.RecordFileName.toStdWString());
    EXPECT_TRUE(platform.last_graph()->running);
}

// Both Record clicks fall in the same second of `now`, so the second file gets " (2)" before its
// extension instead of reusing the first name.
TEST_F(FormTest, RecordTwiceInOneSecond_SecondFileGetsItsOwnName) {
    MakePreviewing();
    form->Button1Click();
    form->Button2Click();
    form->Button1Click();

    const QString second = QStringLiteral("05.03.2024  14.07.09 (2) .avi");
    EXPECT_EQ(state.RecordFileName, QDir(RecordsPath()).filePath(second));
    EXPECT_EQ(Status(), QStringLiteral("файл: Records\\") + second);
    EXPECT_EQ(RecordFiles(), (QStringList{second, kFirstName}));
    EXPECT_TRUE(messages.empty());
}

// Only a microphone is scripted. Record then gives only the no-camera message: no clock, no
// Records folder and no platform call.
TEST_F(FormTest, RecordWithoutCamera_CameraMessageAndNothingElse) {
    platform.script().microphones = {Named(L"Mic 1")};
    Make();
    Forget();

    form->Button1Click();

    EXPECT_EQ(messages, std::vector<QString>{texts::kNoCameraAtStart});
    EXPECT_FALSE(state.IsRecording);
    EXPECT_FALSE(form->Timer2->isActive());
    EXPECT_FALSE(QFileInfo::exists(RecordsPath()));
    EXPECT_TRUE(platform.log().empty());
}

// A second Record during a recording is ignored even 3 seconds later: the same file, no new file,
// and the clock still shows the one tick already counted.
TEST_F(FormTest, RecordWhileRecording_ChangesNothing) {
    MakePreviewing();
    form->Button1Click();
    const QString name = state.RecordFileName;
    form->Timer2Timer();
    platform.ClearLog();
    now = now.addSecs(3);

    form->Button1Click();

    EXPECT_TRUE(platform.log().empty());
    EXPECT_EQ(state.RecordFileName, name);
    EXPECT_EQ(RecordFiles(), QStringList{kFirstName});
    EXPECT_EQ(form->Edit3->text(), QStringLiteral("01"));
    EXPECT_TRUE(messages.empty());
}

// Stop without a recording makes no platform call, shows no message and leaves the preview state
// as it was.
TEST_F(FormTest, StopWhenIdle_DoesNothing) {
    MakePreviewing();
    form->Button2Click();
    EXPECT_TRUE(platform.log().empty());
    EXPECT_TRUE(messages.empty());
    ExpectPreviewState();
}

// ---- a Records folder that cannot be used ----

struct FolderCase {
    const char* name;
    // Prepares the application directory; false skips the case.
    std::function<bool(const QString& application_dir)> prepare;
    // A subfolder appended to application_dir before prepare runs; an empty string leaves
    // application_dir unchanged.
    const char* application_subdir;
    // Permissions do not stop root: there the case runs in a copy of this test as another user.
    bool as_another_user_under_root = false;
};

void PrintTo(const FolderCase& c, std::ostream* os) { *os << c.name; }

class RecordFolderTest : public FormTest, public ::testing::WithParamInterface<FolderCase> {};

// Runs this one test in a new process of this binary as the user nobody; true when it passed
// there (and was not skipped).
::testing::AssertionResult PassesAsAnotherUser() {
    // The child is given a gtest filter naming this suite and test, so it runs only the current
    // test.
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const QString filter =
        QStringLiteral("--gtest_filter=%1.%2")
            .arg(QString::fromUtf8(test->test_suite_name()), QString::fromUtf8(test->name()));
    // A copy that user can run wherever this binary lies (a build folder under /root is not).
    QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/vistrel-as-nobody-XXXXXX"));
    // The binary is copied into a temporary folder opened to 0755, so that the other user can
    // reach and run the copy.
    const QString copy = dir.filePath(QStringLiteral("test"));
    // Fails at once if the temporary folder, its permissions or the copy cannot be made. On Linux,
    // /proc/self/exe resolves to the running binary.
    if (!dir.isValid() || ::chmod(QFile::encodeName(dir.path()).constData(), 0755) != 0 ||
        !QFile::copy(QFile::symLinkTarget(QStringLiteral("/proc/self/exe")), copy))
        return ::testing::AssertionFailure() << "cannot copy the test binary";
    QProcess child;
    child.setProcessChannelMode(QProcess::MergedChannels);
    // setpriv runs the copy with real and effective uid and gid 65534, no supplementary groups and
    // no inheritable capabilities.
    child.start(
        QStringLiteral("setpriv"),
        {QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
         QStringLiteral("--clear-groups"), QStringLiteral("--inh-caps=-all"), copy, filter});
    // The child gets up to 60 s, and a child still running after that counts as a failure.
    if (!child.waitForFinished(60000)) return ::testing::AssertionFailure() << "did not end";
    const QString output = QString::fromUtf8(child.readAll());
    // A pass needs a normal exit with code 0, gtest's line for one passed test, and no SKIPPED,
    // because a skipped child also exits with 0. On failure, the merged output is the message.
    if (child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0 ||
        !output.contains(QStringLiteral("[  PASSED  ] 1 test")) ||
        output.contains(QStringLiteral("SKIPPED")))
        return ::testing::AssertionFailure() << output.toStdString();
    return ::testing::AssertionSuccess();
}

TEST_P(RecordFolderTest, UnusableFolder_FolderMessageAndPreviewState) {
    const FolderCase& c = GetParam();
    // Under root, a flagged case reruns itself in the unprivileged child and takes that result,
    // since here the permissions would not block anything.
    if (c.as_another_user_under_root && ::geteuid() == 0) {
        EXPECT_TRUE(PassesAsAnotherUser());
        return;
    }
    if (*c.application_subdir)
        application_dir = QDir(application_dir).filePath(c.application_subdir);
    // prepare returns false when it could not set up the obstacle, for example when chmod does not
    // stop this user, and the case is then skipped.
    if (!c.prepare(application_dir)) GTEST_SKIP() << "permissions do not stop this user";
    MakePreviewing();

    form->Button1Click();
    // Writable again, so the folder can be cleaned up.
    ::chmod(QFile::encodeName(RecordsPath()).constData(), 0755);

    // One folder message, the preview state, no output file name and no new graph: the folder
    // check fails before any rebuild, so the preview graph keeps running.
    EXPECT_EQ(messages, std::vector<QString>{texts::kFolderNotWritable});
    ExpectPreviewState();
    EXPECT_FALSE(platform.LoggedStartingWith("SetOutputFileName("));
    EXPECT_FALSE(platform.Logged("CoCreateInstance(FilterGraph)"));
    EXPECT_TRUE(platform.last_graph()->running);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RecordFolderTest,
    ::testing::Values(
        // Records can be made neither beside the program (its folder is missing) nor in the
        // videos folder (a file stands where a parent folder should be).
        FolderCase{"CannotBeCreated",
                   [](const QString& dir) {
                       // dir is the original application folder with missing/bin added, so
                       // "../../home" is a file named home placed in the original folder.
                       QFile file(QDir::cleanPath(dir + QStringLiteral("/../../home")));
                       return file.open(QIODevice::WriteOnly);
                   },
                   "missing/bin"},
        FolderCase{"RecordsIsAFile",
                   [](const QString& dir) {
                       // A plain file named Records stands where the folder would be created.
                       QFile file(QDir(dir).filePath(QStringLiteral("Records")));
                       return file.open(QIODevice::WriteOnly);
                   },
                   ""},
        FolderCase{"ReadOnlyFolder",
                   [](const QString& dir) {
                       const QString records = QDir(dir).filePath(QStringLiteral("Records"));
                       // mkdir fails if Records already exists, and the case is then skipped
                       // through the false return.
                       if (!QDir().mkdir(records)) return false;
                       // 0555 leaves the folder readable and enterable but not writable.
                       return ::chmod(QFile::encodeName(records).constData(), 0555) == 0;
                   },
                   "", true}),
    CaseName());

// ---- installed where the program's folder cannot be written ----

TEST_F(FormTest, ProgramFolderNotWritable_RecordsIntoTheVideosFolderAndNamesItsPath) {
    // The program folder is set to usr/bin inside the test folder, so Records cannot be made
    // beside the program.
    application_dir = QDir(folder.path()).filePath(QStringLiteral("usr/bin"));
    // 300 MB is enough to start a recording; the disk cases below refuse to start with 150 MB.
    free_bytes = 300ull * 1000 * 1000;
    MakePreviewing();

    form->Button1Click();

    const QString records = QDir(videos_dir).filePath(QStringLiteral("Records"));
    EXPECT_TRUE(messages.empty());
    ASSERT_TRUE(state.IsRecording);
    EXPECT_EQ(state.RecordFileName, QDir(records).filePath(kFirstName));
    EXPECT_TRUE(QFileInfo(state.RecordFileName).isFile());
    // Nothing may appear in the program's own Records folder.
    EXPECT_FALSE(QFileInfo::exists(RecordsPath()));
    // Shown as the whole path: the file is not where "Records\" would send the user.
    EXPECT_EQ(Status(), QStringLiteral("файл: ") + QDir(records).filePath(kFirstName));
    // The disk guard looks at the disk being written.
    ASSERT_FALSE(free_bytes_asked.empty());
    EXPECT_EQ(free_bytes_asked.back(), records);
    free_bytes_asked.clear();
    // Invoking the timer's timeout signal directly runs one disk check at once, without waiting
    // for the interval.
    ASSERT_TRUE(QMetaObject::invokeMethod(form->DiskTimer, "timeout"));
    EXPECT_EQ(free_bytes_asked.back(), records);
}

// ---- a graph that cannot be built for the recording ----

TEST_F(FormTest, RecordBuildFails_MessagePreviewAgainAndNoEmptyFileLeft) {
    MakePreviewing();
    // The recording graph fails when the output file name is set, after the preview graph has
    // already been torn down.
    platform.script().set_output_file_name = E_FAIL;

    form->Button1Click();

    EXPECT_EQ(messages, std::vector<QString>{texts::kGraphError});
    ExpectPreviewState();
    EXPECT_TRUE(RecordFiles().isEmpty());
    // The preview was built again after the failed recording build.
    EXPECT_EQ(platform.Count("CoCreateInstance(FilterGraph)"), 2u);
    EXPECT_TRUE(platform.last_graph()->running);
    // An empty output_file shows that the running graph is a preview, not a recording.
    EXPECT_EQ(platform.last_graph()->output_file, L"");
    EXPECT_TRUE(state.MediaControl);
}

TEST_F(FormTest, RecordBuildAndPreviewFail_OneMessage) {
    MakePreviewing();
    // Every graph creation fails, so neither the recording graph nor the preview can be built, yet
    // the user sees one message, not two.
    platform.script().create_instance[Clsid::FilterGraph] = E_FAIL;

    form->Button1Click();

    EXPECT_EQ(messages, std::vector<QString>{texts::kGraphError});
    ExpectPreviewState();
    EXPECT_TRUE(RecordFiles().isEmpty());
    EXPECT_FALSE(state.MediaControl);
    EXPECT_EQ(platform.Count("CoCreateInstance(FilterGraph)"), 2u);
}

// ---- Stop ----

struct StopCase {
    const char* name;
    std::function<void(Script&)> script;
    // Whole message, or its beginning when `message_prefix` is set.
    QString message;
    // When true, the message is expected to be this text followed by a newline and some further
    // reason.
    bool message_prefix;
    bool previewing_after;
    // Whether a new graph is created after Stop, as shown by CoCreateInstance appearing in the
    // log.
    bool rebuilt;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class StopTest : public FormTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopTest, Stop_CompletesTheFileAndReturnsToPreview) {
    const StopCase& c = GetParam();
    MakePreviewing();
    RecordAndTick();
    // The recording graph's serial is kept so that a preview rebuilt after Stop can be told apart
    // from it.
    const int recording_graph = platform.last_graph()->serial;
    const QString file = state.RecordFileName;
    // The failure is scripted only after the recording has started, so it affects Stop alone.
    c.script(platform.script());
    platform.ClearLog();

    form->Button2Click();

    if (c.message.isEmpty()) {
        EXPECT_TRUE(messages.empty());
    } else {
        ASSERT_EQ(messages.size(), 1u);
        if (c.message_prefix) {
            EXPECT_TRUE(messages[0].startsWith(c.message + QLatin1Char('\n')))
                << messages[0].toStdString();
            // The message must go past the prefix and its newline, so its length must be greater
            // than the prefix's length plus one.
            EXPECT_GT(messages[0].size(), c.message.size() + 1);
        } else {
            EXPECT_EQ(messages[0], c.message);
        }
    }
    ExpectPreviewState();
    // The recording graph was stopped before anything else.
    ASSERT_FALSE(platform.log().empty());
    EXPECT_EQ(platform.log().front(), "Stop");
    // The recorded file stays on disk in every case, the timeout included.
    EXPECT_TRUE(QFileInfo::exists(file));
    EXPECT_EQ(platform.Logged("CoCreateInstance(FilterGraph)"), c.rebuilt);
    EXPECT_FALSE(platform.LoggedStartingWith("SetOutputFileName("));
    EXPECT_EQ(static_cast<bool>(state.MediaControl), c.previewing_after);
    if (c.previewing_after) {
        EXPECT_NE(platform.last_graph()->serial, recording_graph);
        EXPECT_TRUE(platform.last_graph()->running);
        EXPECT_EQ(platform.last_graph()->output_file, L"");
    }
}

// The cases: Succeeds gives no message and a preview. PreviewBuildFails completes the file but
// leaves no preview. A timeout gives the failure text followed by some reason, with no rebuild.
// The three write failures give fixed reason lines and still return to a preview.
INSTANTIATE_TEST_SUITE_P(
    Cases, StopTest,
    ::testing::Values(StopCase{"Succeeds", [](Script&) {}, QString(), false, true, true},
                      StopCase{"PreviewBuildFails",
                               [](Script& s) { s.create_instance[Clsid::FilterGraph] = E_FAIL; },
                               texts::kGraphError, false, false, true},
                      StopCase{"FileNotCompletedInTime", [](Script& s) { s.stop = VFW_E_TIMEOUT; },
                               texts::kRecordingFailed, true, false, false},
                      // A write that fails while Stop drains the file is told as that failure.
                      StopCase{"DiskFullWhileTheFileIsCompleted",
                               [](Script& s) {
                                   // Stop returns the write failure, and its event says the file
                                   // is full. The message shows the fixed no-space reason, not the
                                   // event's text.
                                   s.stop = VFW_E_FILE_WRITE_FAILED;
                                   s.stop_event = GraphEvent{GraphEvent::Kind::FileFull, true,
                                                             L"No space left on device", L""};
                               },
                               texts::kRecordingFailed + "\n" + recording::texts::kReasonNoSpace,
                               false, true, true},
                      StopCase{"WriteErrorWhileTheFileIsCompleted",
                               [](Script& s) {
                                   // Here the event's text is itself the reason shown, filled into
                                   // kReasonWriteError.
                                   s.stop = VFW_E_FILE_WRITE_FAILED;
                                   s.stop_event = GraphEvent{GraphEvent::Kind::FileWriteError, true,
                                                             L"Input/output error", L""};
                               },
                               texts::kRecordingFailed + "\n" +
                                   recording::texts::kReasonWriteError.arg("Input/output error"),
                               false, true, true},
                      StopCase{"DiskDoesNotConfirmTheFile",
                               [](Script& s) { s.stop = VFW_E_FILE_NOT_SYNCED; },
                               texts::kRecordingFailed + "\n" + recording::texts::kReasonNotSynced,
                               false, true, true}),
    CaseName());

// ---- switching devices ----

TEST_F(FormTest, SwitchWhileRecording_CompletesTheFileAndRecordsTheNewDeviceIntoANewOne) {
    MakePreviewing();
    RecordAndTick();
    const QString first = state.RecordFileName;
    // Two seconds later by `now`, so the second file is named 14.07.11.
    now = now.addSecs(2);
    form->ListBox1->setCurrentRow(1);
    platform.ClearLog();

    // A double-click on row 1 stops the recording graph first, then records Cam B into a new file
    // in the same Records folder.
    form->ListBox1DblClick();

    const QString second_name = QStringLiteral("05.03.2024  14.07.11 .avi");
    EXPECT_TRUE(messages.empty());
    ASSERT_FALSE(platform.log().empty());
    EXPECT_EQ(platform.log().front(), "Stop");
    EXPECT_EQ(state.RecordFileName, QDir(RecordsPath()).filePath(second_name));
    EXPECT_TRUE(platform.Logged("BindToObject(Cam B)"));
    EXPECT_TRUE(platform.Logged("SetOutputFileName(" + state.RecordFileName.toStdString() + ")"));
    EXPECT_EQ(platform.last_graph()->output_file, state.RecordFileName.toStdWString());
    EXPECT_TRUE(platform.last_graph()->running);
    EXPECT_EQ(fake::As<fake::FakeFilter>(state.VideoFilter)->device().name, L"Cam B");
    EXPECT_EQ(RecordFiles(), (QStringList{kFirstName, second_name}));
    EXPECT_TRUE(QFileInfo::exists(first));
    EXPECT_EQ(Status(), QStringLiteral("файл: Records\\") + second_name);
    // The title shows the preview caption until the next clock tick.
    EXPECT_EQ(form->windowTitle(), QStringLiteral("Режим просмотра"));
    EXPECT_TRUE(state.IsRecording);
    EXPECT_FALSE(form->Button1->isEnabled());
    EXPECT_TRUE(form->Button2->isEnabled());

    // The clock goes on counting the whole recording.
    form->Timer2Timer();
    // The switch does not reset the clock, so the count continues from the first file.
    EXPECT_EQ(form->windowTitle(), QStringLiteral("00:00:03"));
}

// Switching while previewing rebuilds only the preview with Cam B: no output file and no Records
// folder.
TEST_F(FormTest, SwitchWhilePreviewing_RebuildsWithTheNewDevice) {
    MakePreviewing();
    form->ListBox1->setCurrentRow(1);

    form->ListBox1DblClick();

    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(fake::As<fake::FakeFilter>(state.VideoFilter)->device().name, L"Cam B");
    EXPECT_TRUE(platform.last_graph()->running);
    EXPECT_FALSE(platform.LoggedStartingWith("SetOutputFileName("));
    EXPECT_FALSE(QFileInfo::exists(RecordsPath()));
    EXPECT_EQ(form->windowTitle(), QStringLiteral("Режим просмотра"));
    EXPECT_FALSE(state.IsRecording);
}

struct SwitchFailureCase {
    const char* name;
    // Given the script and the Records folder.
    std::function<void(Script&, const QString&)> script;
    QString message;
    bool message_prefix;
    bool previewing_after;
    // Where the first recording is afterwards.
    const char* folder_after;
};

void PrintTo(const SwitchFailureCase& c, std::ostream* os) { *os << c.name; }

class SwitchFailureTest : public FormTest,
                          public ::testing::WithParamInterface<SwitchFailureCase> {};

TEST_P(SwitchFailureTest, FailedSwitchWhileRecording_OneMessageThenPreviewState) {
    const SwitchFailureCase& c = GetParam();
    MakePreviewing();
    RecordAndTick();
    now = now.addSecs(2);
    c.script(platform.script(), RecordsPath());
    platform.ClearLog();

    // A double-click on the second list switches devices during the recording, with the failure
    // scripted just before it.
    form->ListBox2DblClick();

    ASSERT_EQ(messages.size(), 1u);
    if (c.message_prefix)
        EXPECT_TRUE(messages[0].startsWith(c.message + QLatin1Char('\n')));
    else
        EXPECT_EQ(messages[0], c.message);
    ExpectPreviewState();
    EXPECT_EQ(static_cast<bool>(state.MediaControl), c.previewing_after);
    if (c.previewing_after) {
        EXPECT_TRUE(platform.last_graph()->running);
        EXPECT_EQ(platform.last_graph()->output_file, L"");
    }
    // Only the first, completed recording is left.
    QStringList files = QDir(QDir(application_dir).filePath(QString::fromLatin1(c.folder_after)))
                            .entryList(QDir::Files | QDir::NoDotAndDotDot);
    // The first file must be the only file in folder_after, so a failed switch leaves no empty
    // second file behind.
    EXPECT_EQ(files, QStringList{kFirstName});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SwitchFailureTest,
    ::testing::Values(
        SwitchFailureCase{"RecordingBuildFails",
                          [](Script& s, const QString&) {
                              // Only the capture video stream fails to render, so the recording
                              // build fails while a preview can still be built.
                              s.render_stream[{PinCategory::Capture, MediaType::Video}] = E_FAIL;
                          },
                          texts::kGraphError, false, true, "Records"},
        SwitchFailureCase{
            "EveryBuildFails",
            [](Script& s, const QString&) { s.create_instance[Clsid::FilterGraph] = E_FAIL; },
            texts::kGraphError, false, false, "Records"},
        // Records replaced by a file while the first recording ran.
        SwitchFailureCase{"FolderGone",
                          [](Script&, const QString& records) {
                              // Renaming Records keeps the first recording in Records.old, and a
                              // file then takes the name Records, so the new recording has no
                              // folder.
                              ASSERT_TRUE(QDir().rename(records, records + QStringLiteral(".old")));
                              ASSERT_TRUE(QFile(records).open(QIODevice::WriteOnly));
                          },
                          texts::kFolderNotWritable, false, true, "Records.old"},
        SwitchFailureCase{"FileNotCompletedInTime",
                          [](Script& s, const QString&) { s.stop = VFW_E_TIMEOUT; },
                          texts::kRecordingFailed, true, false, "Records"}),
    CaseName());

// The preview rebuild for the new camera fails: one graph message, no media control, and the
// form's idle title.
TEST_F(FormTest, SwitchFailsWhilePreviewing_GraphMessage) {
    MakePreviewing();
    platform.script().render_stream[{PinCategory::Preview, MediaType::Video}] = E_FAIL;

    form->ListBox1DblClick();

    EXPECT_EQ(messages, std::vector<QString>{texts::kGraphError});
    EXPECT_FALSE(state.MediaControl);
    EXPECT_EQ(form->windowTitle(), QStringLiteral("Vistrel 7"));
}

// With no camera, each double-click gives its own list message and makes no platform call.
TEST_F(FormTest, DoubleClickWithoutCameras_ListMessagesAndNoGraph) {
    platform.script().microphones = {Named(L"Mic 1")};
    Make();
    Forget();

    form->ListBox1DblClick();
    form->ListBox2DblClick();

    EXPECT_EQ(messages, (std::vector<QString>{texts::kCameraNotFound, texts::kCameraNotChosen}));
    EXPECT_TRUE(platform.log().empty());
}

// ---- failures while the graph runs ----

TEST_F(FormTest, ErrorWhileRecording_RecordingStoppedWithTheReason) {
    MakePreviewing();
    RecordAndTick();
    const QString file = state.RecordFileName;
    platform.ClearLog();

    // A runtime error from the recording graph stops it without running it again and shows the
    // error's text under the failure message. The recording file is kept.
    ASSERT_TRUE(platform.last_graph()->RaiseError(L"Камера отключена"));

    EXPECT_EQ(messages,
              std::vector<QString>{texts::kRecordingFailed + QStringLiteral("\nКамера отключена")});
    ExpectPreviewState();
    EXPECT_FALSE(state.MediaControl);
    EXPECT_TRUE(platform.Logged("Stop"));
    EXPECT_FALSE(platform.Logged("Run"));
    EXPECT_TRUE(QFileInfo::exists(file));

    // Stop has nothing left to do.
    messages.clear();
    platform.ClearLog();
    // Once the error has ended the recording, Stop makes no call and shows no message.
    form->Button2Click();
    EXPECT_TRUE(messages.empty());
    EXPECT_TRUE(platform.log().empty());
}

// The camera fails once the recording graph runs (busy, unplugged): nothing reached the file.
TEST_F(FormTest, CameraFailsAsTheRecordingStarts_MessageAndNoEmptyFileLeft) {
    MakePreviewing();
    // With written cleared, the fake graph writes nothing, so the file created for the recording
    // stays empty and must be removed.
    platform.script().written.clear();
    form->Button1Click();
    ASSERT_TRUE(state.IsRecording);

    ASSERT_TRUE(platform.last_graph()->RaiseError(L"Device is busy."));

    EXPECT_EQ(messages,
              std::vector<QString>{texts::kRecordingFailed + QStringLiteral("\nDevice is busy.")});
    ExpectPreviewState();
    EXPECT_TRUE(RecordFiles().isEmpty());
}

TEST_F(FormTest, StopBeforeAnythingWasWritten_NoFileAndNoMessage) {
    MakePreviewing();
    platform.script().written.clear();
    form->Button1Click();

    // Stopping before any data was written removes the empty file silently and goes back to a
    // running preview.
    form->Button2Click();

    EXPECT_TRUE(messages.empty());
    ExpectPreviewState();
    EXPECT_TRUE(RecordFiles().isEmpty());
    EXPECT_TRUE(platform.last_graph()->running);
}

// The graph writes through the descriptor that created the file: a link put at its name while
// it records leads nowhere.
TEST_F(FormTest, NameSwappedForALinkWhileRecording_TheCreatedFileGetsTheRecording) {
    MakePreviewing();
    form->Button1Click();
    // The log shows the graph was handed the descriptor of the file Record created.
    ASSERT_TRUE(platform.Logged("SetFileDescriptor"));
    const QString path = state.RecordFileName;
    const QString target = QDir(application_dir).filePath(QStringLiteral("precious.txt"));
    {
        QFile precious(target);
        ASSERT_TRUE(precious.open(QIODevice::WriteOnly));
        precious.write("keep me");
    }
    // The real file is moved away and a symlink to precious.txt is put at the recording's name.
    ASSERT_TRUE(QFile::rename(path, path + QStringLiteral(".moved")));
    ASSERT_TRUE(QFile::link(target, path));

    form->Button2Click();

    QFile moved(path + QStringLiteral(".moved"));
    ASSERT_TRUE(moved.open(QIODevice::ReadOnly));
    // The moved file holds the complete AVI and the link's target keeps its text, so completing
    // the file went through the descriptor, not the name.
    EXPECT_EQ(moved.readAll().toStdString(), fake::CompleteAvi());
    QFile precious(target);
    ASSERT_TRUE(precious.open(QIODevice::ReadOnly));
    EXPECT_EQ(precious.readAll(), QByteArray("keep me"));
    EXPECT_TRUE(messages.empty());
}

struct FileFailureCase {
    const char* name;
    GraphEvent::Kind kind;
    std::wstring reason;
    // The second line expected in the message, between the failure text and the repair note.
    QString line;
};

void PrintTo(const FileFailureCase& c, std::ostream* os) { *os << c.name; }

class FileFailureTest : public FormTest, public ::testing::WithParamInterface<FileFailureCase> {
  protected:
    // A real recording of the multiplexer, cut inside its data as a failed writer leaves it.
    static void SetUpTestSuite() {
        FormTest::SetUpTestSuite();
        // The temporary folder is removed when this function returns; only the cut bytes are kept
        // in cut_.
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("whole.avi"));
        QProcess launch;
        // gst-launch writes 30 frames of 160x120 test video, encoded as JPEG, into an AVI file.
        launch.start(
            QStringLiteral("gst-launch-1.0"),
            {QStringLiteral("-q"), QStringLiteral("-e"), QStringLiteral("videotestsrc"),
             QStringLiteral("num-buffers=30"), QStringLiteral("!"),
             QStringLiteral("video/x-raw,width=160,height=120,framerate=30/1"), QStringLiteral("!"),
             QStringLiteral("jpegenc"), QStringLiteral("!"), QStringLiteral("avimux"),
             QStringLiteral("!"), QStringLiteral("filesink"), QStringLiteral("location=") + path});
        // If the run fails or takes over 30 s, cut_ stays empty and every case skips.
        if (!launch.waitForFinished(30000) || launch.exitCode() != 0) return;
        QFile file(path);
        if (file.open(QIODevice::ReadOnly)) {
            const QByteArray whole = file.readAll();
            // Keeps the first two thirds: a 9000-byte file gives 6000 bytes, dropping the final
            // third so the data stops partway.
            cut_ = whole.left(whole.size() * 2 / 3).toStdString();
        }
    }
    static inline std::string cut_;
};

// The file failed, not the camera: the reason, what became of the file, and the preview again.
TEST_P(FileFailureTest, FileFailsWhileRecording_ReasonFileStateAndPreviewAgain) {
    const FileFailureCase& c = GetParam();
    MakePreviewing();
    // The skip comes after MakePreviewing, so the fixture is already built when a case is skipped.
    if (cut_.empty()) GTEST_SKIP() << "no recording could be made with gst-launch-1.0";
    // The writer gave up before the index: the file is repaired as far as it was written.
    platform.script().written = cut_;
    form->Button1Click();
    const QString file = state.RecordFileName;
    platform.ClearLog();

    ASSERT_TRUE(platform.last_graph()->RaiseError(c.reason, c.kind));

    ASSERT_EQ(messages.size(), 1u);
    // Three lines joined by newlines: the failure text, the case's reason, and the note that the
    // file was repaired.
    EXPECT_EQ(messages[0],
              QStringList({texts::kRecordingFailed, c.line, recording::texts::kFileRepaired})
                  .join(QLatin1Char('\n')));
    ExpectPreviewState();
    EXPECT_TRUE(platform.last_graph()->running);
    EXPECT_EQ(platform.last_graph()->output_file, L"");
    // Running RepairAviFile on the file afterwards reports Complete.
    EXPECT_EQ(recording::RepairAviFile(QFile::encodeName(file).toStdString()),
              recording::RepairOutcome::Complete);
}

// WriteError shows the graph's reason inside its line. NoSpace and Stalled have an empty reason
// and use fixed texts.
INSTANTIATE_TEST_SUITE_P(
    Cases, FileFailureTest,
    ::testing::Values(FileFailureCase{"WriteError", GraphEvent::Kind::FileWriteError,
                                      L"File too large",
                                      QStringLiteral("Ошибка записи файла: File too large")},
                      FileFailureCase{"NoSpace", GraphEvent::Kind::FileFull, L"",
                                      recording::texts::kReasonNoSpace},
                      FileFailureCase{"Stalled", GraphEvent::Kind::FileStalled, L"",
                                      recording::texts::kReasonStalled}),
    CaseName());

TEST_F(FormTest, DiskFallsBehind_ToldInTheStatusBarTheRecordingGoesOnAndStopSaysWhatWasLost) {
    MakePreviewing();
    form->Button1Click();
    const QString file_status = Status();
    FakeGraph* graph = platform.last_graph();
    platform.ClearLog();

    // FileBehind is a warning, not a failure: no message and no Stop, and the recording goes on.
    // The status bar gets the warning in front of the file line.
    ASSERT_TRUE(graph->RaiseError(L"", GraphEvent::Kind::FileBehind));

    EXPECT_TRUE(messages.empty());
    EXPECT_TRUE(state.IsRecording);
    EXPECT_TRUE(graph->running);
    EXPECT_FALSE(platform.Logged("Stop"));
    EXPECT_TRUE(Status().startsWith(texts::kDiskBehind)) << Status().toStdString();
    EXPECT_TRUE(Status().endsWith(file_status)) << Status().toStdString();

    // 7300 ms lost is shown as "7,3" seconds, with a comma as the decimal mark.
    graph->lost_ms = 7300;
    form->Button2Click();
    EXPECT_EQ(messages,
              std::vector<QString>{QStringList({recording::texts::kPartLost,
                                                recording::texts::kReasonDiskLost.arg("7,3")})
                                       .join(QLatin1Char('\n'))});
    ExpectPreviewState();
}

TEST_F(FormTest, ErrorWhilePreviewing_GraphMessageAndNothingRuns) {
    MakePreviewing();

    // An error while previewing gives the graph message, clears media control, and leaves the
    // graph stopped with no new Run.
    ASSERT_TRUE(platform.last_graph()->RaiseError(L"Камера отключена"));

    EXPECT_EQ(messages, std::vector<QString>{texts::kGraphError});
    EXPECT_FALSE(state.MediaControl);
    EXPECT_FALSE(platform.last_graph()->running);
    EXPECT_FALSE(platform.Logged("Run"));
}

// ---- the recording clock ----

TEST_F(FormTest, ClockTick_CaptionNoteAndBlink) {
    MakePreviewing();
    // BlinkTicks starts at 5 to show that the count carries over from earlier recordings into this
    // one.
    state.BlinkTicks = 5;
    form->Button1Click();

    form->Timer2Timer();
    EXPECT_EQ(form->windowTitle(), QStringLiteral("00:00:01"));
    EXPECT_EQ(form->Edit3->text(), QStringLiteral("01"));
    // The blink goes on from earlier recordings: the sixth tick is even, so the lamp is lit.
    EXPECT_EQ(state.BlinkTicks, 6);
    EXPECT_EQ(Picture(form->I2), Picture(form->Image1));

    // With CB1 checked, the title gets the motion note after the time and the lamp shows Image3.
    // Unchecking it brings back the plain time and Image1.
    form->CB1->setChecked(true);
    form->Timer2Timer();
    EXPECT_EQ(form->windowTitle(),
              QStringLiteral("00:00:02   Запись остановиться если в течении одной минуты не "
                             "будит движения"));
    EXPECT_EQ(Picture(form->I2), Picture(form->Image3));

    form->CB1->setChecked(false);
    form->Timer2Timer();
    EXPECT_EQ(form->windowTitle(), QStringLiteral("00:00:03"));
    EXPECT_EQ(Picture(form->I2), Picture(form->Image1));
}

}  // namespace
}  // namespace apptest

namespace apptest {
namespace {

// ---- free disk space ----

constexpr quint64 kMegabyte = 1000 * 1000;

struct DiskCase {
    const char* name;
    // The free space reported when Record is clicked; cases that start recording then drop it to
    // 50 MB.
    quint64 free_at_start;
    std::function<void(Script&)> script;
    // The one message, or empty where either of two failures may be the one reported.
    QString message;
};

void PrintTo(const DiskCase& c, std::ostream* os) { *os << c.name; }

class DiskSpaceTest : public FormTest, public ::testing::WithParamInterface<DiskCase> {};

TEST_P(DiskSpaceTest, TooLittleSpace_RecordingEndsWithOneMessage) {
    const DiskCase& c = GetParam();
    MakePreviewing();
    free_bytes = c.free_at_start;
    form->Button1Click();
    // Only if Record started does the test lower the free space, script the case's failure and
    // fire one disk check.
    if (state.IsRecording) {
        ASSERT_TRUE(form->DiskTimer->isActive());
        free_bytes = 50 * kMegabyte;
        // The failure is scripted after the recording starts, so it affects only the stop that the
        // disk check causes.
        c.script(platform.script());
        ASSERT_TRUE(QMetaObject::invokeMethod(form->DiskTimer, "timeout"));
    }

    ASSERT_EQ(messages.size(), 1u) << ::testing::PrintToString(messages);
    if (!c.message.isEmpty()) {
        EXPECT_EQ(messages[0], c.message);
    }
    ExpectPreviewState();
    // The disk timer must be stopped once the recording has ended.
    EXPECT_FALSE(form->DiskTimer->isActive());
}

TEST_F(FormTest, FreeSpaceThatDoesNotAnswer_HoldsNeitherRecordNorTheDiskCheck) {
    MakePreviewing();
    std::promise<void> answer;
    // The fixture's free-space answer is held on this shared future until answer is set.
    free_bytes_held = answer.get_future().share();
    // Told, this would refuse the recording and then stop it.
    free_bytes = 50 * kMegabyte;

    const auto start = std::chrono::steady_clock::now();
    form->Button1Click();
    ASSERT_TRUE(state.IsRecording) << "no answer is no reason to refuse";
    for (int tick = 0; tick < 3; ++tick)
        ASSERT_TRUE(QMetaObject::invokeMethod(form->DiskTimer, "timeout"));
    // Record and three disk checks must all return within 2 s, so none of them waits for the held
    // answer.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_TRUE(state.IsRecording);
    EXPECT_TRUE(messages.empty());

    // The disk answers: a later check learns how little is free and stops the recording.
    answer.set_value();
    // Up to 200 checks 10 ms apart, about 2 s in all, for one of them to learn the answer and stop
    // the recording.
    for (int tick = 0; tick < 200 && state.IsRecording; ++tick) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(QMetaObject::invokeMethod(form->DiskTimer, "timeout"));
    }
    EXPECT_EQ(messages, std::vector<QString>{texts::kDiskFull});
    ExpectPreviewState();
}

// AtStart is refused at Record with 150 MB. The other cases start with 500 MB and hit 50 MB while
// recording. The last two expect no fixed text, since either the disk message or the scripted
// failure may be the one shown.
INSTANTIATE_TEST_SUITE_P(
    Cases, DiskSpaceTest,
    ::testing::Values(DiskCase{"AtStart", 150 * kMegabyte, [](Script&) {}, texts::kDiskFull},
                      DiskCase{"WhileRecording", 500 * kMegabyte, [](Script&) {}, texts::kDiskFull},
                      DiskCase{"WhileRecordingAndTheStopTimesOut", 500 * kMegabyte,
                               [](Script& s) { s.stop = VFW_E_TIMEOUT; }, QString()},
                      DiskCase{"WhileRecordingAndThePreviewFails", 500 * kMegabyte,
                               [](Script& s) { s.create_instance[Clsid::FilterGraph] = E_FAIL; },
                               QString()}),
    CaseName());

}  // namespace
}  // namespace apptest
