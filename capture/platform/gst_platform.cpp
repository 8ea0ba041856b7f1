#include "capture/platform/gst_platform.h"

#include <gst/gst.h>

#include "capture/devices/gst_devices.h"
#include "capture/graph/gst_graph.h"
#include "capture/pages/property_frame.h"
#include "capture/platform/gst_early_start.h"

namespace capture {

GstComPlatform::GstComPlatform() = default;
GstComPlatform::~GstComPlatform() = default;

void GstComPlatform::StartEarly() {
    if (!early_ && init_count_ == 0) early_ = std::make_shared<GstEarlyStart>();
}

HRESULT GstComPlatform::CoInitialize() {
    if (init_count_++ > 0) return S_FALSE;
    if (early_ && early_->WaitInitialised()) return S_OK;
    GError* error = nullptr;
    if (!gst_init_check(nullptr, nullptr, &error)) {
        if (error) g_error_free(error);
        --init_count_;
        return E_FAIL;
    }
    return S_OK;
}

void GstComPlatform::CoUninitialize() {
    if (init_count_ <= 0) return;
    // GStreamer cannot be brought up again in the same process, so it is left up: every
    // object of ours is gone by the last call, which is all that shutting down must ensure.
    --init_count_;
}

HRESULT GstComPlatform::CoCreateInstance(Clsid clsid, ComPtr<IUnknown>& out) {
    out = nullptr;
    if (init_count_ <= 0) return E_UNEXPECTED;
    switch (clsid) {
        case Clsid::SystemDeviceEnum:
            out = MakeCom<GstDevEnum>(early_);
            return S_OK;
        case Clsid::FilterGraph:
            return CreateGstFilterGraph(out);
        case Clsid::CaptureGraphBuilder2:
            return CreateGstCaptureGraphBuilder(out);
    }
    return E_INVALIDARG;
}

HRESULT GstComPlatform::OleCreatePropertyFrame(QWidget* owner, int x, int y,
                                               const std::wstring& caption, IUnknown* object,
                                               const CAUUID& pages) {
    return ShowPropertyFrame(owner, x, y, caption, object, pages);
}

}  // namespace capture
