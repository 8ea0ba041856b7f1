"""Writing the file when the disk does not play along: a file-size limit, a disk that stops
taking data, a camera that fails as Record starts. No loss is reported as success, the preview
never waits for the disk, and no click holds the window for long."""

import resource
import signal
import time

from harness import (PREVIEW_STATE, avi_chunks, close_colour, ffprobe, grab_screen,
                     window_state)

BLUE = "#2080c0"
ORANGE = "#c08040"
CAMERA = "camera name=Test Camera formats=raw:640x480@30 control={tmp}/cam.ctl"
MICROPHONE = "microphone name=Test Microphone"
RECORDING_FAILED = "Внимание! Запись остановлена из-за ошибки"
STALLED = "Диск не принимает запись дольше 5 секунд."
# The test devices' tracer holds every push into the file writer while this file exists.
STALL_ENV = {"GST_TRACERS": "vistrelstall({tmp}/stall)"}
STALL_LIMIT_S = 5
# No click may hold the window longer than this.
CLICK_BOUND_S = 4
COLOUR_TOLERANCE = 12


def set_picture(app, colour):
    (app.tmp / "cam.ctl.tmp").write_text(colour + "\n")
    (app.tmp / "cam.ctl.tmp").rename(app.tmp / "cam.ctl")


def panel_shows(app, colour):
    panel = app.find("Panel1")
    inset = 4
    w, h = panel["geometry"]["w"] - 2 * inset, panel["geometry"]["h"] - 2 * inset
    rgb = grab_screen(panel["global"]["x"] + inset, panel["global"]["y"] + inset, w, h)
    centre = ((h // 2) * w + w // 2) * 3
    return close_colour(tuple(rgb[centre:centre + 3]), colour, COLOUR_TOLERANCE)


def wait_for_panel(app, colour, timeout=10):
    app.wait_for(lambda: panel_shows(app, colour), timeout=timeout,
                 what=f"Panel1 showing {colour}", interval=0.1)


def record(app):
    app.click("Button1")
    app.wait_for(lambda: app.find("StatusBar1")["text"], what="the file in the status bar")
    [path] = app.records()
    return path


def message_lines(app, timeout):
    box = app.wait_for_message(timeout=timeout)
    return box["text"].split("\n")


def assert_whole(path):
    """Whole as a player takes it: an index and a duration, and at least one picture."""
    assert "idx1" in avi_chunks(path), f"{path.name} has no index: {avi_chunks(path)}"
    info = ffprobe(path, count_frames=True)
    assert info["format"].get("duration") not in (None, "N/A"), info["format"]
    video = [s for s in info["streams"] if s["codec_type"] == "video"]
    assert video and int(video[0]["nb_read_frames"]) > 0, info["streams"]
    return int(video[0]["nb_read_frames"])


def limit_file_size(limit_bytes):
    def preexec():
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit_bytes, limit_bytes))
        # Ignored, a write past the limit fails with EFBIG instead of killing the process.
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    return preexec


def test_a_recording_under_a_file_size_limit_shows_the_error_and_the_file_is_whole_by_the_next_start(
        launch):
    limit = 3 * 1024 * 1024
    app = launch([CAMERA, MICROPHONE], preexec=limit_file_size(limit))
    app.wait_shown()
    set_picture(app, "snow")
    path = record(app)

    lines = message_lines(app, timeout=30)
    assert lines[0] == RECORDING_FAILED, lines
    assert lines[1].startswith("Ошибка записи файла: "), lines
    assert len(lines) == 3, lines
    app.msgbox_ok()
    app.wait_for(lambda: window_state(app.tree()) == PREVIEW_STATE, what="the preview state")
    assert app.records() == [path]
    assert path.stat().st_size <= limit
    assert app.close() == 0

    # Repaired at once where the limit left room for the index, otherwise by the next start.
    left = path.read_bytes()

    def bring_the_file(folder):
        (folder / "Records").mkdir()
        (folder / "Records" / path.name).write_bytes(left)

    again = launch([CAMERA, MICROPHONE], prepare=bring_the_file)
    again.wait_shown()
    [moved] = again.records()
    again.wait_for(lambda: "idx1" in avi_chunks(moved), timeout=20, what="the file repaired")
    assert assert_whole(moved) > 0


def test_record_with_a_camera_that_is_busy_leaves_no_empty_file(launch):
    app = launch(["camera name=Busy Camera fail=start", MICROPHONE])
    box = app.wait_for_message(timeout=20)
    assert box["text"] == "Внимание! Произошла ошибка при построении графа фильтров"
    app.msgbox_ok()
    app.wait_shown()

    app.click("Button1")
    lines = message_lines(app, timeout=10)
    assert lines[0] == RECORDING_FAILED, lines
    assert "busy" in lines[1], lines
    app.msgbox_ok()
    app.wait_for(lambda: window_state(app.tree()) == PREVIEW_STATE, what="the preview state")
    assert app.records() == []
    assert (app.tmp / "Records").is_dir()


def test_a_stalled_disk_keeps_the_preview_moving_and_ends_the_recording_with_a_message(launch):
    app = launch([CAMERA, MICROPHONE], env=STALL_ENV)
    app.wait_shown()
    set_picture(app, BLUE)
    wait_for_panel(app, BLUE)
    path = record(app)
    time.sleep(2)

    (app.tmp / "stall").touch()
    stalled = time.monotonic()
    try:
        # Past the point where a blocking file branch held the camera back (about 2 s).
        time.sleep(3)
        set_picture(app, ORANGE)
        wait_for_panel(app, ORANGE, timeout=1.5)
        assert app.messages() == [], "the recording ended before the stall limit"

        lines = message_lines(app, timeout=STALL_LIMIT_S + 5)
        ended = time.monotonic() - stalled
        assert lines[:2] == [RECORDING_FAILED, STALLED], lines
        assert STALL_LIMIT_S - 0.5 <= ended <= STALL_LIMIT_S + CLICK_BOUND_S, ended
        app.msgbox_ok()
        app.wait_for(lambda: window_state(app.tree()) == PREVIEW_STATE,
                     what="the preview state")
        # The preview goes on after the recording, the disk still stalled.
        set_picture(app, BLUE)
        wait_for_panel(app, BLUE)
    finally:
        (app.tmp / "stall").unlink(missing_ok=True)

    # Whole as far as it was written: about the two seconds before the stall.
    frames = assert_whole(path)
    assert frames >= 30, frames
    assert app.close() == 0
    assert app.records() == [path]
    assert assert_whole(path) == frames, "written to after it was finished"


def test_stop_on_a_stalled_disk_answers_within_the_bound_and_says_the_file_was_cut(launch):
    app = launch([CAMERA, MICROPHONE], env=STALL_ENV)
    app.wait_shown()
    path = record(app)
    time.sleep(2)
    (app.tmp / "stall").touch()
    try:
        time.sleep(1)
        clicked = time.monotonic()
        app.click("Button2")
        lines = message_lines(app, timeout=CLICK_BOUND_S + 5)
        answered = time.monotonic() - clicked
        assert answered <= CLICK_BOUND_S + 0.5, answered
        assert lines[0] == RECORDING_FAILED and len(lines) >= 2, lines
        app.msgbox_ok()
        app.wait_for(lambda: window_state(app.tree()) == PREVIEW_STATE,
                     what="the preview state")
    finally:
        (app.tmp / "stall").unlink(missing_ok=True)
    assert assert_whole(path) >= 30
    assert app.close() == 0


def test_a_second_sigterm_ends_a_program_stuck_on_a_stalled_disk_at_once(launch):
    app = launch([CAMERA, MICROPHONE], env=STALL_ENV)
    app.wait_shown()
    record(app)
    time.sleep(1.5)
    (app.tmp / "stall").touch()
    try:
        time.sleep(0.5)
        app.process.send_signal(signal.SIGTERM)
        time.sleep(0.3)
        sent = time.monotonic()
        app.process.send_signal(signal.SIGTERM)
        status = app.process.wait(timeout=10)
        assert time.monotonic() - sent <= 1.0
        assert status == 128 + signal.SIGTERM, status
    finally:
        (app.tmp / "stall").unlink(missing_ok=True)
