"""CPU time and peak memory of the program recording, against gst-launch-1.0 running the same
graph. Run through bench/program/cpu.sh, which builds and sets up the session.

Both run with a 640 x 480, 30 frames/s raw test camera and a test microphone. The program is
used as a person would: the window shown, the record-on-motion box checked (the motion monitor
reads the screen every 100 ms while nothing moves), Record clicked, Stop clicked after the
recording time. gst-launch-1.0 runs the same preview (videoscale to the panel's size, ximagesink
in a window of its own) and the same file branches for the same time.

CPU time is user + system from /proc/<pid>/stat over the recording window: for the program
from the click on Record (which rebuilds its graph, so that work is in) to just before Stop;
for gst-launch-1.0 over the same time, from --settle seconds after "Setting pipeline to
PLAYING". "steady" leaves out the first 2 s of both. Peak memory is VmHWM of the whole process at the end of the window.

With --binary, another build of the program (one from before a change) is measured the same way
in each run, the three taking turns, so that both builds meet the same load on the machine.
"""

import argparse
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import procfs
import session

STEADY_AFTER_S = 2.0


class Sample:
    def __init__(self, pid, x_pid):
        self.at = time.monotonic()
        self.user, self.system = procfs.cpu_seconds(pid)
        self.threads = procfs.threads(pid)
        self.x_cpu = sum(procfs.cpu_seconds(x_pid)) if x_pid else 0.0

    @property
    def cpu(self):
        return self.user + self.system


class Window:
    """What one process used over a measured window."""

    def __init__(self, name, start, steady, end, hwm_kib, file_seconds, x_pid):
        self.name = name
        self.wall = end.at - start.at
        self.cpu = end.cpu - start.cpu
        self.user = end.user - start.user
        self.system = end.system - start.system
        self.steady_wall = end.at - steady.at
        self.steady_cpu = end.cpu - steady.cpu
        self.hwm_kib = hwm_kib
        self.file_seconds = file_seconds
        self.x_cpu = end.x_cpu - start.x_cpu if x_pid else None
        self.top_threads = procfs.thread_cpu_delta(start.threads, end.threads)

    def line(self):
        x = f"{self.x_cpu:6.2f}" if self.x_cpu is not None else "   n/a"
        length = f"{self.file_seconds:5.1f}" if self.file_seconds else "  n/a"
        return (f"{self.name:<10} {self.wall:6.1f} {self.cpu:7.2f} {self.user:6.2f} "
                f"{self.system:6.2f} {100 * self.cpu / self.wall:6.1f} "
                f"{100 * self.steady_cpu / self.steady_wall:7.1f} "
                f"{self.hwm_kib / 1024:7.1f} {x} {length}")


HEADER = (f"{'':<10} {'wall s':>6} {'cpu s':>7} {'user':>6} {'sys':>6} {'core%':>6} "
          f"{'steady%':>7} {'HWM MiB':>7} {'X cpu':>6} {'file s':>5}")


def wait_until(moment):
    time.sleep(max(0.0, moment - time.monotonic()))


def measure_window(pid, seconds, x_pid, begin, perf_file=None):
    """Samples at the start, after STEADY_AFTER_S and at the end of a window that `begin`
    starts; returns the three and the peak memory. With `perf_file`, perf records the process
    over the steady part."""
    start = Sample(pid, x_pid)
    begin()
    t0 = time.monotonic()
    wait_until(t0 + STEADY_AFTER_S)
    steady = Sample(pid, x_pid)
    perf = None
    if perf_file:
        perf = subprocess.Popen(
            ["perf", "record", "-q", "-F", "499", "-g", "-p", str(pid), "-o", str(perf_file),
             "--", "sleep", str(max(1.0, seconds - STEADY_AFTER_S - 0.5))],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    wait_until(t0 + seconds)
    end = Sample(pid, x_pid)
    if perf:
        perf.wait(timeout=30)
    return start, steady, end, procfs.status_kib(pid, "VmHWM")


def perf_file(args, side, run):
    return Path(args.perf) / f"{side}-{run + 1}.perf" if args.perf else None


def run_program(work, args, x_pid, run, side="program", binary=None):
    control = work / f"{side}-camera.ctl"
    control.write_text(args.picture + "\n")
    devices = [session.camera_line("Bench Camera", control),
               session.microphone_line("Bench Microphone")]
    with session.program(devices, binary=binary) as app:
        session.expect_preview(app)
        # Checked once the picture is steady: the window appearing is motion, and it would
        # start a recording of its own.
        time.sleep(args.settle)
        app.check("CB1", True)
        time.sleep(1.0)
        session.expect_preview(app)
        pid = app.process.pid
        start, steady, end, hwm = measure_window(pid, args.seconds, x_pid,
                                                 lambda: app.click("Button1"),
                                                 perf_file(args, side, run))
        # Unchecked first: the preview rebuilt after Stop is motion too.
        app.check("CB1", False)
        app.click("Button2")
        app.wait_for(lambda: app.find("Button1")["enabled"], 15.0, what="Record enabled")
        records = sorted((app.tmp / "Records").glob("*.avi"))
        file_seconds = session.recording_seconds(records[-1]) if records else None
        window = Window(side, start, steady, end, hwm, file_seconds, x_pid)
        messages = app.messages()
        if messages:
            raise AssertionError(f"the program shows a message: {messages}")
    return window


def run_bare(work, args, x_pid, run):
    control = work / "bare-camera.ctl"
    control.write_text(args.picture + "\n")
    config = work / "bare-devices.conf"
    config.write_text(session.camera_line("Bench Camera", control) + "\n" +
                      session.microphone_line("Bench Microphone") + "\n")
    path = work / "bare.avi"
    env = session.device_environment(config, work / "bare-registry.bin")
    launch = session.Launch(session.bare_pipeline("Bench Camera", "Bench Microphone", path), env)
    try:
        # The pipeline is made and its first state changes done; the same settling as the
        # program's preview gets before Record.
        launch.wait_for_line("Setting pipeline to PLAYING", 30.0)
        time.sleep(args.settle)
        pid = launch.process.pid
        start, steady, end, hwm = measure_window(pid, args.seconds, x_pid, lambda: None,
                                                 perf_file(args, "bare", run))
        status = launch.finish()
        if status != 0:
            raise AssertionError(f"gst-launch-1.0 exited with {status}:\n{launch.output()}")
    finally:
        launch.kill()
    return Window("gst-launch", start, steady, end, hwm, session.recording_seconds(path), x_pid)


def print_threads(window, count):
    listed = window.top_threads[:count]
    ended = window.cpu - sum(seconds for _, seconds in window.top_threads)
    print(f"  {window.name}: CPU s by thread over the window")
    for name, seconds in listed:
        print(f"    {seconds:7.2f}  {name}")
    print(f"    {ended:7.2f}  (threads that ended within the window)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=20.0, help="recording time")
    parser.add_argument("--runs", type=int, default=1, help="pairs of runs, order alternating")
    parser.add_argument("--settle", type=float, default=3.0,
                        help="seconds of preview before the window starts")
    parser.add_argument("--picture", default="smpte75",
                        help="the test camera's picture: a videotestsrc pattern or #RRGGBB")
    parser.add_argument("--threads", type=int, default=8, help="threads listed per run")
    parser.add_argument("--only", choices=["program", "bare", "other"],
                        help="run one side only")
    parser.add_argument("--binary", metavar="OTHER_VISTREL",
                        help="another build of the program, measured beside it in each run "
                             "(with this build's probe and test devices)")
    parser.add_argument("--perf", metavar="DIR",
                        help="also record perf profiles of the steady part into DIR "
                             "(perf's own work then weighs on the figures)")
    args = parser.parse_args()

    if args.perf:
        Path(args.perf).mkdir(parents=True, exist_ok=True)
    x_pid = session.x_server_pid()
    names = ["program", "bare"] + (["other"] if args.binary else [])
    ratios = {name: [] for name in names if name != "bare"}
    steady_ratios = {name: [] for name in ratios}
    runners = {
        "program": run_program,
        "bare": run_bare,
        "other": lambda work, args, x_pid, run: run_program(work, args, x_pid, run, "other",
                                                            args.binary),
    }
    with tempfile.TemporaryDirectory(prefix="vistrel-cpu-") as tmp:
        work = Path(tmp)
        for run in range(args.runs):
            # Each side in turn goes first.
            turn = run % len(names)
            results = {}
            for side in names[turn:] + names[:turn]:
                if args.only and side != args.only:
                    continue
                results[side] = runners[side](work, args, x_pid, run)
            print(f"\nrun {run + 1}: {args.seconds:g} s recording, picture {args.picture}")
            print(HEADER)
            for side in names:
                if side in results:
                    print(results[side].line())
            bare = results.get("bare")
            for side in ratios:
                if side not in results or not bare:
                    continue
                measured = results[side]
                ratio = measured.cpu / bare.cpu
                steady = (measured.steady_cpu / measured.steady_wall) / (
                    bare.steady_cpu / bare.steady_wall)
                ratios[side].append(ratio)
                steady_ratios[side].append(steady)
                extra = 100 * (measured.cpu - bare.cpu) / measured.wall
                print(f"ratio {side} / gst-launch: CPU {ratio:.3f} (steady {steady:.3f}), "
                      f"peak memory {measured.hwm_kib / bare.hwm_kib:.2f}; goal CPU <= 1.10; "
                      f"the {side}'s extra: {extra:.1f} % of a core")
            for side in names:
                if side in results:
                    print_threads(results[side], args.threads)
            sys.stdout.flush()
    for side, values in ratios.items():
        if values:
            print(f"\n{side}: CPU ratio to gst-launch over {len(values)} run(s): median "
                  f"{statistics.median(values):.3f} "
                  f"(steady {statistics.median(steady_ratios[side]):.3f}), "
                  f"range {min(values):.3f}-{max(values):.3f}; goal <= 1.10")
    if any(ratios.values()):
        print("X cpu: the X server's CPU seconds over the window (not in the ratio).")


if __name__ == "__main__":
    main()
