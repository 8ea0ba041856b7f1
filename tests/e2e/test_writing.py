"""Writing the file when the disk does not play along: a file-size limit, a disk that stops
taking data, fails or loses power, a camera that fails as Record starts. No loss is reported as
success, the preview never waits for the disk, and no click holds the window for long."""

import resource
import signal
import threading
import time

import pytest

from harness import (PREVIEW_STATE, assert_complete_recording, avi_chunks, close_colour,
                     ffprobe, find_in, frame_lumas, grab_screen, window_state)

BLUE = "#2080c0"
ORANGE = "#c08040"
CAMERA = "camera name=Test Camera formats=raw:640x480@30 control={tmp}/cam.ctl"
MICROPHONE = "microphone name=Test Microphone"
RECORDING_FAILED = "Внимание! Запись остановлена из-за ошибки"
STALLED = "Диск не принимает запись дольше 5 секунд."
NO_SPACE = "Недостаточно места на диске."
REPAIRED = "Восстановлено файлов: 1"
# What the message's last line may say became of a file that a failure left short of whole.
FILE_FATES = ("Файл восстановлен: в нём всё, что успело записаться.",
              "Файл будет восстановлен при следующем запуске программы.",
              "В файле не осталось ни одного целого кадра.")
# At a power cut a recording loses no more than this of its end.
POWER_CUT_LOSS_S = 2.0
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
    # What happened: the recording never started, so it was not stopped by an error either.
    assert lines[0] == "Внимание! Камера занята или недоступна, запись не начата.", lines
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


# --- a disk that loses power or fails (the fault file system as Records) ---

def luma(colour):
    r, g, b = (int(colour[i:i + 2], 16) for i in (1, 3, 5))
    return 0.299 * r + 0.587 * g + 0.114 * b


def bring(files):
    """A `prepare` that puts `files` ({name: bytes}) in the Records folder."""
    def prepare(folder):
        (folder / "Records").mkdir()
        for name, data in files.items():
            (folder / "Records" / name).write_bytes(data)
    return prepare


def riff_whole(path):
    """True once the RIFF header's size, which a repair writes last, spans the file."""
    with open(path, "rb") as f:
        head = f.read(8)
    return int.from_bytes(head[4:8], "little") + 8 == path.stat().st_size


def kept(folder):
    return {path.name: path.read_bytes() for path in folder.iterdir()}


def test_a_power_cut_while_recording_loses_no_more_than_the_last_two_seconds(launch):
    app = launch([CAMERA, MICROPHONE], faultfs=True)
    app.wait_shown()
    set_picture(app, BLUE)
    wait_for_panel(app, BLUE)
    path = record(app)
    time.sleep(2)
    # From the change of picture on, the file's pictures can be counted against the clock.
    set_picture(app, ORANGE)
    changed = time.monotonic()
    time.sleep(4)
    cut = time.monotonic()
    files = kept(app.power_cut())
    assert list(files) == [path.name], f"the disk kept {list(files)}"

    again = launch([CAMERA, MICROPHONE], prepare=bring(files))
    again.wait_shown()
    again.wait_for(lambda: find_in(again.tree(), "StatusBar1")["text"] == REPAIRED, timeout=30,
                   what="the start-up repair of the cut recording")
    [repaired] = again.records()
    lumas = frame_lumas(repaired)
    threshold = (luma(BLUE) + luma(ORANGE)) / 2
    first_orange = next((i for i, value in enumerate(lumas) if value > threshold), None)
    assert first_orange is not None, f"no picture after the change survived: {lumas[-5:]}"
    kept_s = (len(lumas) - first_orange) / 30
    lost_s = (cut - changed) - kept_s
    assert lost_s <= POWER_CUT_LOSS_S, f"{lost_s:.2f} s lost, {kept_s:.2f} s kept"


def test_a_recording_stopped_before_a_power_cut_is_whole_after_it(launch):
    app = launch([CAMERA, MICROPHONE], faultfs=True)
    app.wait_shown()
    path = record(app)
    time.sleep(3)
    app.click("Button2")
    app.wait_for(lambda: window_state(app.tree()) == PREVIEW_STATE, what="the preview state")
    assert app.messages() == []
    time.sleep(0.5)
    files = kept(app.power_cut())
    assert list(files) == [path.name], f"the disk kept {list(files)}"
    (app.tmp / "kept.avi").write_bytes(files[path.name])
    _, video_s = assert_complete_recording(app.tmp / "kept.avi")
    assert video_s >= 2.5, video_s


def click_in_thread(app, name):
    """Clicks `name` from a thread of its own: a click answers only once its handler returns.
    Returns the thread; join it before the next request to the program."""
    thread = threading.Thread(target=app.click, args=(name,), daemon=True)
    thread.start()
    return thread


@pytest.mark.parametrize("error, reason", [
    ("ENOSPC", NO_SPACE),
    ("EFBIG", "Ошибка записи файла: File too large"),
    ("EIO", "Ошибка записи файла: Input/output error"),
])
def test_a_write_that_fails_while_stop_completes_the_file_is_told_as_that_failure(
        launch, error, reason):
    app = launch([CAMERA, MICROPHONE], faultfs=True)
    app.wait_shown()
    set_picture(app, "snow")
    record(app)
    time.sleep(2)
    # The writer is held inside a write while Stop is clicked, and that write then fails.
    app.faultfs.hold("write")
    app.faultfs.wait_held("write")
    clicking = click_in_thread(app, "Button2")
    time.sleep(0.5)
    app.faultfs.fail("write", errno=error)
    app.faultfs.release("write")
    clicking.join(CLICK_BOUND_S + 5)
    assert not clicking.is_alive(), "Stop did not return"

    lines = message_lines(app, timeout=5)
    assert lines[:2] == [RECORDING_FAILED, reason], lines
    assert len(lines) == 3 and lines[2] in FILE_FATES, lines
    app.faultfs.heal()
    app.msgbox_ok()
    app.wait_for(lambda: window_state(app.tree()) == PREVIEW_STATE, what="the preview state")


@pytest.mark.parametrize("fault, reason", [
    ("hold", STALLED),
    ("EIO", "Ошибка записи файла: Input/output error"),
])
def test_a_sync_that_hangs_or_fails_ends_the_recording_as_a_write_would(launch, fault, reason):
    app = launch([CAMERA, MICROPHONE], faultfs=True)
    app.wait_shown()
    path = record(app)
    time.sleep(2)
    if fault == "hold":
        app.faultfs.hold("fsync")
    else:
        app.faultfs.fail("fsync", errno=fault)
    started = time.monotonic()
    lines = message_lines(app, timeout=STALL_LIMIT_S + 5)
    assert lines[:2] == [RECORDING_FAILED, reason], lines
    assert time.monotonic() - started <= STALL_LIMIT_S + 2
    app.faultfs.clear()
    app.msgbox_ok()
    app.wait_for(lambda: window_state(app.tree()) == PREVIEW_STATE, what="the preview state")
    # Whole as far as it was written, once the disk answers the check's repair.
    app.wait_for(lambda: riff_whole(path), timeout=10, what="the file repaired")
    assert assert_whole(path) >= 30
