"""Record on motion and the seconds before it, measured on recorded files. Run through
bench/program/precapture.sh, which builds and sets up the session.

    sync     Record clicked, a flashing camera and a clicking microphone (the same instants,
             once a second): the offset of sound against picture at the start and after 60 s.
    motion   Record on motion: a dark picture with the same flashes brightens at a known
             instant; how much of the file comes before the change, the first frame showing
             it, and the offsets before, across and after the join of the seconds kept from
             before the motion with the recording's own.
    cpu      The idle preview's CPU time with record on motion checked against unchecked,
             alternating windows in one run of the program.
"""

import argparse
import statistics
import sys
import tempfile
import time
from pathlib import Path

import av_sync
import procfs
import session

SOURCE_DIR = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(SOURCE_DIR / "tests" / "e2e"))

import harness  # noqa: E402

DARK, CHANGED = "#101010", "#707070"
PULSE_MS = 1000


def devices(control, mode="raw:640x480@30"):
    return [f"camera name=Bench Camera formats={mode} control={control} "
            f"flash={PULSE_MS}",
            f"microphone name=Bench Microphone click={PULSE_MS}"]


def set_picture(control, colour):
    temporary = control.with_suffix(".tmp")
    temporary.write_text(colour + "\n")
    temporary.rename(control)


def recording_runs(app):
    return bool(harness.find_in(app.tree(), "StatusBar1")["text"])


def describe_offsets(pairs, label):
    if not pairs:
        print(f"  {label}: no flash with a click")
        return
    values = [1000 * offset for _, offset in pairs]
    print(f"  {label}: {len(pairs)} flashes, sound against picture "
          f"{min(values):+.1f} .. {max(values):+.1f} ms (median {statistics.median(values):+.1f})")


def analyse(path, join_s=None):
    fps, _, flash_times, click_times, pairs = av_sync.offsets(path)
    length = len(harness.frame_lumas(path)) / fps
    print(f"  file {length:.2f} s, {len(flash_times)} flashes, {len(click_times)} clicks")
    describe_offsets([p for p in pairs if p[0] < 3.0], "first 3 s")
    if join_s is not None:
        describe_offsets([p for p in pairs if join_s - 1.5 <= p[0] < join_s], "last before join")
        describe_offsets([p for p in pairs if join_s <= p[0] < join_s + 3.0],
                         "first 3 s after join")
    describe_offsets([p for p in pairs if p[0] >= 60.0], "after 60 s")
    intervals = [b - a for a, b in zip(flash_times, flash_times[1:])]
    odd = [(round(a, 3), round(b - a, 3)) for a, b in zip(flash_times, flash_times[1:])
           if abs(b - a - PULSE_MS / 1000) > 0.02]
    if intervals:
        print(f"  flash intervals other than {PULSE_MS} ms (where a graph starts): {odd}")
    unpaired = [round(f, 3) for f in flash_times if all(abs(f - p[0]) > 1e-9 for p in pairs)]
    if unpaired:
        print(f"  flashes without a click: {unpaired}")
    return fps, flash_times, pairs


def run_sync(work, args):
    control = work / "sync.ctl"
    set_picture(control, DARK)
    with session.program(devices(control)) as app:
        session.expect_preview(app)
        time.sleep(args.settle)
        app.click("Button1")
        app.wait_for(lambda: recording_runs(app), 15.0, what="a recording")
        time.sleep(args.seconds)
        app.click("Button2")
        session.expect_preview(app, 15.0)
        [path] = app.records()
        print(f"\nsync: Record clicked, {args.seconds:g} s")
        analyse(path)


def run_motion(work, args, mode):
    control = work / "motion.ctl"
    set_picture(control, DARK)
    # The program says where its file's kept seconds end and its own begin.
    app = harness.App(devices(control, mode), env={"QT_LOGGING_RULES": "vistrel.precapture=true"})
    with app:
        app.wait_shown()
        session.expect_preview(app)
        time.sleep(args.settle)
        app.check("CB1", True)
        time.sleep(args.before)
        if app.records():
            raise AssertionError("a recording started before the change")
        changed = time.monotonic()
        set_picture(control, CHANGED)
        app.wait_for(lambda: recording_runs(app), 10.0, what="a recording on motion")
        started = time.monotonic()
        if args.stop_after is not None:
            time.sleep(args.stop_after)
        else:
            # The picture holds still now: the still minute ends the recording (the rebuild
            # after it may start another at once).
            app.wait_for(lambda: not recording_runs(app) or len(app.records()) > 1, 90.0,
                         what="the idle stop", interval=0.2)
        app.check("CB1", False)
        if recording_runs(app):
            app.click("Button2")
        session.expect_preview(app, 15.0)
        path = app.records()[0]
        print(f"\nmotion, {mode}: picture changed after {args.before:g} s with record on motion; "
              f"recording seen {started - changed:.2f} s after the change")
        fps = av_sync.video_rate(path)
        brightness = harness.frame_lumas(path)
        threshold = (brightness[0] + max(brightness)) / 2 if brightness else 0
        first = next((n for n, b in enumerate(brightness) if b >= threshold), None)
        if first is None:
            print("  no frame shows the change")
            analyse(path)
            return
        before = f"{brightness[first - 1]:.0f}" if first else "-"
        print(f"  first frame showing the change: #{first} at {first / fps:.3f} s "
              f"(luma {before} -> {brightness[first]:.0f}); "
              f"{first / fps:.3f} s of the file before it (goal >= 1.9 s)")
        analyse(path, join_s=join_time(flash_times_of(path), first / fps))
        said = [line for line in app.log().splitlines() if "precapture" in line]
        print("  the program's account of the join:" if said else
              "  the program says nothing of kept seconds (a build before them)")
        for line in said[:8]:
            print("    " + line)


def flash_times_of(path):
    fps = av_sync.video_rate(path)
    return av_sync.flashes(av_sync.frame_brightness(path), fps)


def join_time(flash_times, near_s):
    """Where the recording's own graph begins: the first flash whose distance from the one
    before is not a whole pulse (each graph counts its instants from its own start)."""
    for a, b in zip(flash_times, flash_times[1:]):
        if abs(b - a - PULSE_MS / 1000) > 0.02 and b >= near_s - 2.5:
            return b
    return near_s


def run_cpu(work, args, mode):
    control = work / "cpu.ctl"
    set_picture(control, args.picture)
    print(f"\ncpu, {mode}:")
    lines = [f"camera name=Bench Camera formats={mode} control={control}",
             "microphone name=Bench Microphone"]
    results = {False: [], True: []}
    with session.program(lines) as app:
        session.expect_preview(app)
        time.sleep(args.settle)
        pid = app.process.pid
        for run in range(2 * args.runs):
            checked = run % 2 == 1
            app.check("CB1", checked)
            time.sleep(1.0)
            before = sum(procfs.cpu_seconds(pid))
            start = time.monotonic()
            time.sleep(args.seconds)
            used = sum(procfs.cpu_seconds(pid)) - before
            wall = time.monotonic() - start
            if app.records():
                raise AssertionError("the still picture started a recording")
            results[checked].append(100 * used / wall)
            print(f"  CB1 {'checked  ' if checked else 'unchecked'} {wall:5.1f} s: "
                  f"{used:5.2f} s CPU = {100 * used / wall:5.2f} % of a core, "
                  f"VmRSS {procfs.status_kib(pid, 'VmRSS') / 1024:.1f} MiB")
            sys.stdout.flush()
        app.check("CB1", False)
    off, on = statistics.median(results[False]), statistics.median(results[True])
    print(f"\ncpu: idle preview, median of {args.runs}: unchecked {off:.2f} %, checked {on:.2f} % "
          f"of a core; ratio {on / off:.3f} (goal <= 1.1)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("what", nargs="*", choices=["sync", "motion", "cpu"],
                        default=["sync", "motion", "cpu"])
    parser.add_argument("--seconds", type=float, default=65.0,
                        help="sync: recording time; cpu: length of each window (default 20)")
    parser.add_argument("--before", type=float, default=4.0,
                        help="motion: seconds with the box checked before the change")
    parser.add_argument("--settle", type=float, default=3.0, help="seconds of preview first")
    parser.add_argument("--runs", type=int, default=3, help="cpu: windows of each kind")
    parser.add_argument("--picture", default="smpte75", help="cpu: the camera's picture")
    parser.add_argument("--modes", nargs="+", default=["raw:640x480@30"],
                        help="motion, cpu: the camera's modes, measured in turn "
                             "(e.g. raw:1920x1080@30 jpeg:1920x1080@30)")
    parser.add_argument("--stop-after", type=float, default=None,
                        help="motion: Stop this many seconds into the recording instead of "
                             "waiting for the still minute")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="vistrel-precapture-") as tmp:
        work = Path(tmp)
        for what in args.what:
            if what == "sync":
                run_sync(work, args)
            elif what == "motion":
                for mode in args.modes:
                    run_motion(work, args, mode)
            else:
                cpu_args = argparse.Namespace(**vars(args))
                if "--seconds" not in sys.argv:
                    cpu_args.seconds = 20.0
                for mode in args.modes:
                    run_cpu(work, cpu_args, mode)
            sys.stdout.flush()


if __name__ == "__main__":
    main()
