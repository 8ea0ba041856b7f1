// The modal frame that shows a device's property pages.
#pragma once

#include "capture/dshow.h"

namespace capture {

HRESULT ShowPropertyFrame(QWidget* owner, int x, int y, const std::wstring& caption,
                          IUnknown* object, const CAUUID& pages);

}  // namespace capture
