// The device lists as the user clicks them: the real list control inside the window.
#include <QKeyEvent>
#include <QListWidget>
#include <QMouseEvent>
#include <QPoint>

#include "app_form_fixture.h"

namespace apptest {
namespace {

// Sends a press and release (or a whole double click) to the list's viewport, as a mouse does.
void Click(app::TListBox* list, QPoint at, Qt::KeyboardModifiers modifiers, bool twice = false) {
    // Mouse events go to the viewport, which is the widget an item view takes its clicks from. The
    // position is given in viewport coordinates, and the global position is mapped from it.
    QWidget* viewport = list->viewport();
    const QPointF local(at);
    const QPointF global(viewport->mapToGlobal(at));
    auto send = [&](QEvent::Type type, Qt::MouseButtons buttons) {
        QMouseEvent event(type, local, global, Qt::LeftButton, buttons, modifiers);
        QApplication::sendEvent(viewport, &event);
    };
    // A double click is sent as press, release, double click, release, the same sequence a real
    // double click produces. The button is held on each press and released on each release.
    send(QEvent::MouseButtonPress, Qt::LeftButton);
    send(QEvent::MouseButtonRelease, Qt::NoButton);
    if (!twice) return;
    send(QEvent::MouseButtonDblClick, Qt::LeftButton);
    send(QEvent::MouseButtonRelease, Qt::NoButton);
}

QPoint RowCentre(const app::TListBox* list, int row) {
    return list->visualItemRect(list->item(row)).center();
}

// Below the last row, inside the list.
QPoint BelowRows(const app::TListBox* list) {
    const QRect last = list->visualItemRect(list->item(list->count() - 1));
    return QPoint(last.center().x(), last.bottom() + 10);
}

struct ListClickCase {
    const char* name;
    bool on_row;  // a row, or the empty space below the rows
    int row;
    Qt::KeyboardModifiers modifiers;
    // The row expected to be selected after the click.
    int selected_after;
};

void PrintTo(const ListClickCase& c, std::ostream* os) { *os << c.name; }

class DeviceListClickTest : public FormTest, public ::testing::WithParamInterface<ListClickCase> {};

TEST_P(DeviceListClickTest, ARowStaysSelected) {
    const ListClickCase& c = GetParam();
    MakePreviewing();
    form->show();
    app::TListBox* list = form->ListBox1;
    // Row 0 starts selected. After any of the clicks, exactly one row must remain selected: a
    // Ctrl-click on the selected row does not clear it, and a click on empty space does not
    // either.
    ASSERT_EQ(Selected(list), 0);
    ASSERT_GT(list->viewport()->height(), BelowRows(list).y()) << "no empty space below the rows";

    Click(list, c.on_row ? RowCentre(list, c.row) : BelowRows(list), c.modifiers);

    EXPECT_EQ(Selected(list), c.selected_after);
    EXPECT_EQ(list->selectedItems().size(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Clicks, DeviceListClickTest,
    ::testing::Values(ListClickCase{"CtrlOnTheSelectedRow", true, 0, Qt::ControlModifier, 0},
                      ListClickCase{"CtrlOnAnotherRow", true, 1, Qt::ControlModifier, 1},
                      ListClickCase{"ShiftOnAnotherRow", true, 1, Qt::ShiftModifier, 1},
                      ListClickCase{"BelowTheRows", false, 0, Qt::NoModifier, 0},
                      ListClickCase{"CtrlBelowTheRows", false, 0, Qt::ControlModifier, 0}),
    CaseName());

TEST_F(FormTest, DoubleClickBelowTheRows_SwitchesToTheSelectedDevice) {
    MakePreviewing();
    form->show();
    app::TListBox* list = form->ListBox1;
    Click(list, RowCentre(list, 1), Qt::NoModifier);
    Forget();

    // The double click lands on empty space, yet the device switched to is the one in the selected
    // row 1, Cam B. Exactly one Run follows, because the switch builds one new graph.
    Click(list, BelowRows(list), Qt::NoModifier, /*twice=*/true);

    EXPECT_EQ(Selected(list), 1);
    EXPECT_EQ(form->windowTitle(), texts::kPreviewMode);
    EXPECT_TRUE(platform.Logged("BindToObject(Cam B)"));
    EXPECT_EQ(platform.Count("Run"), 1);
}

// The key goes to the list itself, which has focus.
void Press(app::TListBox* list, Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QKeyEvent press(QEvent::KeyPress, key, modifiers);
    QApplication::sendEvent(list, &press);
    QKeyEvent release(QEvent::KeyRelease, key, modifiers);
    QApplication::sendEvent(list, &release);
}

struct EnterCase {
    const char* name;
    bool cameras;      // two cameras and a microphone, or only the microphone
    bool camera_list;  // ListBox1, or ListBox2
    bool down_first;   // the arrow key moves the selection to the next row first
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
    // Null when no switch is expected. In that case no Run is logged and the title stays as it
    // was.
    const char* bound;    // the camera a switch binds, or none when nothing is switched
    const char* message;  // what is shown, or none
};

void PrintTo(const EnterCase& c, std::ostream* os) { *os << c.name; }

class DeviceListEnterTest : public FormTest, public ::testing::WithParamInterface<EnterCase> {};

// Enter on a list does what a double click there does: the same handler, its messages included.
TEST_P(DeviceListEnterTest, RunsTheDoubleClickHandler) {
    const EnterCase& c = GetParam();
    if (c.cameras) {
        GiveDevices();
    } else {
        // Only a microphone is listed here, so the camera list is empty.
        platform.script().microphones = {Named(L"Mic 1")};
    }
    Make();
    Forget();
    form->show();
    app::TListBox* list = c.camera_list ? form->ListBox1 : form->ListBox2;
    list->setFocus();
    // The Down arrow moves the selection from row 0 to row 1, so Return then switches to Cam B.
    if (c.down_first) Press(list, Qt::Key_Down);

    Press(list, c.key, c.modifiers);

    if (c.bound) {
        EXPECT_TRUE(platform.Logged("BindToObject(" + std::string(c.bound) + ")"));
        EXPECT_EQ(platform.Count("Run"), 1);
        EXPECT_EQ(form->windowTitle(), texts::kPreviewMode);
    } else {
        EXPECT_EQ(platform.Count("Run"), 0);
        EXPECT_EQ(form->windowTitle(), QStringLiteral("Vistrel 7"));
    }
    const std::vector<QString> shown =
        c.message ? std::vector<QString>{QString::fromUtf8(c.message)} : std::vector<QString>{};
    // Messages must match exactly: none when a switch happens, or the single expected message when
    // it does not.
    EXPECT_EQ(messages, shown);
}

// Key_Enter with KeypadModifier counts as Enter, but Return with Shift does not. Return on the
// microphone list binds the selected camera, Cam A.
INSTANTIATE_TEST_SUITE_P(
    Keys, DeviceListEnterTest,
    ::testing::Values(EnterCase{"ReturnOnTheNextCamera", true, true, true, Qt::Key_Return,
                                Qt::NoModifier, "Cam B", nullptr},
                      EnterCase{"KeypadEnterOnTheCamera", true, true, false, Qt::Key_Enter,
                                Qt::KeypadModifier, "Cam A", nullptr},
                      EnterCase{"ReturnOnTheMicrophone", true, false, false, Qt::Key_Return,
                                Qt::NoModifier, "Cam A", nullptr},
                      EnterCase{"ShiftReturnIsNoEnter", true, true, true, Qt::Key_Return,
                                Qt::ShiftModifier, nullptr, nullptr},
                      EnterCase{"ReturnOnAnEmptyCameraList", false, true, false, Qt::Key_Return,
                                Qt::NoModifier, nullptr, "Камера не найдена"},
                      EnterCase{"ReturnOnTheMicrophonesWithoutCamera", false, false, false,
                                Qt::Key_Return, Qt::NoModifier, nullptr, "Камера не выбрана"}),
    CaseName());

}  // namespace
}  // namespace apptest
