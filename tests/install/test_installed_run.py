"""The installed program run by a user who cannot write beside it, as on a desktop after the
package went in: recordings go to Records in the user's videos folder, and start-up repair, the
disk guard and the status bar follow that folder.

Installed by `cmake --install` into a folder of the test's own, or, where VISTREL_INSTALLED names
an installed program (CI installs the Debian package), that one. As root the program runs as
`nobody` (folder permissions do not stop root); otherwise as the user, with the program's folder
made read-only."""

import contextlib
import os
import pwd
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pytest

SOURCE_DIR = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(SOURCE_DIR / "tests" / "e2e"))

from harness import (App, PREVIEW_STATE, assert_complete_recording, avi_chunks,  # noqa: E402
                     find_in, need_display, need_env, window_state)

DEVICES = ["camera name=Test Camera formats=raw:640x480@30", "microphone name=Test Microphone"]
CUT_RECORDING = SOURCE_DIR / "fuzz" / "corpus" / "av_cut_mid_chunk.avi"
DISK_FULL = "Внимание! Недостаточно места на диске"


@pytest.fixture(autouse=True)
def _headless_session():
    need_display()
    need_env("VISTREL_PROBE", "VISTREL_TEST_DEVICES")


@pytest.fixture
def installed():
    """The installed program; its folder is not writable by the user who runs it."""
    if os.environ.get("VISTREL_INSTALLED"):
        program = Path(os.environ["VISTREL_INSTALLED"])
        assert program.is_file(), program
        yield program
        return
    need_env("VISTREL_BUILD_DIR")
    # Readable by everyone, as /usr is (pytest's own folders are private).
    prefix = Path(tempfile.mkdtemp(prefix="vistrel-usr-"))
    prefix.chmod(0o755)
    bin_dir = prefix / "bin"
    try:
        result = subprocess.run(["cmake", "--install", os.environ["VISTREL_BUILD_DIR"],
                                 "--prefix", str(prefix)], capture_output=True, text=True,
                                timeout=120)
        assert result.returncode == 0, result.stdout + result.stderr
        if os.geteuid() != 0:
            bin_dir.chmod(0o555)
        yield bin_dir / "vistrel"
    finally:
        if bin_dir.exists():
            bin_dir.chmod(0o755)
        shutil.rmtree(prefix, ignore_errors=True)


@pytest.fixture
def user():
    """The account the program runs as: `nobody` for root, else the user themself (None)."""
    return "nobody" if os.geteuid() == 0 else None


@pytest.fixture
def home(user):
    """A home folder of the user's own, with nothing in it."""
    folder = Path(tempfile.mkdtemp(prefix="vistrel-home-"))
    if user:
        account = pwd.getpwnam(user)
        os.chown(folder, account.pw_uid, account.pw_gid)
    try:
        yield folder
    finally:
        records = folder / "Videos" / "Records"
        if os.path.ismount(records):
            subprocess.run(["umount", "-l", str(records)], capture_output=True, timeout=30)
        shutil.rmtree(folder, ignore_errors=True)


def as_user(user, *command):
    """Exit status of a command run as the user."""
    credentials = {}
    if user:
        account = pwd.getpwnam(user)
        credentials = {"user": account.pw_uid, "group": account.pw_gid, "extra_groups": []}
    return subprocess.run(list(command), capture_output=True, timeout=30,
                          **credentials).returncode


def give(user, *paths):
    if not user:
        return
    account = pwd.getpwnam(user)
    for path in paths:
        os.chown(path, account.pw_uid, account.pw_gid)


@contextlib.contextmanager
def started(installed, user, home):
    # HOME and the XDG folders decide the videos folder: $HOME/Videos with no user-dirs file.
    env = {"HOME": str(home), "XDG_CONFIG_HOME": str(home / ".config"),
           "XDG_DATA_HOME": str(home / ".local/share"), "XDG_CACHE_HOME": str(home / ".cache")}
    with App(DEVICES, binary=installed, in_place=True, user=user, env=env) as app:
        app.wait_shown()
        yield app


def status(app):
    return find_in(app.tree(), "StatusBar1")["text"]


def test_recordings_go_to_the_videos_folder_and_cut_ones_there_are_repaired(installed, user,
                                                                            home):
    bin_dir = installed.parent
    assert as_user(user, "test", "-w", str(bin_dir)) != 0, f"{bin_dir} is writable"
    beside_before = sorted(os.listdir(bin_dir))
    records = home / "Videos" / "Records"
    records.mkdir(parents=True)
    cut = records / "01.01.2026  10.00.00 .avi"
    shutil.copy(CUT_RECORDING, cut)
    give(user, home / "Videos", records, cut)
    assert "idx1" not in avi_chunks(cut)

    with started(installed, user, home) as app:
        app.wait_for(lambda: status(app) == "Восстановлено файлов: 1", what="the repair report")
        assert "idx1" in avi_chunks(cut)
        assert app.messages() == []

        app.click("Button1")
        app.wait_for(lambda: find_in(app.tree(), "Button2")["enabled"], what="recording")
        made = [path for path in records.iterdir() if path != cut]
        assert len(made) == 1, made
        assert status(app) == f"файл: ~/Videos/Records/{made[0].name}"
        time.sleep(2)
        app.click("Button2")
        app.wait_for(lambda: window_state(app.tree()) == PREVIEW_STATE, what="preview again")
        assert app.messages() == []

    assert_complete_recording(made[0])
    assert made[0].stat().st_uid == (pwd.getpwnam(user).pw_uid if user else os.getuid())
    assert sorted(os.listdir(bin_dir)) == beside_before


def test_record_on_a_nearly_full_videos_disk_is_refused(installed, user, home):
    if os.geteuid() != 0:
        pytest.skip("mounting a small file system needs root")
    records = home / "Videos" / "Records"
    records.mkdir(parents=True)
    give(user, home / "Videos", records)
    # 150 MB free where Record wants 200 MB; the program's own folder has plenty.
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=150m,mode=1777", "tmpfs",
                              str(records)], capture_output=True, text=True, timeout=30)
    if mounted.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs here: {mounted.stderr.strip()}")

    with started(installed, user, home) as app:
        app.click("Button1")
        assert app.wait_for_message()["text"] == DISK_FULL
        app.msgbox_ok()
        app.wait_for(lambda: window_state(app.tree()) == PREVIEW_STATE, what="preview again")
    assert list(records.iterdir()) == []
