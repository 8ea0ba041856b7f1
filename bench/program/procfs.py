"""What /proc tells of a running process: CPU time, memory, threads, open descriptors."""

import collections
import os
import re
from pathlib import Path

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def _stat_fields(path):
    """Fields of a /proc stat file after the command name (which may hold spaces and ')')."""
    text = Path(path).read_text()
    return text[text.rindex(")") + 2:].split()


def cpu_seconds(pid):
    """User and system CPU seconds of the whole process, threads that have ended included."""
    fields = _stat_fields(f"/proc/{pid}/stat")
    # utime and stime are fields 14 and 15 of stat(5); the list starts at field 3.
    return int(fields[11]) / CLOCK_TICKS, int(fields[12]) / CLOCK_TICKS


def status_kib(pid, key):
    """A "kB" line of /proc/<pid>/status (VmRSS, VmHWM ...), in KiB."""
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(key + ":"):
            return int(line.split()[1])
    raise KeyError(key)


def threads(pid):
    """{tid: (name, cpu seconds)} of the live threads."""
    result = {}
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            name = (task / "comm").read_text().strip()
            fields = _stat_fields(task / "stat")
        except (FileNotFoundError, ProcessLookupError):
            continue  # ended meanwhile
        result[int(task.name)] = (name, (int(fields[11]) + int(fields[12])) / CLOCK_TICKS)
    return result


def thread_cpu_delta(before, after):
    """(name, CPU seconds) of each thread between two `threads` readings, largest first.
    Threads that ended in between are missing; those that began count from zero."""
    used = [(name, seconds - before.get(tid, (name, 0.0))[1])
            for tid, (name, seconds) in after.items()]
    return sorted(used, key=lambda item: -item[1])


def _generic_name(name):
    # GStreamer names streaming threads after element pads ("queue12:src"); numbering differs
    # between runs and between the program and gst-launch, so it is left out.
    return re.sub(r"\d+", "", name)


def thread_names(pid):
    """How many live threads bear each name (numbers left out)."""
    return collections.Counter(_generic_name(name) for name, _ in threads(pid).values())


def fd_targets(pid):
    """What each open descriptor points at, with numbers and private paths made generic:
    'socket', 'pipe', 'anon_inode:[eventfd]', '/dev/shm/…', a file path."""
    result = collections.Counter()
    for fd in Path(f"/proc/{pid}/fd").iterdir():
        try:
            target = os.readlink(fd)
        except FileNotFoundError:
            continue
        target = re.sub(r"^(socket|pipe):\[\d+\]$", r"\1", target)
        target = re.sub(r"^/memfd:.*", "memfd", target)
        result[target] += 1
    return result


def counts(pid):
    """VmRSS and its anonymous and file parts (KiB), open descriptors and threads now."""
    return {"rss_kib": status_kib(pid, "VmRSS"),
            "anon_kib": status_kib(pid, "RssAnon"),
            "file_kib": status_kib(pid, "RssFile"),
            "fds": len(os.listdir(f"/proc/{pid}/fd")),
            "threads": len(os.listdir(f"/proc/{pid}/task"))}


def counter_growth(before, after):
    """Keys whose count changed, as {key: (before, after)}."""
    keys = set(before) | set(after)
    return {k: (before.get(k, 0), after.get(k, 0)) for k in sorted(keys)
            if before.get(k, 0) != after.get(k, 0)}
