/*
 * Turns a running Qt application's widgets into JSON for a test probe. describeApplication lists
 * every top-level widget, plus the names of the focus widget, the active window and the active
 * modal widget. describeWidget walks each widget's non-window children depth first. Windows get
 * extra facts: frame, exposure, screen, type, hints, size limits and Tab chain. Buttons, labels,
 * line edits, group boxes, status bars, list widgets and message boxes get facts of their own
 * kind. Enum values are written by their meta-enum key where one exists and as a decimal number
 * otherwise, so an unregistered or combined value still shows up.
 */
#include "Describe.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFontInfo>
#include <QGroupBox>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QMetaEnum>
#include <QPixmap>
#include <QScreen>
#include <QStatusBar>
#include <QTimer>
#include <QWidget>
#include <QWindow>

namespace vistrelprobe {

namespace {

// valueToKey gives null for a value with no single key, such as an OR of flags, so the number is
// written instead.
template <typename Enum>
QString enumName(Enum value) {
    const char* key = QMetaEnum::fromType<Enum>().valueToKey(static_cast<int>(value));
    return key ? QString::fromLatin1(key) : QString::number(static_cast<int>(value));
}

// Every rectangle in the output has the same four keys, so a test can compare any geometry the
// same way.
QJsonObject rectJson(const QRect& rect) {
    return QJsonObject{{"x", rect.x()}, {"y", rect.y()}, {"w", rect.width()}, {"h", rect.height()}};
}

QJsonObject pointJson(const QPoint& point) {
    return QJsonObject{{"x", point.x()}, {"y", point.y()}};
}

// A null object gives an empty string, so callers need no null check of their own.
QString nameOf(const QObject* object) { return object ? object->objectName() : QString(); }

// The mask strips the hint bits, so a dialog with a close button still matches Dialog. Each case
// matches only an exact type value, and an unlisted type is written as bare hexadecimal digits
// with no prefix.
QString windowTypeName(Qt::WindowFlags flags) {
    switch (flags & Qt::WindowType_Mask) {
        case Qt::Widget:
            return QStringLiteral("Widget");
        case Qt::Window:
            return QStringLiteral("Window");
        case Qt::Dialog:
            return QStringLiteral("Dialog");
        case Qt::Sheet:
            return QStringLiteral("Sheet");
        case Qt::Drawer:
            return QStringLiteral("Drawer");
        case Qt::Popup:
            return QStringLiteral("Popup");
        case Qt::Tool:
            return QStringLiteral("Tool");
        case Qt::ToolTip:
            return QStringLiteral("ToolTip");
        case Qt::SplashScreen:
            return QStringLiteral("SplashScreen");
        case Qt::Desktop:
            return QStringLiteral("Desktop");
        case Qt::SubWindow:
            return QStringLiteral("SubWindow");
        case Qt::ForeignWindow:
            return QStringLiteral("ForeignWindow");
        case Qt::CoverWindow:
            return QStringLiteral("CoverWindow");
        default:
            return QString::number((flags & Qt::WindowType_Mask).toInt(), 16);
    }
}

// The names come out in the order of this table, not in bit order. A hint whose bit is clear is
// left out, so an empty array means no listed hint is set.
QJsonArray windowHintNames(Qt::WindowFlags flags) {
    static const std::pair<Qt::WindowType, const char*> kHints[] = {
        {Qt::MSWindowsFixedSizeDialogHint, "MSWindowsFixedSizeDialogHint"},
        {Qt::X11BypassWindowManagerHint, "X11BypassWindowManagerHint"},
        {Qt::FramelessWindowHint, "FramelessWindowHint"},
        {Qt::WindowTitleHint, "WindowTitleHint"},
        {Qt::WindowSystemMenuHint, "WindowSystemMenuHint"},
        {Qt::WindowMinimizeButtonHint, "WindowMinimizeButtonHint"},
        {Qt::WindowMaximizeButtonHint, "WindowMaximizeButtonHint"},
        {Qt::WindowContextHelpButtonHint, "WindowContextHelpButtonHint"},
        {Qt::WindowShadeButtonHint, "WindowShadeButtonHint"},
        {Qt::WindowStaysOnTopHint, "WindowStaysOnTopHint"},
        {Qt::WindowTransparentForInput, "WindowTransparentForInput"},
        {Qt::WindowOverridesSystemGestures, "WindowOverridesSystemGestures"},
        {Qt::WindowDoesNotAcceptFocus, "WindowDoesNotAcceptFocus"},
        {Qt::CustomizeWindowHint, "CustomizeWindowHint"},
        {Qt::WindowStaysOnBottomHint, "WindowStaysOnBottomHint"},
        {Qt::WindowCloseButtonHint, "WindowCloseButtonHint"},
        {Qt::NoDropShadowWindowHint, "NoDropShadowWindowHint"},
        {Qt::WindowFullscreenButtonHint, "WindowFullscreenButtonHint"},
    };
    QJsonArray names;
    for (const auto& [hint, name] : kHints) {
        if (flags.testFlag(hint)) names.append(QString::fromLatin1(name));
    }
    return names;
}

// Any role not named here, InvalidRole included, is written as "InvalidRole".
QString buttonRoleName(QMessageBox::ButtonRole role) {
    switch (role) {
        case QMessageBox::AcceptRole:
            return QStringLiteral("AcceptRole");
        case QMessageBox::RejectRole:
            return QStringLiteral("RejectRole");
        case QMessageBox::DestructiveRole:
            return QStringLiteral("DestructiveRole");
        case QMessageBox::ActionRole:
            return QStringLiteral("ActionRole");
        case QMessageBox::HelpRole:
            return QStringLiteral("HelpRole");
        case QMessageBox::YesRole:
            return QStringLiteral("YesRole");
        case QMessageBox::NoRole:
            return QStringLiteral("NoRole");
        case QMessageBox::ResetRole:
            return QStringLiteral("ResetRole");
        case QMessageBox::ApplyRole:
            return QStringLiteral("ApplyRole");
        default:
            return QStringLiteral("InvalidRole");
    }
}

// HexRgb drops alpha, which is why pixmapJson reports the centre's alpha on its own.
QString colourName(const QColor& colour) { return colour.name(QColor::HexRgb); }

// Gives JSON null when the label has no pixmap, so text labels and empty picture labels look alike
// here. The centre pixel comes from QRect::center. For a 4×4 pixmap that is (1,1), since the
// rectangle's right and bottom edges are 3 and (0+3)/2 rounds down.
QJsonValue pixmapJson(const QLabel* label) {
    const QPixmap pixmap = label->pixmap();
    if (pixmap.isNull()) return QJsonValue::Null;
    const QImage image = pixmap.toImage();
    return QJsonObject{{"w", pixmap.width()},
                       {"h", pixmap.height()},
                       {"centre", colourName(image.pixelColor(image.rect().center()))},
                       {"centreAlpha", image.pixelColor(image.rect().center()).alpha()}};
}

// A font set in points reports pixelSize -1, and one set in pixels reports pointSize -1. The
// actual family and size come from QFontInfo, which shows what the font system matched.
QJsonObject fontJson(const QFont& font) {
    const QFontInfo actual(font);
    return QJsonObject{{"family", font.family()},
                       {"pixelSize", font.pixelSize()},
                       {"pointSize", font.pointSizeF()},
                       {"actualFamily", actual.family()},
                       {"actualPixelSize", actual.pixelSize()}};
}

// A value that JSON cannot hold comes back from fromVariant as null. It is then written as its
// string form, which is empty for types with no string conversion. Only an invalid variant stays
// null.
QJsonObject dynamicProperties(const QObject* object) {
    QJsonObject properties;
    for (const QByteArray& name : object->dynamicPropertyNames()) {
        const QVariant value = object->property(name.constData());
        QJsonValue json = QJsonValue::fromVariant(value);
        if (json.isNull() && value.isValid()) json = value.toString();
        properties.insert(QString::fromUtf8(name), json);
    }
    return properties;
}

// Only timers parented directly to this widget are listed. Timers of child widgets appear under
// those children's own nodes as the walk recurses.
QJsonArray timersOf(const QObject* object) {
    QJsonArray timers;
    for (const QTimer* timer : object->findChildren<QTimer*>(Qt::FindDirectChildrenOnly)) {
        timers.append(QJsonObject{{"name", timer->objectName()},
                                  {"interval", timer->interval()},
                                  {"active", timer->isActive()},
                                  {"singleShot", timer->isSingleShot()}});
    }
    return timers;
}

// The chain Tab follows, as Qt keeps it: every widget of the window, focusable or not.
QJsonArray focusChain(const QWidget* window) {
    QJsonArray chain;
    const QWidget* widget = window->nextInFocusChain();
    // Qt keeps the focus chain as a ring that ends back at the window. The guard stops the walk
    // after 10000 entries if the ring never comes back.
    for (int guard = 0; widget && widget != window && guard < 10000; ++guard) {
        chain.append(QJsonObject{{"name", widget->objectName()},
                                 {"class", QString::fromLatin1(widget->metaObject()->className())},
                                 {"focusPolicy", enumName(widget->focusPolicy())},
                                 {"visible", widget->isVisible()},
                                 {"enabled", widget->isEnabled()}});
        widget = widget->nextInFocusChain();
    }
    return chain;
}

void describeWindow(const QWidget* window, QJsonObject& node) {
    const Qt::WindowFlags flags = window->windowFlags();
    node.insert("frameGeometry", rectJson(window->frameGeometry()));
    // Shown on the screen: mapped, placed by the window manager, drawn. A window is visible
    // to Qt earlier, and its geometry then is not yet the screen's.
    const QWindow* handle = window->windowHandle();
    // A window with no native handle yet counts as not exposed.
    node.insert("exposed", handle && handle->isExposed());
    if (const QScreen* screen = window->screen()) {
        node.insert("screen", rectJson(screen->geometry()));
        node.insert("screenAvailable", rectJson(screen->availableGeometry()));
    }
    node.insert("windowType", windowTypeName(flags));
    node.insert("flags", windowHintNames(flags));
    node.insert("buttons", QJsonObject{{"minimize", flags.testFlag(Qt::WindowMinimizeButtonHint)},
                                       {"maximize", flags.testFlag(Qt::WindowMaximizeButtonHint)},
                                       {"close", flags.testFlag(Qt::WindowCloseButtonHint)}});
    // True when minimum equals maximum; setFixedSize(400, 300), for example, sets both to 400×300.
    node.insert("fixedSize", window->minimumSize() == window->maximumSize());
    node.insert("minimumSize",
                QJsonObject{{"w", window->minimumWidth()}, {"h", window->minimumHeight()}});
    node.insert("maximumSize",
                QJsonObject{{"w", window->maximumWidth()}, {"h", window->maximumHeight()}});
    // Writes the window's own modality setting, which holds whether or not the window is shown.
    node.insert("modality", enumName(window->windowModality()));
    node.insert("active", window->isActiveWindow());
    node.insert("focusChain", focusChain(window));
}

void describeKind(const QWidget* widget, QJsonObject& node) {
    // Only the first matching kind is described, in the order of this chain, so the button branch
    // takes every QAbstractButton subclass.
    if (const auto* button = qobject_cast<const QAbstractButton*>(widget)) {
        node.insert("text", button->text());
        node.insert("checkable", button->isCheckable());
        node.insert("checked", button->isChecked());
        node.insert("down", button->isDown());
    } else if (const auto* label = qobject_cast<const QLabel*>(widget)) {
        node.insert("text", label->text());
        node.insert("textFormat", enumName(label->textFormat()));
        node.insert("wordWrap", label->wordWrap());
        node.insert("pixmap", pixmapJson(label));
    } else if (const auto* edit = qobject_cast<const QLineEdit*>(widget)) {
        node.insert("text", edit->text());
        node.insert("readOnly", edit->isReadOnly());
    } else if (const auto* group = qobject_cast<const QGroupBox*>(widget)) {
        node.insert("text", group->title());
    } else if (const auto* status = qobject_cast<const QStatusBar*>(widget)) {
        node.insert("text", status->currentMessage());
    } else if (const auto* list = qobject_cast<const QListWidget*>(widget)) {
        QJsonArray items;
        for (int row = 0; row < list->count(); ++row) items.append(list->item(row)->text());
        QJsonArray selected;
        for (int row = 0; row < list->count(); ++row) {
            if (list->item(row)->isSelected()) selected.append(row);
        }
        node.insert("items", items);
        node.insert("currentRow", list->currentRow());
        node.insert("selectedRows", selected);
        node.insert("selectionMode", enumName(list->selectionMode()));
        QJsonArray rects;
        for (int row = 0; row < list->count(); ++row) {
            // visualItemRect gives the item's place in the list's viewport coordinates, not the
            // widget's or the screen's.
            rects.append(rectJson(list->visualItemRect(list->item(row))));
        }
        node.insert("itemRects", rects);
    }
    // Checked apart from the chain above, so a message box gets its block whatever else matched.
    if (const auto* box = qobject_cast<const QMessageBox*>(widget)) {
        node.insert("messageBox", describeMessageBox(box));
    }
}

}  // namespace

// Buttons are written in the order box->buttons() gives them. A custom button has no standard
// value, and its "standard" is an empty string.
QJsonObject describeMessageBox(const QMessageBox* box) {
    QJsonArray buttons;
    for (QAbstractButton* button : box->buttons()) {
        const QMessageBox::StandardButton standard = box->standardButton(button);
        buttons.append(QJsonObject{
            {"name", button->objectName()},
            {"text", button->text()},
            {"role", buttonRoleName(box->buttonRole(button))},
            {"standard", standard == QMessageBox::NoButton
                             ? QString()
                             : QString::fromLatin1(
                                   QMetaEnum::fromType<QMessageBox::StandardButtons>().valueToKey(
                                       static_cast<int>(standard)))}});
    }
    return QJsonObject{{"name", box->objectName()},
                       {"title", box->windowTitle()},
                       {"text", box->text()},
                       {"informativeText", box->informativeText()},
                       {"detailedText", box->detailedText()},
                       {"icon", enumName(box->icon())},
                       {"textFormat", enumName(box->textFormat())},
                       {"buttons", buttons},
                       {"modality", enumName(box->windowModality())},
                       {"visible", box->isVisible()},
                       {"frameGeometry", rectJson(box->frameGeometry())},
                       {"geometry", rectJson(box->geometry())}};
}

// Every node carries the same base keys. "visible" is the widget's effective visibility, while
// "hidden" reports only whether it was hidden explicitly.
QJsonObject describeWidget(const QWidget* widget) {
    QJsonObject node{
        {"class", QString::fromLatin1(widget->metaObject()->className())},
        {"name", widget->objectName()},
        {"title", widget->windowTitle()},
        {"geometry", rectJson(widget->geometry())},
        {"global", pointJson(widget->mapToGlobal(QPoint(0, 0)))},
        {"visible", widget->isVisible()},
        {"hidden", widget->isHidden()},
        {"enabled", widget->isEnabled()},
        {"focusPolicy", enumName(widget->focusPolicy())},
        {"hasFocus", widget->hasFocus()},
        {"font", fontJson(widget->font())},
        {"isWindow", widget->isWindow()},
    };
    // Top-level widgets have no parent widget and get no visibleToParent key.
    if (const QWidget* parent = widget->parentWidget()) {
        node.insert("visibleToParent", widget->isVisibleTo(parent));
    }
    // internalWinId is 0 until a native window exists. In that case winId is left out rather than
    // having one created by asking for it.
    if (const WId id = widget->internalWinId()) node.insert("winId", static_cast<qint64>(id));
    if (widget->isWindow()) describeWindow(widget, node);
    describeKind(widget, node);

    // Empty property and timer sets are left out rather than written as empty, so the key's
    // presence alone tells a test there is something.
    const QJsonObject properties = dynamicProperties(widget);
    if (!properties.isEmpty()) node.insert("properties", properties);
    const QJsonArray timers = timersOf(widget);
    if (!timers.isEmpty()) node.insert("timers", timers);

    QJsonArray children;
    // Children are visited in Qt's child order, which is creation order unless a widget was
    // reparented or raised.
    for (const QObject* child : widget->children()) {
        const auto* child_widget = qobject_cast<const QWidget*>(child);
        // Child windows (dialogs parented to the window) are listed as top-levels.
        if (child_widget && !child_widget->isWindow())
            children.append(describeWidget(child_widget));
    }
    node.insert("children", children);
    return node;
}

// Each top-level widget is described in full, visible or not, including hidden dialogs.
QJsonObject describeApplication() {
    QJsonArray windows;
    for (const QWidget* window : QApplication::topLevelWidgets()) {
        windows.append(describeWidget(window));
    }
    const QWidget* focus = QApplication::focusWidget();
    // "focus" is null when no widget has focus, while the active window and modal names become
    // empty strings when there is none.
    return QJsonObject{{"applicationName", QCoreApplication::applicationName()},
                       {"applicationDisplayName", QGuiApplication::applicationDisplayName()},
                       {"platform", QGuiApplication::platformName()},
                       {"pid", QCoreApplication::applicationPid()},
                       {"focus", focus ? QJsonValue(nameOf(focus)) : QJsonValue::Null},
                       {"activeWindow", nameOf(QApplication::activeWindow())},
                       {"activeModal", nameOf(QApplication::activeModalWidget())},
                       {"windows", windows}};
}

}  // namespace vistrelprobe
