"""The device property dialogs of the real program: the camera's stream format, its own
controls, the microphone's level; and nothing of them during a recording."""

import time
from pathlib import Path

from harness import ffprobe, find_in, walk

CAMERA = "Test Camera"
MICROPHONE = "Test Microphone"
TWO_SIZES = "raw:640x480@30,raw:320x240@30"
IN_USE = "  (текущий)"
# Long enough for a graph that cannot stream its format to report it.
SETTLE_S = 2.0


def devices(formats=TWO_SIZES):
    return [f"camera name={CAMERA} formats={formats} control={{tmp}}/cam.ctl",
            f"microphone name={MICROPHONE}"]


def started(launch, formats=TWO_SIZES):
    app = launch(devices(formats))
    app.wait_for(lambda: (app.window() or {}).get("visible"), timeout=20, what="the main window")
    assert app.messages() == []
    return app


def press(app, button):
    """Tabs to a button that lies outside the visible part of the window and presses Space."""
    app.wait_for(app.focus, what="the keyboard focus in the window")
    for _ in range(len(app.tab_order()) + 1):
        if app.focus() == button:
            break
        app.key("Tab")
    assert app.focus() == button, f"Tab does not reach {button}"
    app.key("Space")


def frame(app):
    """The property frame now on the screen, or None. Exposed, not only visible: a frame that
    Qt has just made visible can still report (0, 0) with a 1 x 1 frame while the X server
    already shows it in its place."""
    for window in app.tree()["windows"]:
        if window["name"] == "PropertyFrame" and window["visible"] and window["exposed"]:
            return window
    return None


def open_frame(app, button):
    press(app, button)
    shown = app.wait_for(lambda: frame(app), what=f"the property frame of {button}")
    assert app.tree()["activeModal"] == "PropertyFrame"
    return shown


def close_frame(app, button_name):
    app.click(button_name)
    app.wait_for(lambda: not any(w["name"] == "PropertyFrame" and w["visible"]
                                 for w in app.tree()["windows"]),
                 what="the property frame to close")


def formats_shown(app):
    return find_in(app.tree(), "FormatList")["items"]


def in_use(items):
    return [item[: -len(IN_USE)] for item in items if item.endswith(IN_USE)]


def choose_format(app, label):
    items = [item.removesuffix(IN_USE) for item in formats_shown(app)]
    app.dblclick("FormatList", row=items.index(label))
    app.wait_for(lambda: find_in(app.tree(), "FormatList")["currentRow"] == items.index(label),
                 what=f"{label} to be chosen")


def no_error_after_restart(app):
    time.sleep(SETTLE_S)
    assert app.messages() == [], "the restarted preview failed"


def spin_text(app, name):
    """The text a spin box shows, its suffix included."""
    spin = find_in(app.tree(), name)
    return next(n["text"] for n in walk(spin) if n["name"] == "qt_spinbox_lineedit")


def record(app, seconds=2.0):
    app.click("Button1")
    app.wait_for(lambda: find_in(app.tree(), "Button2")["enabled"], what="recording")
    time.sleep(seconds)
    app.click("Button2")
    app.wait_for(lambda: find_in(app.tree(), "Button1")["enabled"], what="the end of recording")
    files = sorted(Path(app.tmp, "Records").glob("*.avi"))
    assert len(files) == 1, files
    return files[0]


def video_stream(path):
    streams = ffprobe(path)["streams"]
    return next(s for s in streams if s["codec_type"] == "video")


def test_stream_format_lists_the_camera_formats_and_the_chosen_size_is_previewed_and_recorded(
        launch):
    app = started(launch)
    shown = open_frame(app, "Button3")
    assert shown["title"] == CAMERA
    main = app.window()
    assert (shown["geometry"]["x"], shown["geometry"]["y"]) == (main["global"]["x"],
                                                                main["global"]["y"])
    assert formats_shown(app) == [
        "YUY2  640 × 480  30 кадр/с",
        "I420  640 × 480  30 кадр/с" + IN_USE,
        "YUY2  320 × 240  30 кадр/с",
        "I420  320 × 240  30 кадр/с",
    ]

    # Cancel changes nothing.
    choose_format(app, "YUY2  320 × 240  30 кадр/с")
    close_frame(app, "CancelButton")
    open_frame(app, "Button3")
    assert in_use(formats_shown(app)) == ["I420  640 × 480  30 кадр/с"]

    choose_format(app, "I420  320 × 240  30 кадр/с")
    close_frame(app, "OkButton")
    no_error_after_restart(app)
    open_frame(app, "Button3")
    assert in_use(formats_shown(app)) == ["I420  320 × 240  30 кадр/с"]
    close_frame(app, "CancelButton")

    stream = video_stream(record(app))
    assert (stream["codec_name"], stream["width"], stream["height"]) == ("mjpeg", 320, 240)


def test_stream_format_from_raw_to_jpeg_restarts_the_preview_and_records_the_jpeg(launch):
    app = started(launch, formats="raw:640x480@30,jpeg:320x240@15")
    open_frame(app, "Button3")
    assert in_use(formats_shown(app)) == ["I420  640 × 480  30 кадр/с"]
    choose_format(app, "MJPG  320 × 240  15 кадр/с")
    close_frame(app, "OkButton")
    no_error_after_restart(app)

    stream = video_stream(record(app))
    assert (stream["codec_name"], stream["width"], stream["height"]) == ("mjpeg", 320, 240)
    assert stream["r_frame_rate"] == "15/1"
    # Still the camera's format after the graph was rebuilt for the recording and after it.
    open_frame(app, "Button3")
    assert in_use(formats_shown(app)) == ["MJPG  320 × 240  15 кадр/с"]
    close_frame(app, "CancelButton")


def test_video_properties_of_a_camera_with_nothing_to_set_open_nothing(launch):
    app = started(launch)
    press(app, "Button4")
    # The press has run by the time the next request is answered; a frame would be modal now.
    assert app.tree()["activeModal"] == ""
    assert frame(app) is None


def test_sound_properties_apply_at_once_cancel_restores_and_ok_keeps_them_for_later_graphs(
        launch):
    app = started(launch)
    shown = open_frame(app, "Button5")
    assert shown["title"] == "AudioCaptureFilter"
    assert spin_text(app, "ControlSpin_1") == "100 %"
    assert find_in(app.tree(), "ControlCheck_2")["checked"] is False

    app.check("ControlCheck_2", True)
    app.key("Down", name="ControlSpin_1")
    app.wait_for(lambda: spin_text(app, "ControlSpin_1") == "99 %",
                 what="the volume to step down")
    close_frame(app, "CancelButton")
    open_frame(app, "Button5")
    assert find_in(app.tree(), "ControlCheck_2")["checked"] is False
    assert spin_text(app, "ControlSpin_1") == "100 %"

    app.check("ControlCheck_2", True)
    close_frame(app, "OkButton")
    # A new graph (a double click on the camera row builds one) starts with the kept level.
    app.dblclick("ListBox1", row=find_in(app.tree(), "ListBox1")["items"].index(CAMERA))
    app.wait_for(lambda: app.tree()["activeModal"] == "", what="the rebuilt graph")
    open_frame(app, "Button5")
    assert find_in(app.tree(), "ControlCheck_2")["checked"] is True
    close_frame(app, "CancelButton")


def test_during_a_recording_no_property_dialog_opens(launch):
    app = started(launch)
    app.click("Button1")
    app.wait_for(lambda: find_in(app.tree(), "Button2")["enabled"], what="recording")
    for button in ("Button3", "Button4", "Button5"):
        press(app, button)
        assert app.tree()["activeModal"] == "", f"{button} opened a frame while recording"
    app.click("Button2")
    app.wait_for(lambda: find_in(app.tree(), "Button1")["enabled"], what="the end of recording")
    assert app.messages() == []
