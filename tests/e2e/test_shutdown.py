"""Signals that end the program while it records: the file is completed as on closing, and the
program ends as a successful run does."""

import signal
import subprocess
import time

import pytest

from harness import EXIT_TIMEOUT_S, assert_complete_recording

DEVICES = ["camera name=Test Camera formats=raw:640x480@30", "microphone name=Test Microphone"]


@pytest.mark.parametrize("signal_number", [signal.SIGTERM, signal.SIGINT],
                         ids=lambda s: signal.Signals(s).name)
def test_a_signal_during_a_recording_completes_the_file_and_exits_0(launch, signal_number):
    app = launch(DEVICES)
    app.wait_shown()
    app.click("Button1")
    started = time.monotonic()
    app.wait_for(lambda: app.find("StatusBar1")["text"], what="the file in the status bar")
    time.sleep(2)

    app.process.send_signal(signal_number)
    try:
        status = app.process.wait(timeout=EXIT_TIMEOUT_S)
    except subprocess.TimeoutExpired:
        pytest.fail(f"still running {EXIT_TIMEOUT_S} s after {signal_number!r}:\n{app.log()}")
    ended = time.monotonic()
    assert status == 0, app.log()

    [path] = app.records()
    _, video_s = assert_complete_recording(path)
    assert 1.5 <= video_s <= ended - started + 0.5, (video_s, ended - started)


# How soon a signal with a box open ends the program: it waits for no OK.
BOX_EXIT_S = 5


def no_camera(app):
    """A start-up message, shown before the window."""
    box = app.wait_for_message(timeout=20)
    assert box["text"] == "Внимание! Камера не обнаружена.", box["text"]


def records_is_a_file(app):
    """A message inside Record's click, which waits for OK."""
    app.wait_shown()
    (app.tmp / "Records").write_bytes(b"not a folder")
    app.click("Button1")
    box = app.wait_for_message()
    assert box["text"] == "Внимание! Папка Records недоступна для записи", box["text"]


@pytest.mark.parametrize("devices, open_box", [
    ([], no_camera),
    (DEVICES, records_is_a_file),
], ids=["start-up message", "message after Record"])
@pytest.mark.parametrize("signal_number", [signal.SIGTERM, signal.SIGINT],
                         ids=lambda s: signal.Signals(s).name)
def test_one_signal_with_a_message_box_open_ends_the_program(launch, devices, open_box,
                                                             signal_number):
    app = launch(devices)
    open_box(app)
    app.process.send_signal(signal_number)
    try:
        status = app.process.wait(timeout=BOX_EXIT_S)
    except subprocess.TimeoutExpired:
        pytest.fail(f"still running {BOX_EXIT_S} s after {signal_number!r} with a box open:\n"
                    f"{app.log()}")
    assert status == 0, app.log()
