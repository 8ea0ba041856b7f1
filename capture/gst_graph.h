// Graph building on GStreamer: the filter graph (pipeline) and the capture graph builder that
// adds preview and file branches to it.
#pragma once

#include "capture/dshow.h"

namespace capture {

HRESULT CreateGstFilterGraph(ComPtr<IUnknown>& out);
HRESULT CreateGstCaptureGraphBuilder(ComPtr<IUnknown>& out);

}  // namespace capture
