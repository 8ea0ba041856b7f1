/*
 * Runs one decoded request by looking up its "cmd" in a fixed table and calling a handler that
 * either reports on the widget tree or acts on a widget as a user would. Targets are found by
 * object name among the top-level windows, their children and the application object's children;
 * when a name is ambiguous, objects in shown windows win. Clicks, keys, invoke and close are
 * checked first (visible, enabled, not under a modal, the point lands on the widget) and then
 * posted through later(). Move and activate act at once. Each reply carries "ok": true or "ok":
 * false with an "error" text.
 */
#include "Requests.h"

// Mouse events go in at the window, as the windowing system would deliver them: Qt then
// finds the widget under the point and drops events for windows blocked by a modal dialog.
#define QTEST_QPA_MOUSE_HANDLING
#include <QtTest/QTest>

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QJsonArray>
#include <QKeySequence>
#include <QListWidget>
#include <QMessageBox>
#include <QMetaMethod>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <map>
#include <utility>

#include "Describe.h"

namespace vistrelprobe {

namespace {

// An error travels as a QString; empty means no error.
using Error = QString;

// Adds "ok": true to the fields a handler collected, overwriting any "ok" already there.
QJsonObject okReply(QJsonObject reply = {}) {
    reply.insert("ok", true);
    return reply;
}

// Runs after the reply has been sent, in request order, also inside nested event loops.
void later(std::function<void()> action) {
    // The action is posted to the application object, so it runs whenever any event loop turns,
    // including a modal exec(). Actions capture QPointer guards because their target may be
    // deleted before the event is processed.
    QMetaObject::invokeMethod(qApp, std::move(action), Qt::QueuedConnection);
}

// The contains check drops repeats: a dialog parented to a window is both a top-level widget and a
// child of that window, so a message box parented to the form would otherwise be found twice.
QList<QObject*> objectsNamed(const QString& name) {
    QList<QObject*> found;
    auto add = [&found](QObject* object) {
        if (!found.contains(object)) found.append(object);
    };
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (window->objectName() == name) add(window);
        for (QObject* child : window->findChildren<QObject*>(name)) add(child);
    }
    for (QObject* child : qApp->findChildren<QObject*>(name)) add(child);
    return found;
}

// Climbs to the first widget ancestor and reports whether that widget's window is visible. An
// object whose parent chain reaches no widget counts as not shown.
bool inShownWindow(const QObject* object) {
    for (; object; object = object->parent()) {
        if (const auto* widget = qobject_cast<const QWidget*>(object)) {
            return widget->window()->isVisible();
        }
    }
    return false;
}

// A name is unique in practice; where Qt's own widgets repeat one, the shown window wins.
QObject* findObject(const QString& name, Error& error) {
    // A missing or non-string "name" arrives here as an empty string and is refused before any
    // search.
    if (name.isEmpty()) {
        error = QStringLiteral("no name given");
        return nullptr;
    }
    QList<QObject*> found = objectsNamed(name);
    // Hidden matches are dropped only when more than one object matches and at least one of them
    // is shown. Example: two objects named X, one in a visible window, gives that one; both hidden
    // keeps both and yields "2 objects named X".
    if (found.size() > 1) {
        QList<QObject*> shown;
        for (QObject* object : found) {
            if (inShownWindow(object)) shown.append(object);
        }
        if (!shown.isEmpty()) found = shown;
    }
    if (found.isEmpty()) {
        error = QStringLiteral("no object named \"%1\"").arg(name);
        return nullptr;
    }
    if (found.size() > 1) {
        error = QStringLiteral("%1 objects named \"%2\"").arg(found.size()).arg(name);
        return nullptr;
    }
    return found.first();
}

// Same lookup as findObject, but fails with its own message when the single match is not a
// QWidget, for example a timer.
QWidget* findWidget(const QString& name, Error& error) {
    QObject* object = findObject(name, error);
    if (!object) return nullptr;
    auto* widget = qobject_cast<QWidget*>(object);
    if (!widget) error = QStringLiteral("\"%1\" is not a widget").arg(name);
    return widget;
}

// Refuses child widgets, so close, move and activate act only on top-level windows.
QWidget* findWindow(const QString& name, Error& error) {
    QWidget* widget = findWidget(name, error);
    if (widget && !widget->isWindow()) {
        error = QStringLiteral("\"%1\" is not a top-level window").arg(name);
        return nullptr;
    }
    return widget;
}

// Used only in messages. An unnamed widget shows its class name instead, so an unnamed label reads
// as "QLabel".
QString label(const QWidget* widget) {
    return widget->objectName().isEmpty() ? QString::fromLatin1(widget->metaObject()->className())
                                          : widget->objectName();
}

// Returns no error when there is no modal widget or when the modal is the widget's own window. An
// application-modal window blocks every other window. A window-modal one blocks only the windows
// of its parent chain, which the loop compares one by one against the widget's window.
Error blockedByModal(const QWidget* widget) {
    const QWidget* modal = QApplication::activeModalWidget();
    if (!modal || modal == widget->window()) return {};
    bool blocked = modal->windowModality() == Qt::ApplicationModal;
    for (const QWidget* parent = modal->parentWidget(); !blocked && parent;
         parent = parent->parentWidget()) {
        blocked = parent->window() == widget->window();
    }
    return blocked ? QStringLiteral("\"%1\" is blocked by the modal window \"%2\"")
                         .arg(label(widget), label(modal))
                   : Error();
}

// What a user could click: shown, enabled, not under a modal dialog, and the point (in the
// widget's coordinates) lands on the widget itself, not outside its window or on another one.
Error userCanPoint(const QWidget* widget, const QPoint& point) {
    // The checks run in this order and the first failure is the reply, so a hidden widget is
    // reported as not visible even if it is also disabled.
    if (!widget->isVisible()) return QStringLiteral("\"%1\" is not visible").arg(label(widget));
    if (!widget->isEnabled()) return QStringLiteral("\"%1\" is disabled").arg(label(widget));
    if (Error error = blockedByModal(widget); !error.isEmpty()) return error;
    if (!widget->rect().contains(point)) {
        return QStringLiteral("point (%1, %2) is outside \"%3\"")
            .arg(point.x())
            .arg(point.y())
            .arg(label(widget));
    }
    // The point is mapped into window coordinates. Example: the centre (50, 12) of a 100x25 button
    // placed at (170, 10) becomes (220, 22); a button placed at x 420 in a 400-wide window fails
    // the next test.
    const QWidget* window = widget->window();
    const QPoint in_window = widget->mapTo(window, point);
    if (!window->rect().contains(in_window)) {
        return QStringLiteral("\"%1\" lies outside its window at that point").arg(label(widget));
    }
    // childAt returns the deepest child under the point, or null on the window's own background. A
    // hit on one of the widget's descendants still counts as a hit on the widget.
    const QWidget* hit = window->childAt(in_window);
    if (!hit) hit = window;
    if (hit != widget && !widget->isAncestorOf(hit)) {
        return QStringLiteral("\"%1\" is covered by \"%2\" at that point")
            .arg(label(widget), label(hit));
    }
    return {};
}

// The point stays in the target's own coordinates. With QTEST_QPA_MOUSE_HANDLING the events enter
// through its window, so Qt chooses the receiver again when the click actually runs.
void clickLater(QWidget* widget, QPoint point, bool twice) {
    later([target = QPointer<QWidget>(widget), point, twice] {
        // The window may have gone since the check; QTest asserts on a missing one.
        if (!target || !target->isVisible() || !target->window()->windowHandle()) return;
        if (twice) {
            QTest::mouseDClick(target, Qt::LeftButton, {}, point);
        } else {
            QTest::mouseClick(target, Qt::LeftButton, {}, point);
        }
    });
}

// "ok" means only that the click passed the checks and was queued, not that any handler has run
// yet.
QJsonObject userClick(QWidget* widget, const QPoint& point, bool twice) {
    if (Error error = userCanPoint(widget, point); !error.isEmpty()) return errorReply(error);
    clickLater(widget, point, twice);
    return okReply();
}

// A missing key or a non-string value gives an empty string.
QString stringArg(const QJsonObject& request, const char* key) {
    return request.value(QLatin1String(key)).toString();
}

// --- requests ---

QJsonObject ping(const QJsonObject&) {
    return okReply({{"pid", QCoreApplication::applicationPid()}});
}

QJsonObject tree(const QJsonObject&) { return okReply(describeApplication()); }

// The list is ordered so that first() is the box a user would answer next; the remaining visible
// boxes follow in top-level order.
QList<QMessageBox*> visibleMessageBoxes() {
    QList<QMessageBox*> boxes;
    // The active modal box first: it is the one on top.
    if (auto* modal = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
        if (modal->isVisible()) boxes.append(modal);
    }
    for (QWidget* window : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(window);
        if (box && box->isVisible() && !boxes.contains(box)) boxes.append(box);
    }
    return boxes;
}

QJsonObject msgbox(const QJsonObject&) {
    QJsonArray boxes;
    for (const QMessageBox* box : visibleMessageBoxes()) boxes.append(describeMessageBox(box));
    return okReply({{"boxes", boxes}});
}

// Only the first box is answered. Without an Ok button, a box with exactly one button of any role
// has that button pressed; a Yes/No box gets an error instead. The "box" field describes the box
// before the queued click has run.
QJsonObject msgboxOk(const QJsonObject&) {
    const QList<QMessageBox*> boxes = visibleMessageBoxes();
    if (boxes.isEmpty()) return errorReply(QStringLiteral("no message box is shown"));
    QMessageBox* box = boxes.first();
    QAbstractButton* ok = box->button(QMessageBox::Ok);
    if (!ok) {
        const QList<QAbstractButton*> buttons = box->buttons();
        if (buttons.size() != 1) {
            return errorReply(QStringLiteral("the message box has no OK button"));
        }
        ok = buttons.first();
    }
    QJsonObject reply = userClick(ok, ok->rect().center(), false);
    reply.insert("box", describeMessageBox(box));
    return reply;
}

QJsonObject click(const QJsonObject& request) {
    Error error;
    QWidget* widget = findWidget(stringArg(request, "name"), error);
    if (!widget) return errorReply(error);
    return userClick(widget, widget->rect().center(), false);
}

// Item views take mouse input on their viewport, so the target and the default point both move to
// the viewport. A "row" is accepted only for a QListWidget, and "point" is read in the target's
// coordinates, so for a view it is relative to the viewport.
QJsonObject dblclick(const QJsonObject& request) {
    Error error;
    QWidget* widget = findWidget(stringArg(request, "name"), error);
    if (!widget) return errorReply(error);
    QWidget* target = widget;
    QPoint point = widget->rect().center();
    auto* view = qobject_cast<QAbstractItemView*>(widget);
    if (view) {
        target = view->viewport();
        point = target->rect().center();
    }
    if (request.contains(QLatin1String("row"))) {
        auto* list = qobject_cast<QListWidget*>(widget);
        if (!list) return errorReply(QStringLiteral("\"%1\" is not a list").arg(label(widget)));
        // A non-integer row reads as -1 and is rejected. Example: row 2 in a two-row list fails; a
        // row scrolled out of view gives a rect outside the viewport, which userCanPoint then
        // rejects.
        const int row = request.value(QLatin1String("row")).toInt(-1);
        if (row < 0 || row >= list->count()) {
            return errorReply(QStringLiteral("\"%1\" has no row %2").arg(label(widget)).arg(row));
        }
        point = list->visualItemRect(list->item(row)).center();
    } else if (request.contains(QLatin1String("point"))) {
        const QJsonObject at = request.value(QLatin1String("point")).toObject();
        if (!at.contains(QLatin1String("x")) || !at.contains(QLatin1String("y"))) {
            return errorReply(QStringLiteral("point needs x and y"));
        }
        point = QPoint(at.value(QLatin1String("x")).toInt(), at.value(QLatin1String("y")).toInt());
    }
    QJsonObject reply = userClick(target, point, true);
    // The reply echoes the point that was used, so the client sees where a row or the centre
    // landed.
    reply.insert("point", QJsonObject{{"x", point.x()}, {"y", point.y()}});
    return reply;
}

// The key text is parsed as portable text such as "Ctrl+S", and only its first key is tested for
// being unknown. The target is checked only for a blocking modal, not for visibility or
// hit-testing, and the whole sequence is sent to it.
QJsonObject key(const QJsonObject& request) {
    const QKeySequence sequence =
        QKeySequence::fromString(stringArg(request, "key"), QKeySequence::PortableText);
    if (sequence.isEmpty() || sequence[0].key() == Qt::Key_unknown) {
        return errorReply(QStringLiteral("unknown key \"%1\"").arg(stringArg(request, "key")));
    }
    QWidget* widget = nullptr;
    const QString name = stringArg(request, "name");
    if (name.isEmpty()) {
        // Without a name, the keys go to whichever widget has the focus when the request is
        // handled.
        widget = QApplication::focusWidget();
        if (!widget) return errorReply(QStringLiteral("no widget has the keyboard focus"));
    } else {
        Error error;
        widget = findWidget(name, error);
        if (!widget) return errorReply(error);
    }
    if (Error error = blockedByModal(widget); !error.isEmpty()) return errorReply(error);
    later([target = QPointer<QWidget>(widget), sequence] {
        if (target) QTest::keySequence(target, sequence);
    });
    return okReply({{"target", widget->objectName()}});
}

QJsonObject check(const QJsonObject& request) {
    Error error;
    QWidget* widget = findWidget(stringArg(request, "name"), error);
    if (!widget) return errorReply(error);
    auto* button = qobject_cast<QAbstractButton*>(widget);
    if (!button || !button->isCheckable()) {
        return errorReply(QStringLiteral("\"%1\" cannot be checked").arg(label(widget)));
    }
    const QJsonValue wanted = request.value(QLatin1String("checked"));
    if (!wanted.isBool()) return errorReply(QStringLiteral("checked must be true or false"));
    // When the state already matches, nothing is clicked and no user checks are made; "changed":
    // true means only that a click was queued.
    if (button->isChecked() == wanted.toBool()) return okReply({{"changed", false}});
    QJsonObject reply = userClick(button, button->rect().center(), false);
    reply.insert("changed", true);
    return reply;
}

QJsonObject invoke(const QJsonObject& request) {
    Error error;
    QObject* object = findObject(stringArg(request, "object"), error);
    if (!object) return errorReply(error);
    const QByteArray method = stringArg(request, "method").toLatin1();
    // Only argument-less slots and invokables can be named. Example: "Button1Click" becomes the
    // signature "Button1Click()", which is checked first so the client gets a clear error.
    const QByteArray signature = QMetaObject::normalizedSignature(method + "()");
    if (object->metaObject()->indexOfMethod(signature.constData()) < 0) {
        return errorReply(QStringLiteral("\"%1\" has no slot or invokable %2")
                              .arg(object->objectName(), QString::fromLatin1(signature)));
    }
    // Queued: the method may open a modal dialog, and the reply must not wait for it.
    if (!QMetaObject::invokeMethod(object, method.constData(), Qt::QueuedConnection)) {
        return errorReply(QStringLiteral("cannot invoke %1").arg(QString::fromLatin1(signature)));
    }
    return okReply();
}

QJsonObject close(const QJsonObject& request) {
    Error error;
    QWidget* window = findWindow(stringArg(request, "name"), error);
    if (!window) return errorReply(error);
    later([target = QPointer<QWidget>(window)] {
        if (target) target->close();
    });
    return okReply();
}

QJsonObject move(const QJsonObject& request) {
    Error error;
    QWidget* window = findWindow(stringArg(request, "name"), error);
    if (!window) return errorReply(error);
    const QJsonValue x = request.value(QLatin1String("x"));
    const QJsonValue y = request.value(QLatin1String("y"));
    if (!x.isDouble() || !y.isDouble()) return errorReply(QStringLiteral("move needs x and y"));
    // Moving runs no program code, so it happens at once and the reply follows the move.
    window->move(x.toInt(), y.toInt());
    return okReply();
}

QJsonObject activate(const QJsonObject& request) {
    Error error;
    QWidget* window = findWindow(stringArg(request, "name"), error);
    if (!window) return errorReply(error);
    // Raising and activating also run at once.
    window->raise();
    window->activateWindow();
    return okReply();
}

}  // namespace

// Every failure has this shape; the server adds "id" when the request carried one.
QJsonObject errorReply(const QString& message) {
    return QJsonObject{{"ok", false}, {"error", message}};
}

QJsonObject handleRequest(const QJsonObject& request) {
    using Handler = QJsonObject (*)(const QJsonObject&);
    // The function-local static table is built on the first request and then reused.
    static const std::map<QString, Handler> kHandlers = {
        {QStringLiteral("ping"), ping},     {QStringLiteral("tree"), tree},
        {QStringLiteral("msgbox"), msgbox}, {QStringLiteral("msgbox_ok"), msgboxOk},
        {QStringLiteral("click"), click},   {QStringLiteral("dblclick"), dblclick},
        {QStringLiteral("key"), key},       {QStringLiteral("check"), check},
        {QStringLiteral("invoke"), invoke}, {QStringLiteral("close"), close},
        {QStringLiteral("move"), move},     {QStringLiteral("activate"), activate},
    };
    // A missing "cmd" becomes an empty string and is reported as unknown request "".
    const QString command = request.value(QLatin1String("cmd")).toString();
    const auto handler = kHandlers.find(command);
    if (handler == kHandlers.end()) {
        return errorReply(QStringLiteral("unknown request \"%1\"").arg(command));
    }
    return handler->second(request);
}

}  // namespace vistrelprobe
