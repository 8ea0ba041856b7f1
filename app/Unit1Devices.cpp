// What the window does when a graph fails while it runs: a file that fails ends the recording
// with its reason; a device that goes away is told in a box that waits for nobody, because a
// motion recorder is often left alone. A lost microphone leaves the picture (and its recording)
// going; a lost camera ends a recording with its file whole, and then the preview is built again
// as after Stop, and again every few seconds, quietly, until it shows pictures for a while.
#include <QTimer>

#include <variant>

#include "app/Controls.h"

#include "app/Unit1.h"
#include "recording/recording_session.h"

namespace {

recording::EndCause EndCauseOf(GraphEvent::Kind kind) {
    switch (kind) {
        case GraphEvent::Kind::FileWriteError:
            return recording::EndCause::WriteError;
        case GraphEvent::Kind::FileFull:
            return recording::EndCause::NoSpace;
        case GraphEvent::Kind::FileStalled:
            return recording::EndCause::Stalled;
        case GraphEvent::Kind::FileBehind:
        case GraphEvent::Kind::Error:
            break;
    }
    return recording::EndCause::GraphError;
}

// What happened, then the device's own words.
QString Lines(const QString& heading, const QString& reason) {
    return reason.isEmpty() ? heading : heading + QLatin1Char('\n') + reason;
}

// Tries at which the devices are listed again each time, before only every tenth is.
constexpr int kEveryTryRetries = 60000 / TForm1::kDeviceRetryIntervalMs;

}  // namespace

void TForm1::OnGraphEvent(const GraphEvent& event) {
    if (event.kind == GraphEvent::Kind::FileBehind) {
        if (event.recording && s_.IsRecording) TellDiskBehind();
        return;
    }
    const QString reason = QString::fromStdWString(event.reason);
    const bool from_device = event.device != GraphEvent::Device::None;
    if (event.device == GraphEvent::Device::Microphone && event.streamed) {
        // The picture goes on; in the file the sound is silence from here.
        Notify(Lines(s_.IsRecording ? texts::kMicrophoneLostRecording : texts::kMicrophoneLost,
                     reason));
        return;
    }
    if (event.recording && s_.IsRecording) {
        if (from_device && event.kind == GraphEvent::Kind::Error)
            EndRecordingForDevice(event);
        else
            ApplyAnswer(StopRecording(EndCauseOf(event.kind), reason));
        return;
    }
    // The failed graph is stopped and its control dropped, so nothing runs it again.
    StopGraph();
    s_.MediaControl = nullptr;
    if (event.device == GraphEvent::Device::Camera && event.streamed) {
        // Told once while it comes and goes: a loose cable would fill the night with boxes.
        if (!retrying_devices_) Notify(Lines(texts::kCameraLost, reason));
        if (FAILED(CreateGraph())) s_.MediaControl = nullptr;
        RetryDevices();
        return;
    }
    // A device still away, tried again: nothing new to tell.
    if (from_device && retrying_devices_) {
        DropRefusedMicrophone(event);
        return;
    }
    ShowMessage(texts::kGraphError);
}

void TForm1::EndRecordingForDevice(const GraphEvent& event) {
    if (event.device == GraphEvent::Device::Microphone && !event.streamed &&
        RecordWithoutMicrophone(event))
        return;
    // Lost once it had handed pictures over; refused when the recording's graph could not start
    // it (busy, gone), and then nothing was recorded.
    const QString heading = event.streamed ? texts::kCameraLostRecording
                            : event.device == GraphEvent::Device::Camera
                                ? texts::kCameraRefused
                                : texts::kMicrophoneRefused;
    const recording::Answer answer = StopRecording(
        recording::EndCause::DeviceLost, QString::fromStdWString(event.reason), heading);
    EnterPreviewState();
    DropRefusedMicrophone(event);
    // A graph that did not stop may still hold the device: the retries wait for it.
    if (!answer.rebuild_preview || FAILED(CreateGraph())) s_.MediaControl = nullptr;
    RetryDevices();
    Notify(answer.message);
}

// A microphone that will not start (busy, or gone since the preview was built) must not cost the
// picture its recording, as one lost while recording does not. Its refusal fails the graph
// before anything flows, so the file is still empty and the graph without it writes it from the
// start. Told once: the microphone is no longer chosen, so what is recorded next has no sound.
bool TForm1::RecordWithoutMicrophone(const GraphEvent& event) {
    StopGraph();
    DropRefusedMicrophone(event);
    if (FAILED(CreateGraph())) {
        s_.MediaControl = nullptr;
        return false;
    }
    Notify(Lines(texts::kMicrophoneRefusedRecording, QString::fromStdWString(event.reason)));
    return true;
}

// A microphone that will not start stops the picture with it (the graph fails as a whole):
// the preview, and what record on motion records next, go on without sound until a microphone
// is chosen again.
void TForm1::DropRefusedMicrophone(const GraphEvent& event) {
    if (event.device == GraphEvent::Device::Microphone && !event.streamed)
        ListBox2->clearSelection();
}

void TForm1::RetryDevices() {
    if (!retrying_devices_) retries_ = 0;
    retrying_devices_ = true;
    DeviceTimer->start();
}

void TForm1::DeviceTimerTimer() {
    if (!retrying_devices_) {
        DeviceTimer->stop();
        return;
    }
    if (s_.MediaControl) {
        // Back once the graph has shown pictures for a while; until then it may still fail.
        ComPtr<IPreviewShown> shown;
        std::int64_t shown_ms = 0;
        if (SUCCEEDED(QueryInterface(s_.FilterGraph, shown)) &&
            shown->GetShownTime(shown_ms) == S_OK && shown_ms >= kDeviceSteadyMs) {
            retrying_devices_ = false;
            DeviceTimer->stop();
        }
        return;
    }
    if (s_.IsRecording) return;
    // Listing asks every provider (the sound server among them): at every try for the first
    // minute, then every tenth, for an outage that lasts the night.
    if (retries_ < kEveryTryRetries || retries_ % 10 == 0) FindDevicesAgain();
    ++retries_;
    if (FAILED(CreateGraph())) s_.MediaControl = nullptr;
}

// A device that comes back may be listed anew (a camera plugged in again gets another node,
// a PipeWire camera another id): the chosen rows are bound to what is listed under their names
// now. A device not listed keeps what it had; the lists themselves stay as they are.
void TForm1::FindDevicesAgain() {
    ComPtr<ICreateDevEnum> devices;
    if (FAILED(CoCreateInstance(platform_, CLSID_SystemDeviceEnum, devices))) return;
    const auto find = [&](DeviceCategory category, const app::TListBox* list,
                          std::vector<ComPtr<IMoniker>>& monikers) {
        const int row = SelectedRow(list);
        if (row < 0 || row >= static_cast<int>(monikers.size())) return;
        const QString name = list->item(row)->text();
        // Two devices of one name (two cameras of a make) are told apart by their order.
        int same_name_before = 0;
        for (int i = 0; i < row; ++i) same_name_before += list->item(i)->text() == name;
        ComPtr<IEnumMoniker> listed;
        if (devices->CreateClassEnumerator(category, listed, 0) != S_OK || !listed) return;
        ComPtr<IMoniker> moniker;
        while (listed->Next(moniker) == S_OK && moniker) {
            ComPtr<IPropertyBag> bag;
            VARIANT value;
            if (FAILED(moniker->BindToStorage(bag)) || !bag ||
                FAILED(bag->Read(L"FriendlyName", value)))
                continue;
            const auto* text = std::get_if<std::wstring>(&value);
            if (!text || QString::fromStdWString(*text) != name || same_name_before-- > 0)
                continue;
            monikers[row] = moniker;
            return;
        }
    };
    find(CLSID_VideoInputDeviceCategory, ListBox1, s_.VideoMonikers);
    find(CLSID_AudioInputDeviceCategory, ListBox2, s_.AudioMonikers);
}
