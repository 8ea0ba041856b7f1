"""Record on motion keeps the seconds before the motion: a file that a motion starts begins with
the picture from before the change and runs to the Stop; one started by Record begins at the
click."""

import time

import pytest

from harness import assert_complete_recording, frame_lumas
from test_motion import set_picture, wait_until_still

DARK, BRIGHT = "#101010", "#f0f0f0"
MICROPHONE = "microphone name=Test Microphone"


def devices(mode):
    return [f"camera name=Test Camera formats={mode} control={{tmp}}/cam.ctl", MICROPHONE]
KEPT_S = 1.9  # of the 2 s kept: the least a file must begin with
DARK_LUMA, BRIGHT_LUMA = 60, 180


def recording(app):
    return bool(app.find("StatusBar1")["text"])


def stop(app):
    app.click("Button2")
    app.wait_for(lambda: not recording(app), timeout=15, what="the stop")


def test_motion_started_file_begins_with_the_seconds_before_and_record_at_the_click(launch):
    app = launch(devices("raw:640x480@30"))
    app.wait_shown()
    set_picture(app, DARK)
    wait_until_still(app)
    assert app.check("CB1", True)
    time.sleep(3)  # more than the kept seconds

    set_picture(app, BRIGHT)
    changed = time.monotonic()
    app.wait_for(lambda: recording(app), timeout=5, what="a recording on motion")
    time.sleep(3)
    # Unchecked first, so the preview built after the Stop starts nothing.
    assert app.check("CB1", False)
    stop(app)
    stopped = time.monotonic()
    [motion_file] = app.records()

    _, video_s = assert_complete_recording(motion_file)
    lumas = frame_lumas(motion_file)
    fps = len(lumas) / video_s
    first_bright = next(n for n, luma in enumerate(lumas) if luma > BRIGHT_LUMA)
    assert first_bright >= KEPT_S * fps, (first_bright, lumas[:first_bright + 2])
    assert all(luma < DARK_LUMA for luma in lumas[:first_bright]), lumas[:first_bright]
    # No picture from before the change after it: the kept ones are not written twice.
    assert all(luma > BRIGHT_LUMA for luma in lumas[first_bright:]), lumas[first_bright:]
    # The whole event, from the change to the Stop, besides the seconds before it.
    assert video_s >= KEPT_S + (stopped - changed) - 0.5, (video_s, stopped - changed)

    # Record by hand with the box checked: the file begins at the click, as ever.
    set_picture(app, DARK)
    wait_until_still(app)
    assert app.check("CB1", True)
    time.sleep(3)
    clicked = time.monotonic()
    app.click("Button1")
    app.wait_for(lambda: recording(app), timeout=5, what="a recording by hand")
    time.sleep(2)
    assert app.check("CB1", False)
    stop(app)
    stopped = time.monotonic()
    [hand_file] = [path for path in app.records() if path != motion_file]
    _, video_s = assert_complete_recording(hand_file)
    assert video_s <= stopped - clicked + 0.3, (video_s, stopped - clicked)


# Raw pictures of these sizes do not fit the kept seconds' bound as they come: they are kept as
# JPEG, as the file stores them. A JPEG camera's are kept as they come.
@pytest.mark.parametrize("mode", ["raw:1920x1080@30", "raw:1280x720@30", "jpeg:1920x1080@30"])
def test_motion_started_file_begins_with_the_seconds_before_at_every_size(launch, mode):
    width, height = map(int, mode.split(":")[1].split("@")[0].split("x"))
    app = launch(devices(mode))
    app.wait_shown()
    set_picture(app, DARK)
    wait_until_still(app)
    assert app.check("CB1", True)
    time.sleep(3)  # more than the kept seconds

    set_picture(app, BRIGHT)
    changed = time.monotonic()
    app.wait_for(lambda: recording(app), timeout=5, what="a recording on motion")
    time.sleep(2)
    assert app.check("CB1", False)
    stop(app)
    stopped = time.monotonic()
    [motion_file] = app.records()

    _, video_s = assert_complete_recording(motion_file, size=(width, height))
    lumas = frame_lumas(motion_file)
    fps = len(lumas) / video_s
    first_bright = next(n for n, luma in enumerate(lumas) if luma > BRIGHT_LUMA)
    assert first_bright >= KEPT_S * fps, (first_bright, lumas[:first_bright + 2])
    assert all(luma < DARK_LUMA for luma in lumas[:first_bright]), lumas[:first_bright]
    assert all(luma > BRIGHT_LUMA for luma in lumas[first_bright:]), lumas[first_bright:]
    assert video_s >= KEPT_S + (stopped - changed) - 0.5, (video_s, stopped - changed)
