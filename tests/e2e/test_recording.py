"""Recording with the real program: Record and Stop, the file they leave, device switches, closing
the window while recording, and the failures a user meets (folder, camera, unplugging)."""

import re
import time
from datetime import datetime, timedelta

import pytest

from harness import (LAMP_GREEN, LAMP_GREY, PREVIEW_STATE, STATUS_PREFIX,
                     assert_complete_recording, close_colour, find_in, grab_screen,
                     sound_clicks, video_frame_colour, window_state)

BLUE = "#2080c0"
ORANGE = "#c08040"
CAMERA = "camera name=Test Camera formats=raw:640x480@30 control={tmp}/cam.ctl"
SECOND_CAMERA = "camera name=Second Camera formats=raw:640x480@30 control={tmp}/cam2.ctl"
MICROPHONE = "microphone name=Test Microphone"
# en_US writes its short date as M/d/yy: the slashes must not reach the file name.
US_DATES = {"LC_ALL": "en_US.UTF-8"}

RECORD_SECONDS = 3.0
# Motion JPEG and the conversions on the way to the screen move a solid colour a little.
COLOUR_TOLERANCE = 12


def set_picture(app, colour, control="cam.ctl"):
    """Changes what the test camera shows; the whole file appears at once."""
    (app.tmp / f"{control}.tmp").write_text(colour + "\n")
    (app.tmp / f"{control}.tmp").rename(app.tmp / control)


def start_previewing(launch, devices, env=None):
    app = launch(devices, env=env)
    app.wait_shown()
    assert app.messages() == []
    return app


def panel_shows(app, colour):
    """True when the whole inside of Panel1 on the screen, inside its frame, is `colour`."""
    panel = app.find("Panel1")
    inset = 4
    rgb = grab_screen(panel["global"]["x"] + inset, panel["global"]["y"] + inset,
                      panel["geometry"]["w"] - 2 * inset, panel["geometry"]["h"] - 2 * inset)
    lows = tuple(min(rgb[channel::3]) for channel in range(3))
    highs = tuple(max(rgb[channel::3]) for channel in range(3))
    return (close_colour(lows, colour, COLOUR_TOLERANCE)
            and close_colour(highs, colour, COLOUR_TOLERANCE))


def wait_for_panel_colour(app, colour):
    app.wait_for(lambda: panel_shows(app, colour), timeout=10, what=f"Panel1 showing {colour}",
                 interval=0.2)


def record(app):
    """Clicks Record and waits until the status bar names the file; returns the moment of the
    click's reply."""
    app.click("Button1")
    clicked = time.monotonic()
    app.wait_for(lambda: app.find("StatusBar1")["text"], what="the file in the status bar")
    return clicked


def stop(app):
    """Clicks Stop and waits for the preview state; returns the moment of the click's reply."""
    app.click("Button2")
    clicked = time.monotonic()
    app.wait_for(lambda: window_state(app.tree()) == PREVIEW_STATE, what="the preview state")
    return clicked


def names_for(moments, date_text):
    return {f"{date_text(m)}  {m:%H.%M.%S} .avi" for m in moments}


def seconds_between(first, last):
    moment = first.replace(microsecond=0) - timedelta(seconds=1)
    while moment <= last + timedelta(seconds=1):
        yield moment
        moment += timedelta(seconds=1)


def us_date(moment):
    return f"{moment.month}-{moment.day}-{moment.year % 100:02}"


def test_record_and_stop_write_the_camera_and_microphone_into_a_complete_avi(launch):
    app = start_previewing(launch, [CAMERA, MICROPHONE], env=US_DATES)
    set_picture(app, BLUE)
    wait_for_panel_colour(app, BLUE)

    before = datetime.now()
    started = record(app)
    after = datetime.now()
    [path] = app.records()
    assert path.name in names_for(seconds_between(before, after), us_date), path.name
    status = app.find("StatusBar1")["text"]
    assert status == STATUS_PREFIX + path.name

    # While recording: the clock runs in the caption, the lamp blinks, Record is off.
    captions, lamps = [], set()
    while time.monotonic() - started < RECORD_SECONDS:
        tree = app.tree()
        state = window_state(tree)
        assert (state["Button1"], state["Button2"], state["Timer2"], state["status"]) == \
            (False, True, True, status)
        if not captions or captions[-1] != state["caption"]:
            captions.append(state["caption"])
        lamps.add(state["I2"])
        time.sleep(0.1)
    assert panel_shows(app, BLUE)
    stopped = stop(app)

    clock = [c for c in captions if c != "Vistrel 7"]
    assert clock[:2] == ["00:00:01", "00:00:02"], captions
    assert all(re.fullmatch(r"00:00:0[1-4]", c) for c in clock), captions
    assert lamps == {LAMP_GREEN, LAMP_GREY}, lamps

    assert app.records() == [path]
    info, video_s = assert_complete_recording(path)
    assert abs(float(info["format"]["duration"]) - (stopped - started)) <= 0.5, \
        (info["format"]["duration"], stopped - started)
    assert abs(video_s - (stopped - started)) <= 0.5, (video_s, stopped - started)
    assert close_colour(video_frame_colour(path, 1.0), BLUE, COLOUR_TOLERANCE)
    assert panel_shows(app, BLUE), "the preview is gone"


# How long the file writer may take nothing before the recording ends as a stalled disk.
STALL_LIMIT_S = 5


@pytest.mark.parametrize("microphone, seconds", [
    # A sound server hands a source's samples over a tenth of a second or more after they were
    # taken: the file's sound must still reach the moment of the Stop, as its picture does.
    ("latency=250", RECORD_SECONDS),
    # A sound server's source that stops handing anything over, with no error: the picture
    # must not wait for it (for longer than the stall limit the recording would end as a
    # stalled disk), and the file keeps its length in silence.
    ("fail=silent:1000", STALL_LIMIT_S + 2),
], ids=["late", "falls-silent"])
def test_the_sound_lasts_as_long_as_the_picture_whatever_the_microphone_hands_over(
        launch, microphone, seconds):
    app = start_previewing(launch, [CAMERA, f"{MICROPHONE} {microphone}"])
    record(app)
    time.sleep(seconds)
    assert app.messages() == []
    stop(app)
    assert app.messages() == []
    [path] = app.records()
    _, video_s = assert_complete_recording(path)
    assert video_s >= seconds - 0.5, video_s


CLICK_MS = 500


def test_sound_handed_over_late_is_recorded_and_not_replaced_by_silence(launch):
    # A network or Bluetooth microphone: every buffer arrives 1.5 s after its samples were
    # taken, more than the time after which a silent microphone is filled in.
    app = start_previewing(launch, [CAMERA, f"{MICROPHONE} click={CLICK_MS} latency=1500"])
    started = record(app)
    time.sleep(6)
    stopped = stop(app)
    assert app.messages() == []
    [path] = app.records()
    _, video_s = assert_complete_recording(path)
    clicks = sound_clicks(path)
    # One click every half second of the recording, but for the first and last moments.
    expected = (stopped - started) * 1000 / CLICK_MS
    assert len(clicks) >= expected - 3, (len(clicks), expected, clicks)
    gaps = [b - a for a, b in zip(clicks, clicks[1:])]
    assert all(abs(gap - CLICK_MS / 1000) < 0.05 for gap in gaps), gaps


def stop_a_recording_that_went_on(app, started, seconds):
    """Waits until `seconds` after the start, sees the recording still running (buttons, clock,
    status), closes the box about the microphone and stops: the one file and the stop time."""
    time.sleep(max(0.0, started + seconds - time.monotonic()))
    state = window_state(app.tree())
    assert (state["Button2"], state["Timer2"]) == (True, True), state
    assert app.find("StatusBar1")["text"].startswith(STATUS_PREFIX)
    app.msgbox_ok()
    stopped = stop(app)
    assert app.messages() == []
    [path] = app.records()
    return path, stopped


def test_a_microphone_lost_while_recording_leaves_the_picture_recording(launch):
    # The microphone is lost 2.5 s into each stream: first the preview's, then the recording's.
    app = launch([CAMERA, f"{MICROPHONE} fail=after:2500"])
    app.wait_shown()
    box = app.wait_for_message(timeout=10)
    heading, _, reason = box["text"].partition("\n")
    assert heading == "Внимание! Связь с микрофоном потеряна.", box["text"]
    assert "Test Microphone" in reason, box["text"]
    app.msgbox_ok()

    started = record(app)
    box = app.wait_for_message(timeout=10)
    heading, _, reason = box["text"].partition("\n")
    assert heading == "Внимание! Связь с микрофоном потеряна, запись продолжается без звука.", \
        box["text"]
    # The recording goes on past the loss, with its clock and its file.
    path, stopped = stop_a_recording_that_went_on(app, started, 6)
    # The whole recording's picture, and sound as long (silence after the loss).
    _, video_s = assert_complete_recording(path)
    assert video_s >= stopped - started - 1.0, (video_s, stopped - started)


def test_a_microphone_missing_when_recording_starts_leaves_the_picture_recording(launch):
    # Taken by another program once the preview has it: the recording's start is refused.
    app = start_previewing(launch, [CAMERA, f"{MICROPHONE} fail=start:1"])
    started = record(app)
    box = app.wait_for_message(timeout=10)
    heading, _, reason = box["text"].partition("\n")
    assert heading == "Внимание! Микрофон занят или недоступен, запись идёт без звука.", \
        box["text"]
    assert "Test Microphone" in reason, box["text"]
    path, stopped = stop_a_recording_that_went_on(app, started, 4)
    # The whole recording's picture, in the file Record made.
    _, video_s = assert_complete_recording(path, audio=False)
    assert video_s >= stopped - started - 1.0, (video_s, stopped - started)


def test_a_name_already_taken_gets_the_next_number_and_the_old_file_stays(launch):
    app = start_previewing(launch, [CAMERA, MICROPHONE], env=US_DATES)
    records = app.tmp / "Records"
    records.mkdir()
    # Every name the next seconds can give is taken already.
    now = datetime.now()
    taken = names_for(seconds_between(now, now + timedelta(seconds=10)), us_date)
    for name in taken:
        (records / name).write_bytes(b"an older recording")

    record(app)
    time.sleep(1.5)
    stop(app)
    [new] = [p for p in app.records() if p.name not in taken]
    assert new.name.endswith(" (2) .avi") and new.name.replace(" (2)", "") in taken, new.name
    for name in taken:
        assert (records / name).read_bytes() == b"an older recording", f"{name} was overwritten"
    assert_complete_recording(new)


def test_without_a_microphone_the_file_holds_video_alone(launch):
    app = launch([CAMERA])
    box = app.wait_for_message(timeout=20)
    assert box["text"] == "Микрофон не обнаружен"
    app.msgbox_ok()
    app.wait_shown()
    assert find_in(app.tree(), "ListBox2")["items"] == []

    started = record(app)
    time.sleep(2)
    stopped = stop(app)
    [path] = app.records()
    _, video_s = assert_complete_recording(path, audio=False)
    assert abs(video_s - (stopped - started)) <= 0.5, (video_s, stopped - started)


def test_switching_the_camera_while_recording_completes_the_file_and_starts_a_new_one(launch):
    app = start_previewing(launch, [CAMERA, SECOND_CAMERA, MICROPHONE])
    set_picture(app, BLUE)
    set_picture(app, ORANGE, "cam2.ctl")
    wait_for_panel_colour(app, BLUE)

    record(app)
    time.sleep(2.5)
    [first] = app.records()
    app.dblclick("ListBox1", row=1)
    app.wait_for(lambda: len(app.records()) == 2, what="a second file")
    second = next(p for p in app.records() if p != first)
    assert app.find("StatusBar1")["text"] == STATUS_PREFIX + second.name
    # The clock goes on across the switch: its next tick shows the third second.
    clock = app.wait_for(lambda: re.fullmatch(r"00:00:(\d\d)", app.find("Form1")["title"]),
                         timeout=3, what="the clock after the switch")
    assert clock[0] == "00:00:03", clock[0]
    wait_for_panel_colour(app, ORANGE)
    time.sleep(1.5)
    stop(app)

    assert_complete_recording(first)
    assert close_colour(video_frame_colour(first, 1.0), BLUE, COLOUR_TOLERANCE)
    assert_complete_recording(second)
    assert close_colour(video_frame_colour(second, 1.0), ORANGE, COLOUR_TOLERANCE)


def test_switching_the_camera_while_previewing_shows_preview_mode(launch):
    app = start_previewing(launch, [CAMERA, SECOND_CAMERA, MICROPHONE])
    set_picture(app, BLUE)
    set_picture(app, ORANGE, "cam2.ctl")
    wait_for_panel_colour(app, BLUE)
    app.dblclick("ListBox1", row=1)
    wait_for_panel_colour(app, ORANGE)
    assert app.find("Form1")["title"] == "Режим просмотра"
    assert app.messages() == []
    assert app.records() == []


def test_closing_the_window_while_recording_leaves_a_complete_file(launch):
    app = start_previewing(launch, [CAMERA, MICROPHONE])
    started = record(app)
    time.sleep(2)
    assert app.close() == 0
    closed = time.monotonic()
    [path] = app.records()
    _, video_s = assert_complete_recording(path)
    assert video_s >= 1.5 and video_s <= closed - started + 0.5, (video_s, closed - started)


def test_records_that_is_a_file_gives_the_folder_message_and_the_preview_state(launch):
    app = start_previewing(launch, [CAMERA, MICROPHONE])
    # A plain file where the folder should be: it can be neither made nor written into, also
    # as root.
    (app.tmp / "Records").write_bytes(b"not a folder")
    app.click("Button1")
    box = app.wait_for_message()
    assert box["text"] == "Внимание! Папка Records недоступна для записи"
    app.msgbox_ok()
    app.wait_for(lambda: window_state(app.tree()) == PREVIEW_STATE, what="the preview state")
    assert (app.tmp / "Records").read_bytes() == b"not a folder"
    assert app.messages() == []


def test_a_camera_that_fails_to_start_gives_the_graph_message_and_another_camera_previews(launch):
    app = launch(["camera name=Dead Camera fail=start", CAMERA, MICROPHONE])
    box = app.wait_for_message(timeout=20)
    assert box["text"] == "Внимание! Произошла ошибка при построении графа фильтров"
    app.msgbox_ok()
    app.wait_shown()
    set_picture(app, BLUE)

    app.dblclick("ListBox1", row=1)
    wait_for_panel_colour(app, BLUE)
    assert app.messages() == []
    assert app.find("Form1")["title"] == "Режим просмотра"
    record(app)
    time.sleep(1.5)
    stop(app)
    [path] = app.records()
    assert_complete_recording(path)


def test_a_camera_lost_while_recording_stops_the_recording_with_a_complete_file(launch):
    # The camera is lost 1.5 s into each stream: first the preview's, then the recording's.
    app = launch(["camera name=Unplug Camera fail=after:1500", MICROPHONE])
    box = app.wait_for_message(timeout=20)
    heading, _, reason = box["text"].partition("\n")
    # What happened, not a failed build: nothing was being built.
    assert heading == "Внимание! Связь с камерой потеряна.", box["text"]
    assert "Unplug Camera" in reason, box["text"]
    app.msgbox_ok()
    app.wait_shown()
    # Lost again at each new start meanwhile: told once, tried again quietly.
    time.sleep(2)
    assert app.messages() == []

    record(app)
    box = app.wait_for_message(timeout=10)
    heading, _, reason = box["text"].partition("\n")
    assert heading == "Внимание! Связь с камерой потеряна, запись остановлена.", box["text"]
    assert "Unplug Camera" in reason, box["text"]
    app.wait_for(lambda: window_state(app.tree()) == PREVIEW_STATE, what="the preview state")
    app.msgbox_ok()
    [path] = app.records()
    _, video_s = assert_complete_recording(path)
    assert 0.5 <= video_s <= 2.5, video_s

