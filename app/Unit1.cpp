#include "app/Unit1.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QFileInfo>
#include <QFrame>
#include <QIcon>
#include <QLabel>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QStandardPaths>
#include <QStatusBar>
#include <QTimer>

#include <cmath>

#include <sys/statvfs.h>

#include "app/Controls.h"
#include "app/FrameCentring.h"
#include "app/Lamps.h"
#include "motion/frame_source.h"
#include "recording/background_repair.h"
#include "recording/repair_status.h"

std::wstring StringToWide(const QString& text) { return text.toStdWString(); }

FormEnvironment DefaultFormEnvironment() {
    FormEnvironment env;
    env.application_dir = QCoreApplication::applicationDirPath();
    env.videos_dir = QStandardPaths::writableLocation(QStandardPaths::MoviesLocation);
    env.now = [] { return QDateTime::currentDateTime(); };
    env.short_date_format = [] { return QLocale::system().dateFormat(QLocale::ShortFormat); };
    env.free_bytes = [](const QString& folder) -> std::optional<quint64> {
        struct statvfs fs = {};
        if (::statvfs(QFile::encodeName(folder).constData(), &fs) != 0) return std::nullopt;
        return static_cast<quint64>(fs.f_bavail) * fs.f_frsize;
    };
    return env;
}

void ShutDownAfterWindow(CaptureState& state, ComPlatform& platform) {
    state.ReleaseGraph();
    state.AudioMonikers.clear();
    state.VideoMonikers.clear();
    platform.CoUninitialize();
}

namespace {

// A message box that stays centred on the screen once it has its final size and frame.
class CentredMessageBox : public QMessageBox {
  public:
    using QMessageBox::QMessageBox;

  protected:
    void showEvent(QShowEvent* event) override {
        QMessageBox::showEvent(event);
        if (!centring_) centring_ = new app::FrameCentring(*this);
        centring_->Centre();
    }

  private:
    app::FrameCentring* centring_ = nullptr;  // owned by the box
};

// The screen area the motion monitor compares, from the window's outer position and fixed
// offsets (not the window manager's frame), in logical pixels.
QRect MotionArea(const QRect& outer, const QWidget& panel) {
    return QRect(outer.x() + panel.x() + 9, outer.y() + panel.y() + 30, panel.width() - 7,
                 panel.height() - 5);
}

void SetUpMessageBox(QMessageBox& box) {
    box.setObjectName(QStringLiteral("MessageBox"));
    box.setTextFormat(Qt::PlainText);
    box.setWindowTitle(texts::kTitle);
    if (QAbstractButton* ok = box.button(QMessageBox::Ok)) ok->setIcon(QIcon());
}

// How many things one box telling of devices says at most.
constexpr int kNoticesShown = 3;

motion::ScreenGrabber::Readability ScreenReadability(std::optional<bool> readable) {
    using Readability = motion::ScreenGrabber::Readability;
    if (!readable) return Readability::kAsk;
    return *readable ? Readability::kReadable : Readability::kUnreadable;
}

}  // namespace

TForm1::TForm1(ComPlatform& platform, CaptureState& state, FormEnvironment environment,
               QWidget* parent)
    : QWidget(parent), platform_(platform), s_(state), env_(std::move(environment)) {
    // What a test leaves unset is the real thing; a missing free-space source checks nothing.
    const FormEnvironment real = DefaultFormEnvironment();
    if (env_.application_dir.isEmpty()) env_.application_dir = real.application_dir;
    if (env_.videos_dir.isEmpty()) env_.videos_dir = real.videos_dir;
    if (!env_.now) env_.now = real.now;
    if (!env_.short_date_format) env_.short_date_format = real.short_date_format;
    // Off the UI thread: a disk that does not answer leaves Records beside the program, as where
    // the program may write, and Record then says that the disk does not answer.
    records_ = base::RunWithin(recording::kFolderTimeout,
                               [dir = env_.application_dir, videos = env_.videos_dir] {
                                   return recording::ChooseRecordsLocation(
                                       dir, videos, recording::CanWriteFolder);
                               })
                   .value_or(recording::RecordsLocation{
                       recording::RecordsFolder(env_.application_dir), true});
    motion_frames_ = std::make_unique<motion::FrameSource>(ScreenReadability(env_.screen_readable));
    BuildControls();
    DeviceTimer = new QTimer(this);
    DeviceTimer->setObjectName(QStringLiteral("DeviceTimer"));
    DeviceTimer->setInterval(kDeviceRetryIntervalMs);
    connect(DeviceTimer, &QTimer::timeout, this, &TForm1::DeviceTimerTimer);
    // The motion monitor runs from the window's creation, before FormCreate.
    Timer1->start();
    FormCreate();
}

TForm1::~TForm1() {
    ShutDownGraph();
    FormDestroy();
}

void TForm1::ShowMessage(const QString& text) {
    // Closing at a signal: nobody is there to read it.
    if (close_by_signal_) return;
    ++open_messages_;
    if (env_.show_message) {
        env_.show_message(text);
    } else {
        CentredMessageBox box(QMessageBox::NoIcon, texts::kTitle, text, QMessageBox::Ok);
        SetUpMessageBox(box);
        boxes_.append(&box);
        box.exec();
        boxes_.removeAll(&box);
    }
    --open_messages_;
    // A signal that came while the box was open is acted on now.
    if (open_messages_ == 0 && close_pending_) QTimer::singleShot(0, this, &QWidget::close);
}

void TForm1::Notify(const QString& text) {
    if (text.isEmpty() || close_by_signal_) return;
    if (env_.show_message) {
        env_.show_message(text);
        return;
    }
    if (notice_) {
        // One box however often a device comes and goes; the latest few things it says.
        if (notices_.contains(text)) return;
        notices_.append(text);
        while (notices_.size() > kNoticesShown) notices_.removeFirst();
        notice_->setText(notices_.join(QStringLiteral("\n\n")));
        return;
    }
    notices_ = QStringList{text};
    auto* box =
        new CentredMessageBox(QMessageBox::NoIcon, texts::kTitle, text, QMessageBox::Ok, this);
    SetUpMessageBox(*box);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::ApplicationModal);
    notice_ = box;
    box->show();
}

void TForm1::RequestClose() {
    close_by_signal_ = true;
    // A logout does not wait for OK: each box ends as if answered, and what opened it goes on.
    if (notice_) notice_->close();
    const bool waiting = MessageBoxOpen();
    for (const QPointer<QMessageBox>& box : boxes_)
        if (box) box->done(QMessageBox::Ok);
    if (waiting) {
        close_pending_ = true;
        return;
    }
    // A window still being made is not shown once it is: its maker sees to that.
    if (isVisible()) close();
}

int TForm1::SelectedRow(const app::TListBox* list) const {
    const QList<QListWidgetItem*> selected = list->selectedItems();
    if (selected.isEmpty()) return -1;
    return list->row(selected.front());
}

QPixmap TForm1::PictureOf(const QLabel* store) const { return store->pixmap(); }

// ---- start-up and shutdown ----

void TForm1::FormCreate() {
    platform_.CoInitialize();
    const HRESULT hr = Initializ();
    RepairRecordings();
    if (FAILED(hr)) {
        ShowMessage(texts::kInitError);
        return;
    }
    if (ListBox1->count() > 0) {
        if (FAILED(CreateGraph())) ShowMessage(texts::kGraphError);
        return;
    }
    ShowMessage(texts::kNoCameraAtStart);
    Timer1->stop();
    Button1->setEnabled(false);
}

void TForm1::FormDestroy() {
    if (destroyed_) return;
    destroyed_ = true;
    s_.MonikerEnum = nullptr;
    s_.DevEnum = nullptr;
    s_.CurrentMoniker = nullptr;
    s_.PropBag = nullptr;
    VariantClear(s_.FriendlyNameValue);
    platform_.CoUninitialize();
}

void TForm1::RepairRecordings() {
    const QString& folder = records_.folder;
    if (!QFileInfo(folder).isDir()) return;
    // Off the UI thread: the window and the first preview wait for no file.
    repair_ = std::make_unique<recording::BackgroundRepair>(
        QFile::encodeName(folder).toStdString(), this,
        [this](const recording::FolderRepairReport& report) {
            // While a recording runs the status bar names its file.
            const QString text = recording::RepairStatusText(report);
            if (!text.isEmpty() && !s_.IsRecording) StatusBar1->showMessage(text);
        });
}

void TForm1::closeEvent(QCloseEvent* event) {
    ShutDownGraph();
    event->accept();
}

void TForm1::ShutDownGraph() {
    // A repair still running stops at its next step; the next start finishes it.
    repair_.reset();
    Timer1->stop();
    Timer2->stop();
    DiskTimer->stop();
    DeviceTimer->stop();
    // The graph outlives the window: nothing it reports may reach the window any more.
    ComPtr<IMediaEventEx> events;
    if (SUCCEEDED(QueryInterface(s_.FilterGraph, events))) events->SetNotify(nullptr);
    if (s_.IsRecording) {
        const recording::Answer answer = StopRecording(recording::EndCause::Stop);
        // A signal (logout, shutdown) is not held up by a message; the file is as checked.
        // The window goes first: what the message says of the file is all that is left to do.
        if (!answer.message.isEmpty() && !close_by_signal_ && !destroyed_) {
            hide();
            ShowMessage(answer.message);
        }
    } else if (s_.MediaControl) {
        s_.MediaControl->Stop();
    }
}

// ---- device listing ----

HRESULT TForm1::Initializ() {
    HRESULT hr = CoCreateInstance(platform_, CLSID_SystemDeviceEnum, s_.DevEnum);
    if (hr != S_OK) return hr;

    auto list_devices = [this](app::TListBox* list, std::vector<ComPtr<IMoniker>>& monikers) {
        monikers.clear();
        while (s_.MonikerEnum->Next(s_.CurrentMoniker) == S_OK && s_.CurrentMoniker) {
            if (FAILED(s_.CurrentMoniker->BindToStorage(s_.PropBag)) || !s_.PropBag) continue;
            if (FAILED(s_.PropBag->Read(L"FriendlyName", s_.FriendlyNameValue))) continue;
            const auto* name = std::get_if<std::wstring>(&s_.FriendlyNameValue);
            monikers.push_back(s_.CurrentMoniker);
            list->addItem(name ? QString::fromStdWString(*name) : QString());
        }
    };

    hr = s_.DevEnum->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, s_.MonikerEnum, 0);
    if (hr != S_OK) return hr;
    list_devices(ListBox1, s_.VideoMonikers);

    hr = s_.DevEnum->CreateClassEnumerator(CLSID_AudioInputDeviceCategory, s_.MonikerEnum, 0);
    if (hr == S_FALSE) {
        // No sound input at all is the same as none that could be named.
        s_.AudioMonikers.clear();
    } else if (hr != S_OK) {
        return hr;
    } else {
        list_devices(ListBox2, s_.AudioMonikers);
    }

    if (ListBox1->count() == 0) {
        ShowMessage(texts::kNoCameraNamed);
        return E_FAIL;
    }
    ListBox1->setCurrentRow(0);
    if (ListBox2->count() == 0)
        ShowMessage(texts::kNoMicrophone);
    else
        ListBox2->setCurrentRow(0);
    return S_OK;
}

// ---- the graph ----

HRESULT TForm1::CreateGraph() {
    s_.ReleaseGraph();
    VideoHost->ShowBackground();
    // A new graph is no motion: the monitor compares nothing of it until it has shown pictures
    // for a while, and then nothing from before it.
    s_.PreviousFrame.reset();

    HRESULT hr = CoCreateInstance(platform_, CLSID_FilterGraph, s_.FilterGraph);
    if (FAILED(hr)) return hr;
    hr = CoCreateInstance(platform_, CLSID_CaptureGraphBuilder2, s_.CaptureBuilder);
    if (FAILED(hr)) return hr;
    hr = s_.CaptureBuilder->SetFiltergraph(s_.FilterGraph.Get());
    if (FAILED(hr)) return hr;

    // Failures that come while the graph runs arrive here; a released graph sends none.
    ComPtr<IMediaEventEx> events;
    if (SUCCEEDED(QueryInterface(s_.FilterGraph, events))) {
        IGraphBuilder* graph = s_.FilterGraph.Get();
        events->SetNotify([this, graph](const GraphEvent& event) {
            if (graph == s_.FilterGraph.Get()) OnGraphEvent(event);
        });
    }

    const int camera = SelectedRow(ListBox1);
    if (camera >= 0) {
        s_.VideoMonikers[camera]->BindToObject(s_.VideoFilter);
        s_.FilterGraph->AddFilter(s_.VideoFilter.Get(), L"VideoCaptureFilter");
    }
    const int microphone = SelectedRow(ListBox2);
    if (microphone >= 0) {
        s_.AudioMonikers[microphone]->BindToObject(s_.AudioFilter);
        s_.FilterGraph->AddFilter(s_.AudioFilter.Get(), L"AudioCaptureFilter");
        hr = s_.CaptureBuilder->RenderStream(PIN_CATEGORY_PREVIEW, MEDIATYPE_Audio,
                                             s_.AudioFilter.Get(), nullptr, nullptr);
        if (FAILED(hr)) return hr;
    }
    motion_frames_->PrepareGraph(s_.FilterGraph.Get(), MotionArea(frameGeometry(), *Panel1),
                                 screen() ? screen()->devicePixelRatio() : 1.0);
    hr = s_.CaptureBuilder->RenderStream(PIN_CATEGORY_PREVIEW, MEDIATYPE_Video,
                                         s_.VideoFilter.Get(), nullptr, nullptr);
    if (FAILED(hr)) return hr;

    hr = QueryInterface(s_.FilterGraph, s_.VideoWindow);
    if (FAILED(hr)) return hr;
    s_.VideoWindow->put_WindowStyle(WS_CHILD | WS_CLIPSIBLINGS);
    s_.VideoWindow->put_Owner(static_cast<OAHWND>(VideoHost->winId()));
    s_.VideoRect = RECT{0, 0, Panel1->width(), Panel1->height()};
    // The sink draws in device pixels; on a scaled screen the panel holds more of them.
    const double scale = VideoHost->devicePixelRatioF();
    auto device = [scale](std::int32_t v) { return static_cast<long>(std::lround(v * scale)); };
    s_.VideoWindow->SetWindowPosition(device(s_.VideoRect.left), device(s_.VideoRect.top),
                                      device(s_.VideoRect.right - s_.VideoRect.left),
                                      device(s_.VideoRect.bottom - s_.VideoRect.top));
    s_.VideoWindow->put_Visible(OATRUE);
    ApplyPreCapture();

    if (s_.IsRecording) {
        hr = s_.CaptureBuilder->SetOutputFileName(
            MEDIASUBTYPE_Avi, StringToWide(s_.RecordFileName).c_str(), s_.AviMux, s_.FileSink);
        if (FAILED(hr)) return hr;
        // Written through the descriptor that created the file, not by its name again.
        if (session_.active()) {
            hr = s_.FileSink->SetFileDescriptor(session_.fd());
            if (FAILED(hr)) return hr;
        }
        hr = s_.CaptureBuilder->RenderStream(PIN_CATEGORY_CAPTURE, MEDIATYPE_Video,
                                             s_.VideoFilter.Get(), nullptr, s_.AviMux.Get());
        if (FAILED(hr)) return hr;
        if (SelectedRow(ListBox2) >= 0) {
            hr = s_.CaptureBuilder->RenderStream(PIN_CATEGORY_CAPTURE, MEDIATYPE_Audio,
                                                 s_.AudioFilter.Get(), nullptr, s_.AviMux.Get());
            if (FAILED(hr)) return hr;
            ComPtr<IConfigAviMux> config;
            hr = QueryInterface(s_.AviMux, config);
            if (FAILED(hr)) return hr;
            config->SetMasterStream(1);
        }
    }

    hr = QueryInterface(s_.FilterGraph, s_.MediaControl);
    if (FAILED(hr)) return hr;
    s_.MediaControl->Run();
    return S_OK;
}

HRESULT TForm1::StopGraph() {
    const HRESULT hr = s_.MediaControl ? s_.MediaControl->Stop() : S_OK;
    // A stopped sink leaves the area black; until a picture comes it shows its background.
    VideoHost->ShowBackground();
    return hr;
}

// ---- motion monitor ----

void TForm1::Timer1Timer() {
    // The rectangle from the window's outer position, afresh each tick: the window may move.
    const QRect area = MotionArea(frameGeometry(), *Panel1);
    const double scale = screen() ? screen()->devicePixelRatio() : 1.0;
    const motion::Frame* previous = s_.PreviousFrame ? &*s_.PreviousFrame : nullptr;
    std::optional<motion::CountedFrame> counted =
        motion_frames_->Take(s_.FilterGraph.Get(), area, scale, previous);
    // A graph that has not yet shown pictures for a while gives nothing: the tick is an idle one
    // with no previous frame, as the first tick is.
    std::uint32_t changed_samples = 0;
    if (counted) {
        changed_samples = counted->changed_samples;
        // The frame it was compared with takes the next tick's picture.
        if (s_.PreviousFrame) motion_frames_->Recycle(std::move(*s_.PreviousFrame));
        s_.PreviousFrame = std::move(counted->frame);
    } else {
        s_.PreviousFrame.reset();
    }

    const motion::TickDecision decision =
        s_.Monitor.Decide(changed_samples, CB1->isChecked(), !MessageBoxOpen());
    if (decision.lamp == motion::LampChange::Red) I1->setPixmap(PictureOf(Image2));
    if (decision.lamp == motion::LampChange::Grey) I1->setPixmap(PictureOf(Image3));
    I1->setProperty("MotionLampTag", s_.Monitor.state().MotionLampTag);
    // Setting the interval restarts the timer, so ticks go on inside a message box opened
    // by the click below.
    Timer1->setInterval(decision.interval_ms);
    if (decision.click == motion::MotionClick::Record) {
        recording_for_motion_ = true;
        Button1Click();
        recording_for_motion_ = false;
    }
    if (decision.click == motion::MotionClick::Stop) Button2Click();
    s_.Monitor.Finish(decision);
}
