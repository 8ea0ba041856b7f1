"""The probe itself, in the small demo program: that Qt loads it, that it answers inside modal
dialogs, and that its actions behave like a user (a disabled or covered widget cannot be
clicked). The end-to-end tests lean on all of this."""

import os
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "e2e"))

from harness import App, ProbeError, find_in, need_display, need_env  # noqa: E402


@pytest.fixture(autouse=True)
def _session():
    need_display()
    need_env("PROBE_DEMO_BIN", "VISTREL_PROBE")


def demo(items):
    return App(binary=os.environ["PROBE_DEMO_BIN"], env={"PROBE_DEMO_ITEMS": ";".join(items)})


def shown(app):
    # Exposed, not only visible: until the window manager has placed it, Qt reports (0, 0).
    window = app.window()
    return window if window and window["visible"] and window["exposed"] else None


def test_tree_describes_window_controls_and_timers():
    with demo(["Один", "Two"]) as app:
        app.wait_for(lambda: shown(app), what="the window")
        tree = app.tree()
        # The window and its controls from one reading.
        [window] = [w for w in tree["windows"] if w["name"] == app.main_window]
        assert tree["applicationName"] == "ProbeDemo"
        assert tree["platform"] == "xcb"

        assert window["class"] == "DemoForm"
        assert window["geometry"]["w"] == 400 and window["geometry"]["h"] == 300
        assert window["fixedSize"] is True
        assert window["buttons"] == {"minimize": False, "maximize": False, "close": True}
        screen = window["screen"]
        assert (screen["w"], screen["h"]) == (1280, 1024)
        assert window["properties"] == {"demoTag": 7}

        listbox = find_in(tree, "ListBox1")
        assert listbox["items"] == ["Один", "Two"]
        assert (listbox["currentRow"], listbox["selectedRows"]) == (0, [0])
        assert listbox["selectionMode"] == "SingleSelection"
        # Child geometry is in the parent; the global position adds the window's.
        assert listbox["global"]["x"] == window["global"]["x"] + 10

        assert find_in(tree, "Button1")["text"] == "Запись"
        assert find_in(tree, "Button2")["enabled"] is False
        assert find_in(tree, "GroupBox1")["text"] == "Options"
        assert find_in(tree, "CB1")["checkable"] is True
        assert find_in(tree, "CB1")["checked"] is False
        assert find_in(tree, "Timer1") == {"name": "Timer1", "interval": 100, "active": True,
                                          "singleShot": False, "kind": "timer"}
        assert app.tab_order()[:3] == ["ListBox1", "Button1", "Button2"]
        assert "Button2" not in app.tab_order(reachable_now=True)


def test_modal_box_before_the_window_is_shown_is_served_and_answered():
    with demo([]) as app:
        box = app.wait_for_message()
        assert (box["title"], box["text"], box["icon"]) == ("ProbeDemo", "Нет строк.", "NoIcon")
        assert [b["standard"] for b in box["buttons"]] == ["Ok"]
        assert not app.window()["visible"]

        app.msgbox_ok()
        app.wait_for(lambda: shown(app), what="the window after OK")
        assert app.messages() == []
        assert app.find("Button1")["enabled"] is False
        assert app.find("Timer1")["active"] is False


def test_click_runs_handler_through_a_nested_message_box():
    with demo(["a"]) as app:
        app.wait_for(lambda: shown(app), what="the window")
        app.click("Button1")
        box = app.wait_for_message()
        assert box["text"] == "Вопрос?"
        # The handler waits in the box's event loop; the probe still answers, and the window
        # under the box cannot be clicked.
        assert app.find("StatusBar1")["text"] == "asking"
        with pytest.raises(ProbeError, match="blocked by the modal window"):
            app.click("Button1")
        app.msgbox_ok()
        app.wait_for(lambda: app.find("StatusBar1")["text"] == "answered", what="the handler")


@pytest.mark.parametrize("name, error", [
    ("Button2", "is disabled"),
    ("Button3", "outside its window"),
    ("NoSuchWidget", "no object named"),
])
def test_click_refuses_what_a_user_could_not_click(name, error):
    with demo(["a"]) as app:
        app.wait_for(lambda: shown(app), what="the window")
        with pytest.raises(ProbeError, match=error):
            app.click(name)
        assert app.find("StatusBar1")["text"] == ""


def test_invoke_runs_the_handler_of_a_disabled_button():
    with demo(["a"]) as app:
        app.wait_for(lambda: shown(app), what="the window")
        app.invoke("Form1", "Button2Click")
        app.wait_for(lambda: app.find("StatusBar1")["text"] == "stop ran", what="Button2Click")
        with pytest.raises(ProbeError, match="no slot or invokable"):
            app.invoke("Form1", "NoSuchHandler")


def test_double_click_on_a_row_and_on_empty_space():
    with demo(["a", "b"]) as app:
        app.wait_for(lambda: shown(app), what="the window")
        app.dblclick("ListBox1", row=1)
        app.wait_for(lambda: app.window()["title"] == "double click on row 1", what="row 1")
        rects = app.find("ListBox1")["itemRects"]
        below = rects[-1]["y"] + rects[-1]["h"] + 10
        app.dblclick("ListBox1", point=(5, below))
        app.wait_for(lambda: app.window()["title"] == "double click on row 1",
                     what="the second double click")
        with pytest.raises(ProbeError, match="has no row 5"):
            app.dblclick("ListBox1", row=5)


def test_keys_follow_the_tab_order_and_check_boxes_toggle():
    with demo(["a"]) as app:
        app.wait_for(lambda: shown(app) and app.focus() == "ListBox1", what="focus in the list")
        app.key("Tab")
        app.wait_for(lambda: app.focus() == "Button1", what="focus on Button1")
        app.key("Shift+Tab")
        app.wait_for(lambda: app.focus() == "ListBox1", what="focus back on the list")

        assert app.check("CB1", True) is True
        app.wait_for(lambda: app.find("CB1")["checked"], what="CB1 checked")
        assert app.check("CB1", True) is False
        with pytest.raises(ProbeError, match="unknown key"):
            app.key("NoSuchKey")


def test_bad_requests_answer_errors_and_the_program_goes_on():
    with demo(["a"]) as app:
        app.wait_for(lambda: shown(app), what="the window")
        assert app.raw_request("no_such_request")["ok"] is False
        assert "not a top-level" in app.raw_request("close", name="Button1")["error"]
        assert "move needs x and y" in app.raw_request("move", name="Form1")["error"]
        app._socket.sendall(b"{not json\n")
        assert app.raw_request("ping")["ok"] is True
        assert app.running()


def test_move_and_close():
    with demo(["a"]) as app:
        app.wait_for(lambda: shown(app), what="the window")
        app.move("Form1", 100, 120)
        app.wait_for(lambda: app.window()["frameGeometry"]["x"] == 100, what="the move")
        assert app.close() == 0
