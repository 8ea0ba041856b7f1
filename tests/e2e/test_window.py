"""The window as a plain X11 desktop (a window manager, no compositor) shows it: the preview
area where no picture is drawn, the font its captions are drawn in, its own icon."""

import re
import subprocess
import time

from harness import (TOOL_TIMEOUT_S, CoverWindow, find_in, grab_screen, move_x_window, pixel,
                     x_windows_named)

NO_CAMERA = "Внимание! Камера не обнаружена."
CAMERA_NOT_FOUND = "Камера не найдена"
CAPTION = "Vistrel 7"
SETTLE_S = 5.0


def shown_without_camera(app):
    """The window of a start without a camera, once its warning is closed and it is on the
    screen."""
    assert app.wait_for_message(timeout=20)["text"] == NO_CAMERA
    app.msgbox_ok()
    return app.wait_for(lambda: (w := app.window()) and w["visible"] and w["exposed"] and w,
                        timeout=20, what="the main window on the screen")


def panel_rect(app):
    panel = app.find("Panel1")
    return (panel["global"]["x"], panel["global"]["y"],
            panel["geometry"]["w"], panel["geometry"]["h"])


def face_colour(app):
    """The window's own background, in the gap between the panel and the boxes below it."""
    client = app.window()["geometry"]
    return pixel(grab_screen(client["x"] + 100, client["y"] + 396, 1, 1), 1, 0, 0)


def foreign_pixels(app, colour):
    """How many pixels of the preview area differ from `colour`."""
    x, y, w, h = panel_rect(app)
    rgb = grab_screen(x, y, w, h)
    return sum(1 for i in range(0, len(rgb), 3) if tuple(rgb[i:i + 3]) != colour)


def wait_plain(app, colour, what):
    """Waits until the preview area is all `colour`; the count left over when it is not."""
    deadline = time.monotonic() + SETTLE_S
    while (left := foreign_pixels(app, colour)) and time.monotonic() < deadline:
        time.sleep(0.1)
    assert left == 0, f"{left} pixels of the preview area are not its background {what}"


def overlaps(a, b):
    ax, ay, aw, ah = a
    bx, by, bw, bh = b
    return ax < bx + bw and bx < ax + aw and ay < by + bh and by < ay + ah


def test_what_was_over_the_preview_area_without_a_camera_leaves_nothing_behind(launch):
    app = launch([])
    shown_without_camera(app)
    face = face_colour(app)
    wait_plain(app, face, "at the start")

    # A box of the program's own, closed over the panel.
    app.dblclick("ListBox1")
    box = app.wait_for_message()
    assert box["text"] == CAMERA_NOT_FOUND
    frame = box["frameGeometry"]
    assert overlaps(panel_rect(app), (frame["x"], frame["y"], frame["w"], frame["h"])), \
        "the box does not stand over the preview area"
    # The grab sees it there, so the grab after it can tell a leftover.
    app.wait_for(lambda: foreign_pixels(app, face) > 1000, timeout=SETTLE_S,
                 what="the box drawn over the panel")
    app.msgbox_ok()
    app.wait_for(lambda: not app.messages(), what="the box closed")
    wait_plain(app, face, "after a message box closed over it")

    # Another program's window dragged across it and away.
    x, y, w, h = panel_rect(app)
    with CoverWindow("red", 0, 0, 160, 120) as cover:
        for step in range(5):
            cover.move(x + 40 + step * 70, y + 30 + step * 40)
        cover.move(0, 0)
        assert not overlaps(panel_rect(app), cover.geometry())
        wait_plain(app, face, "after a window was dragged over it")


def test_the_stream_format_dialog_dragged_over_the_stopped_preview_leaves_its_background(
        launch):
    app = launch(["camera name=Test Camera formats=raw:640x480@30",
                  "microphone name=Test Microphone"])
    app.wait_shown()
    face = face_colour(app)
    # The test picture, drawn: the area is not its background now.
    app.wait_for(lambda: foreign_pixels(app, face) > 100000, timeout=20, what="the picture")
    # Button3 lies beyond the client area: the keyboard reaches it.
    app.wait_for(app.focus, what="the keyboard focus in the window")
    for _ in range(len(app.tab_order()) + 1):
        if app.focus() == "Button3":
            break
        app.key("Tab")
    app.key("Space")
    dialog = app.wait_for(lambda: next((w for w in app.tree()["windows"]
                                        if w["name"] == "PropertyFrame" and w["exposed"]), None),
                          what="the stream format dialog")
    [dialog_id] = x_windows_named(dialog["title"])
    x, y, w, h = panel_rect(app)
    for step in range(5):
        move_x_window(dialog_id, x + 20 + step * 50, y + 10 + step * 30)
    move_x_window(dialog_id, 0, 0)
    wait_plain(app, face, "while the stream format dialog is open")
    app.click("CancelButton")
    app.wait_for(lambda: foreign_pixels(app, face) > 100000, timeout=20,
                 what="the picture again after the dialog")


def test_captions_are_drawn_in_tahoma_13(launch):
    app = launch([])
    shown_without_camera(app)
    tree = app.tree()
    for name in ("Label1", "Label2", "CB1", "Button1", "Button2", "GroupBox1", "GroupBox2"):
        font = find_in(tree, name)["font"]
        assert (font["actualFamily"], font["actualPixelSize"]) == ("Tahoma", 13), (name, font)


def test_the_window_carries_the_programs_icon(launch):
    app = launch([])
    shown_without_camera(app)
    [window] = x_windows_named(CAPTION)
    # As 32-bit numbers: width, height, then ARGB pixels, for each size in turn.
    listing = subprocess.run(["xprop", "-id", str(window), "-f", "_NET_WM_ICON", "32c",
                              "_NET_WM_ICON"], capture_output=True, text=True,
                             timeout=TOOL_TIMEOUT_S, check=True).stdout
    numbers = [int(n, 0) for n in re.findall(r"0x[0-9a-f]+|\d+", listing.partition("=")[2])]
    sizes, red = [], 0
    while numbers:
        width, height, numbers = numbers[0], numbers[1], numbers[2:]
        pixels, numbers = numbers[:width * height], numbers[width * height:]
        assert len(pixels) == width * height, "a cut icon"
        sizes.append((width, height))
        # The recording dot: opaque, strongly red.
        red += sum(1 for p in pixels if p >> 24 == 0xff and (p >> 16 & 0xff) > 200
                   and (p >> 8 & 0xff) < 80 and (p & 0xff) < 80)
    assert {(16, 16), (32, 32), (48, 48)} <= set(sizes), sizes
    assert red > 0, "no red recording dot in the window's icon"
