"""Many short recordings and device switches in one run of the program, watching whether its
memory, open descriptors or threads grow. Run through bench/program/soak.sh.

Two test cameras and a test microphone. First --cycles recordings (Record, --record-seconds,
Stop), then --switches double clicks alternating between the two cameras in the preview, all
through the probe, each step waiting until the program has acted on it. Every --every steps it
prints VmRSS, the number of open descriptors and of threads; at the end, which kinds of
descriptor and which thread names differ from the warmed-up start (after the first 10
recordings: the first loads plugins and makes lasting threads).

Then, in a second run of the program, --large-cycles recordings from a 1920 x 1080 Motion JPEG
camera (--large-format), whose frames are large enough to show what the allocator keeps of
each rebuilt graph: VmRSS against where it was after the first of them (goal: within
LARGE_GROWTH_GOAL_MIB).
"""

import argparse
import sys
import tempfile
import time
from pathlib import Path

import procfs
import session
from session import harness

WARM_UP_CYCLES = 10
LARGE_GROWTH_GOAL_MIB = 10


class Report:
    def __init__(self, pid):
        self.pid = pid
        self.began = time.monotonic()
        self.rows = []
        print(f"{'step':<22} {'elapsed s':>9} {'VmRSS MiB':>9} {'anon':>6} {'file':>6} "
              f"{'fds':>5} {'threads':>7}")

    def sample(self, label):
        counts = procfs.counts(self.pid)
        self.rows.append((label, counts))
        print(f"{label:<22} {time.monotonic() - self.began:9.1f} {counts['rss_kib'] / 1024:9.1f} "
              f"{counts['anon_kib'] / 1024:6.1f} {counts['file_kib'] / 1024:6.1f} "
              f"{counts['fds']:5d} {counts['threads']:7d}", flush=True)
        return counts


def detail(pid):
    return procfs.fd_targets(pid), procfs.thread_names(pid)


def print_growth(title, before, after):
    fds = procfs.counter_growth(before[0], after[0])
    names = procfs.counter_growth(before[1], after[1])
    print(f"{title}: descriptors {'unchanged' if not fds else ''}")
    for target, (a, b) in fds.items():
        print(f"    {a:4d} -> {b:4d}  {target}")
    print(f"{title}: threads {'unchanged' if not names else ''}")
    for name, (a, b) in names.items():
        print(f"    {a:4d} -> {b:4d}  {name}")


def check_quiet(app):
    """Fails when the program shows a message box (a failed step)."""
    boxes = app.messages()
    if boxes:
        raise AssertionError(f"the program shows a message: {boxes}\n{app.log()}")


def record_cycles(app, cycles, every, args, report, deadline):
    records = app.tmp / "Records"
    warm = None
    step_times = []
    for cycle in range(1, cycles + 1):
        began = time.monotonic()
        # The probe refuses a disabled button, so each click also checks the state before it.
        app.click("Button1")
        time.sleep(args.record_seconds)
        app.click("Button2")
        app.request("ping")  # answered once Stop has run
        step_times.append(time.monotonic() - began)
        if cycle == WARM_UP_CYCLES:
            warm = detail(app.process.pid)
        if cycle in (1, WARM_UP_CYCLES) and cycle % every:
            time.sleep(args.settle)
            report.sample(f"recordings {cycle}")
        if cycle % every == 0 or cycle == cycles:
            check_quiet(app)
            files = sorted(records.glob("*.avi"))
            if not files or session.recording_seconds(files[-1]) is None:
                raise AssertionError(f"recording {cycle} has no complete file: {files[-1:]}")
            # Kept small: the files are of no further use.
            for path in files:
                path.unlink()
            time.sleep(args.settle)
            report.sample(f"recordings {cycle}")
        if time.monotonic() > deadline:
            print(f"time limit reached after {cycle} recordings")
            break
    return warm, step_times


def switch_cycles(app, args, report, deadline):
    step_times = []
    for switch in range(1, args.switches + 1):
        began = time.monotonic()
        row = switch % 2
        app.dblclick("ListBox1", row=row)
        app.request("ping")  # answered once the graph is rebuilt
        step_times.append(time.monotonic() - began)
        if switch % 10 == 0:
            tree = app.tree()
            current = harness.find_in(tree, "ListBox1")["currentRow"]
            if current != row:
                raise AssertionError(f"switch {switch}: camera row {current}, expected {row}")
            check_quiet(app)
        if switch % args.every == 0 or switch == args.switches:
            report.sample(f"switches {switch}")
        if time.monotonic() > deadline:
            print(f"time limit reached after {switch} switches")
            break
    return step_times


def median(values):
    values = sorted(values)
    return values[len(values) // 2] if values else 0.0


def cameras_and_switches(tmp, args, deadline):
    """The recordings and the switches between two 640 x 480 raw cameras."""
    control = tmp / "camera.ctl"
    control.write_text("smpte75\n")
    devices = [session.camera_line("Soak Camera A", control),
               session.camera_line("Soak Camera B", control),
               session.microphone_line("Soak Microphone")]
    with session.program(devices) as app:
        session.expect_preview(app)
        time.sleep(args.settle)
        pid = app.process.pid
        report = Report(pid)
        report.sample("start")
        start = detail(pid)
        warm, record_times = record_cycles(app, args.cycles, args.every, args, report,
                                           deadline)
        after_records = detail(pid)
        switch_times = switch_cycles(app, args, report, deadline)
        end = detail(pid)
        first, last = report.rows[0][1], report.rows[-1][1]
        print(f"\nstart -> end: VmRSS {first['rss_kib'] / 1024:.1f} -> "
              f"{last['rss_kib'] / 1024:.1f} MiB, fds {first['fds']} -> {last['fds']}, "
              f"threads {first['threads']} -> {last['threads']}")
        print(f"median step: recording cycle {median(record_times):.2f} s, "
              f"camera switch {median(switch_times):.2f} s; "
              f"whole run {time.monotonic() - report.began:.0f} s")
        print_growth("start -> end", start, end)
        if warm:
            print_growth(f"after {WARM_UP_CYCLES} recordings -> after the recordings", warm,
                         after_records)
        print_growth("after the recordings -> end", after_records, end)


def large_cycles(tmp, args, deadline):
    """Recordings from the large camera in a run of the program of their own; VmRSS after
    the first recording against the last."""
    control = tmp / "large-camera.ctl"
    control.write_text("smpte75\n")
    devices = [session.camera_line("Soak Camera Large", control, args.large_format),
               session.microphone_line("Soak Microphone")]
    with session.program(devices) as app:
        session.expect_preview(app)
        time.sleep(args.settle)
        print(f"camera {args.large_format}")
        report = Report(app.process.pid)
        report.sample("start")
        _, times = record_cycles(app, args.large_cycles, max(1, min(args.every, 25)), args,
                                 report, deadline)
        first = next(counts for label, counts in report.rows if label == "recordings 1")
        last = report.rows[-1][1]
        growth = (last["rss_kib"] - first["rss_kib"]) / 1024
        print(f"\n{args.large_format}: VmRSS after the first recording "
              f"{first['rss_kib'] / 1024:.1f} MiB, after {report.rows[-1][0].split()[-1]} "
              f"{last['rss_kib'] / 1024:.1f} MiB: {growth:+.1f} MiB "
              f"(goal within {LARGE_GROWTH_GOAL_MIB}); anonymous {first['anon_kib'] / 1024:.1f}"
              f" -> {last['anon_kib'] / 1024:.1f} MiB; median cycle {median(times):.2f} s")



def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--cycles", type=int, default=500, help="Record/Stop cycles")
    parser.add_argument("--switches", type=int, default=500, help="camera switches")
    parser.add_argument("--record-seconds", type=float, default=0.3)
    parser.add_argument("--every", type=int, default=100, help="steps between samples")
    parser.add_argument("--settle", type=float, default=1.0,
                        help="seconds of preview before each sample: Stop answers before the "
                             "preview's graph has made its buffers")
    parser.add_argument("--large-cycles", type=int, default=100,
                        help="Record/Stop cycles with the large JPEG camera")
    parser.add_argument("--large-format", default="jpeg:1920x1080@30",
                        help="that camera's format, as the test devices write it")
    parser.add_argument("--max-minutes", type=float, default=30.0,
                        help="stops early (and says so) past this time")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="vistrel-soak-") as tmp:
        deadline = time.monotonic() + 60 * args.max_minutes
        if args.cycles > 0 or args.switches > 0:
            cameras_and_switches(Path(tmp), args, deadline)
        if args.large_cycles > 0:
            print()
            large_cycles(Path(tmp), args, deadline)
    sys.stdout.flush()


if __name__ == "__main__":
    main()
