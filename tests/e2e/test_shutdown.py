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
