// The few controls that behave unlike Qt's defaults.
#pragma once

#include <QCheckBox>
#include <QListWidget>
#include <QWidget>

namespace app {

// A list with one selected row that the user cannot clear, and a double click that fires
// anywhere in the list, also on an empty list or below the last row. Enter fires it too, so the
// keyboard can do what the mouse does.
class TListBox : public QListWidget {
    Q_OBJECT
  public:
    explicit TListBox(QWidget* parent);

  Q_SIGNALS:
    void DblClick();

  protected:
    QItemSelectionModel::SelectionFlags selectionCommand(const QModelIndex& index,
                                                         const QEvent* event) const override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
};

// A check box whose caption wraps onto a second line when it does not fit.
class TCheckBox : public QCheckBox {
    Q_OBJECT
  public:
    TCheckBox(const QString& text, QWidget* parent);

  protected:
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& pos) const override { return rect().contains(pos); }
};

// The native window the video sink draws into. Qt never paints over it; the X server clears it
// to the panel's colour wherever no picture is drawn (no camera, a graph being rebuilt, a box
// closed over it), so nothing drawn over it stays behind.
class TVideoWindow : public QWidget {
    Q_OBJECT
  public:
    explicit TVideoWindow(QWidget* parent);
    QPaintEngine* paintEngine() const override { return nullptr; }
    // Clears what a sink left (a stopped one paints it black) to the background.
    void ShowBackground();

  Q_SIGNALS:
    // The X server showed part of it anew: a sink that owns it draws its picture again.
    void Exposed();

  protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent*) override { Q_EMIT Exposed(); }

  private:
    void SetNativeBackground();
    bool has_background_ = false;
};

// The pixel value of a colour in a true-colour visual with these channel masks.
quint32 VisualPixel(const QColor& colour, quint32 red_mask, quint32 green_mask, quint32 blue_mask);

}  // namespace app
