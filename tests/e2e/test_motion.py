"""The motion monitor on the real screen: a brightening of the preview starts a recording with
record on motion, a still minute stops it, and a foreign window over the preview is motion too.
A graph built again (the idle stop, Stop, a device switch) is no motion. One run spends a little
over a minute waiting for the still minute to pass."""

import re
import time

import pytest

from harness import (CAPTION, LAMP_GREY, LAMP_RED, PREVIEW_STATE, STATUS_PREFIX, CoverWindow,
                     assert_complete_recording, find_in, window_state)

DARK, BRIGHT = "#101010", "#f0f0f0"
# Each start of the camera brightens its picture from black, as a real camera's exposure settles.
CAMERA = "formats=raw:640x480@30 control={tmp}/cam.ctl warmup=800"
DEVICES = [f"camera name=Test Camera {CAMERA}", "microphone name=Test Microphone"]
MOTION_NOTE = "   Запись остановиться если в течении одной минуты не будит движения"
# More than 600 idle ticks of 100 ms; each tick also takes its own time.
STILL_MINUTE_S = (60, 75)
# How long a still scene is watched after a graph was built again.
AFTER_IDLE_STOP_S = 15
AFTER_REBUILD_S = 5


def set_picture(app, colour):
    (app.tmp / "cam.ctl.tmp").write_text(colour + "\n")
    (app.tmp / "cam.ctl.tmp").rename(app.tmp / "cam.ctl")


def monitor(tree):
    """(MotionLampTag, I1's colour, Timer1's interval)."""
    lamp = find_in(tree, "I1")
    return (lamp.get("properties", {}).get("MotionLampTag"), lamp["pixmap"]["centre"],
            find_in(tree, "Timer1")["interval"])


def motion_seen(tree):
    return monitor(tree) == (2, LAMP_RED, 500)


def wait_until_still(app, for_s=1.5):
    """Waits until the monitor has seen no motion for `for_s` seconds on end."""
    still_since = [None]

    def still():
        if monitor(app.tree()) != (3, LAMP_GREY, 100):
            still_since[0] = None
            return False
        still_since[0] = still_since[0] or time.monotonic()
        return time.monotonic() - still_since[0] >= for_s

    app.wait_for(still, timeout=20, what="a still preview", interval=0.1)


def assert_nothing_starts(app, seconds, what):
    """For `seconds`, with record on motion checked: no motion seen and no new recording."""
    files = app.records()
    since = time.monotonic()
    while time.monotonic() - since < seconds:
        tree = app.tree()
        assert not motion_seen(tree), f"motion seen {time.monotonic() - since:.1f} s {what}"
        assert not find_in(tree, "StatusBar1")["text"] and app.records() == files, \
            f"a recording started {time.monotonic() - since:.1f} s {what}"
        time.sleep(0.05)


def test_motion_records_a_still_minute_stops_and_a_window_over_the_preview_is_motion(launch):
    app = launch(DEVICES)
    app.wait_shown()
    set_picture(app, DARK)
    wait_until_still(app)
    assert app.check("CB1", True)
    assert app.records() == []

    # Brightening: lamp red, slow ticks, and a recording as if Record had been clicked.
    set_picture(app, BRIGHT)
    app.wait_for(lambda: motion_seen(app.tree()), timeout=5, what="motion on brightening",
                 interval=0.05)
    app.wait_for(lambda: app.find("StatusBar1")["text"], timeout=5, what="a recording")
    started = time.monotonic()
    [path] = app.records()
    assert app.find("StatusBar1")["text"] == STATUS_PREFIX + path.name

    # The picture holds still: the recording runs a minute past the last motion, then stops.
    last_motion = started
    captions = set()
    while True:
        tree = app.tree()
        if motion_seen(tree):
            last_motion = time.monotonic()
        if not find_in(tree, "StatusBar1")["text"]:
            break
        captions.add(find_in(tree, "Form1")["title"])
        assert time.monotonic() - last_motion < STILL_MINUTE_S[1], \
            "still recording after the still minute"
        time.sleep(0.2)
    stopped = time.monotonic()
    assert STILL_MINUTE_S[0] <= stopped - last_motion <= STILL_MINUTE_S[1], \
        (stopped - last_motion, stopped - started)
    clock = {c for c in captions if c != CAPTION}
    assert clock and all(re.fullmatch(r"\d\d:\d\d:\d\d" + re.escape(MOTION_NOTE), c)
                         for c in clock), sorted(captions)
    assert f"00:00:59{MOTION_NOTE}" in clock

    app.wait_for(lambda: window_state(app.tree()) == PREVIEW_STATE, what="the preview state")
    assert monitor(app.tree())[1] == LAMP_GREY
    # The stop built the preview graph again: the still scene starts nothing.
    assert_nothing_starts(app, AFTER_IDLE_STOP_S, "after the idle stop")
    _, video_s = assert_complete_recording(path)
    assert video_s >= STILL_MINUTE_S[0]

    # Darkening is no motion; a bright foreign window moved over the preview is.
    assert app.check("CB1", False)
    wait_until_still(app)
    set_picture(app, DARK)
    darkened = time.monotonic()
    while time.monotonic() - darkened < 2:
        assert not motion_seen(app.tree()), "darkening counted as motion"
        time.sleep(0.05)
    panel = app.find("Panel1")
    with CoverWindow("white", 0, 0, 200, 150) as cover:
        x, y, w, h = cover.geometry()
        assert x + w < panel["global"]["x"] or y + h < panel["global"]["y"], \
            "the cover window starts over the preview"
        wait_until_still(app)
        cover.move(panel["global"]["x"] + 150, panel["global"]["y"] + 100)
        app.wait_for(lambda: motion_seen(app.tree()), timeout=5,
                     what="motion from a window over the preview", interval=0.05)
    assert app.records() == [path], "a recording started with record on motion off"


def test_graph_built_again_with_record_on_motion_is_no_motion(launch):
    """Stop and a device switch build the graph again with the camera opened anew; with record
    on motion checked and a still scene, neither starts a recording. Motion still does."""
    app = launch([f"camera name=Camera {n} {CAMERA}" for n in (1, 2)] +
                 ["microphone name=Test Microphone"])
    app.wait_shown()
    set_picture(app, BRIGHT)
    wait_until_still(app)
    assert app.check("CB1", True)
    assert_nothing_starts(app, AFTER_REBUILD_S, "with a still scene")

    app.click("Button1")
    app.wait_for(lambda: app.find("StatusBar1")["text"], timeout=5, what="a recording")
    [by_hand] = app.records()
    time.sleep(1.5)  # a file with pictures in it
    app.click("Button2")
    app.wait_for(lambda: window_state(app.tree()) == PREVIEW_STATE, what="the preview state")
    assert_nothing_starts(app, AFTER_REBUILD_S, "after Stop")

    app.dblclick("ListBox1", row=1)
    app.wait_for(lambda: app.find("Form1")["title"] == "Режим просмотра", what="the switch")
    assert_nothing_starts(app, AFTER_REBUILD_S, "after the device switch")
    assert app.records() == [by_hand]

    # The monitor still sees motion on the new graph, and records it.
    set_picture(app, DARK)
    wait_until_still(app)
    set_picture(app, BRIGHT)
    app.wait_for(lambda: motion_seen(app.tree()), timeout=5, what="motion on brightening",
                 interval=0.05)
    app.wait_for(lambda: len(app.records()) == 2, timeout=5, what="a recording on motion")
    assert app.check("CB1", False)
    time.sleep(1.5)
    app.click("Button2")
    app.wait_for(lambda: window_state(app.tree()) == PREVIEW_STATE, what="the preview state")
    for path in app.records():
        assert_complete_recording(path)


def test_a_camera_lost_while_recording_on_motion_leaves_a_whole_file_and_motion_records_again(
        launch):
    """A camera that drops off the bus for a moment (lost 8 s into each stream, back at its next
    start): the recording it ends is whole, the preview comes back by itself, and motion records
    again with nobody pressing anything, the box that tells of the loss still open."""
    app = launch([f"camera name=Loose Camera formats=raw:640x480@30 control={{tmp}}/cam.ctl "
                  "fail=after:8000", "microphone name=Test Microphone"],
                 prepare=lambda tmp: (tmp / "cam.ctl").write_text(DARK + "\n"))
    app.wait_shown()
    assert app.check("CB1", True)

    def keep_moving_until(done, timeout, what):
        """Motion going on: the picture changes every 2 s until `done()`."""
        deadline = time.monotonic() + timeout
        bright = True
        while not (value := done()):
            assert time.monotonic() < deadline, f"no {what} within {timeout} s\n{app.summary()}"
            set_picture(app, BRIGHT if bright else DARK)
            bright = not bright
            time.sleep(2)
        return value

    keep_moving_until(lambda: len(app.records()) == 1 and app.find("StatusBar1")["text"], 30,
                      "recording on motion")
    [first] = app.records()
    # The camera goes: the recording ends, its box waits for someone.
    app.wait_for(lambda: not app.find("StatusBar1")["text"], timeout=15, what="the end")
    box = app.wait_for_message(timeout=5)
    heading, _, reason = box["text"].partition("\n")
    assert heading == "Внимание! Связь с камерой потеряна, запись остановлена.", box["text"]
    assert "Loose Camera" in reason, box["text"]
    assert_complete_recording(first)

    # No click: motion alone starts the next recording while the box is still open.
    keep_moving_until(lambda: len(app.records()) == 2, 30, "new recording on motion")
    assert app.messages(), "the box telling of the loss was closed by someone"
    second = next(p for p in app.records() if p != first)
    app.wait_for(lambda: not app.find("StatusBar1")["text"], timeout=15, what="its end")
    assert_complete_recording(second)


@pytest.mark.parametrize("failure", ["fail=start", "fail=make"])
def test_with_no_picture_coming_a_window_over_the_preview_is_motion(launch, failure):
    """A camera that cannot start or cannot be made leaves the preview without a picture for
    good: the monitor compares the screen there, and a window dragged across the area is
    motion."""
    app = launch([f"camera name=Dead Camera formats=raw:640x480@30 {failure}",
                  "microphone name=Test Microphone"])
    app.wait_for_message(timeout=20)
    while app.messages():
        app.msgbox_ok()
        time.sleep(0.5)
    app.wait_shown()
    panel = app.find("Panel1")
    left, top = panel["global"]["x"], panel["global"]["y"]
    # The empty preview area is light: a dark window dragged across it brightens what it leaves.
    with CoverWindow("black", 0, 0, 200, 150) as cover:
        x, y, w, h = cover.geometry()
        assert x + w < left or y + h < top, "the cover window starts over the preview"
        cover.move(left + 50, top + 100)
        wait_until_still(app)
        cover.move(left + 250, top + 100)
        app.wait_for(lambda: motion_seen(app.tree()), timeout=5,
                     what="motion from a window dragged over the preview", interval=0.05)
    assert app.messages() == []
