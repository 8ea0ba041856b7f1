#include "app/FrameCentring.h"

#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include <algorithm>

namespace app {

FrameCentring::FrameCentring(QWidget& window) : QObject(&window), window_(window) {
    window_.installEventFilter(this);
}

void FrameCentring::Centre() {
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    const QRect area = screen->geometry();
    centred_size_ = window_.frameGeometry().size();
    // A window larger than the screen (a small or scaled one) keeps its title bar, by which it
    // is moved, and its left edge in sight, clear of the desktop's panels.
    const QRect usable = screen->availableGeometry();
    // A top-level widget's position is that of its frame.
    window_.move(std::max(usable.left(), area.x() + (area.width() - centred_size_.width()) / 2),
                 std::max(usable.top(), area.y() + (area.height() - centred_size_.height()) / 2));
}

bool FrameCentring::eventFilter(QObject* watched, QEvent* event) {
    // The frame's extents arrive without an event of their own; they are known by the first
    // paint or activation after the window is mapped.
    switch (event->type()) {
        case QEvent::Show:
        case QEvent::Move:
        case QEvent::Resize:
        case QEvent::Paint:
        case QEvent::WindowActivate:
            if (watched == &window_ && window_.isVisible() &&
                window_.frameGeometry().size() != centred_size_)
                Centre();
            break;
        default:
            break;
    }
    return false;
}

}  // namespace app
