// Whether the X server is XWayland. Rootless, as on Wayland desktops, its root window holds no
// picture of our window, so the screen cannot be read for motion there.
#pragma once

#include <xcb/xcb.h>

namespace motion {

bool IsXWayland(xcb_connection_t* connection, xcb_window_t root);

}  // namespace motion
