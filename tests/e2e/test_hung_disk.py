"""A disk that hangs inside its system calls and answers later (USB or network storage in
error recovery), held by a preloaded shim (tests/hold/hold.c): the writer stuck inside
write(2) with its locks held, close(2) and statfs(2) that do not return. The window keeps
answering, the recording ends as far as it was written, and what the held threads do once the
disk answers harms nothing. CI runs this file under AddressSanitizer too, where a thread that
touches freed memory ends the program."""

import contextlib
import json
import os
import re
import socket
import subprocess
import threading
import time
from pathlib import Path

import pytest

from harness import (PREVIEW_STATE, ProbeError, assert_complete_recording, avi_chunks,
                     cut_recording, window_state)

CAMERA = "camera name=Test Camera formats=raw:640x480@30"
SECOND_CAMERA = "camera name=Second Camera formats=raw:640x480@30"
MICROPHONE = "microphone name=Test Microphone"
RECORDING_FAILED = "Внимание! Запись остановлена из-за ошибки"
# The window never freezes longer than this, and a close takes it away within it.
FREEZE_BOUND_S = 4
STALL_LIMIT_S = 5


def shim_env():
    """What preloads the shim into the program, with files under its Records held while
    {tmp}/hold lists the calls. A sanitized program gets its sanitizer's runtime first, which
    must come before anything else it loads."""
    shim = os.environ.get("VISTREL_HOLD_SHIM")
    if not shim or not Path(shim).is_file():
        pytest.fail(f"no hold shim at '{shim}' (VISTREL_HOLD_SHIM; ctest sets it)")
    preload = [shim]
    linked = subprocess.run(["ldd", os.environ["VISTREL_BIN"]], capture_output=True, text=True,
                            timeout=30).stdout
    for line in linked.splitlines():
        name, _, where = line.strip().partition(" => ")
        if name.startswith("libasan.so"):
            preload.insert(0, where.split(" (")[0])
    return {"LD_PRELOAD": ":".join(preload), "VISTREL_HOLD_DIR": "{tmp}/Records",
            "VISTREL_HOLD_CONTROL": "{tmp}/hold"}


@contextlib.contextmanager
def held(app, *calls):
    """The disk holds `calls` ("write", "close", "statfs", "read", "sync") until the block
    ends, or until answer() is called; it always answers on the way out."""
    control = app.tmp / "hold"
    (app.tmp / "hold.tmp").write_text(" ".join(calls))
    (app.tmp / "hold.tmp").rename(control)

    def answer():
        control.unlink(missing_ok=True)
    try:
        yield answer
    finally:
        answer()


class FreezeMeter:
    """Asks the window, on a connection of its own to the probe, again and again whether it
    answers (the probe answers on the UI thread), and keeps the longest wait for an answer.
    A wait still open counts as long as it has lasted so far."""

    def __init__(self, app):
        self.socket = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.socket.connect(str(app.socket_path))
        self.socket.settimeout(0.2)
        self.longest = 0.0
        self._asked = None
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join(timeout=30)
        self.socket.close()
        return False

    def now_longest(self):
        asked = self._asked
        waiting = time.monotonic() - asked if asked is not None else 0.0
        return max(self.longest, waiting)

    def _run(self):
        buffer = b""
        while not self._stop.is_set():
            self._asked = time.monotonic()
            try:
                self.socket.sendall(b'{"cmd": "ping", "id": 1}\n')
            except OSError:
                return
            while b"\n" not in buffer and not self._stop.is_set():
                try:
                    chunk = self.socket.recv(4096)
                except socket.timeout:
                    continue
                except OSError:
                    return
                if not chunk:
                    return
                buffer += chunk
            if self._stop.is_set():
                return
            line, _, buffer = buffer.partition(b"\n")
            assert json.loads(line).get("ok")
            self.longest = max(self.longest, time.monotonic() - self._asked)
            self._asked = None
            time.sleep(0.05)


def record(app):
    app.click("Button1")
    app.wait_for(lambda: app.find("StatusBar1")["text"], what="the file in the status bar")
    [path] = app.records()
    return path


def end_by_stop(app):
    app.click("Button2")


def end_by_switch(app):
    app.dblclick("ListBox1", row=1)


def end_by_stall(app):
    """Nothing: the stall watchdog ends the recording."""


def whole_as_far_as_written(path):
    assert "idx1" in avi_chunks(path), f"{path.name} has no index: {avi_chunks(path)}"


@pytest.mark.parametrize("end", [end_by_stop, end_by_switch, end_by_stall],
                         ids=["stop", "device-switch", "stall-watchdog"])
def test_a_writer_held_inside_write_harms_nothing_when_the_disk_answers(launch, end):
    app = launch([CAMERA, SECOND_CAMERA, MICROPHONE], env=shim_env())
    app.wait_shown()
    path = record(app)
    time.sleep(2)
    with FreezeMeter(app) as meter, held(app, "write") as answer:
        time.sleep(1)
        end(app)
        box = app.wait_for_message(timeout=STALL_LIMIT_S + FREEZE_BOUND_S + 5)
        assert box["text"].split("\n")[0] == RECORDING_FAILED, box["text"]
        app.msgbox_ok()
        app.wait_for(lambda: window_state(app.tree()) == PREVIEW_STATE, what="the preview state")
        # The disk answers: the held writer returns into a recording that has ended.
        answer()
        time.sleep(3)
        print(f"longest freeze: {meter.now_longest():.2f} s")
        assert meter.now_longest() <= FREEZE_BOUND_S, meter.now_longest()
    assert app.running(), app.log()
    whole_as_far_as_written(path)

    # The program goes on as before: a new recording is complete.
    first = set(app.records())
    app.click("Button1")
    app.wait_for(lambda: set(app.records()) - first, what="a new file")
    time.sleep(2)
    app.click("Button2")
    app.wait_for(lambda: window_state(app.tree()) == PREVIEW_STATE, what="the preview state")
    assert app.messages() == []
    [again] = set(app.records()) - first
    assert_complete_recording(again)
    assert app.close() == 0, app.log()


def test_stop_while_write_and_close_hang_answers_within_the_bound(launch):
    """Stop replaces the stuck writer's descriptor (dup3 closes the file it held) and lets the
    recording's own descriptor go: both closes wait for the disk, neither on the UI thread."""
    app = launch([CAMERA, SECOND_CAMERA, MICROPHONE], env=shim_env())
    app.wait_shown()
    path = record(app)
    time.sleep(2)
    with FreezeMeter(app) as meter, held(app, "write", "close") as answer:
        time.sleep(1)
        app.click("Button2")
        box = app.wait_for_message(timeout=FREEZE_BOUND_S + 5)
        assert box["text"].split("\n")[0] == RECORDING_FAILED, box["text"]
        app.msgbox_ok()
        app.wait_for(lambda: window_state(app.tree()) == PREVIEW_STATE, what="the preview state")
        # Long enough for a close on the UI thread to show.
        time.sleep(FREEZE_BOUND_S + 2)
        print(f"longest freeze: {meter.now_longest():.2f} s")
        assert meter.now_longest() <= FREEZE_BOUND_S, meter.now_longest()
        answer()
    app.wait_for(lambda: "idx1" in avi_chunks(path), timeout=15, what="the file's index")
    assert app.close() == 0, app.log()


def test_a_free_space_check_that_hangs_holds_neither_the_window_nor_the_recording(launch):
    app = launch([CAMERA, MICROPHONE], env=shim_env())
    app.wait_shown()
    path = record(app)
    with FreezeMeter(app) as meter, held(app, "statfs"):
        # Two checks of the disk timer (every 5 s) fall into the hang.
        time.sleep(11)
        print(f"longest freeze: {meter.now_longest():.2f} s")
        assert meter.now_longest() <= FREEZE_BOUND_S, meter.now_longest()
        assert app.messages() == []
        assert app.find("Button2")["enabled"]
    app.click("Button2")
    app.wait_for(lambda: window_state(app.tree()) == PREVIEW_STATE, what="the preview state")
    assert app.messages() == []
    _, video_s = assert_complete_recording(path)
    assert video_s >= 10, video_s
    assert app.close() == 0, app.log()


def window_gone(app):
    try:
        return not app.running() or not (app.window() or {}).get("visible")
    except ProbeError:
        # The program has let go of the probe on its way out.
        return True


@pytest.mark.parametrize("calls", [("read",), ("write",)], ids=["repair-reading", "writing"])
def test_closing_the_window_while_the_disk_hangs_takes_it_away_within_the_bound(launch, calls):
    """A start-up repair held inside a read, or a recording whose writer is held inside
    write(2): the window goes at once, and the program ends once the disk answers."""
    def prepare(tmp):
        (tmp / "Records").mkdir()
        if "read" in calls:
            cut_recording(tmp / "Records" / "cut.avi")
            (tmp / "hold").write_text(" ".join(calls))

    app = launch([CAMERA, MICROPHONE], env=shim_env(), prepare=prepare)
    app.wait_shown()
    with held(app, *calls) as answer:
        if "write" in calls:
            record(app)
        time.sleep(2)
        closing = time.monotonic()
        app.close_window("Form1")
        while not window_gone(app):
            assert time.monotonic() - closing <= FREEZE_BOUND_S, "the window is still there"
            time.sleep(0.05)
        print(f"window gone after {time.monotonic() - closing:.2f} s")
        if "write" in calls:
            # What became of the file is still told, with the window gone.
            box = app.wait_for_message(timeout=5)
            assert box["text"].split("\n")[0] == RECORDING_FAILED, box["text"]
            app.msgbox_ok()
        answer()
        assert app.process.wait(timeout=15) == 0, app.log()


SNOW = "camera name=Test Camera formats=raw:640x480@30 control={tmp}/cam.ctl"
DISK_BEHIND = "Диск не успевает записывать, часть записи теряется"
PART_LOST = "Внимание! Часть записи не попала в файл"
LOST = re.compile(r"Диск не успел принять (\d+),(\d) с записи\.")


def duplicated_seconds(path):
    """How long the picture of a recording stands still: the frames that repeat the one
    before them (what the file holds where the camera's pictures were lost), in seconds. The
    test camera's snow changes every picture."""
    sums = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", str(path), "-map", "0:v:0",
                           "-f", "framemd5", "-"], capture_output=True, text=True, timeout=120,
                          check=True).stdout
    frames = [line.split(",")[-1].strip() for line in sums.splitlines()
              if line and not line.startswith("#")]
    repeats = sum(1 for a, b in zip(frames, frames[1:]) if a == b)
    return repeats / 30


@pytest.mark.parametrize("rate", [200_000, 1_000_000], ids=["200KBps", "1MBps"])
def test_a_disk_slower_than_the_stream_is_told_while_recording_and_stop_says_what_was_lost(
        launch, rate):
    app = launch([SNOW, MICROPHONE], env=shim_env())
    app.wait_shown()
    (app.tmp / "cam.ctl").write_text("snow\n")
    with held(app, f"rate={rate}"):
        path = record(app)
        started = time.monotonic()
        status = app.wait_for(lambda: (text := app.find("StatusBar1")["text"]).startswith(
            DISK_BEHIND) and text, timeout=40, what="the slow disk told in the status bar")
        told = time.monotonic() - started
        assert status.endswith(path.name), status
        # Told, not asked: no box, and the recording goes on.
        assert app.messages() == []
        time.sleep(4)
        assert app.messages() == [] and app.find("Button2")["enabled"]
        assert app.find("StatusBar1")["text"] == status
        app.click("Button2")
        stopped = time.monotonic()
        lines = app.wait_for_message(timeout=FREEZE_BOUND_S + 5)["text"].split("\n")
    print(f"told after {told:.1f} s; at Stop: {lines}")
    # Whole but for what the disk did not take, or (the disk still inside a write when the end
    # was due) not finished and repaired.
    assert lines[0] in (PART_LOST, RECORDING_FAILED), lines
    lost = next(filter(None, map(LOST.fullmatch, lines)), None)
    assert lost, lines
    lost_s = int(lost[1]) + int(lost[2]) / 10
    app.msgbox_ok()
    app.wait_for(lambda: window_state(app.tree()) == PREVIEW_STATE, what="the preview state")

    # What was said is what the file lacks: pictures repeated where they were dropped, and the
    # end the disk never took.
    whole_as_far_as_written(path)
    info = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                           "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0",
                           str(path)], capture_output=True, text=True, timeout=120, check=True)
    file_s = int(info.stdout.strip()) / 30
    missing_s = duplicated_seconds(path) + max(0.0, (stopped - started) - file_s)
    print(f"said {lost_s} s lost; the file lacks about {missing_s:.1f} s "
          f"({file_s:.1f} s of {stopped - started:.1f} s)")
    assert lost_s >= 1.0, lost_s
    assert abs(lost_s - missing_s) <= 0.25 * missing_s + 1.5, (lost_s, missing_s)
    assert app.close() == 0, app.log()


def test_on_a_file_system_whose_write_flush_and_statfs_hang_the_window_answers_and_lives_on(
        launch):
    """The same with the kernel holding the calls (the fault file system as Records): the
    writer inside a write the daemon has taken, every close's flush and statfs held."""
    app = launch([CAMERA, SECOND_CAMERA, MICROPHONE], faultfs=True)
    app.wait_shown()
    record(app)
    time.sleep(2)
    with FreezeMeter(app) as meter:
        app.faultfs.hold("write", "flush", "statfs")
        try:
            app.faultfs.wait_held("write")
            time.sleep(1)
            app.click("Button2")
            box = app.wait_for_message(timeout=FREEZE_BOUND_S + 5)
            assert box["text"].split("\n")[0] == RECORDING_FAILED, box["text"]
            app.msgbox_ok()
            app.wait_for(lambda: window_state(app.tree()) == PREVIEW_STATE,
                         what="the preview state")
            time.sleep(FREEZE_BOUND_S + 2)
            print(f"longest freeze: {meter.now_longest():.2f} s")
            assert meter.now_longest() <= FREEZE_BOUND_S, meter.now_longest()
        finally:
            # The disk answers: the held writer returns into a recording that has ended.
            app.faultfs.clear()
    time.sleep(3)
    assert app.running(), app.log()
    assert app.close() == 0, app.log()


NOT_ANSWERING = "Внимание! Диск с папкой Records не отвечает"


@pytest.mark.parametrize("call", ["mkdir", "access", "open", "flock"])
def test_record_on_a_disk_that_hangs_making_the_file_says_so_and_the_window_answers(launch, call):
    """Record makes the folder (mkdir), checks that it may write there (access), creates the
    file (open) and locks it (flock), each of which waits for a disk that hangs. The window
    answers, Record says the disk does not answer, and what the disk does once it answers
    leaves no file behind. The folder's access is held from the start, where the program
    chooses its Records folder."""
    def prepare(tmp):
        if call != "mkdir":
            (tmp / "Records").mkdir()
        if call == "access":
            (tmp / "hold").write_text(call)

    app = launch([CAMERA, MICROPHONE], env=shim_env(), prepare=prepare)
    app.wait_shown()
    with FreezeMeter(app) as meter, held(app, call) as answer:
        app.click("Button1")
        box = app.wait_for_message(timeout=FREEZE_BOUND_S + 5)
        assert box["text"] == NOT_ANSWERING, box["text"]
        app.msgbox_ok()
        assert window_state(app.tree()) == PREVIEW_STATE
        print(f"longest freeze: {meter.now_longest():.2f} s")
        assert meter.now_longest() <= FREEZE_BOUND_S, meter.now_longest()
        answer()
    # The held call returns for a Record that gave up: a file made then goes again.
    time.sleep(2)
    assert app.records() == [], app.records()

    app.click("Button1")
    app.wait_for(lambda: app.records(), what="a new file")
    time.sleep(2)
    app.click("Button2")
    app.wait_for(lambda: window_state(app.tree()) == PREVIEW_STATE, what="the preview state")
    assert app.messages() == []
    [path] = app.records()
    assert_complete_recording(path)
    assert app.close() == 0, app.log()
