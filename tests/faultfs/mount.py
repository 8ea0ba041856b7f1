"""faultfs.py mounted from a test, every step bounded in time:

    fs = FaultFs(folder / "Records", folder / "faultfs")
    fs.mount()                 # what was in Records is moved behind the mount first
    fs.hold("write"); fs.wait_held("write"); fs.release("write")
    fs.cut()                   # a power cut; fs.backing then holds what the disk kept
    fs.unmount()               # always, also after a failure

need_fuse() skips a test where no file system in user space can be mounted, except where
VISTREL_REQUIRE_FUSE is set (CI), where it fails it.
"""

import json
import os
import shutil
import signal
import socket
import subprocess
import time
from pathlib import Path

import pytest

DAEMON = Path(__file__).with_name("faultfs.py")
# fusepy is Debian's, for Debian's Python.
PYTHON = "/usr/bin/python3"
MOUNT_TIMEOUT_S = 10.0
REQUEST_TIMEOUT_S = 10.0
EXIT_TIMEOUT_S = 5.0


def fuse_missing():
    """Why no file system in user space can be mounted here, or None."""
    if os.geteuid() != 0:
        return "mounting needs root"
    if not os.path.exists("/dev/fuse"):
        return "no /dev/fuse"
    if not shutil.which("fusermount3"):
        return "no fusermount3 (package fuse3)"
    found = subprocess.run([PYTHON, "-c", "import fusepy"], capture_output=True,
                           timeout=30).returncode == 0
    return None if found else "no fusepy for /usr/bin/python3 (package python3-fusepy)"


def need_fuse():
    reason = fuse_missing()
    if reason and os.environ.get("VISTREL_REQUIRE_FUSE"):
        pytest.fail(f"faultfs cannot be mounted: {reason}")
    if reason:
        pytest.skip(f"faultfs cannot be mounted: {reason}")


def mounted(path):
    """True while a mount sits at `path`, also one whose daemon is gone (which stat fails on)."""
    with open("/proc/self/mounts") as mounts:
        return any(line.split()[1] == os.path.realpath(path) for line in mounts)


class FaultFsError(Exception):
    """The daemon refused a request; the message is its error."""


class FaultFs:
    def __init__(self, mountpoint, work):
        self.mountpoint = Path(mountpoint)
        self.work = Path(work)
        self.backing = self.work / "backing"
        self.control_path = self.work / "control.sock"
        self.process = None
        self._socket = None
        self._stream = None

    def mount(self):
        need_fuse()
        self.work.mkdir(parents=True)
        if self.mountpoint.is_dir():
            self.mountpoint.rename(self.backing)
        else:
            self.backing.mkdir()
        self.mountpoint.mkdir()
        self._log = open(self.work / "daemon.log", "wb")
        self.process = subprocess.Popen(
            [PYTHON, str(DAEMON), str(self.backing), str(self.mountpoint),
             "--state", str(self.work / "state"), "--control", str(self.control_path)],
            stdin=subprocess.DEVNULL, stdout=self._log, stderr=subprocess.STDOUT,
            start_new_session=True)
        deadline = time.monotonic() + MOUNT_TIMEOUT_S
        while not (mounted(self.mountpoint) and self.control_path.exists()):
            if self.process.poll() is not None or time.monotonic() > deadline:
                log = self.log()
                self.unmount()
                raise AssertionError(f"faultfs did not mount within {MOUNT_TIMEOUT_S} s:\n{log}")
            time.sleep(0.02)
        self._socket = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._socket.settimeout(REQUEST_TIMEOUT_S)
        self._socket.connect(str(self.control_path))
        self._stream = self._socket.makefile("rwb")
        return self

    def log(self):
        path = self.work / "daemon.log"
        return path.read_text(errors="replace") if path.exists() else ""

    def request(self, cmd, **args):
        if self._stream is None:
            raise FaultFsError(f"faultfs is not mounted ({cmd})")
        try:
            self._stream.write(json.dumps(dict(args, cmd=cmd)).encode() + b"\n")
            self._stream.flush()
            line = self._stream.readline()
        except socket.timeout:
            raise AssertionError(f"faultfs did not answer {cmd} within {REQUEST_TIMEOUT_S} s")
        if not line:
            raise FaultFsError(f"faultfs closed its control socket during {cmd}:\n{self.log()}")
        reply = json.loads(line)
        if not reply.pop("ok"):
            raise FaultFsError(reply.get("error"))
        return reply

    def hold(self, *ops):
        self.request("hold", ops=list(ops))

    def release(self, *ops):
        self.request("release", **({"ops": list(ops)} if ops else {}))

    def fail(self, *ops, errno="EIO"):
        self.request("fail", ops=list(ops), errno=errno)

    def heal(self, *ops):
        self.request("heal", **({"ops": list(ops)} if ops else {}))

    def throttle(self, bytes_per_s):
        self.request("throttle", bytes_per_s=bytes_per_s)

    def clear(self):
        self.request("clear")

    def stats(self):
        return self.request("stats")

    def calls(self, op):
        return self.stats()["calls"].get(op, 0)

    def wait_held(self, op, timeout=10.0):
        """Waits until a call of `op` is held in the daemon."""
        deadline = time.monotonic() + timeout
        while not self.stats()["held_now"].get(op):
            if time.monotonic() > deadline:
                raise AssertionError(f"no {op} call was held within {timeout} s")
            time.sleep(0.02)

    def cut(self):
        """A power cut: every call fails from now on, and the backing folder holds what was
        synced, no more."""
        self.request("cut")

    def unmount(self):
        """Ends the daemon (which answers whatever it still holds) and takes the mount away,
        whatever state both are in."""
        if self._stream is not None:
            try:
                self.request("clear")
            except (FaultFsError, AssertionError, OSError):
                pass
            self._stream.close()
            self._socket.close()
            self._stream = self._socket = None
        if self.process is not None:
            if self.process.poll() is None:
                self.process.send_signal(signal.SIGTERM)
                try:
                    self.process.wait(timeout=EXIT_TIMEOUT_S)
                except subprocess.TimeoutExpired:
                    self.process.kill()
                    self.process.wait(timeout=EXIT_TIMEOUT_S)
            self._log.close()
            self.process = None
        if mounted(self.mountpoint):
            subprocess.run(["fusermount3", "-u", "-z", str(self.mountpoint)],
                           capture_output=True, timeout=EXIT_TIMEOUT_S)
