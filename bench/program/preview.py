"""The preview: how many of the camera's pictures it draws with the sound playing, and what
drawing a JPEG camera's pictures costs against gst-launch-1.0 decoding them whole. Run through
bench/program/preview.sh, which builds and sets up the session.

drawn: a 640 x 480, 30 frames/s raw test camera and a test microphone (its tone plays): --seconds
of preview, Record, --seconds of recording, Stop. Two counts: the X server's, the drawings of
the panel's size reported by its damage events over each window (any build shows them), and
the program's own, from its vistrel.graph debug output, where the build has it: each graph,
when it goes, says how many pictures reached the preview and how many its sink drew since its
first one.

cost: a JPEG test camera (1920 x 1080 and 1280 x 720 at 30 frames/s) previewed idle and while
recording, against `jpegdec ! videoconvert ! videoscale ! ximagesink` in gst-launch-1.0 (with a
file branch storing the JPEG while "recording"). Compared is the CPU time of the thread that
decodes, converts, scales and draws (the preview queue's), on both sides: the test camera's own
thread, which encodes its pictures, is left out of both, as is all the rest of the program.
"""

import argparse
import re
import statistics
import sys
import tempfile
import time
from pathlib import Path

import procfs
import screen_watch
import session

LOG_ENV = {"QT_LOGGING_RULES": "vistrel.graph.debug=true"}
DREW = re.compile(r"preview drew (\d+) of (\d+) pictures in ([\d.]+) s")
# Thread names are cut at 15 characters: "preview-queue:src" reads "preview-queue:s".
PREVIEW_THREAD = "preview-queue"
CAMERA_SIZES = {"1080": (1920, 1080), "720": (1280, 720)}


def drawn_figures(log):
    return [(int(m[1]), int(m[2]), float(m[3])) for m in DREW.finditer(log)]


def screen_drawn(screen, seconds):
    """Pictures drawn in the panel over `seconds`, from the X server: the sink puts each one as
    one rectangle of the panel's size, which a damage event reports."""
    screen_watch.forget_drawn(screen)
    started = time.monotonic()
    count = 0
    while (left := started + seconds - time.monotonic()) > 0:
        screen.wait_drawn(left)
        count += sum(1 for _, _, w, h in screen.drawn() if (w, h) == session.PANEL_SIZE)
    return count, time.monotonic() - started


def run_drawn(work, args):
    control = work / "drawn.ctl"
    control.write_text(args.picture + "\n")
    devices = [session.camera_line("Bench Camera", control),
               session.microphone_line("Bench Microphone")]
    screen = screen_watch.Screen()
    on_screen = []
    with session.program(devices, env=LOG_ENV) as app:
        session.expect_preview(app)
        on_screen.append(screen_drawn(screen, args.seconds))
        app.click("Button1")
        app.wait_for(lambda: app.find("Button2")["enabled"], 15.0, what="Stop enabled")
        on_screen.append(screen_drawn(screen, args.seconds))
        app.click("Button2")
        app.wait_for(lambda: app.find("Button1")["enabled"], 15.0, what="Record enabled")
        figures = drawn_figures(app.log())
    print(f"\n{'graph':<10} {'screen':>6} {'s':>6} {'drawn/s':>8}   {'sink drew':>9} "
          f"{'arrived':>7} {'s':>6} {'drawn/s':>8} {'share':>6}")
    for index, name in enumerate(("preview", "recording")):
        count, seconds = on_screen[index]
        line = f"{name:<10} {count:6d} {seconds:6.1f} {count / seconds:8.1f}   "
        if index < len(figures):
            drawn, arrived, sink_seconds = figures[index]
            line += (f"{drawn:9d} {arrived:7d} {sink_seconds:6.1f} {drawn / sink_seconds:8.1f} "
                     f"{drawn / max(arrived, 1):6.3f}")
        else:
            line += "(this build logs no count)"
        print(line)


def preview_thread_cpu(before, after):
    return sum(seconds for name, seconds in procfs.thread_cpu_delta(before, after)
               if name.startswith(PREVIEW_THREAD))


def measure(pid, seconds):
    before = procfs.threads(pid)
    started = time.monotonic()
    time.sleep(seconds)
    after = procfs.threads(pid)
    return preview_thread_cpu(before, after), time.monotonic() - started


def jpeg_camera(name, control, size):
    width, height = size
    return f"camera name={name} formats=jpeg:{width}x{height}@30 control={control}"


def program_cost(work, args, size, recording):
    control = work / "program.ctl"
    control.write_text(args.picture + "\n")
    devices = [jpeg_camera("Bench Camera", control, size),
               session.microphone_line("Bench Microphone")]
    with session.program(devices, env=LOG_ENV) as app:
        session.expect_preview(app)
        if recording:
            app.click("Button1")
            app.wait_for(lambda: app.find("Button2")["enabled"], 15.0, what="Stop enabled")
        time.sleep(args.settle)
        cpu, wall = measure(app.process.pid, args.seconds)
        # A graph logs its counts when it goes: the idle preview's at Record.
        if not recording:
            app.click("Button1")
            app.wait_for(lambda: app.find("Button2")["enabled"], 15.0, what="Stop enabled")
        app.click("Button2")
        app.wait_for(lambda: app.find("Button1")["enabled"], 15.0, what="Record enabled")
        figures = drawn_figures(app.log())
    # The graph measured is the preview, or the recording after it.
    drawn = figures[1 if recording else 0] if len(figures) > (1 if recording else 0) else None
    return cpu, wall, drawn


def bare_pipeline(camera, size, path):
    width, height = size
    panel_width, panel_height = session.PANEL_SIZE
    pipeline = (
        f'vistreltestcamsrc device-name="{camera}" '
        f"! image/jpeg,width={width},height={height},framerate=30/1 ! tee name=vt "
        f"vt. ! queue name={PREVIEW_THREAD} leaky=downstream max-size-buffers=10 "
        "max-size-bytes=0 max-size-time=0 ! jpegdec ! videoconvert ! videoscale add-borders=false "
        f"! video/x-raw,width={panel_width},height={panel_height},pixel-aspect-ratio=1/1 "
        "! ximagesink force-aspect-ratio=false handle-events=false async=false ")
    if path:
        pipeline += (f"vt. ! queue {session.FILE_QUEUE} ! avimux "
                     f'! filesink location="{path}" async=false')
    return pipeline


def bare_cost(work, args, size, recording):
    control = work / "bare.ctl"
    control.write_text(args.picture + "\n")
    config = work / "bare-devices.conf"
    config.write_text(jpeg_camera("Bench Camera", control, size) + "\n")
    env = session.device_environment(config, work / "bare-registry.bin")
    path = work / "bare.avi" if recording else None
    launch = session.Launch(bare_pipeline("Bench Camera", size, path), env)
    try:
        launch.wait_for_line("Setting pipeline to PLAYING", 30.0)
        time.sleep(args.settle)
        cpu, wall = measure(launch.process.pid, args.seconds)
        status = launch.finish()
        if status != 0:
            raise AssertionError(f"gst-launch-1.0 exited with {status}:\n{launch.output()}")
    finally:
        launch.kill()
    return cpu, wall


def run_cost(work, args):
    for label in args.sizes:
        size = CAMERA_SIZES[label]
        for recording in (False, True):
            state = "recording" if recording else "idle"
            ratios = []
            for run in range(args.runs):
                sides = ["program", "bare"] if run % 2 == 0 else ["bare", "program"]
                results = {}
                for side in sides:
                    if side == "program":
                        results[side] = program_cost(work, args, size, recording)
                    else:
                        results[side] = bare_cost(work, args, size, recording)
                program_cpu, program_wall, drawn = results["program"]
                bare_cpu, bare_wall = results["bare"]
                ratio = (program_cpu / program_wall) / (bare_cpu / bare_wall)
                ratios.append(ratio)
                counted = (f"drew {drawn[0]} of {drawn[1]} in {drawn[2]:.1f} s" if drawn
                           else "no count")
                print(f"{label}p {state:<9} run {run + 1}: preview thread "
                      f"{100 * program_cpu / program_wall:5.1f} % of a core against "
                      f"{100 * bare_cpu / bare_wall:5.1f} %: {ratio:.3f} ({counted})")
                sys.stdout.flush()
            print(f"{label}p {state}: median {statistics.median(ratios):.3f} over {len(ratios)}"
                  f" run(s), range {min(ratios):.3f}-{max(ratios):.3f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("parts", nargs="*", help="drawn, cost (default both)")
    parser.add_argument("--seconds", type=float, default=10.0, help="length of each window")
    parser.add_argument("--settle", type=float, default=2.0,
                        help="seconds after the start before a cost window")
    parser.add_argument("--runs", type=int, default=3, help="pairs of cost runs, order alternating")
    parser.add_argument("--sizes", nargs="+", choices=sorted(CAMERA_SIZES), default=["1080", "720"])
    parser.add_argument("--picture", default="smpte75",
                        help="the test camera's picture: a videotestsrc pattern or #RRGGBB")
    args = parser.parse_args()
    parts = args.parts or ["drawn", "cost"]
    unknown = set(parts) - {"drawn", "cost"}
    if unknown:
        parser.error(f"unknown part(s): {', '.join(sorted(unknown))}")
    with tempfile.TemporaryDirectory(prefix="vistrel-preview-") as tmp:
        work = Path(tmp)
        if "drawn" in parts:
            run_drawn(work, args)
        if "cost" in parts:
            run_cost(work, args)


if __name__ == "__main__":
    main()
