// The real platform: GStreamer brought up and down by counted CoInitialize calls.
#pragma once

#include "capture/dshow.h"

namespace capture {

class GstComPlatform : public ComPlatform {
  public:
    ~GstComPlatform() override;
    HRESULT CoInitialize() override;
    void CoUninitialize() override;
    HRESULT CoCreateInstance(Clsid clsid, ComPtr<IUnknown>& out) override;
    HRESULT OleCreatePropertyFrame(QWidget* owner, int x, int y, const std::wstring& caption,
                                   IUnknown* object, const CAUUID& pages) override;

  private:
    int init_count_ = 0;
};

}  // namespace capture
