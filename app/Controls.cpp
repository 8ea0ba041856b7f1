/*
 * Implements three widgets whose behaviour differs from Qt's defaults, and the colour-to-pixel
 * helper the video window uses. TListBox turns a double click or a bare Enter into its DblClick
 * signal and keeps exactly one row selected. TCheckBox draws its indicator and its wrapped caption
 * itself. TVideoWindow, once its native window exists, looks up its X visual and has the X server
 * fill it with the palette's background through VisualPixel; ShowBackground acts only after that
 * has succeeded.
 */
#include "app/Controls.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QStyleOptionButton>
#include <QStylePainter>
#include <QStyledItemDelegate>

#include <xcb/xcb.h>

#include <bit>
#include <memory>

namespace app {

namespace {
// Rows 16 pixels high, whatever the font.
class RowHeightDelegate : public QStyledItemDelegate {
  public:
    using QStyledItemDelegate::QStyledItemDelegate;
    // Keeps the style's width and fixes only the height, which uniform item sizes then apply to
    // every row.
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        return QSize(QStyledItemDelegate::sizeHint(option, index).width(), 16);
    }
};
}  // namespace

TListBox::TListBox(QWidget* parent) : QListWidget(parent) {
    setSelectionMode(QAbstractItemView::SingleSelection);
    setFrameShape(QFrame::NoFrame);
    setUniformItemSizes(true);
    setItemDelegate(new RowHeightDelegate(this));
}

// The event is ignored, so every valid index, reached by the mouse or by the keyboard, replaces
// the selection with that one row.
QItemSelectionModel::SelectionFlags TListBox::selectionCommand(const QModelIndex& index,
                                                               const QEvent* event) const {
    // Ctrl+click and clicks on empty space would clear the selection; a row stays selected.
    if (!index.isValid()) return QItemSelectionModel::NoUpdate;
    (void)event;
    return QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows;
}

void TListBox::mouseDoubleClickEvent(QMouseEvent* event) {
    // The base handler runs before the signal, so any change it makes to the selection is done
    // before DblClick is seen.
    QListWidget::mouseDoubleClickEvent(event);
    Q_EMIT DblClick();
}

void TListBox::keyPressEvent(QKeyEvent* event) {
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    // Shift+Enter and the like stay what the list makes of them.
    if (!enter || (event->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier) {
        QListWidget::keyPressEvent(event);
        return;
    }
    // Accepting the event keeps it from reaching the parent widget.
    event->accept();
    Q_EMIT DblClick();
}

TCheckBox::TCheckBox(const QString& text, QWidget* parent) : QCheckBox(text, parent) {}

void TCheckBox::paintEvent(QPaintEvent*) {
    QStylePainter painter(this);
    QStyleOptionButton option;
    initStyleOption(&option);
    const QString text = option.text;
    // The caption is kept aside and drawn separately with word wrap, instead of in the style's
    // single line.
    option.text.clear();
    // The box alone, centred vertically, then the caption wrapped beside it.
    const int indicator = style()->pixelMetric(QStyle::PM_IndicatorWidth, &option, this);
    const int spacing = style()->pixelMetric(QStyle::PM_CheckBoxLabelSpacing, &option, this);
    QStyleOptionButton box = option;
    // For a height of 40 and an indicator of 13, the box is drawn at y = (40 - 13) / 2 = 13.
    box.rect = QRect(0, (height() - indicator) / 2, indicator, indicator);
    painter.drawPrimitive(QStyle::PE_IndicatorCheckBox, box);
    // The caption takes the rest of the width: with an indicator of 13 and a spacing of 4 in a
    // 200-wide box, it starts at x 17 and is 183 wide.
    const QRect text_rect(indicator + spacing, 0, width() - indicator - spacing, height());
    painter.drawItemText(text_rect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextWordWrap,
                         option.palette, isEnabled(), text, QPalette::WindowText);
    if (hasFocus()) {
        // The focus frame surrounds the caption only, not the indicator.
        QStyleOptionFocusRect focus;
        focus.initFrom(this);
        focus.rect = text_rect;
        painter.drawPrimitive(QStyle::PE_FrameFocusRect, focus);
    }
}

TVideoWindow::TVideoWindow(QWidget* parent) : QWidget(parent) {
    // A native window of its own, with no native ancestors forced on it, that Qt neither fills nor
    // paints.
    setAttribute(Qt::WA_NativeWindow);
    setAttribute(Qt::WA_DontCreateNativeAncestors);
    setAttribute(Qt::WA_NoSystemBackground);
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_PaintOnScreen);
    setAutoFillBackground(false);
}

bool TVideoWindow::event(QEvent* event) {
    // A new native id, a first show or a new palette can each need the X background set again; the
    // event always goes on to QWidget.
    switch (event->type()) {
        case QEvent::WinIdChange:
        case QEvent::Show:
        case QEvent::PaletteChange:
            SetNativeBackground();
            break;
        default:
            break;
    }
    return QWidget::event(event);
}

void TVideoWindow::SetNativeBackground() {
    // Qt makes its native windows without a background, so the server leaves whatever was on
    // the screen where they are exposed; one of our own makes the server clear them itself.
    if (!testAttribute(Qt::WA_WState_Created)) return;
    // Off X11 this returns at once, has_background_ stays false, and ShowBackground does nothing.
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!x11 || !x11->connection()) return;
    xcb_connection_t* connection = x11->connection();
    const auto window = static_cast<xcb_window_t>(winId());
    const std::unique_ptr<xcb_get_window_attributes_reply_t, decltype(&std::free)> attributes(
        xcb_get_window_attributes_reply(connection, xcb_get_window_attributes(connection, window),
                                        nullptr),
        &std::free);
    // A failed request gives a null reply; the unique_ptr frees a real one with std::free.
    if (!attributes) return;
    const xcb_visualtype_t* visual = nullptr;
    // Searches every screen, depth and visual for the record whose id matches the window's visual;
    // the outer loops stop once it is found.
    for (auto screens = xcb_setup_roots_iterator(xcb_get_setup(connection)); screens.rem && !visual;
         xcb_screen_next(&screens)) {
        for (auto depths = xcb_screen_allowed_depths_iterator(screens.data); depths.rem && !visual;
             xcb_depth_next(&depths)) {
            for (auto visuals = xcb_depth_visuals_iterator(depths.data); visuals.rem;
                 xcb_visualtype_next(&visuals)) {
                if (visuals.data->visual_id == attributes->visual) {
                    visual = visuals.data;
                    break;
                }
            }
        }
    }
    // Only true-colour visuals give channel masks that VisualPixel can map to.
    if (!visual || visual->_class != XCB_VISUAL_CLASS_TRUE_COLOR) return;
    const quint32 pixel = VisualPixel(palette().color(backgroundRole()), visual->red_mask,
                                      visual->green_mask, visual->blue_mask);
    xcb_change_window_attributes(connection, window, XCB_CW_BACK_PIXEL, &pixel);
    has_background_ = true;
    // What is on it now goes too: a sink that owns it draws again at once.
    ShowBackground();
}

void TVideoWindow::ShowBackground() {
    if (!has_background_) return;
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!x11 || !x11->connection()) return;
    // A width and height of 0 clear the whole window; the flush sends the request without waiting
    // for other output.
    xcb_clear_area(x11->connection(), 0, static_cast<xcb_window_t>(winId()), 0, 0, 0, 0);
    xcb_flush(x11->connection());
}

quint32 VisualPixel(const QColor& colour, quint32 red_mask, quint32 green_mask, quint32 blue_mask) {
    // Each 8-bit channel scaled to its mask's width and moved to its place.
    auto channel = [](int value, quint32 mask) -> quint32 {
        // A zero mask yields 0, which also avoids a shift of 32.
        if (mask == 0) return 0;
        const int shift = std::countr_zero(mask);
        const quint32 top = mask >> shift;
        return ((static_cast<quint32>(value) * top + 127) / 255) << shift;
    };
    return channel(colour.red(), red_mask) | channel(colour.green(), green_mask) |
           channel(colour.blue(), blue_mask);
}

}  // namespace app
