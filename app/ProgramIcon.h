// The program's icon for its windows (what task bars read from _NET_WM_ICON).
#pragma once

#include <QIcon>

namespace app {

// The desktop icon, drawn at the usual sizes.
QIcon ProgramIcon();

}  // namespace app
