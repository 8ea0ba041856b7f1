/*
 * Offers no property frame: each call shows nothing and returns E_NOTIMPL.
 */
#include "capture/property_frame.h"

namespace capture {

HRESULT ShowPropertyFrame(QWidget*, int, int, const std::wstring&, IUnknown*, const CAUUID&) {
    return E_NOTIMPL;
}

}  // namespace capture
