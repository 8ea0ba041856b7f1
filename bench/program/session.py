"""The program and gst-launch-1.0 started with the test devices, for the benchmarks here.

Expects what bench/program/*.sh sets: VISTREL_BIN, VISTREL_PROBE, VISTREL_TEST_DEVICES, and a
headless X session (tests/run-headless.sh).
"""

import contextlib
import os
import shlex
import subprocess
import sys
import threading
import time
from pathlib import Path

SOURCE_DIR = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(SOURCE_DIR / "tests" / "e2e"))

import harness  # noqa: E402

# What the window's video panel measures: the preview is scaled to it.
PANEL_SIZE = (537, 385)
JPEG_QUALITY = 85
FILE_QUEUE = "max-size-buffers=0 max-size-bytes=67108864 max-size-time=2000000000"
# The program's preview queue holds the pipeline's latency (about 150 ms with the sound output)
# and 100 ms more, so that every picture is drawn; 250 ms here.
PREVIEW_QUEUE = "leaky=downstream max-size-buffers=0 max-size-bytes=0 max-size-time=250000000"


def camera_line(name, control, formats="raw:640x480@30"):
    return f"camera name={name} formats={formats} control={control}"


def microphone_line(name):
    return f"microphone name={name}"


@contextlib.contextmanager
def program(devices, env=None, binary=None):
    """The program (VISTREL_BIN, or `binary`), shown, with the test devices (and `env` added to
    its environment). Closed through its window at the end, killed when the block failed; its
    folder is removed either way."""
    app = harness.App(devices, binary=binary, env=env)
    with app:
        app.wait_for(lambda: (w := app.window()) and w["visible"], 20.0, what="Form1 shown")
        yield app


def expect_preview(app, timeout=10.0):
    """Waits for the preview state (Record enabled); fails with what the program shows
    otherwise."""
    def ready():
        tree = app.tree()
        boxes = [w["messageBox"]["text"] for w in tree["windows"]
                 if "messageBox" in w and w["visible"]]
        if boxes:
            raise AssertionError(f"the program shows {boxes}:\n{app.log()}")
        return harness.find_in(tree, "Button1")["enabled"]
    app.wait_for(ready, timeout, what="Record enabled")


def bare_pipeline(camera, microphone, path):
    """The graph the program builds while recording, written for gst-launch-1.0: the same
    elements with the same settings, the preview sink in a window of its own."""
    width, height = PANEL_SIZE
    return (
        f'vistreltestcamsrc device-name="{camera}" '
        "! video/x-raw,format=I420,width=640,height=480,framerate=30/1 ! tee name=vt "
        f"vt. ! queue {PREVIEW_QUEUE} "
        "! videoconvert ! videoscale add-borders=false "
        f"! video/x-raw,width={width},height={height},pixel-aspect-ratio=1/1 "
        "! ximagesink force-aspect-ratio=false handle-events=false handle-expose=false async=false "
        f"vt. ! queue {FILE_QUEUE} ! videorate ! video/x-raw,framerate=30/1 "
        f"! videoconvert ! video/x-raw,format=I420 ! jpegenc quality={JPEG_QUALITY} "
        "! mux.video_0 "
        f'vistreltestmicsrc device-name="{microphone}" ! tee name=at '
        "at. ! queue leaky=downstream max-size-buffers=0 max-size-bytes=0 "
        "max-size-time=200000000 ! audioconvert ! audioresample "
        "! autoaudiosink async-handling=true "
        f"at. ! queue {FILE_QUEUE} ! audioconvert ! audio/x-raw,format=S16LE ! audiorate "
        "! mux.audio_0 "
        f'avimux name=mux ! filesink location="{path}" async=false')


def device_environment(config, registry):
    """The environment the harness gives the program, for gst-launch-1.0."""
    env = dict(os.environ)
    env.update({
        "VISTREL_TESTDEV_CONFIG": str(config),
        "GST_REGISTRY": str(registry),
        "GST_PLUGIN_PATH": os.environ["VISTREL_TEST_DEVICES"],
    })
    return env


class Launch:
    """gst-launch-1.0 -e running a pipeline; its output is collected on a thread."""

    def __init__(self, pipeline, env):
        self.lines = []
        self._lock = threading.Lock()
        # One word per argument: gst-launch-1.0 keeps the spaces inside each.
        self.process = subprocess.Popen(["gst-launch-1.0", "-e", *shlex.split(pipeline)], env=env,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, start_new_session=True)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for raw in self.process.stdout:
            with self._lock:
                self.lines.append(raw.decode(errors="replace").rstrip())

    def output(self):
        with self._lock:
            return "\n".join(self.lines)

    def wait_for_line(self, text, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if text in self.output():
                return
            if self.process.poll() is not None:
                break
            time.sleep(0.02)
        raise AssertionError(f"gst-launch-1.0 did not print {text!r}:\n{self.output()}")

    def finish(self, timeout=15.0):
        """Interrupt (end-of-stream with -e) and wait; killed when it does not end in time."""
        if self.process.poll() is None:
            self.process.send_signal(2)
            try:
                self.process.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.kill()
                raise AssertionError(f"gst-launch-1.0 did not end:\n{self.output()}")
        self._reader.join(timeout=5)
        return self.process.returncode

    def kill(self):
        if self.process.poll() is None:
            os.killpg(self.process.pid, 9)
            self.process.wait(timeout=15)


def x_server_pid():
    """The Xvfb that tests/run-headless.sh started beside this process, or None."""
    parent = os.getppid()
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        if name == "Xvfb" and ppid == parent:
            return int(entry.name)
    return None


def recording_seconds(path):
    """The length ffprobe gives a recording; None when it gives none (no index)."""
    try:
        info = harness.ffprobe(path)
    except subprocess.CalledProcessError:
        return None
    duration = info["format"].get("duration")
    return float(duration) if duration not in (None, "N/A") else None
