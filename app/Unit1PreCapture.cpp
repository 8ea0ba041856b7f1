// Record on motion keeps the seconds before a motion: while it waits, the preview graph fills a
// buffer that outlives it; a recording that a motion tick starts begins with what it holds.
// Nothing of this exists while the box is unchecked.
#include <QCheckBox>

#include "app/Unit1.h"
#include "capture/output/precapture_buffer.h"

void TForm1::CB1Click() {
    // A recording graph keeps nothing; the preview built after it asks again.
    if (s_.IsRecording) return;
    ComPtr<IPreCapture> precapture;
    const bool graph = s_.MediaControl && SUCCEEDED(QueryInterface(s_.FilterGraph, precapture));
    if (!CB1->isChecked()) {
        if (graph) precapture->FillPreCapture(nullptr);
        precapture_.reset();
        return;
    }
    if (!graph) return;
    if (!precapture_) precapture_ = std::make_shared<capture::PreCaptureBuffer>();
    precapture_->Clear();
    precapture->FillPreCapture(precapture_);
}

// From CreateGraph, before the file branches: a preview graph starts keeping afresh, a graph
// that records for a motion tick begins its file with what was kept.
void TForm1::ApplyPreCapture() {
    ComPtr<IPreCapture> precapture;
    if (FAILED(QueryInterface(s_.FilterGraph, precapture))) return;
    if (s_.IsRecording) {
        if (precapture_ && recording_for_motion_) precapture->BeginFileWith(*precapture_);
        // What the file did not take is of no later use.
        if (precapture_) precapture_->Clear();
        return;
    }
    if (!CB1->isChecked()) {
        precapture_.reset();
        return;
    }
    if (!precapture_) precapture_ = std::make_shared<capture::PreCaptureBuffer>();
    precapture_->Clear();
    precapture->FillPreCapture(precapture_);
}
