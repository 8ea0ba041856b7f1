// The few controls that behave unlike Qt's defaults.
#pragma once

#include <QCheckBox>
#include <QListWidget>
#include <QWidget>

namespace app {

// A list with one selected row that the user cannot clear, and a double click that fires
// anywhere in the list, also on an empty list or below the last row.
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

// The native window the video sink draws into. Qt never paints over it.
class TVideoWindow : public QWidget {
    Q_OBJECT
  public:
    explicit TVideoWindow(QWidget* parent);
    QPaintEngine* paintEngine() const override { return nullptr; }

  protected:
    void paintEvent(QPaintEvent*) override {}
};

}  // namespace app
