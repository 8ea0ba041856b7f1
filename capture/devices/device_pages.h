// Which property pages a device offers, and the controls behind them: what the device
// interfaces answer (GetPages, GetPages of the stream format), apart from the Qt pages that show
// them.
#pragma once

#include <memory>
#include <vector>

#include "capture/devices/device_controls.h"
#include "capture/devices/gst_source_filter.h"
#include "capture/dshow.h"

namespace capture {

// The pages a capture filter has: a camera's V4L2 controls, otherwise the source element's
// properties that can change while it runs; a microphone's volume and mute. Empty when there is
// nothing to show.
std::vector<PropertyPageId> PagesOfFilter(GstSourceFilter& filter);

// Fills `pages` for GetPages.
HRESULT AllocatePages(const std::vector<PropertyPageId>& ids, CAUUID& pages);

// The camera's V4L2 controls; nullptr when it has none (no node, or nothing to show).
std::unique_ptr<ControlDevice> CameraControls(const GstSourceFilter& filter);

// The source filter behind a page's object; null for any other object.
ComPtr<GstSourceFilter> SourceFilterOf(IUnknown* object);

}  // namespace capture
