// Keeps a top-level window centred on the primary screen by its outer frame, its title bar on
// the screen.
#pragma once

#include <QObject>
#include <QSize>

class QWidget;

namespace app {

// Centres the window at once and again whenever its frame's size changes: the window manager
// adds its title bar and borders only after the window is shown, and a message box may still
// change its size then. A move by the user changes no size and is left alone.
class FrameCentring : public QObject {
  public:
    explicit FrameCentring(QWidget& window);  // owned by the window
    void Centre();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    QWidget& window_;
    QSize centred_size_;
};

}  // namespace app
