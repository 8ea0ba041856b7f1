/*
 * Draws a lamp as a disc of one colour on a transparent 25 by 26 image and returns it as a pixmap.
 */
#include "app/Lamps.h"

#include <QImage>

namespace app {

QPixmap LampPicture(const QColor& colour) {
    QImage image(kLampWidth, kLampHeight, QImage::Format_ARGB32);
    // Every pixel outside the disc keeps this transparent fill.
    image.fill(Qt::transparent);
    // Pixel centres within 10 pixels of (12, 13): 316 of them.
    for (int y = 0; y < kLampHeight; ++y) {
        for (int x = 0; x < kLampWidth; ++x) {
            const double dx = x + 0.5 - 12.0;
            const double dy = y + 0.5 - 13.0;
            if (dx * dx + dy * dy <= 100.0) image.setPixelColor(x, y, colour);
        }
    }
    return QPixmap::fromImage(image);
}

}  // namespace app
