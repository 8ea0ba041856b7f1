"""Many short recordings and device switches in one run of the program, watching whether its
memory, open descriptors or threads grow. Run through bench/program/soak.sh.

Two test cameras and a test microphone. First --cycles recordings (Record, --record-seconds,
Stop), then --switches double clicks alternating between the two cameras in the preview, all
through the probe, each step waiting until the program has acted on it. Every --every steps it
prints VmRSS, the number of open descriptors and of threads; at the end, which kinds of
descriptor and which thread names differ from the warmed-up start (after the first 10
recordings: the first loads plugins and makes lasting threads).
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


def record_cycles(app, args, report, deadline):
    records = app.tmp / "Records"
    warm = None
    step_times = []
    for cycle in range(1, args.cycles + 1):
        began = time.monotonic()
        # The probe refuses a disabled button, so each click also checks the state before it.
        app.click("Button1")
        time.sleep(args.record_seconds)
        app.click("Button2")
        app.request("ping")  # answered once Stop has run
        step_times.append(time.monotonic() - began)
        if cycle == WARM_UP_CYCLES:
            warm = detail(app.process.pid)
            if cycle % args.every:
                report.sample(f"recordings {cycle}")
        if cycle % args.every == 0 or cycle == args.cycles:
            check_quiet(app)
            files = sorted(records.glob("*.avi"))
            if not files or session.recording_seconds(files[-1]) is None:
                raise AssertionError(f"recording {cycle} has no complete file: {files[-1:]}")
            # Kept small: the files are of no further use.
            for path in files:
                path.unlink()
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


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--cycles", type=int, default=500, help="Record/Stop cycles")
    parser.add_argument("--switches", type=int, default=500, help="camera switches")
    parser.add_argument("--record-seconds", type=float, default=0.3)
    parser.add_argument("--every", type=int, default=100, help="steps between samples")
    parser.add_argument("--max-minutes", type=float, default=30.0,
                        help="stops early (and says so) past this time")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="vistrel-soak-") as tmp:
        control = Path(tmp) / "camera.ctl"
        control.write_text("smpte75\n")
        devices = [session.camera_line("Soak Camera A", control),
                   session.camera_line("Soak Camera B", control),
                   session.microphone_line("Soak Microphone")]
        deadline = time.monotonic() + 60 * args.max_minutes
        with session.program(devices) as app:
            session.expect_preview(app)
            pid = app.process.pid
            report = Report(pid)
            report.sample("start")
            start = detail(pid)
            warm, record_times = record_cycles(app, args, report, deadline)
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
    sys.stdout.flush()


if __name__ == "__main__":
    main()
