/*
 * Both factory functions clear `out` and return E_NOTIMPL, so no graph object is made.
 */
#include "capture/gst_graph.h"

namespace capture {

HRESULT CreateGstFilterGraph(ComPtr<IUnknown>& out) {
    out = nullptr;
    return E_NOTIMPL;
}
HRESULT CreateGstCaptureGraphBuilder(ComPtr<IUnknown>& out) {
    out = nullptr;
    return E_NOTIMPL;
}

}  // namespace capture
