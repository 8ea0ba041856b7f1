// The real platform: GStreamer brought up and down by counted CoInitialize calls.
#pragma once

#include <memory>

#include "capture/dshow.h"

namespace capture {

class GstEarlyStart;

class GstComPlatform : public ComPlatform {
  public:
    GstComPlatform();
    ~GstComPlatform() override;
    HRESULT CoInitialize() override;
    void CoUninitialize() override;
    HRESULT CoCreateInstance(Clsid clsid, ComPtr<IUnknown>& out) override;
    HRESULT OleCreatePropertyFrame(QWidget* owner, int x, int y, const std::wstring& caption,
                                   IUnknown* object, const CAUUID& pages) override;

    // Brings GStreamer up and lists the devices on a thread of its own from now on; the first
    // CoInitialize and the first listing of each kind take what it made.
    void StartEarly();

  private:
    int init_count_ = 0;
    std::shared_ptr<GstEarlyStart> early_;
};

}  // namespace capture
