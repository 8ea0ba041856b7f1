"""The fault file system itself: what a power cut keeps, held, failing and throttled calls.
The end-to-end tests rely on each of these answering as a disk would."""

import errno
import os
import sys
import threading
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parent))

from mount import FaultFs, mounted  # noqa: E402


@pytest.fixture
def fs(tmp_path):
    (tmp_path / "Records").mkdir()
    (tmp_path / "Records" / "old.avi").write_bytes(b"old content")
    (tmp_path / "Records" / "other.avi").write_bytes(b"other")
    faultfs = FaultFs(tmp_path / "Records", tmp_path / "faultfs")
    try:
        yield faultfs.mount()
    finally:
        faultfs.unmount()
    assert not mounted(tmp_path / "Records")


def sync_folder(path):
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def write(path, data, sync=None, mode="ab"):
    with open(path, mode) as f:
        f.write(data)
        f.flush()
        if sync:
            sync(f.fileno())


# Each case: what the test does in the mounted folder, then what the backing folder holds
# after a power cut (name -> content; the names not listed are gone).
def created_synced_with_folder(root):
    write(root / "new.avi", b"new", sync=os.fdatasync, mode="wb")
    sync_folder(root)


def created_not_synced(root):
    write(root / "new.avi", b"new", mode="wb")


def created_folder_synced_only(root):
    write(root / "new.avi", b"new", mode="wb")
    sync_folder(root)


def created_file_synced_only(root):
    write(root / "new.avi", b"new", sync=os.fsync, mode="wb")


def appended_after_sync(root):
    write(root / "old.avi", b" synced", sync=os.fdatasync)
    write(root / "old.avi", b" lost")


def rewritten_in_place_then_synced(root):
    with open(root / "old.avi", "r+b") as f:
        f.write(b"OLD")
        f.flush()
        os.fsync(f.fileno())
        f.seek(0)
        f.write(b"new")
        f.truncate(5)


def removed_and_renamed_without_folder_sync(root):
    (root / "old.avi").unlink()
    (root / "other.avi").rename(root / "renamed.avi")


def removed_and_renamed_with_folder_sync(root):
    (root / "old.avi").unlink()
    (root / "other.avi").rename(root / "renamed.avi")
    sync_folder(root)


UNTOUCHED = {"old.avi": b"old content", "other.avi": b"other"}
CUT_CASES = [
    (lambda root: None, UNTOUCHED),
    (created_synced_with_folder, UNTOUCHED | {"new.avi": b"new"}),
    (created_not_synced, UNTOUCHED),
    (created_folder_synced_only, UNTOUCHED | {"new.avi": b""}),
    (created_file_synced_only, UNTOUCHED),
    (appended_after_sync, UNTOUCHED | {"old.avi": b"old content synced"}),
    (rewritten_in_place_then_synced, UNTOUCHED | {"old.avi": b"OLD content"}),
    (removed_and_renamed_without_folder_sync, UNTOUCHED),
    (removed_and_renamed_with_folder_sync, {"renamed.avi": b"other"}),
]


@pytest.mark.parametrize("act, kept", CUT_CASES, ids=lambda case: getattr(case, "__name__", ""))
def test_a_power_cut_keeps_what_was_synced_and_nothing_else(fs, act, kept):
    act(fs.mountpoint)
    fs.cut()
    with pytest.raises(OSError) as raised:
        (fs.mountpoint / "old.avi").read_bytes()
    assert raised.value.errno == errno.EIO
    fs.unmount()
    assert {p.name: p.read_bytes() for p in fs.backing.iterdir()} == kept


def in_thread(work):
    """Runs `work` in a thread; returns the thread and a list that gets its result or error."""
    outcome = []

    def run():
        try:
            outcome.append(work())
        except OSError as error:
            outcome.append(error)

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return thread, outcome


@pytest.mark.parametrize("op, work", [
    ("write", lambda root: write(root / "old.avi", b"more")),
    ("flush", lambda root: open(root / "old.avi", "rb").close()),
    ("statfs", lambda root: os.statvfs(root)),
    ("read", lambda root: (root / "other.avi").read_bytes()),
    ("fsync", lambda root: write(root / "old.avi", b"more", sync=os.fdatasync)),
])
def test_a_held_call_waits_until_it_is_released(fs, op, work):
    fs.hold(op)
    thread, outcome = in_thread(lambda: work(fs.mountpoint))
    fs.wait_held(op)
    thread.join(0.5)
    assert thread.is_alive() and not outcome, f"{op} was not held: {outcome}"
    fs.release(op)
    thread.join(10)
    assert not thread.is_alive() and not isinstance(outcome[0], OSError), outcome


def test_a_power_cut_answers_a_held_write_with_an_error(fs):
    fs.hold("write")
    thread, outcome = in_thread(lambda: write(fs.mountpoint / "old.avi", b"more"))
    fs.wait_held("write")
    fs.cut()
    thread.join(10)
    assert isinstance(outcome[0], OSError) and outcome[0].errno == errno.EIO, outcome


@pytest.mark.parametrize("name", ["ENOSPC", "EFBIG", "EIO"])
def test_a_failing_write_reports_its_error_until_healed(fs, name):
    fs.fail("write", errno=name)
    with pytest.raises(OSError) as raised:
        write(fs.mountpoint / "old.avi", b"more")
    assert raised.value.errno == getattr(errno, name)
    fs.heal()
    write(fs.mountpoint / "old.avi", b"more")
    assert (fs.mountpoint / "old.avi").read_bytes() == b"old contentmore"


def test_throttled_writes_take_no_less_than_their_size_over_the_rate(fs):
    rate = 1 << 20
    fs.throttle(rate)
    started = time.monotonic()
    write(fs.mountpoint / "new.avi", os.urandom(rate // 2), mode="wb")
    assert time.monotonic() - started >= 0.45
    fs.throttle(None)
    assert (fs.mountpoint / "new.avi").stat().st_size == rate // 2
    assert fs.stats()["bytes_written"] == rate // 2
