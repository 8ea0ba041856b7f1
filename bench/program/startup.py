"""Start-up time: from starting the program to the first camera frame drawn in its panel,
against gst-launch-1.0 drawing the same test camera's first frame. Run through
bench/program/startup.sh, which builds and sets up the session.

The test camera shows one colour that nothing else on the screen has; the time is taken from
just before the process is started to the X server's damage event of the first drawing that
holds a row of that colour (the rectangles drawn are read as their events come, a few rows of
each: a fraction of a millisecond is the resolution).
Both sides use one warmed GStreamer registry, as a desktop does after its first start.
"""

import argparse
import shlex
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import procfs
import screen_watch
import session

# A colour that survives the trip through I420 to the screen within the tolerance.
PICTURE = "#28b4dc"
PICTURE_RGB = (0x28, 0xB4, 0xDC)
TOLERANCE = 6
TIMEOUT_S = 30.0
GOAL_RATIO = 2.0


def preview_pipeline(camera, microphone):
    """The graph the program builds at start-up (preview only), for gst-launch-1.0."""
    width, height = session.PANEL_SIZE
    return (
        f'vistreltestcamsrc device-name="{camera}" '
        "! video/x-raw,format=I420,width=640,height=480,framerate=30/1 "
        f"! queue {session.PREVIEW_QUEUE} "
        "! videoconvert ! videoscale add-borders=false "
        f"! video/x-raw,width={width},height={height},pixel-aspect-ratio=1/1 "
        "! ximagesink force-aspect-ratio=false handle-events=false handle-expose=false "
        f'vistreltestmicsrc device-name="{microphone}" '
        "! queue leaky=downstream max-size-buffers=0 max-size-bytes=0 "
        "max-size-time=200000000 ! audioconvert ! audioresample "
        "! autoaudiosink async-handling=true")


def environment(work):
    control = work / "camera.ctl"
    control.write_text(PICTURE + "\n")
    config = work / "devices.conf"
    config.write_text(session.camera_line("Bench Camera", control) + "\n" +
                      session.microphone_line("Bench Microphone") + "\n")
    env = session.device_environment(config, work / "registry.bin")
    env.pop("QT_QPA_PLATFORM", None)
    # The machine's own devices stay out, as in the tests: both sides see the same devices.
    env["GST_PLUGIN_FEATURE_RANK"] = ",".join(
        f"{provider}:NONE" for provider in ("v4l2deviceprovider", "pulsedeviceprovider",
                                            "pipewiredeviceprovider", "alsadeviceprovider",
                                            "libcameraprovider"))
    return env


def first_frame(command, env, screen, pattern, cwd, stop_signal, extra_env=None):
    """Seconds from starting `command` to the first drawing that holds the picture, the CPU
    seconds the process had used by then (less swayed by other work on the machine), and what
    it printed."""
    run_env = dict(env, **(extra_env or {}))
    # The last run's window is gone from the screen, and what was drawn until now is no news.
    clear_by = time.monotonic() + 5.0
    while pattern.search(screen.grab()):
        if time.monotonic() > clear_by:
            raise AssertionError("the picture's colour stays on the screen")
        time.sleep(0.05)
    screen_watch.forget_drawn(screen)
    started = time.monotonic()
    process = subprocess.Popen(command, env=run_env, cwd=cwd, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               start_new_session=True)
    cpu = None
    try:
        seen = screen_watch.wait_for_colour(screen, pattern, started + TIMEOUT_S,
                                            lambda: process.poll() is None)
        if seen is not None:
            cpu = sum(procfs.cpu_seconds(process.pid))
    finally:
        if process.poll() is None:
            process.send_signal(stop_signal)
        try:
            output, _ = process.communicate(timeout=15)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            output, _ = process.communicate(timeout=15)
    if seen is None:
        raise AssertionError(f"no frame of the picture on the screen: {command[0]} printed\n"
                             + output.decode(errors="replace"))
    return seen - started, cpu, output.decode(errors="replace")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=10, help="starts of each, alternating")
    parser.add_argument("--before", metavar="BIN",
                        help="another build of the program (one from before a change), started "
                             "in each run beside the two")
    parser.add_argument("--log", action="store_true",
                        help="print the program's own diagnostics with times, for the last run")
    args = parser.parse_args()

    screen = screen_watch.Screen()
    pattern = screen_watch.colour_pattern(PICTURE_RGB, TOLERANCE, 16)
    if pattern.search(screen.grab()):
        sys.exit("the picture's colour is on the screen already")
    program = [os.environ["VISTREL_BIN"]]
    bare = ["gst-launch-1.0", *shlex.split(preview_pipeline("Bench Camera",
                                                                    "Bench Microphone"))]
    names = ["program", "gst-launch"] + (["before"] if args.before else [])
    times = {name: [] for name in names}
    cpus = {name: [] for name in names}
    with tempfile.TemporaryDirectory(prefix="vistrel-startup-") as tmp:
        work = Path(tmp)
        env = environment(work)
        # Warms the registry (its first making scans every plugin) and the file cache.
        first_frame(bare, env, screen, pattern, work, signal.SIGINT)
        first_frame(program, env, screen, pattern, work, signal.SIGTERM)
        all_sides = [("program", program, signal.SIGTERM), ("gst-launch", bare, signal.SIGINT)]
        if args.before:
            all_sides.append(("before", [args.before], signal.SIGTERM))
            first_frame([args.before], env, screen, pattern, work, signal.SIGTERM)
        for run in range(args.runs):
            # Each side in turn goes first.
            sides = all_sides[run % len(all_sides):] + all_sides[:run % len(all_sides)]
            for name, command, stop in sides:
                seconds, cpu, _ = first_frame(command, env, screen, pattern, work, stop)
                times[name].append(seconds)
                cpus[name].append(cpu)
            line = ", ".join(f"{name} {times[name][-1] * 1000:4.0f} ms "
                             f"(CPU {cpus[name][-1] * 1000:4.0f} ms)" for name in names)
            print(f"run {run + 1}: {line}; program / gst-launch "
                  f"{times['program'][-1] / times['gst-launch'][-1]:.2f}", flush=True)
        if args.log:
            _, _, output = first_frame(program, env, screen, pattern, work, signal.SIGTERM, {
                "QT_LOGGING_RULES": "vistrel.*=true",
                "QT_MESSAGE_PATTERN": "%{time process} %{category}: %{message}",
                "GST_DEBUG": "GST_STATES:4,ximagesink:4", "GST_DEBUG_NO_COLOR": "1"})
            print("\nthe program's diagnostics (seconds since its start):\n" + output)

    def summary(values):
        return (f"{statistics.median(values) * 1000:.0f} ms "
                f"(range {min(values) * 1000:.0f}-{max(values) * 1000:.0f})")

    pairs = [a / b for a, b in zip(times["program"], times["gst-launch"])]
    print(f"\nmedian of {args.runs}: program {summary(times['program'])}, "
          f"gst-launch-1.0 {summary(times['gst-launch'])}; ratio of the medians "
          f"{statistics.median(times['program']) / statistics.median(times['gst-launch']):.2f}, "
          f"median of the pairs' ratios {statistics.median(pairs):.2f}; goal <= {GOAL_RATIO:g}")
    print(f"CPU used by the first picture: program {summary(cpus['program'])}, "
          f"gst-launch-1.0 {summary(cpus['gst-launch'])}; ratio of the medians "
          f"{statistics.median(cpus['program']) / statistics.median(cpus['gst-launch']):.2f}")
    if args.before:
        before = [a / b for a, b in zip(times["before"], times["gst-launch"])]
        print(f"before: {summary(times['before'])}, CPU {summary(cpus['before'])}; "
              f"median of the pairs' ratios to gst-launch-1.0 {statistics.median(before):.2f}")

if __name__ == "__main__":
    main()
