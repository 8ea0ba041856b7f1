"""Start-up of the real program: what the device lists show, and the start without a camera."""

import time

from harness import find_in

CAMERAS = ["Test Camera", "Камера Тест"]
MICROPHONE = "Test Microphone"


def shown_window(app):
    window = app.window()
    return window if window and window["visible"] else None


def centre(rect):
    return rect["x"] + rect["w"] / 2, rect["y"] + rect["h"] / 2


def test_two_cameras_and_a_microphone_are_listed_in_order_with_first_rows_selected(launch):
    app = launch([
        f"camera name={CAMERAS[0]} formats=raw:640x480@30 control={{tmp}}/cam1.ctl",
        f"camera name={CAMERAS[1]} formats=raw:640x480@30 control={{tmp}}/cam2.ctl",
        f"microphone name={MICROPHONE}",
    ])
    app.wait_for(lambda: shown_window(app), timeout=20, what="the main window")
    assert app.messages() == []
    tree = app.tree()

    # The machine's own devices may be listed too; ours keep their order among them.
    cameras = find_in(tree, "ListBox1")
    assert [name for name in cameras["items"] if name in CAMERAS] == CAMERAS
    assert (cameras["currentRow"], cameras["selectedRows"]) == (0, [0])
    microphones = find_in(tree, "ListBox2")
    assert MICROPHONE in microphones["items"]
    assert not [name for name in microphones["items"] if name.startswith("Monitor of")]
    assert (microphones["currentRow"], microphones["selectedRows"]) == (0, [0])

    assert find_in(tree, "Button1")["enabled"] is True
    assert find_in(tree, "Button2")["enabled"] is False
    assert find_in(tree, "CB1")["checked"] is False
    assert find_in(tree, "StatusBar1")["text"] == ""
    assert find_in(tree, "Timer1")["active"] is True


def test_the_window_frame_with_its_title_bar_is_centred_on_the_screen(launch):
    app = launch(["camera name=Test Camera formats=raw:640x480@30", f"microphone name={MICROPHONE}"])
    app.wait_for(lambda: shown_window(app), timeout=20, what="the main window")

    def framed_and_centred():
        window = shown_window(app)
        frame, client = window["frameGeometry"], window["geometry"]
        # Until the window manager has framed it, frame and client are the same rectangle.
        if frame["h"] <= client["h"]:
            return None
        (fx, fy), (sx, sy) = centre(frame), centre(window["screen"])
        return window if abs(fx - sx) <= 1 and abs(fy - sy) <= 1 else None

    app.wait_for(framed_and_centred, timeout=10, what="the framed window centred on the screen")


def test_on_a_screen_lower_than_the_window_its_title_bar_stays_on_the_screen(launch):
    # Twice the size on the 1024 lines of the test screen: 512 lines for a window of about 575.
    app = launch(["camera name=Test Camera formats=raw:640x480@30", f"microphone name={MICROPHONE}"],
                 env={"QT_SCALE_FACTOR": "2"})
    app.wait_for(lambda: shown_window(app), timeout=20, what="the main window")

    def framed():
        window = shown_window(app)
        frame, client = window["frameGeometry"], window["geometry"]
        return window if frame["h"] > client["h"] else None

    window = app.wait_for(framed, timeout=10, what="the window framed")
    assert window["frameGeometry"]["h"] > window["screen"]["h"], "the screen is not too low"
    # Placed again once framed: the frame as it settles.
    time.sleep(1)
    window = shown_window(app)
    frame, area = window["frameGeometry"], window["screenAvailable"]
    assert frame["y"] >= area["y"] and frame["x"] >= area["x"], frame
    # Still centred across, where it fits.
    assert abs(centre(frame)[0] - centre(window["screen"])[0]) <= 1, frame


def test_without_a_camera_the_warning_comes_first_then_record_and_monitor_are_off(launch):
    app = launch([])
    box = app.wait_for_message(timeout=20)
    assert box["text"] == "Внимание! Камера не обнаружена."
    assert box["title"] == "Vistrel"
    assert box["icon"] == "NoIcon"
    assert [(b["standard"], b["text"].replace("&", "")) for b in box["buttons"]] == [("Ok", "OK")]
    assert shown_window(app) is None, "the main window was shown before the message"
    screen = app.tree()["windows"][0]["screen"]
    box_x, box_y = centre(app.messages()[0]["geometry"])
    screen_x, screen_y = centre(screen)
    assert abs(box_x - screen_x) <= 40 and abs(box_y - screen_y) <= 40, "not centred"

    app.msgbox_ok()
    app.wait_for(lambda: shown_window(app), timeout=20, what="the main window after OK")
    assert app.messages() == []
    tree = app.tree()
    assert find_in(tree, "ListBox1")["items"] == []
    assert find_in(tree, "Button1")["enabled"] is False
    assert find_in(tree, "Timer1")["active"] is False
