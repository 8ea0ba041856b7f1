// The main window: its controls, and the handlers events arrive at.
#pragma once

#include <QDateTime>
#include <QMessageBox>
#include <QPixmap>
#include <QPointer>
#include <QStringList>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/CaptureState.h"
#include "base/run_within.h"
#include "capture/dshow.h"
#include "recording/record_file_name.h"
#include "recording/recording_session.h"
#include "recording/records_location.h"

class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QStatusBar;
class QTimer;
class QFrame;

namespace motion {
class FrameSource;
}

namespace recording {
class BackgroundRepair;
}

namespace capture {
class PreCaptureBuffer;
}

namespace app {
class TListBox;
class TVideoWindow;
}  // namespace app

// Zero-terminated wide copy of a text.
std::wstring StringToWide(const QString& text);

// Message texts.
namespace texts {
inline const QString kTitle = QStringLiteral("Vistrel");
inline const QString kCaption = QStringLiteral("Vistrel 7");
inline const QString kInitError = QStringLiteral("Внимание! Произошла ошибка при инициализации");
inline const QString kGraphError =
    QStringLiteral("Внимание! Произошла ошибка при построении графа фильтров");
inline const QString kNoCameraAtStart = QStringLiteral("Внимание! Камера не обнаружена.");
inline const QString kNoCameraNamed = QStringLiteral("Камера не обнаружена");
inline const QString kNoMicrophone = QStringLiteral("Микрофон не обнаружен");
inline const QString kCameraNotFound = QStringLiteral("Камера не найдена");
inline const QString kCameraNotChosen = QStringLiteral("Камера не выбрана");
inline const QString kPreviewMode = QStringLiteral("Режим просмотра");
inline const QString kStatusFile = QStringLiteral("файл: ");
// The recording's own texts are the session's.
using recording::texts::kAllNamesTaken;
using recording::texts::kDiskBehind;
using recording::texts::kDiskFull;
using recording::texts::kFolderNotAnswering;
using recording::texts::kFolderNotWritable;
using recording::texts::kNotLocked;
using recording::texts::kRecordingFailed;
// A device that went away or would not start; its own words follow on the next line.
inline const QString kCameraLost = QStringLiteral("Внимание! Связь с камерой потеряна.");
inline const QString kCameraLostRecording =
    QStringLiteral("Внимание! Связь с камерой потеряна, запись остановлена.");
inline const QString kMicrophoneLost = QStringLiteral("Внимание! Связь с микрофоном потеряна.");
inline const QString kMicrophoneLostRecording =
    QStringLiteral("Внимание! Связь с микрофоном потеряна, запись продолжается без звука.");
inline const QString kCameraRefused =
    QStringLiteral("Внимание! Камера занята или недоступна, запись не начата.");
inline const QString kMicrophoneRefused =
    QStringLiteral("Внимание! Микрофон занят или недоступен, запись не начата.");
inline const QString kMicrophoneRefusedRecording =
    QStringLiteral("Внимание! Микрофон занят или недоступен, запись идёт без звука.");
}  // namespace texts

// What the window needs of the world besides the capture platform; tests replace it.
struct FormEnvironment {
    QString application_dir;
    // The user's videos folder: Records goes there when the program's folder is not writable.
    QString videos_dir;
    std::function<QDateTime()> now;
    std::function<QString()> short_date_format;
    // Where a message box would be shown; tests answer it without a nested loop.
    std::function<void(const QString& text)> show_message;
    // Bytes the user may still write on the file system of a folder; none when unknown.
    std::function<std::optional<quint64>(const QString& folder)> free_bytes;
    // Whether the screen shows our window, so the motion monitor may read it; unset: the X
    // server is asked.
    std::optional<bool> screen_readable;
};
FormEnvironment DefaultFormEnvironment();

// What shutdown does once the window is gone (FormDestroy has run): the graph, then the device
// lists, then the last CoUninitialize.
void ShutDownAfterWindow(CaptureState& state, ComPlatform& platform);

class TForm1 : public QWidget {
    Q_OBJECT
  public:
    TForm1(ComPlatform& platform, CaptureState& state, FormEnvironment environment = {},
           QWidget* parent = nullptr);
    ~TForm1() override;

    // Controls, under their given names. Owned by their Qt parents.
    app::TListBox* ListBox1 = nullptr;
    QFrame* Panel1 = nullptr;
    QLabel* Image1 = nullptr;
    QLabel* Image2 = nullptr;
    QLabel* Image3 = nullptr;
    QLineEdit* Edit1 = nullptr;
    QLineEdit* Edit2 = nullptr;
    QLineEdit* Edit3 = nullptr;
    app::TListBox* ListBox2 = nullptr;
    QPushButton* Button3 = nullptr;
    QPushButton* Button4 = nullptr;
    QPushButton* Button5 = nullptr;
    QGroupBox* GroupBox1 = nullptr;
    QLabel* I1 = nullptr;
    QLabel* I2 = nullptr;
    QLabel* Label1 = nullptr;
    QLabel* Label2 = nullptr;
    QCheckBox* CB1 = nullptr;
    QGroupBox* GroupBox2 = nullptr;
    QPushButton* Button1 = nullptr;
    QPushButton* Button2 = nullptr;
    QStatusBar* StatusBar1 = nullptr;
    QTimer* Timer1 = nullptr;
    QTimer* Timer2 = nullptr;
    // Watches the free disk space while a recording runs.
    QTimer* DiskTimer = nullptr;
    // Where the video is drawn: a native child covering Panel1, made once.
    app::TVideoWindow* VideoHost = nullptr;

    HRESULT Initializ();
    HRESULT CreateGraph();
    HRESULT DisplayPropertyFrame(IBaseFilter* filter, QWidget* owner);

    // Shows a modal message, titled "Vistrel", centred on the screen.
    void ShowMessage(const QString& text);
    bool MessageBoxOpen() const { return open_messages_ > 0; }
    // The same box, shown without waiting for its OK: what happened to a device while nobody
    // may be at the screen. The program goes on (record on motion included) while it is open;
    // what comes meanwhile is added to the box that is open.
    void Notify(const QString& text);

    // Stops a running graph (completing a recording) before any window goes.
    void ShutDownGraph();
    // Closes the window as the user would (a signal): open message boxes are closed as if
    // answered, what they held up goes on, and the window closes then.
    void RequestClose();

    // How often a camera that went away is tried again while it stays away.
    static constexpr int kDeviceRetryIntervalMs = 3000;
    // How long the preview shows pictures before a device that went away counts as back.
    static constexpr int kDeviceSteadyMs = 10000;
    // Tries the devices again while one is away.
    QTimer* DeviceTimer = nullptr;

  public Q_SLOTS:
    void FormCreate();
    void FormDestroy();
    void Button1Click();
    void Button2Click();
    void Button3Click();
    void Button4Click();
    void Button5Click();
    void ListBox1DblClick();
    void ListBox2DblClick();
    void Timer1Timer();
    void Timer2Timer();
    void CB1Click();
    void DeviceTimerTimer();

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    // How often a running recording checks the free disk space.
    static constexpr int kDiskCheckIntervalMs = 5000;
    // How long the window waits for the file system to say how much is free.
    static constexpr int kFreeSpaceTimeoutMs = 250;

    void BuildControls();
    void EnterPreviewState();
    // What becomes of the preview graph when a recording ends or fails to start.
    enum class PreviewAfter {
        Keep,     // the graph that runs stays
        Rebuild,  // a new preview graph is built
        Drop,     // the graph is dropped: nothing runs
    };
    // The preview state, the preview as asked, then the message (with a failed rebuild's).
    void FailRecording(const QString& message, PreviewAfter preview);
    // Names, creates and locks a new file; false after showing why not.
    bool StartNewRecordFile(PreviewAfter on_failure);
    // Stops the recording graph and lets the session finish the file; says what to show.
    recording::Answer StopRecording(recording::EndCause cause, const QString& reason = {},
                                    const QString& heading = {});
    void ApplyAnswer(const recording::Answer& answer);
    // The disk takes the file more slowly than it is recorded.
    void TellDiskBehind();
    void SwitchDevice();
    HRESULT StopGraph();
    void OnGraphEvent(const GraphEvent& event);
    // A device of a recording graph failed: the file is finished and the preview built again.
    void EndRecordingForDevice(const GraphEvent& event);
    // A device went away or would not start: while the preview does not show pictures it is
    // built again every kDeviceRetryIntervalMs, saying nothing.
    void RetryDevices();
    void FindDevicesAgain();
    void DropRefusedMicrophone(const GraphEvent& event);
    // The recording's graph built again without the microphone that would not start; false
    // when that graph cannot be built either.
    bool RecordWithoutMicrophone(const GraphEvent& event);
    void RepairRecordings();
    // Unknown (no answer from the file system within kFreeSpaceTimeoutMs) counts as enough.
    bool EnoughSpace(quint64 minimum_bytes);
    void CheckDiskSpace();
    int SelectedRow(const app::TListBox* list) const;
    QString RecordStatusText() const;
    QPixmap PictureOf(const QLabel* store) const;
    void ApplyPreCapture();

    ComPlatform& platform_;
    CaptureState& s_;
    FormEnvironment env_;
    recording::RecordsLocation records_;
    int open_messages_ = 0;
    recording::RecordingSession session_;
    // The free-space question, off the UI thread: statfs waits on a disk that hangs.
    base::OneAtATime free_space_asks_;
    // Making the Records folder before a recording, off the UI thread for the same reason.
    base::OneAtATime folder_asks_;
    std::unique_ptr<motion::FrameSource> motion_frames_;
    std::unique_ptr<recording::BackgroundRepair> repair_;
    // The seconds before a motion, while record on motion is checked; and whether the Record
    // being handled came from a motion tick, whose file begins with them.
    std::shared_ptr<capture::PreCaptureBuffer> precapture_;
    bool recording_for_motion_ = false;
    // The running recording's disk has fallen behind: Stop asks how much was lost.
    bool disk_behind_ = false;
    bool destroyed_ = false;
    bool close_pending_ = false;
    bool close_by_signal_ = false;
    // The boxes open now, to be closed at a signal; the waiting ones first.
    QList<QPointer<QMessageBox>> boxes_;
    QPointer<QMessageBox> notice_;
    QStringList notices_;
    // A device went away, and the preview has not shown pictures for long since.
    bool retrying_devices_ = false;
    int retries_ = 0;
};
