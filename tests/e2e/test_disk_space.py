"""Free disk space: Record refuses to start on a nearly full disk, and a recording that fills
the disk is stopped with a complete file. The disk is a small tmpfs mounted on Records, which
needs root and a system that lets us mount."""

import contextlib
import os
import subprocess
import time

import pytest

from harness import PREVIEW_STATE, assert_complete_recording, window_state

DEVICES = ["camera name=Test Camera formats=raw:640x480@30", "microphone name=Test Microphone"]
DISK_FULL = "Внимание! Недостаточно места на диске"
MB = 1000 * 1000
# Record wants 200 MB to start and stops below 100 MB; the check runs every 5 s.
CHECK_PERIOD_S = 5


def free_bytes(folder):
    fs = os.statvfs(folder)
    return fs.f_bavail * fs.f_frsize


@contextlib.contextmanager
def small_disk(folder, size):
    """A tmpfs of `size` ("150m") on `folder`, unmounted on the way out."""
    if os.geteuid() != 0:
        pytest.skip("mounting a small file system needs root")
    folder.mkdir()
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", str(folder)],
                             capture_output=True, text=True, timeout=30)
    if mounted.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs here: {mounted.stderr.strip()}")
    try:
        yield folder
    finally:
        # A program still writing there keeps it busy: detach it then, it goes when released.
        if subprocess.run(["umount", str(folder)], capture_output=True, timeout=30).returncode:
            subprocess.run(["umount", "-l", str(folder)], capture_output=True, timeout=30)


def fill(folder, leave_bytes):
    """Takes all but `leave_bytes` of the folder's file system with one file."""
    with open(folder / "filler.bin", "wb") as filler:
        os.posix_fallocate(filler.fileno(), 0, free_bytes(folder) - leave_bytes)


def test_record_on_a_disk_below_200_mb_is_refused_with_the_disk_message(launch):
    app = launch(DEVICES)
    app.wait_shown()
    with small_disk(app.tmp / "Records", "150m") as records:
        assert free_bytes(records) < 200 * MB
        app.click("Button1")
        box = app.wait_for_message()
        assert box["text"] == DISK_FULL
        app.msgbox_ok()
        app.wait_for(lambda: window_state(app.tree()) == PREVIEW_STATE, what="the preview state")
        assert list(records.iterdir()) == []


def test_a_recording_that_leaves_less_than_100_mb_is_stopped_with_a_complete_file(launch):
    app = launch(DEVICES)
    app.wait_shown()
    with small_disk(app.tmp / "Records", "300m") as records:
        assert free_bytes(records) > 200 * MB
        app.click("Button1")
        app.wait_for(lambda: app.find("StatusBar1")["text"], what="the file in the status bar")
        [path] = app.records()
        # Above 100 MB the recording goes on ...
        fill(records, 150 * MB)
        time.sleep(CHECK_PERIOD_S + 1)
        assert app.messages() == []
        assert app.find("Button2")["enabled"]
        # ... below it the next check stops it.
        fill(records, 50 * MB)
        filled = time.monotonic()
        box = app.wait_for_message(timeout=CHECK_PERIOD_S + 5)
        assert box["text"] == DISK_FULL
        assert time.monotonic() - filled <= CHECK_PERIOD_S + 3
        # Stopped before the message was shown: the file is complete already.
        assert_complete_recording(path)
        app.msgbox_ok()
        app.wait_for(lambda: window_state(app.tree()) == PREVIEW_STATE, what="the preview state")
        assert sorted(records.iterdir()) == sorted([path, records / "filler.bin"])
