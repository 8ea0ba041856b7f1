// The three lamp pictures: a disc on a white ground that is drawn transparent.
#pragma once

#include <QColor>
#include <QPixmap>

namespace app {

constexpr int kLampWidth = 25;
constexpr int kLampHeight = 26;

inline const QColor kLampGreen{34, 177, 76};
inline const QColor kLampRed{237, 28, 36};
inline const QColor kLampGrey{195, 195, 195};

// 316 disc pixels in the given colour; the white ground is transparent.
QPixmap LampPicture(const QColor& colour);

}  // namespace app
