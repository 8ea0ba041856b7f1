// Devices that go away or will not start, and signals while a message box is open: what the
// window says, what becomes of the recording, and how the preview comes back with nobody at the
// screen.
#include <QApplication>
#include <QEventLoop>
#include <QFile>
#include <QMessageBox>
#include <QTimer>

#include "app_form_fixture.h"

namespace apptest {
namespace {

using Device = GraphEvent::Device;

const QString kFirstName = QStringLiteral("05.03.2024  14.07.09 .avi");

// Our message boxes now shown on the (offscreen) screen.
QList<QMessageBox*> ShownBoxes() {
    QList<QMessageBox*> shown;
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible())
            shown.append(box);
    return shown;
}

struct RecordingDeviceCase {
    const char* name;
    Device device;
    bool streamed;
    bool written;  // the graph had written the file when the device failed
    std::wstring reason;
    QString heading;
    bool file_kept;
    bool microphone_kept;  // the preview built again still has the microphone
};

void PrintTo(const RecordingDeviceCase& c, std::ostream* os) { *os << c.name; }

class RecordingDeviceTest : public FormTest,
                            public ::testing::WithParamInterface<RecordingDeviceCase> {};

// The recording ends with what happened said, not as a failed graph build or a failed recording,
// and the preview is built again as after Stop.
TEST_P(RecordingDeviceTest, DeviceFailsWhileRecording_SaysWhatHappenedAndPreviewsAgain) {
    const RecordingDeviceCase& c = GetParam();
    MakePreviewing();
    if (!c.written) platform.script().written.clear();
    form->Button1Click();
    ASSERT_TRUE(state.IsRecording);
    const int recording_graph = platform.last_graph()->serial;
    platform.ClearLog();

    ASSERT_TRUE(platform.last_graph()->RaiseDeviceError(c.reason, c.device, c.streamed));

    EXPECT_EQ(messages, std::vector<QString>{c.heading + QLatin1Char('\n') +
                                             QString::fromStdWString(c.reason)});
    ExpectPreviewState();
    EXPECT_EQ(RecordFiles(), c.file_kept ? QStringList{kFirstName} : QStringList{});
    EXPECT_GT(platform.last_graph()->serial, recording_graph);
    EXPECT_TRUE(platform.last_graph()->running);
    EXPECT_EQ(platform.last_graph()->output_file, L"");
    EXPECT_TRUE(form->DeviceTimer->isActive());
    EXPECT_EQ(Selected(form->ListBox2), c.microphone_kept ? 0 : -1);
    EXPECT_EQ(platform.Logged("BindToObject(Mic 1)"), c.microphone_kept);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RecordingDeviceTest,
    ::testing::Values(RecordingDeviceCase{"CameraLost", Device::Camera, true, true,
                                          L"Device \"Cam A\" was lost.",
                                          texts::kCameraLostRecording, true, true},
                      RecordingDeviceCase{"CameraBusyAtRecord", Device::Camera, false, false,
                                          L"Device \"Cam A\" is busy.", texts::kCameraRefused,
                                          false, true}),
    CaseName());

// A microphone gone since the preview (or taken by another program) when Record is pressed: the
// picture is recorded into the file Record made, told once, and what is recorded next has no
// microphone to refuse.
TEST_F(FormTest, MicrophoneMissingAtRecord_ThePictureIsRecordedAndToldOnce) {
    MakePreviewing();
    form->Button1Click();
    ASSERT_TRUE(state.IsRecording);
    const int refused_graph = platform.last_graph()->serial;
    const std::string whole = platform.script().written;
    // Refused while the graph starts: nothing was written.
    platform.script().written.clear();
    platform.ClearLog();

    ASSERT_TRUE(platform.last_graph()->RaiseDeviceError(L"Could not open \"Mic 1\".",
                                                        Device::Microphone, false));

    EXPECT_EQ(messages, std::vector<QString>{texts::kMicrophoneRefusedRecording +
                                             QStringLiteral("\nCould not open \"Mic 1\".")});
    EXPECT_TRUE(state.IsRecording);
    EXPECT_GT(platform.last_graph()->serial, refused_graph);
    EXPECT_TRUE(platform.last_graph()->running);
    EXPECT_NE(platform.last_graph()->output_file, L"");
    EXPECT_FALSE(platform.Logged("BindToObject(Mic 1)"));
    EXPECT_EQ(Selected(form->ListBox2), -1);
    EXPECT_TRUE(form->Button2->isEnabled());
    EXPECT_TRUE(form->Timer2->isActive());
    EXPECT_EQ(Status(), QStringLiteral("файл: Records\\") + kFirstName);

    platform.script().written = whole;
    messages.clear();
    form->Button2Click();
    EXPECT_TRUE(messages.empty());
    ExpectPreviewState();
    EXPECT_EQ(RecordFiles(), QStringList{kFirstName});
    platform.ClearLog();
    form->Button1Click();
    EXPECT_TRUE(state.IsRecording);
    EXPECT_FALSE(platform.Logged("BindToObject(Mic 1)"));
    EXPECT_TRUE(messages.empty());
}

// Where the graph cannot be built even without the microphone, the recording ends as one that
// never started, and the preview is built again without it.
TEST_F(FormTest, MicrophoneMissingAtRecordAndNoGraphWithoutIt_TheRecordingIsNotStarted) {
    MakePreviewing();
    form->Button1Click();
    ASSERT_TRUE(state.IsRecording);
    platform.script().written.clear();
    platform.script().render_stream[{PinCategory::Capture, MediaType::Video}] = E_FAIL;

    ASSERT_TRUE(platform.last_graph()->RaiseDeviceError(L"Could not open \"Mic 1\".",
                                                        Device::Microphone, false));

    EXPECT_EQ(messages, std::vector<QString>{texts::kMicrophoneRefused +
                                             QStringLiteral("\nCould not open \"Mic 1\".")});
    ExpectPreviewState();
    EXPECT_EQ(RecordFiles(), QStringList{});
    EXPECT_TRUE(platform.last_graph()->running);
    EXPECT_EQ(platform.last_graph()->output_file, L"");
    EXPECT_EQ(Selected(form->ListBox2), -1);
}

TEST_F(FormTest, MicrophoneLostWhileRecording_TheRecordingGoesOnAndIsToldOnce) {
    MakePreviewing();
    form->Button1Click();
    const int recording_graph = platform.last_graph()->serial;
    platform.ClearLog();

    ASSERT_TRUE(
        platform.last_graph()->RaiseDeviceError(L"Device \"Mic 1\" was lost.", Device::Microphone,
                                                true));

    EXPECT_EQ(messages, std::vector<QString>{texts::kMicrophoneLostRecording +
                                             QStringLiteral("\nDevice \"Mic 1\" was lost.")});
    EXPECT_TRUE(state.IsRecording);
    EXPECT_EQ(platform.last_graph()->serial, recording_graph);
    EXPECT_TRUE(platform.last_graph()->running);
    EXPECT_FALSE(platform.Logged("Stop"));
    EXPECT_EQ(Status(), QStringLiteral("файл: Records\\") + kFirstName);

    messages.clear();
    form->Button2Click();
    EXPECT_TRUE(messages.empty());
    ExpectPreviewState();
    EXPECT_EQ(RecordFiles(), QStringList{kFirstName});
}

TEST_F(FormTest, MicrophoneLostWhilePreviewing_ToldAndThePictureGoesOn) {
    MakePreviewing();
    const int preview_graph = platform.last_graph()->serial;

    ASSERT_TRUE(platform.last_graph()->RaiseDeviceError(L"gone", Device::Microphone, true));

    EXPECT_EQ(messages, std::vector<QString>{texts::kMicrophoneLost + QStringLiteral("\ngone")});
    EXPECT_EQ(platform.last_graph()->serial, preview_graph);
    EXPECT_TRUE(platform.last_graph()->running);
    EXPECT_TRUE(state.MediaControl);
}

// A camera that drops off and stays away: one message, the preview built again at once and then
// every few seconds without a word, until the camera shows pictures for a while.
TEST_F(FormTest, CameraLostWhilePreviewing_ToldOnceThenTriedAgainQuietlyUntilBack) {
    MakePreviewing();

    ASSERT_TRUE(platform.last_graph()->RaiseDeviceError(L"lost", Device::Camera, true));

    EXPECT_EQ(messages, std::vector<QString>{texts::kCameraLost + QStringLiteral("\nlost")});
    EXPECT_NE(messages[0], texts::kGraphError);
    EXPECT_TRUE(platform.last_graph()->running);
    EXPECT_TRUE(form->DeviceTimer->isActive());
    EXPECT_EQ(form->DeviceTimer->interval(), TForm1::kDeviceRetryIntervalMs);

    for (int attempt = 0; attempt < 3; ++attempt) {
        const int serial = platform.last_graph()->serial;
        ASSERT_TRUE(platform.last_graph()->RaiseDeviceError(L"busy", Device::Camera, false));
        EXPECT_FALSE(state.MediaControl);
        form->DeviceTimerTimer();
        EXPECT_EQ(platform.last_graph()->serial, serial + 1);
        EXPECT_TRUE(platform.last_graph()->running);
    }
    // A build that fails at once is tried again as well.
    platform.script().create_instance[CLSID_FilterGraph] = E_FAIL;
    ASSERT_TRUE(platform.last_graph()->RaiseDeviceError(L"busy", Device::Camera, false));
    form->DeviceTimerTimer();
    EXPECT_FALSE(state.MediaControl);
    platform.script().create_instance.erase(CLSID_FilterGraph);
    form->DeviceTimerTimer();
    ASSERT_TRUE(state.MediaControl);
    // Lost again before it was back for long: the same outage, told no more.
    ASSERT_TRUE(platform.last_graph()->RaiseDeviceError(L"lost", Device::Camera, true));
    EXPECT_EQ(messages.size(), 1u);

    // Pictures for a moment only: left to come up, not built again.
    const int serial = platform.last_graph()->serial;
    platform.last_graph()->shown_ms = 100;
    form->DeviceTimerTimer();
    EXPECT_EQ(platform.last_graph()->serial, serial);
    EXPECT_TRUE(form->DeviceTimer->isActive());
    // Pictures for a while: back. A loss from now on is a new one, and told.
    platform.last_graph()->shown_ms = TForm1::kDeviceSteadyMs;
    form->DeviceTimerTimer();
    EXPECT_FALSE(form->DeviceTimer->isActive());
    EXPECT_EQ(platform.last_graph()->serial, serial);
    ASSERT_TRUE(platform.last_graph()->RaiseDeviceError(L"lost", Device::Camera, true));
    EXPECT_EQ(messages.size(), 2u);
    // A failure that is no device's is still the failed graph's message.
    messages.clear();
    platform.last_graph()->shown_ms = TForm1::kDeviceSteadyMs;
    form->DeviceTimerTimer();
    ASSERT_TRUE(platform.last_graph()->RaiseError(L"internal data stream error"));
    EXPECT_EQ(messages, std::vector<QString>{texts::kGraphError});
}

// Plugged in again, a camera may be listed at another place (another node, another PipeWire
// id): a retry binds what is listed under the chosen row's name now, the lists staying as they
// are.
TEST_F(FormTest, CameraBackListedElsewhere_TheRetryBindsItUnderItsName) {
    MakePreviewing();
    ASSERT_TRUE(platform.last_graph()->RaiseDeviceError(L"lost", Device::Camera, true));
    platform.script().cameras = {Named(L"Cam B"), Named(L"Other"), Named(L"Cam A")};
    ASSERT_TRUE(platform.last_graph()->RaiseDeviceError(L"gone", Device::Camera, false));
    platform.ClearLog();

    form->DeviceTimerTimer();

    EXPECT_TRUE(platform.Logged("BindToObject(Cam A)"));
    EXPECT_FALSE(platform.Logged("BindToObject(Cam B)"));
    EXPECT_TRUE(platform.Logged("BindToObject(Mic 1)"));
    EXPECT_EQ(Rows(form->ListBox1), (std::vector<QString>{QStringLiteral("Cam A"),
                                                          QStringLiteral("Cam B")}));
    EXPECT_TRUE(platform.last_graph()->running);
}

// A microphone gone for good fails the whole graph with it: the tries go on without it, so the
// picture comes back (and record on motion records it, without sound).
TEST_F(FormTest, MicrophoneMissingWhileTriedAgain_ThePictureComesBackWithoutIt) {
    MakePreviewing();
    ASSERT_TRUE(platform.last_graph()->RaiseDeviceError(L"lost", Device::Camera, true));
    ASSERT_TRUE(platform.last_graph()->RaiseDeviceError(L"gone", Device::Microphone, false));
    EXPECT_EQ(messages.size(), 1u);
    platform.ClearLog();

    form->DeviceTimerTimer();

    EXPECT_TRUE(platform.Logged("BindToObject(Cam A)"));
    EXPECT_FALSE(platform.Logged("BindToObject(Mic 1)"));
    EXPECT_TRUE(platform.last_graph()->running);
    EXPECT_EQ(Selected(form->ListBox2), -1);
}

// A busy camera the user chose is the failed graph's message, as at start-up, and not retried.
TEST_F(FormTest, BusyCameraAfterADoubleClick_GraphMessageAndNoRetries) {
    MakePreviewing();
    ASSERT_TRUE(platform.last_graph()->RaiseDeviceError(L"lost", Device::Camera, true));
    ASSERT_TRUE(form->DeviceTimer->isActive());
    messages.clear();

    form->ListBox1DblClick();
    ASSERT_TRUE(platform.last_graph()->RaiseDeviceError(L"busy", Device::Camera, false));

    EXPECT_EQ(messages, std::vector<QString>{texts::kGraphError});
    EXPECT_FALSE(form->DeviceTimer->isActive());
}

// The box telling of a lost device waits for nobody: the handler returns with it open, record on
// motion still clicks, and what happens next is added to the same box.
TEST_F(FormTest, DeviceBoxOpen_TheProgramGoesOnAndTheBoxSaysWhatCameNext) {
    real_message_boxes = true;
    MakePreviewing();
    form->CB1->setChecked(true);
    form->Button1Click();

    ASSERT_TRUE(platform.last_graph()->RaiseDeviceError(L"lost", Device::Camera, true));

    QList<QMessageBox*> boxes = ShownBoxes();
    ASSERT_EQ(boxes.size(), 1);
    EXPECT_EQ(boxes[0]->text(), texts::kCameraLostRecording + QStringLiteral("\nlost"));
    EXPECT_EQ(boxes[0]->windowTitle(), texts::kTitle);
    EXPECT_FALSE(form->MessageBoxOpen());
    // A motion tick clicks Record as usual.
    form->Button1Click();
    EXPECT_TRUE(state.IsRecording);
    ASSERT_TRUE(platform.last_graph()->RaiseDeviceError(L"lost again", Device::Camera, true));
    boxes = ShownBoxes();
    ASSERT_EQ(boxes.size(), 1);
    EXPECT_EQ(boxes[0]->text(), texts::kCameraLostRecording + QStringLiteral("\nlost\n\n") +
                                    texts::kCameraLostRecording + QStringLiteral("\nlost again"));
    boxes[0]->close();
}

// ---- signals while a box is open ----

enum class OpenBox {
    Waiting,  // Record into a Records that is a file: a box that waits for OK inside the click
    Notice,   // a camera lost: a box that waits for nobody
};

struct SignalBoxCase {
    const char* name;
    OpenBox box;
};

void PrintTo(const SignalBoxCase& c, std::ostream* os) { *os << c.name; }

class SignalBoxTest : public FormTest, public ::testing::WithParamInterface<SignalBoxCase> {};

// One signal closes the window as a close would, whatever box is open: the box ends as if
// answered, what opened it runs on, and no box waits for OK.
TEST_P(SignalBoxTest, SignalWhileABoxIsOpen_TheBoxEndsAndTheWindowCloses) {
    real_message_boxes = true;
    MakePreviewing();
    form->show();
    bool signalled = false;
    bool timed_out = false;
    QTimer::singleShot(50, form.get(), [&] {
        signalled = true;
        form->RequestClose();
    });
    // Were the box left waiting, the test would wait for ever: this answers it late instead.
    QTimer::singleShot(10000, form.get(), [&] {
        timed_out = true;
        for (QMessageBox* box : ShownBoxes()) box->done(QMessageBox::Ok);
    });

    if (GetParam().box == OpenBox::Waiting) {
        QFile file(RecordsPath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.close();
        form->Button1Click();
        // What the box held up has run.
        EXPECT_TRUE(form->Button1->isEnabled());
    } else {
        ASSERT_TRUE(platform.last_graph()->RaiseDeviceError(L"lost", Device::Camera, true));
        ASSERT_EQ(ShownBoxes().size(), 1);
    }
    for (int i = 0; i < 1200 && (form->isVisible() || !ShownBoxes().isEmpty()); ++i) {
        QEventLoop loop;
        QTimer::singleShot(10, &loop, &QEventLoop::quit);
        loop.exec();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    EXPECT_TRUE(signalled);
    EXPECT_FALSE(timed_out);
    EXPECT_FALSE(form->isVisible());
    EXPECT_TRUE(ShownBoxes().isEmpty());
    EXPECT_FALSE(form->Timer1->isActive());
    // Nothing more is shown once closing: a box now would hold the logout up again.
    form->ShowMessage(QStringLiteral("late"));
    form->Notify(QStringLiteral("late"));
    EXPECT_TRUE(ShownBoxes().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Cases, SignalBoxTest,
                         ::testing::Values(SignalBoxCase{"WaitingBox", OpenBox::Waiting},
                                           SignalBoxCase{"DeviceBox", OpenBox::Notice}),
                         CaseName());

}  // namespace
}  // namespace apptest
