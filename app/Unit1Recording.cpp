// Record, Stop, a device switch while recording, and the ends a recording comes to by itself (a
// failed file, a full disk): the window tells the recording session what happened and shows its
// answer. Then the recording clock. Devices that go away: Unit1Devices.cpp.
#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QTimer>

#include "app/Controls.h"
#include "app/Unit1.h"
#include "recording/recording_clock.h"
#include "recording/recording_session.h"
#include "recording/records_location.h"

namespace {

recording::StopResult StopResultOf(HRESULT hr) {
    switch (hr) {
        case S_OK:
            return recording::StopResult::Completed;
        case S_FALSE:
            return recording::StopResult::NothingWritten;
        case VFW_E_FILE_CUT:
            return recording::StopResult::Cut;
        case VFW_E_FILE_UNFINISHED:
        case VFW_E_FILE_WRITE_FAILED:
            return recording::StopResult::Unfinished;
        case VFW_E_FILE_NOT_SYNCED:
            return recording::StopResult::NotSynced;
        case VFW_E_TIMEOUT:
            return recording::StopResult::Abandoned;
        default:
            return SUCCEEDED(hr) ? recording::StopResult::Completed : recording::StopResult::Failed;
    }
}

}  // namespace

QString TForm1::RecordStatusText() const {
    return texts::kStatusFile +
           recording::StatusFileText(records_, session_.base_name(), QDir::homePath());
}

bool TForm1::StartNewRecordFile(PreviewAfter on_failure) {
    const QString failed = session_.Start(records_.folder, env_.now(), env_.short_date_format());
    if (!failed.isEmpty()) {
        FailRecording(failed, on_failure);
        return false;
    }
    s_.RecordFileName = session_.path();
    return true;
}

recording::Answer TForm1::StopRecording(recording::EndCause cause, const QString& reason,
                                        const QString& heading) {
    const HRESULT stopped = StopGraph();
    s_.IsRecording = false;
    DiskTimer->stop();
    recording::Ending ending;
    ending.cause = cause;
    ending.stopped = StopResultOf(stopped);
    ending.code = static_cast<quint32>(stopped);
    ending.reason = reason;
    ending.heading = heading;
    // Asked only where the disk was seen to fall behind: it took all there was otherwise.
    ComPtr<IFileLosses> losses;
    std::int64_t lost_ms = 0;
    if ((disk_behind_ || stopped == VFW_E_FILE_CUT) &&
        SUCCEEDED(QueryInterface(s_.FilterGraph, losses)) &&
        SUCCEEDED(losses->GetLostTime(lost_ms)))
        ending.lost_ms = lost_ms;
    disk_behind_ = false;
    // A write that failed while Stop completed the file is told as that failure.
    ComPtr<IMediaEventEx> events;
    GraphEvent failure;
    if (stopped == VFW_E_FILE_WRITE_FAILED &&
        (cause == recording::EndCause::Stop || cause == recording::EndCause::DiskGuard) &&
        SUCCEEDED(QueryInterface(s_.FilterGraph, events)) && events->GetStopEvent(failure) == S_OK) {
        ending.cause = failure.kind == GraphEvent::Kind::FileFull ? recording::EndCause::NoSpace
                                                                  : recording::EndCause::WriteError;
        ending.reason = QString::fromStdWString(failure.reason);
    }
    return session_.Finish(ending);
}

// A lasting state, not an event: told where the running recording is shown, and the recording
// goes on with Stop at hand (a box would hold the window until answered). The status bar keeps
// it until the recording ends.
void TForm1::TellDiskBehind() {
    disk_behind_ = true;
    StatusBar1->showMessage(texts::kDiskBehind + QStringLiteral("  •  ") + RecordStatusText());
}

void TForm1::ApplyAnswer(const recording::Answer& answer) {
    if (answer.message.isEmpty() && answer.rebuild_preview) {
        // A recording that ended well: the preview again, and only a failed build to tell.
        EnterPreviewState();
        if (FAILED(CreateGraph())) ShowMessage(texts::kGraphError);
        return;
    }
    FailRecording(answer.message,
                  answer.rebuild_preview ? PreviewAfter::Rebuild : PreviewAfter::Drop);
}

void TForm1::EnterPreviewState() {
    s_.IsRecording = false;
    Button1->setEnabled(true);
    Button2->setEnabled(false);
    StatusBar1->clearMessage();
    Timer2->stop();
    DiskTimer->stop();
    I2->setPixmap(PictureOf(Image3));
    setWindowTitle(texts::kCaption);
}

void TForm1::FailRecording(const QString& message, PreviewAfter preview) {
    EnterPreviewState();
    QString text = message;
    if (preview == PreviewAfter::Drop) s_.MediaControl = nullptr;
    // One box says all: a preview that cannot be built again is told with the failure.
    if (preview == PreviewAfter::Rebuild && FAILED(CreateGraph()) &&
        !text.contains(texts::kGraphError))
        text = text.isEmpty() ? texts::kGraphError : text + QLatin1Char('\n') + texts::kGraphError;
    if (!text.isEmpty()) ShowMessage(text);
}

void TForm1::Button1Click() {
    if (ListBox1->count() == 0) {
        ShowMessage(texts::kNoCameraAtStart);
        return;
    }
    if (s_.IsRecording) return;
    Timer2->start();
    Button1->setEnabled(false);
    Button2->setEnabled(true);
    Edit3->setText(QStringLiteral("00"));
    Edit2->setText(QStringLiteral("00"));
    Edit1->setText(QStringLiteral("00"));

    const std::optional<bool> folder_ready = folder_asks_.RunWithin(
        recording::kFolderTimeout,
        [folder = records_.folder] { return recording::MakeRecordsFolder(folder); });
    if (!folder_ready || !*folder_ready) {
        FailRecording(folder_ready ? texts::kFolderNotWritable : texts::kFolderNotAnswering,
                      PreviewAfter::Keep);
        return;
    }
    if (!EnoughSpace(recording::kStartFreeBytes)) {
        FailRecording(texts::kDiskFull, PreviewAfter::Keep);
        return;
    }
    if (!StartNewRecordFile(PreviewAfter::Keep)) return;

    s_.IsRecording = true;
    disk_behind_ = false;
    if (FAILED(CreateGraph())) {
        s_.IsRecording = false;
        session_.Abandon();
        FailRecording(texts::kGraphError, PreviewAfter::Rebuild);
        return;
    }
    StatusBar1->showMessage(RecordStatusText());
    DiskTimer->start();
}

bool TForm1::EnoughSpace(quint64 minimum_bytes) {
    if (!env_.free_bytes) return true;
    const std::optional<std::optional<quint64>> free_bytes = free_space_asks_.RunWithin(
        std::chrono::milliseconds(kFreeSpaceTimeoutMs),
        [ask = env_.free_bytes, folder = records_.folder] { return ask(folder); });
    return recording::EnoughSpace(free_bytes.value_or(std::nullopt), minimum_bytes);
}

void TForm1::CheckDiskSpace() {
    if (!s_.IsRecording || EnoughSpace(recording::kKeepFreeBytes)) return;
    // Stopped as Stop does, with the one message that says why.
    ApplyAnswer(StopRecording(recording::EndCause::DiskGuard));
}

void TForm1::Button2Click() {
    if (!s_.IsRecording) return;
    ApplyAnswer(StopRecording(recording::EndCause::Stop));
}

void TForm1::SwitchDevice() {
    // The user's own choice: what it meets is told, not tried again.
    retrying_devices_ = false;
    DeviceTimer->stop();
    if (s_.IsRecording) {
        // The current file is completed and the new device records into a new one.
        const recording::Answer finished = StopRecording(recording::EndCause::Stop);
        if (!finished.message.isEmpty() || !finished.rebuild_preview) {
            ApplyAnswer(finished);
            return;
        }
        if (!StartNewRecordFile(PreviewAfter::Rebuild)) return;
        s_.IsRecording = true;
        DiskTimer->start();
    }
    if (FAILED(CreateGraph())) {
        if (s_.IsRecording) {
            s_.IsRecording = false;
            session_.Abandon();
            FailRecording(texts::kGraphError, PreviewAfter::Rebuild);
        } else {
            ShowMessage(texts::kGraphError);
        }
        return;
    }
    if (s_.IsRecording) StatusBar1->showMessage(RecordStatusText());
    setWindowTitle(texts::kPreviewMode);
}

void TForm1::ListBox1DblClick() {
    if (ListBox1->count() == 0) {
        ShowMessage(texts::kCameraNotFound);
        return;
    }
    SwitchDevice();
}

void TForm1::ListBox2DblClick() {
    if (ListBox1->count() == 0) {
        ShowMessage(texts::kCameraNotChosen);
        return;
    }
    SwitchDevice();
}

// ---- recording clock ----

void TForm1::Timer2Timer() {
    const recording::LampPicture picture = recording::AdvanceBlink(s_.BlinkTicks);
    I2->setPixmap(PictureOf(picture == recording::LampPicture::Green ? Image1 : Image3));
    recording::ClockText clock{Edit1->text(), Edit2->text(), Edit3->text()};
    recording::AdvanceClock(clock);
    Edit3->setText(clock.seconds);
    Edit2->setText(clock.minutes);
    Edit1->setText(clock.hours);
    setWindowTitle(recording::ClockCaption(clock, CB1->isChecked()));
}
