"""What syncing the recording costs and saves. Run through bench/program/sync_cost.sh.

For each program binary (the one built, and --binary when given):
- power cut: the program records with the fault file system as Records; 2 s in, the picture
  changes colour; --cut-after seconds in, the power is cut. The next start repairs what the
  disk kept, and the pictures after the change are counted: lost = time from the change to the
  cut - pictures kept / 30.
- CPU and throughput: a --seconds recording of a snow picture (the largest JPEG) on the plain
  disk and on the fault file system throttled to --rate bytes/s; the program's CPU seconds over
  the recording, and the seconds of picture and the bytes that reached the file.
"""

import argparse
import sys
import tempfile
import time
from pathlib import Path

import procfs
import session

harness = session.harness

BLUE, ORANGE = "#2080c0", "#c08040"
FPS = 30


def luma(colour):
    r, g, b = (int(colour[i:i + 2], 16) for i in (1, 3, 5))
    return 0.299 * r + 0.587 * g + 0.114 * b


def devices(control):
    return [session.camera_line("Bench Camera", control),
            session.microphone_line("Bench Microphone")]


def set_picture(app, colour):
    (app.tmp / "cam.ctl.tmp").write_text(colour + "\n")
    (app.tmp / "cam.ctl.tmp").rename(app.tmp / "cam.ctl")


def start_recording(app):
    session.expect_preview(app, timeout=20)
    app.click("Button1")
    app.wait_for(lambda: app.find("StatusBar1")["text"], what="the file in the status bar")


def power_cut_loss(binary, cut_after):
    app = harness.App(devices("{tmp}/cam.ctl"), binary=binary, faultfs=True)
    with app:
        app.wait_shown()
        set_picture(app, BLUE)
        start_recording(app)
        time.sleep(2)
        set_picture(app, ORANGE)
        changed = time.monotonic()
        time.sleep(cut_after - 2)
        cut = time.monotonic()
        kept = {p.name: p.read_bytes() for p in app.power_cut().iterdir()}
    if not kept:
        return cut - changed, "no file"

    def prepare(folder):
        (folder / "Records").mkdir()
        for name, data in kept.items():
            (folder / "Records" / name).write_bytes(data)

    again = harness.App(devices("{tmp}/cam.ctl"), binary=binary, prepare=prepare)
    with again:
        again.wait_shown()
        again.wait_for(lambda: harness.find_in(again.tree(), "StatusBar1")["text"].startswith(
            "Восстановлено"), timeout=60, what="the start-up repair")
        [path] = again.records()
        lumas = harness.frame_lumas(path)
    threshold = (luma(BLUE) + luma(ORANGE)) / 2
    first = next((i for i, value in enumerate(lumas) if value > threshold), len(lumas))
    return (cut - changed) - (len(lumas) - first) / FPS, f"{len(lumas)} pictures"


def recording_cost(binary, seconds, rate):
    """(CPU seconds, picture seconds in the file, file MB) of a recording of `seconds`."""
    app = harness.App(devices("{tmp}/cam.ctl"), binary=binary, faultfs=rate is not None)
    with app:
        app.wait_shown()
        set_picture(app, "snow")
        if rate:
            app.faultfs.throttle(rate)
        session.expect_preview(app, timeout=20)
        before = sum(procfs.cpu_seconds(app.process.pid))
        app.click("Button1")
        time.sleep(seconds)
        cpu = sum(procfs.cpu_seconds(app.process.pid)) - before
        app.click("Button2")
        app.wait_for(lambda: app.find("Button1")["enabled"] or app.messages(), 30,
                     what="Record enabled or a message")
        messages = [box["text"].replace("\n", " / ") for box in app.messages()]
        if messages:
            app.msgbox_ok()
        if rate:
            app.faultfs.throttle(None)
        [path] = app.records()
        size_mb = path.stat().st_size / 1e6
        try:
            frames = len(harness.frame_lumas(path))
        except Exception:  # a file the disk never finished
            frames = 0
    return cpu, frames / FPS, size_mb, messages


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", help="another build of the program, measured beside")
    parser.add_argument("--cut-after", type=float, nargs="+", default=[20.0, 60.0])
    parser.add_argument("--seconds", type=float, default=20.0)
    parser.add_argument("--rate", type=int, default=1_000_000)
    args = parser.parse_args()
    binaries = {"built": harness.os.environ["VISTREL_BIN"]}
    if args.binary:
        binaries["other"] = args.binary
    for name, binary in binaries.items():
        for cut_after in args.cut_after:
            lost, detail = power_cut_loss(binary, cut_after)
            print(f"{name}: power cut {cut_after:.0f} s in: {lost:.2f} s lost ({detail})",
                  flush=True)
    for name, binary in binaries.items():
        for rate in (None, args.rate):
            cpu, video_s, size_mb, messages = recording_cost(binary, args.seconds, rate)
            disk = "plain disk" if rate is None else f"{rate / 1e6:g} MB/s disk"
            print(f"{name}: {disk}: {args.seconds:.0f} s recorded, CPU {cpu:.2f} s "
                  f"({100 * cpu / args.seconds:.1f} % of a core), {video_s:.1f} s of picture, "
                  f"{size_mb:.1f} MB in the file, messages {messages}", flush=True)


if __name__ == "__main__":
    sys.exit(main())
