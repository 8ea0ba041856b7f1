#!/usr/bin/python3
"""A file system in user space for the tests: a passthrough to a backing folder, whose faults
are set while it runs, through JSON lines on a control socket (one reply line each).

    faultfs.py BACKING MOUNTPOINT --state FOLDER --control SOCKET

    {"cmd": "hold", "ops": ["write", "flush"]}         those calls wait until released
    {"cmd": "release", "ops": ["write"]}               ("ops" left out: all)
    {"cmd": "fail", "ops": ["write"], "errno": "ENOSPC"}  those calls fail with that error
    {"cmd": "heal", "ops": ["write"]}                  ("ops" left out: all)
    {"cmd": "throttle", "bytes_per_s": 1000000}        writes at that rate (null: full speed)
    {"cmd": "clear"}                                   every fault lifted, every call released
    {"cmd": "stats"}                                   calls made, calls held now, bytes written
    {"cmd": "cut"}                                     a power cut, see below

Operation names are the FUSE ones: write, read, flush (each close), release (the last close
of an open file, which close(2) does not wait for), fsync (fsync and fdatasync), fsyncdir,
statfs, create, open, getattr, unlink, rename, truncate ...

A power cut: from that moment every call fails with EIO, and the backing folder is made what a
disk would hold after losing power: a file's content as of its last fsync (nothing, for a file
never synced), and a folder's names as of its last fsync (a file created, renamed or removed
since is not, or still, there under its old name). What was in the backing folder at mount
counts as synced. Folders themselves are made and removed at once.

Python signal handlers never run inside fusepy's loop, so the control socket is served by a
thread; libfuse's own handlers unmount on SIGTERM.
"""

import argparse
import errno
import json
import os
import shutil
import socket
import stat
import threading
import time

import fusepy
from fusepy import FUSE, FuseOSError, Operations

# Calls that change what the backing folder holds; the power cut waits for those in progress.
CHANGING = {"write", "create", "mknod", "truncate", "unlink", "rename", "mkdir", "rmdir",
            "link", "symlink", "chmod", "chown", "utimens", "fsync", "fsyncdir"}


class Tracked:
    """A file changed since it was last synced: its synced content is kept in `copy`, and the
    byte ranges written since then in `dirty`."""

    def __init__(self, copy):
        self.copy = copy
        self.dirty = []  # [start, end) ranges, in the order written

    def add(self, start, end):
        if self.dirty and self.dirty[-1][0] <= start <= self.dirty[-1][1]:
            self.dirty[-1][1] = max(self.dirty[-1][1], end)
        else:
            self.dirty.append([start, end])


class FaultFs(Operations):
    use_ns = True

    def __init__(self, backing, state):
        self.root = os.path.realpath(backing)
        self.store = os.path.join(state, "synced")
        os.makedirs(self.store, exist_ok=True)
        self.lock = threading.RLock()
        self.changed = threading.Condition()
        self.held = set()
        self.failing = {}
        self.bytes_per_s = None
        self.next_free = 0.0
        self.is_cut = False
        self.calls = {}
        self.held_now = {}
        self.in_progress = 0
        self.bytes_written = 0
        # Identity of a file's content: a number of our own, since inode numbers are reused.
        self.next_key = 0
        self.key_of_inode = {}
        self.tracked = {}  # key -> Tracked
        self.handles = {}  # fh -> key
        # Folder (relative path) -> {name: key} as last synced.
        self.synced_names = {}
        for folder, dirs, files in os.walk(self.root):
            relative = os.path.relpath(folder, self.root)
            self.synced_names[relative] = {
                name: self._key(os.lstat(os.path.join(folder, name)).st_ino)
                for name in files if stat.S_ISREG(os.lstat(os.path.join(folder, name)).st_mode)}

    # --- faults ---

    def __call__(self, op, *args):
        with self.changed:
            self.calls[op] = self.calls.get(op, 0) + 1
            if op in self.held and not self.is_cut:
                self.held_now[op] = self.held_now.get(op, 0) + 1
                while op in self.held and not self.is_cut:
                    self.changed.wait()
                self.held_now[op] -= 1
            if self.is_cut:
                raise FuseOSError(errno.EIO)
            failure = self.failing.get(op)
            if failure is None:
                self.in_progress += op in CHANGING
        if failure is not None:
            raise FuseOSError(failure)
        try:
            if op == "write" and self.bytes_per_s:
                self._wait_for_bandwidth(len(args[1]))
            with self.lock:
                if self.is_cut:
                    raise FuseOSError(errno.EIO)
                return super().__call__(op, *args)
        finally:
            if op in CHANGING:
                with self.changed:
                    self.in_progress -= 1
                    self.changed.notify_all()

    def _wait_for_bandwidth(self, size):
        with self.changed:
            now = time.monotonic()
            start = max(now, self.next_free)
            self.next_free = start + size / self.bytes_per_s
            until = self.next_free
            while not self.is_cut and self.bytes_per_s and time.monotonic() < until:
                self.changed.wait(until - time.monotonic())

    def control(self, request):
        cmd = request.get("cmd")
        with self.changed:
            ops = request.get("ops")
            if cmd == "hold":
                self.held.update(ops)
            elif cmd == "release":
                self.held.difference_update(ops if ops is not None else set(self.held))
            elif cmd == "fail":
                code = request.get("errno", "EIO")
                code = getattr(errno, code) if isinstance(code, str) else int(code)
                self.failing.update({op: code for op in ops})
            elif cmd == "heal":
                for op in ops if ops is not None else list(self.failing):
                    self.failing.pop(op, None)
            elif cmd == "throttle":
                self.bytes_per_s = request.get("bytes_per_s") or None
                self.next_free = time.monotonic()
            elif cmd == "clear":
                self.held.clear()
                self.failing.clear()
                self.bytes_per_s = None
            elif cmd == "stats":
                return {"calls": dict(self.calls),
                        "held_now": {op: n for op, n in self.held_now.items() if n},
                        "bytes_written": self.bytes_written, "cut": self.is_cut}
            elif cmd == "cut":
                self.is_cut = True
                self.changed.notify_all()
                while self.in_progress:
                    self.changed.wait()
            else:
                raise ValueError(f"unknown command {cmd!r}")
            self.changed.notify_all()
        if cmd == "cut":
            with self.lock:
                self._lose_what_was_not_synced()
        return {}

    # --- what a disk keeps ---

    def _key(self, inode):
        key = self.key_of_inode.get(inode)
        if key is None:
            key = self.key_of_inode[inode] = self.next_key
            self.next_key += 1
        return key

    def _copy_path(self, key):
        return os.path.join(self.store, str(key))

    def _track(self, key, live):
        """Keeps the synced content of `key` (the live file `live`: a path or a descriptor)
        before it is first changed."""
        if key not in self.tracked:
            copy = self._copy_path(key)
            source = f"/proc/self/fd/{live}" if isinstance(live, int) else live
            shutil.copyfile(source, copy)
            self.tracked[key] = Tracked(copy)
        return self.tracked[key]

    def _sync(self, key, fd):
        tracked = self.tracked.get(key)
        if tracked is None:
            return
        size = os.fstat(fd).st_size
        with open(tracked.copy, "r+b") as copy:
            for start, end in tracked.dirty:
                end = min(end, size)
                offset = start
                while offset < end:
                    chunk = os.pread(fd, min(end - offset, 1 << 20), offset)
                    if not chunk:
                        break
                    copy.seek(offset)
                    copy.write(chunk)
                    offset += len(chunk)
            copy.truncate(size)
        tracked.dirty.clear()

    def _keep_before_removal(self, path):
        """A name goes: the content under it stays reachable for folders not yet synced."""
        try:
            info = os.lstat(path)
        except FileNotFoundError:
            return
        if not stat.S_ISREG(info.st_mode):
            return
        key = self._key(info.st_ino)
        if key not in self.tracked:
            copy = self._copy_path(key)
            os.link(path, copy)
            self.tracked[key] = Tracked(copy)
        if info.st_nlink == 1:
            del self.key_of_inode[info.st_ino]

    def _lose_what_was_not_synced(self):
        live = {}
        for folder, dirs, files in os.walk(self.root):
            for name in files:
                path = os.path.join(folder, name)
                info = os.lstat(path)
                if stat.S_ISREG(info.st_mode):
                    live[self.key_of_inode.get(info.st_ino)] = path
        staging = os.path.join(os.path.dirname(self.store), "restoring")
        os.makedirs(staging, exist_ok=True)
        placed = []
        for relative, names in self.synced_names.items():
            for name, key in names.items():
                source = self.tracked[key].copy if key in self.tracked else live.get(key)
                if source is None or not os.path.exists(source):
                    continue
                staged = os.path.join(staging, str(len(placed)))
                os.link(source, staged)
                placed.append((staged, os.path.join(self.root, relative, name)))
        for path in live.values():
            os.unlink(path)
        for staged, target in placed:
            if os.path.isdir(os.path.dirname(target)):
                os.rename(staged, target)

    # --- passthrough ---

    def _full(self, path):
        return os.path.join(self.root, path.lstrip("/"))

    def access(self, path, amode):
        if not os.access(self._full(path), amode):
            raise FuseOSError(errno.EACCES)

    def getattr(self, path, fh=None):
        info = os.fstat(fh) if fh in self.handles else os.lstat(self._full(path))
        return {key: getattr(info, key) for key in (
            "st_mode", "st_nlink", "st_uid", "st_gid", "st_size", "st_blocks", "st_ino")} | {
            "st_atime": info.st_atime_ns, "st_mtime": info.st_mtime_ns,
            "st_ctime": info.st_ctime_ns}

    def readdir(self, path, fh):
        return [".", ".."] + os.listdir(self._full(path))

    def readlink(self, path):
        return os.readlink(self._full(path))

    def statfs(self, path):
        info = os.statvfs(self._full(path))
        return {key: getattr(info, key) for key in (
            "f_bavail", "f_bfree", "f_blocks", "f_bsize", "f_favail", "f_ffree", "f_files",
            "f_flag", "f_frsize", "f_namemax")}

    def chmod(self, path, mode):
        os.chmod(self._full(path), mode)

    def chown(self, path, uid, gid):
        os.chown(self._full(path), uid, gid)

    def utimens(self, path, times=None):
        os.utime(self._full(path), ns=times)

    def mkdir(self, path, mode):
        os.mkdir(self._full(path), mode)
        self.synced_names.setdefault(os.path.relpath(self._full(path), self.root), {})

    def rmdir(self, path):
        os.rmdir(self._full(path))
        self.synced_names.pop(os.path.relpath(self._full(path), self.root), None)

    def unlink(self, path):
        self._keep_before_removal(self._full(path))
        os.unlink(self._full(path))

    def rename(self, old, new):
        self._keep_before_removal(self._full(new))
        os.rename(self._full(old), self._full(new))

    def link(self, target, source):
        os.link(self._full(source), self._full(target))

    def symlink(self, target, source):
        os.symlink(source, self._full(target))

    def open(self, path, flags):
        fh = os.open(self._full(path), self._backing_flags(flags))
        key = self._key(os.fstat(fh).st_ino)
        self.handles[fh] = key
        if flags & os.O_TRUNC:
            self._track(key, fh)
            os.ftruncate(fh, 0)
        return fh

    @staticmethod
    def _backing_flags(flags):
        """The daemon reads back what it syncs, so a file open for writing is open for both;
        the kernel has placed appended writes already, and truncation is tracked."""
        access = os.O_RDWR if flags & os.O_ACCMODE != os.O_RDONLY else os.O_RDONLY
        return (flags & ~(os.O_ACCMODE | os.O_CREAT | os.O_EXCL | os.O_TRUNC | os.O_APPEND)
                | access)

    def create(self, path, mode, fi=None):
        fh = os.open(self._full(path), os.O_RDWR | os.O_CREAT | os.O_EXCL, mode)
        key = self._key(os.fstat(fh).st_ino)
        self.handles[fh] = key
        self.tracked[key] = Tracked(self._copy_path(key))
        open(self.tracked[key].copy, "wb").close()
        return fh

    def read(self, path, size, offset, fh):
        return os.pread(fh, size, offset)

    def write(self, path, data, offset, fh):
        tracked = self._track(self.handles[fh], fh)
        written = os.pwrite(fh, data, offset)
        tracked.add(offset, offset + written)
        self.bytes_written += written
        return written

    def truncate(self, path, length, fh=None):
        if fh is None:
            full = self._full(path)
            self._track(self._key(os.lstat(full).st_ino), full)
            os.truncate(full, length)
        else:
            self._track(self.handles[fh], fh)
            os.ftruncate(fh, length)

    def flush(self, path, fh):
        return 0

    def fsync(self, path, datasync, fh):
        os.fdatasync(fh) if datasync else os.fsync(fh)
        self._sync(self.handles[fh], fh)

    def fsyncdir(self, path, datasync, fh):
        full = self._full(path)
        relative = os.path.relpath(full, self.root)
        self.synced_names[relative] = {
            name: self._key(info.st_ino) for name in os.listdir(full)
            if stat.S_ISREG((info := os.lstat(os.path.join(full, name))).st_mode)}

    def release(self, path, fh):
        self.handles.pop(fh, None)
        os.close(fh)


def serve_control(fs, path):
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(path)
    server.listen()

    def answer(connection):
        with connection, connection.makefile("rwb") as stream:
            for line in stream:
                try:
                    reply = {"ok": True, **fs.control(json.loads(line))}
                except Exception as error:  # the test sees what was wrong with its request
                    reply = {"ok": False, "error": repr(error)}
                stream.write(json.dumps(reply).encode() + b"\n")
                stream.flush()

    def accept():
        while True:
            connection, _ = server.accept()
            threading.Thread(target=answer, args=(connection,), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("backing")
    parser.add_argument("mountpoint")
    parser.add_argument("--state", required=True, help="a folder for the synced contents")
    parser.add_argument("--control", required=True, help="the control socket to create")
    args = parser.parse_args()
    fs = FaultFs(args.backing, args.state)
    serve_control(fs, args.control)
    # No attribute cache: a size or a name the daemon changed (a cut) is seen at once.
    FUSE(fs, args.mountpoint, foreground=True, nothreads=False, big_writes=True,
         max_write=131072, attr_timeout=0, entry_timeout=0, negative_timeout=0,
         allow_other=True, default_permissions=True, fsname="faultfs")


if __name__ == "__main__":
    fusepy.log.setLevel("CRITICAL")
    main()
