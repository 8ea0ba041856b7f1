"""Start-up time: from starting the program to the first camera frame drawn in its panel,
against gst-launch-1.0 drawing the same test camera's first frame. Run through
bench/program/startup.sh, which builds and sets up the session.

The test camera shows one colour that nothing else on the screen has; the time is taken from
just before the process is started to the first read of the X screen that holds a row of
that colour (each read of the whole screen takes a few milliseconds: that is the resolution).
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

import screen_watch
import session

# A colour that survives the trip through I420 to the screen within the tolerance.
PICTURE = "#28b4dc"
PICTURE_RGB = (0x28, 0xB4, 0xDC)
TOLERANCE = 6
TIMEOUT_S = 30.0


def preview_pipeline(camera, microphone):
    """The graph the program builds at start-up (preview only), for gst-launch-1.0."""
    width, height = session.PANEL_SIZE
    return (
        f'vistreltestcamsrc device-name="{camera}" '
        "! video/x-raw,format=I420,width=640,height=480,framerate=30/1 "
        "! queue leaky=downstream max-size-buffers=2 max-size-bytes=0 max-size-time=0 "
        "! videoconvert ! videoscale add-borders=false "
        f"! video/x-raw,width={width},height={height},pixel-aspect-ratio=1/1 "
        "! ximagesink force-aspect-ratio=false handle-events=false "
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
    """Seconds from starting `command` to the first screen read that holds the picture."""
    run_env = dict(env, **(extra_env or {}))
    started = time.monotonic()
    process = subprocess.Popen(command, env=run_env, cwd=cwd, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               start_new_session=True)
    try:
        seen = screen_watch.wait_for_colour(screen, pattern, started + TIMEOUT_S,
                                            lambda: process.poll() is None)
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
    return seen - started, output.decode(errors="replace")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=10, help="starts of each, alternating")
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
    times = {"program": [], "gst-launch": []}
    with tempfile.TemporaryDirectory(prefix="vistrel-startup-") as tmp:
        work = Path(tmp)
        env = environment(work)
        # Warms the registry (its first making scans every plugin) and the file cache.
        first_frame(bare, env, screen, pattern, work, signal.SIGINT)
        first_frame(program, env, screen, pattern, work, signal.SIGTERM)
        for run in range(args.runs):
            sides = [("program", program, signal.SIGTERM), ("gst-launch", bare, signal.SIGINT)]
            if run % 2:
                sides.reverse()
            for name, command, stop in sides:
                seconds, _ = first_frame(command, env, screen, pattern, work, stop)
                times[name].append(seconds)
            print(f"run {run + 1}: program {times['program'][-1] * 1000:6.0f} ms, "
                  f"gst-launch {times['gst-launch'][-1] * 1000:6.0f} ms", flush=True)
        if args.log:
            _, output = first_frame(program, env, screen, pattern, work, signal.SIGTERM, {
                "QT_LOGGING_RULES": "vistrel.*=true",
                "QT_MESSAGE_PATTERN": "%{time process} %{category}: %{message}",
                "GST_DEBUG": "GST_STATES:4,ximagesink:4", "GST_DEBUG_NO_COLOR": "1"})
            print("\nthe program's diagnostics (seconds since its start):\n" + output)
    program_ms = statistics.median(times["program"]) * 1000
    bare_ms = statistics.median(times["gst-launch"]) * 1000
    print(f"\nmedian of {args.runs}: program {program_ms:.0f} ms "
          f"(range {min(times['program']) * 1000:.0f}-{max(times['program']) * 1000:.0f}), "
          f"gst-launch-1.0 {bare_ms:.0f} ms "
          f"(range {min(times['gst-launch']) * 1000:.0f}-{max(times['gst-launch']) * 1000:.0f})"
          f"; ratio {program_ms / bare_ms:.2f}, goal <= 1.2")


if __name__ == "__main__":
    main()
