// The property dialogs: the camera's format, and the pages of the camera and the microphone.
// None opens while a recording runs.
#include "app/Controls.h"
#include "app/Unit1.h"

void TForm1::Button3Click() {
    if (s_.IsRecording || !s_.VideoFilter) return;
    if (s_.MediaControl) s_.MediaControl->Stop();
    // While the dialog is open the preview shows its plain background, not what the stopped
    // sink left.
    VideoHost->ShowBackground();
    if (s_.CaptureBuilder) {
        ComPtr<IAMStreamConfig> config;
        CAUUID pages;
        if (SUCCEEDED(s_.CaptureBuilder->FindInterface(PIN_CATEGORY_CAPTURE, MEDIATYPE_Video,
                                                       s_.VideoFilter.Get(), config))) {
            ComPtr<ISpecifyPropertyPages> specify;
            if (SUCCEEDED(QueryInterface(config, specify))) {
                specify->GetPages(pages);
                specify = nullptr;
                const int row = SelectedRow(ListBox1);
                const std::wstring caption =
                    row >= 0 ? StringToWide(ListBox1->item(row)->text()) : std::wstring();
                platform_.OleCreatePropertyFrame(this, 0, 0, caption, config.Get(), pages);
            }
            config = nullptr;
            CoTaskMemFree(pages.pElems);
        }
    }
    // The slot as it is now: ticks inside the dialog may have rebuilt the graph.
    if (s_.MediaControl) s_.MediaControl->Run();
}

void TForm1::Button4Click() {
    if (!s_.IsRecording) DisplayPropertyFrame(s_.VideoFilter.Get(), this);
}

void TForm1::Button5Click() {
    if (!s_.IsRecording) DisplayPropertyFrame(s_.AudioFilter.Get(), this);
}

HRESULT TForm1::DisplayPropertyFrame(IBaseFilter* filter, QWidget* owner) {
    if (!filter) return E_FAIL;
    ComPtr<ISpecifyPropertyPages> specify;
    const HRESULT hr = QueryInterface(filter, specify);
    if (FAILED(hr)) return hr;
    FILTER_INFO info;
    filter->QueryFilterInfo(info);
    ComPtr<IUnknown> unknown;
    QueryInterface(filter, unknown);
    CAUUID pages;
    specify->GetPages(pages);
    specify = nullptr;
    platform_.OleCreatePropertyFrame(owner, 0, 0, info.achName, unknown.Get(), pages);
    unknown = nullptr;
    info.pGraph = nullptr;
    CoTaskMemFree(pages.pElems);
    return hr;
}
