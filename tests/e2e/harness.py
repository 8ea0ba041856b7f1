"""Runs the real program under X with test devices and talks to it through the probe plugin.

    with App(devices=["camera name=Test Camera formats=raw:640x480@30 control={tmp}/cam.ctl",
                      "microphone name=Test Microphone"]) as app:
        app.wait_for(lambda: app.find("Form1")["visible"])
        app.click("Button1")

"{tmp}" in a device line stands for the app's temporary folder. The probe's requests are
described in tests/probe/README.md. Every wait here is bounded.
"""

import json
import os
import pwd
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parent.parent / "faultfs"))
from mount import FaultFs  # noqa: E402

CONNECT_TIMEOUT_S = 20.0
REQUEST_TIMEOUT_S = 15.0
EXIT_TIMEOUT_S = 15.0
TOOL_TIMEOUT_S = 60.0


SOUND_SERVER_PROVIDERS = ("pulsedeviceprovider", "pipewiredeviceprovider")
MACHINE_DEVICE_PROVIDERS = ("v4l2deviceprovider", "libcameraprovider", "alsadeviceprovider",
                            *SOUND_SERVER_PROVIDERS)


def provider_ranks_off(keep=()):
    """GST_PLUGIN_FEATURE_RANK that turns off the machine's device providers but `keep`."""
    return ",".join(f"{provider}:NONE" for provider in MACHINE_DEVICE_PROVIDERS
                    if provider not in keep)


class ProbeError(Exception):
    """The probe answered {"ok": false}; the message is its error."""


def need_display():
    if not os.environ.get("DISPLAY"):
        pytest.skip("needs an X display: run under tests/run-headless.sh")


def need_env(*names):
    missing = [name for name in names if not os.environ.get(name)]
    if missing:
        pytest.skip(f"{', '.join(missing)} not set (ctest sets them for the e2e tests)")


def walk(node):
    """The node and every widget below it."""
    yield node
    for child in node.get("children", []):
        yield from walk(child)


def find_in(tree, name):
    """The widget or timer named `name` in a tree reply; None when absent. A shown window's
    widget wins over one of a hidden window (Qt's own widgets repeat some names)."""
    found = []
    for window in tree["windows"]:
        for node in walk(window):
            if node["name"] == name:
                found.append((window["visible"], node))
            for timer in node.get("timers", []):
                if timer["name"] == name:
                    found.append((window["visible"], dict(timer, kind="timer")))
    found.sort(key=lambda pair: not pair[0])
    return found[0][1] if found else None


class App:
    """The program copied into a temporary folder and started with the probe loaded."""

    def __init__(self, devices=(), binary=None, main_window="Form1", env=None, prepare=None,
                 in_place=False, user=None, sound_server=None, preexec=None, faultfs=False):
        """`in_place`: run the binary where it is (an installed copy) instead of a copy in the
        temporary folder. `user`: run it as that account (needs root). `env` values may hold
        "{tmp}" too. `preexec` runs in the child before the program starts (limits, signal
        dispositions). `faultfs`: the Records folder is the fault file system
        (tests/faultfs/), mounted once `prepare` has run; `app.faultfs` sets its faults."""
        self.preexec = preexec
        self.use_faultfs = faultfs
        self.faultfs = None
        self.in_place = in_place
        self.user = user
        self.devices = list(devices)
        # Called with the program's folder before the program starts (files to find there).
        self.prepare = prepare
        # A PipeWireSession: the program is its client and sees the devices the session lists.
        self.sound_server = sound_server
        self.binary = Path(binary or os.environ.get("VISTREL_BIN", ""))
        self.main_window = main_window
        self.extra_env = dict(env or {})
        self.tmp = None
        self.process = None
        self._socket = None
        self._buffer = b""
        self._next_id = 0
        self._log = None

    # --- life ---

    def __enter__(self):
        try:
            self.start()
        except BaseException:
            print(f"--- output of {self.binary.name} ---\n{self.log()}")
            self.discard()
            raise
        return self

    def __exit__(self, exc_type, exc, tb):
        try:
            if exc_type is None and self.running():
                self.close()
        finally:
            self.discard()
        return False

    def start(self):
        need_display()
        if not self.binary.is_file():
            pytest.skip(f"no program binary at '{self.binary}' (VISTREL_BIN)")
        probe_dir = os.environ.get("VISTREL_PROBE")
        if not probe_dir:
            pytest.skip("VISTREL_PROBE not set")
        self.tmp = Path(tempfile.mkdtemp(prefix="vistrel-e2e-"))
        program = self.binary if self.in_place else self.tmp / self.binary.name
        if not self.in_place:
            shutil.copy2(self.binary, program)
        config = self.tmp / "devices.conf"
        config.write_text(
            "".join(line.replace("{tmp}", str(self.tmp)) + "\n" for line in self.devices),
            encoding="utf-8")
        self.socket_path = self.tmp / "probe.sock"

        env = dict(os.environ)
        env.pop("QT_QPA_PLATFORM", None)  # the program chooses its platform itself
        env.update({
            "VISTREL_TESTDEV_CONFIG": str(config),
            # A registry of our own: nothing stale from earlier builds, nothing in $HOME.
            "GST_REGISTRY": str(self.tmp / "gst-registry.bin"),
            "QT_PLUGIN_PATH": str(Path(probe_dir).parent),
            "QT_QPA_GENERIC_PLUGINS": f"vistrelprobe:{self.socket_path}",
            # GStreamer's own switch: the machine's cameras and microphones stay out of the
            # tests, so a developer's webcam does not change what they see. A private sound
            # server holds only what the test put there, so its providers stay.
            "GST_PLUGIN_FEATURE_RANK": provider_ranks_off(
                keep=SOUND_SERVER_PROVIDERS if self.sound_server else ()),
        })
        if os.environ.get("VISTREL_TEST_DEVICES"):
            env["GST_PLUGIN_PATH"] = os.environ["VISTREL_TEST_DEVICES"]
        if self.sound_server:
            registry = env["GST_REGISTRY"]
            self.sound_server.apply(env)["GST_REGISTRY"] = registry
        runtime = env.get("XDG_RUNTIME_DIR")
        if not runtime or not os.path.isdir(runtime):
            (self.tmp / "runtime").mkdir(mode=0o700)
            env["XDG_RUNTIME_DIR"] = str(self.tmp / "runtime")
        credentials = self._hand_over(env) if self.user else {}
        env.update({key: value.replace("{tmp}", str(self.tmp))
                    for key, value in self.extra_env.items()})

        if self.prepare:
            self.prepare(self.tmp)
        if self.use_faultfs:
            self.faultfs = FaultFs(self.tmp / "Records", self.tmp / "faultfs").mount()
        self._log = open(self.tmp / "program.log", "wb")
        self.process = subprocess.Popen([str(program)], cwd=self.tmp, env=env,
                                        stdin=subprocess.DEVNULL, stdout=self._log,
                                        stderr=subprocess.STDOUT, start_new_session=True,
                                        preexec_fn=self.preexec, **credentials)
        self._connect()

    def _hand_over(self, env):
        """Makes the temporary folder the user's, with copies of the probe and the test devices
        (the build folder may lie where that user cannot read, as under /root) and a runtime
        folder of the user's own. The X server of tests/run-headless.sh has no access control,
        so the display needs nothing. Returns the arguments that run the program as the user."""
        account = pwd.getpwnam(self.user)
        qt_plugins = self.tmp / "qt-plugins"
        shutil.copytree(env["QT_PLUGIN_PATH"], qt_plugins)
        env["QT_PLUGIN_PATH"] = str(qt_plugins)
        if env.get("GST_PLUGIN_PATH"):
            shutil.copytree(env["GST_PLUGIN_PATH"], self.tmp / "gst-plugins")
            env["GST_PLUGIN_PATH"] = str(self.tmp / "gst-plugins")
        runtime = self.tmp / "user-runtime"
        runtime.mkdir(mode=0o700)
        env["XDG_RUNTIME_DIR"] = str(runtime)
        for folder, dirs, files in os.walk(self.tmp):
            for name in [folder, *(os.path.join(folder, entry) for entry in dirs + files)]:
                os.chown(name, account.pw_uid, account.pw_gid)
        return {"user": account.pw_uid, "group": account.pw_gid, "extra_groups": []}

    def _connect(self):
        deadline = time.monotonic() + CONNECT_TIMEOUT_S
        while True:
            if self.process.poll() is not None:
                raise AssertionError(
                    f"the program exited with {self.process.returncode} before the probe "
                    f"answered:\n{self.log()}")
            sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                sock.connect(str(self.socket_path))
                self._socket = sock
                self.request("ping")
                return
            except (FileNotFoundError, ConnectionRefusedError):
                sock.close()
            if time.monotonic() > deadline:
                raise AssertionError(
                    f"the probe did not answer within {CONNECT_TIMEOUT_S} s:\n{self.log()}")
            time.sleep(0.05)

    def running(self):
        return self.process is not None and self.process.poll() is None

    def log(self):
        """What the program printed so far."""
        if self.tmp is None or not (self.tmp / "program.log").exists():
            return ""
        return (self.tmp / "program.log").read_text(encoding="utf-8", errors="replace")

    def close(self, timeout=EXIT_TIMEOUT_S):
        """Closes the main window and waits for the program to end. Returns its exit status.
        A program that does not end in time is killed and the test fails."""
        if self.running():
            try:
                self.request("close", name=self.main_window)
            except (ProbeError, OSError) as error:
                self.kill()
                raise AssertionError(f"cannot close {self.main_window}: {error}\n{self.log()}")
        try:
            return self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise AssertionError(
                f"the program did not end within {timeout} s of closing its window:\n"
                f"{self.log()}")

    def kill(self):
        if self.running():
            if self.faultfs is not None:
                # A process with a thread inside a held call would not die before it returns.
                self.faultfs.clear()
            os.killpg(self.process.pid, signal.SIGKILL)
        if self.process is not None:
            self.process.wait(timeout=EXIT_TIMEOUT_S)

    def power_cut(self):
        """The machine loses power: the program stops where it is and the disk keeps only what
        was synced. Returns the folder that holds what the disk kept (faultfs only)."""
        os.killpg(self.process.pid, signal.SIGSTOP)
        self.faultfs.cut()
        self.kill()
        self.faultfs.unmount()
        return self.faultfs.backing

    def discard(self):
        """Kills the program if it still runs, takes the fault file system away and removes
        the program's folder."""
        try:
            if self._socket is not None:
                self._socket.close()
                self._socket = None
            self.kill()
        finally:
            if self.faultfs is not None:
                self.faultfs.unmount()
            if self._log is not None:
                self._log.close()
            if self.tmp is not None:
                shutil.rmtree(self.tmp, ignore_errors=True)

    # --- requests ---

    def raw_request(self, cmd, **args):
        """The probe's reply as it stands, {"ok": false, ...} included."""
        if self._socket is None:
            raise ProbeError("not connected")
        self._next_id += 1
        request = dict(args, cmd=cmd, id=self._next_id)
        self._socket.settimeout(REQUEST_TIMEOUT_S)
        self._socket.sendall(json.dumps(request, ensure_ascii=False).encode() + b"\n")
        deadline = time.monotonic() + REQUEST_TIMEOUT_S
        while True:
            line, newline, rest = self._buffer.partition(b"\n")
            if newline:
                self._buffer = rest
                reply = json.loads(line)
                if reply.get("id") == self._next_id:
                    return reply
                continue  # an answer to a request that timed out earlier
            if time.monotonic() > deadline:
                raise AssertionError(f"no answer to {cmd} within {REQUEST_TIMEOUT_S} s")
            try:
                chunk = self._socket.recv(1 << 16)
            except socket.timeout:
                raise AssertionError(
                    f"no answer to {cmd} within {REQUEST_TIMEOUT_S} s:\n{self.log()}")
            if not chunk:
                raise ProbeError(f"the program closed the probe connection during {cmd}")
            self._buffer += chunk

    def request(self, cmd, **args):
        reply = self.raw_request(cmd, **args)
        if not reply.get("ok"):
            raise ProbeError(reply.get("error", "no error text"))
        return reply

    def tree(self):
        return self.request("tree")

    def find(self, name, tree=None):
        """The widget or timer named `name` (see find_in); raises when there is none."""
        node = find_in(tree or self.tree(), name)
        if node is None:
            raise ProbeError(f"no widget or timer named {name}")
        return node

    def window(self, name=None):
        """A top-level window of the tree, the main window by default; None when absent."""
        name = name or self.main_window
        for window in self.tree()["windows"]:
            if window["name"] == name:
                return window
        return None

    def messages(self):
        """The message boxes now shown, the topmost first."""
        return self.request("msgbox")["boxes"]

    def msgbox_ok(self):
        """Presses OK on the topmost message box; returns that box."""
        return self.request("msgbox_ok")["box"]

    def click(self, name):
        self.request("click", name=name)

    def invoke(self, obj, method):
        self.request("invoke", object=obj, method=method)

    def dblclick(self, name, row=None, point=None):
        args = {"name": name}
        if row is not None:
            args["row"] = row
        if point is not None:
            args["point"] = {"x": point[0], "y": point[1]}
        self.request("dblclick", **args)

    def key(self, key, name=None):
        """Types a key ("Tab", "Shift+Tab", "Space") into `name`, or into the focus widget."""
        args = {"key": key}
        if name is not None:
            args["name"] = name
        return self.request("key", **args)

    def check(self, name, checked):
        return self.request("check", name=name, checked=checked)["changed"]

    def close_window(self, name):
        self.request("close", name=name)

    def move(self, name, x, y):
        self.request("move", name=name, x=x, y=y)

    def activate(self, name=None):
        self.request("activate", name=name or self.main_window)

    def focus(self):
        """objectName of the focus widget, or None."""
        return self.tree()["focus"]

    def tab_order(self, window=None, reachable_now=False):
        """Names of the widgets that take the focus by Tab, in the order of Qt's focus chain;
        with reachable_now, only those Tab reaches at the moment (shown and enabled)."""
        chain = self.window(window)["focusChain"]
        return [entry["name"] for entry in chain
                if entry["focusPolicy"] in ("TabFocus", "StrongFocus", "WheelFocus")
                and (not reachable_now or (entry["visible"] and entry["enabled"]))]

    def wait_for(self, predicate, timeout=10.0, what=None, interval=0.05):
        """Polls `predicate` until it returns a true value, which is returned. ProbeError
        while polling counts as not yet. Fails the test after `timeout` seconds."""
        deadline = time.monotonic() + timeout
        last_error = None
        while True:
            try:
                value = predicate()
                if value:
                    return value
            except ProbeError as error:
                last_error = error
            if not self.running():
                raise AssertionError(
                    f"the program ended ({self.process.returncode}) while waiting for "
                    f"{what or predicate}:\n{self.log()}")
            if time.monotonic() > deadline:
                detail = f" (last error: {last_error})" if last_error else ""
                raise AssertionError(
                    f"timed out after {timeout} s waiting for {what or predicate}{detail}\n"
                    f"{self.summary()}")
            time.sleep(interval)

    def summary(self):
        """A few lines on what is shown now, for failure messages."""
        try:
            tree = self.tree()
        except (ProbeError, AssertionError, OSError) as error:
            return f"(no tree: {error})"
        lines = [f"window {w['name'] or w['class']}: visible={w['visible']} "
                 f"title={w['title']!r}" for w in tree["windows"] if w["visible"] or w["name"]]
        lines += [f"message box {w['title']!r}: {w['messageBox']['text']!r}"
                  for w in tree["windows"] if "messageBox" in w and w["visible"]]
        return "\n".join(lines)

    def wait_shown(self, timeout=20.0):
        """The main window's tree entry, once it is shown."""
        return self.wait_for(lambda: (w := self.window()) and w["visible"] and w, timeout,
                             what=f"{self.main_window} shown")

    def records(self):
        """The files in the Records folder beside the program, oldest name first."""
        folder = self.tmp / "Records"
        return sorted(folder.iterdir()) if folder.is_dir() else []

    def wait_for_message(self, timeout=10.0):
        """The topmost message box, once one is shown."""
        return self.wait_for(self.messages, timeout, what="a message box")[0]


# --- what the window shows of a recording ---

LAMP_GREY, LAMP_GREEN, LAMP_RED = "#c3c3c3", "#22b14c", "#ed1c24"
CAPTION = "Vistrel 7"
STATUS_PREFIX = "файл: Records\\"

# Record enabled, Stop disabled, clock stopped, recording lamp off, no file, product caption.
PREVIEW_STATE = {"Button1": True, "Button2": False, "Timer2": False, "I2": LAMP_GREY,
                 "status": "", "caption": CAPTION}


def window_state(tree, window="Form1"):
    """The parts of the window that follow a recording, as PREVIEW_STATE lists them."""
    lamp = find_in(tree, "I2")["pixmap"]
    return {"Button1": find_in(tree, "Button1")["enabled"],
            "Button2": find_in(tree, "Button2")["enabled"],
            "Timer2": find_in(tree, "Timer2")["active"],
            "I2": lamp and lamp["centre"],
            "status": find_in(tree, "StatusBar1")["text"],
            "caption": find_in(tree, window)["title"]}


# --- recorded files ---

def ffprobe(path, count_frames=False):
    """Streams and format of a media file, as ffprobe reports them."""
    command = ["ffprobe", "-v", "error", "-show_streams", "-show_format", "-of", "json"]
    if count_frames:
        command.append("-count_frames")
    result = subprocess.run(command + [str(path)], capture_output=True, text=True,
                            timeout=TOOL_TIMEOUT_S, check=True)
    return json.loads(result.stdout)


class Decoded:
    """Truthy when the file decoded without a single error; `errors` holds ffmpeg's words."""

    def __init__(self, path, returncode, errors):
        self.path, self.returncode, self.errors = path, returncode, errors

    def __bool__(self):
        return self.returncode == 0 and not self.errors.strip()

    def __repr__(self):
        return f"Decoded({self.path}, exit {self.returncode}, errors={self.errors!r})"


def decodes_cleanly(path):
    result = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-xerror", "-i", str(path),
                             "-f", "null", "-"], capture_output=True, text=True,
                            timeout=TOOL_TIMEOUT_S)
    return Decoded(path, result.returncode, result.stderr)


def assert_complete_recording(path, audio=True, size=(640, 480)):
    """Checks a recording as a player would take it: an index, a Motion JPEG stream of the
    camera's size, PCM sound when `audio`, the two of one length within two frames, and no
    decoding error. Returns (ffprobe's report, video seconds)."""
    assert "idx1" in avi_chunks(path), f"{path.name} has no index: {avi_chunks(path)}"
    info = ffprobe(path, count_frames=True)
    assert info["format"].get("duration") not in (None, "N/A"), info["format"]
    kinds = [(s["codec_type"], s["codec_name"]) for s in info["streams"]]
    assert kinds == ([("video", "mjpeg"), ("audio", "pcm_s16le")] if audio
                     else [("video", "mjpeg")]), kinds
    video = info["streams"][0]
    assert (video["width"], video["height"]) == size
    num, den = map(int, video["r_frame_rate"].split("/"))
    video_s = int(video["nb_read_frames"]) * den / num
    if audio:
        audio_s = stream_seconds(path, "a:0")
        assert abs(audio_s - video_s) <= 2 * den / num, \
            f"{path.name}: video {video_s:.3f} s, sound {audio_s:.3f} s"
    decoded = decodes_cleanly(path)
    assert decoded, decoded
    return info, video_s


def cut_recording(path, keep=2 / 3):
    """A recording made by the multiplexer, cut at two thirds as a crash leaves it (`keep` of
    1: whole)."""
    path = Path(path)
    whole = path.with_suffix(".whole")
    subprocess.run(
        ["gst-launch-1.0", "-q", "-e", "videotestsrc", "pattern=ball", "num-buffers=60", "!",
         "video/x-raw,width=160,height=120,framerate=30/1", "!", "videoconvert", "!",
         "video/x-raw,format=I420", "!", "jpegenc", "!", "avimux", "!", "filesink",
         f"location={whole}"],
        check=True, timeout=60)
    data = whole.read_bytes()
    whole.unlink()
    path.write_bytes(data[:int(len(data) * keep)])
    return path


def avi_chunks(path):
    """Ids of the top-level chunks inside an AVI file's RIFF, in file order ('LIST', 'idx1' ...).
    Stops at a chunk that runs past the end, as a file cut short has."""
    data = Path(path).read_bytes()
    if data[:4] != b"RIFF" or data[8:12] != b"AVI ":
        raise AssertionError(f"{path} is not an AVI file (starts with {data[:12]!r})")
    ids, offset = [], 12
    while offset + 8 <= len(data):
        size = int.from_bytes(data[offset + 4:offset + 8], "little")
        if offset + 8 + size > len(data):
            break
        ids.append(data[offset:offset + 4].decode("latin-1"))
        offset += 8 + size + (size & 1)
    return ids


def stream_seconds(path, stream):
    """How long one stream of a media file lasts when decoded, in seconds: the end of its last
    packet (`stream` as ffprobe selects it, "v:0" or "a:0")."""
    result = subprocess.run(["ffprobe", "-v", "error", "-select_streams", stream,
                             "-show_entries", "packet=pts_time,duration_time", "-of", "json",
                             str(path)], capture_output=True, text=True, timeout=TOOL_TIMEOUT_S,
                            check=True)
    packets = json.loads(result.stdout).get("packets", [])
    if not packets:
        return 0.0
    last = packets[-1]
    return float(last["pts_time"]) + float(last.get("duration_time") or 0)


def sound_clicks(path, level=8000, quiet_s=0.05, rate=48000):
    """File times (s) of the clicks in a recording's sound (a clicking test microphone,
    `click=MS`): a sample at `level` or louder after `quiet_s` of quieter ones."""
    raw = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", str(path), "-map", "0:a:0",
                          "-ac", "1", "-ar", str(rate), "-f", "s16le", "-"],
                         capture_output=True, timeout=TOOL_TIMEOUT_S, check=True).stdout
    samples = memoryview(raw[:len(raw) // 2 * 2]).cast("h")
    times, quiet_needed = [], int(quiet_s * rate)
    quiet = quiet_needed
    for n, value in enumerate(samples):
        if abs(value) >= level:
            if quiet >= quiet_needed:
                times.append(n / rate)
            quiet = 0
        else:
            quiet += 1
    return times


def video_frame_colour(path, at_seconds=0.5):
    """Mean (r, g, b) of the decoded video frame at a time of a recording."""
    result = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-ss", str(at_seconds), "-i",
                             str(path), "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24",
                             "-"], capture_output=True, timeout=TOOL_TIMEOUT_S, check=True)
    if not result.stdout:
        raise AssertionError(f"no video frame at {at_seconds} s in {path}")
    return mean_colour(result.stdout)


def frame_lumas(path, size=(32, 24)):
    """Mean luma (0-255) of every video frame of a recording, in file order (AVI keeps no
    timestamps: frame n is shown at n / rate)."""
    width, height = size
    raw = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", str(path), "-map", "0:v:0",
                          "-vsync", "passthrough", "-vf", f"scale={width}:{height}",
                          "-pix_fmt", "gray", "-f", "rawvideo", "-"],
                         capture_output=True, timeout=TOOL_TIMEOUT_S, check=True).stdout
    count = width * height
    return [sum(raw[i:i + count]) / count for i in range(0, len(raw) - count + 1, count)]


def mean_colour(rgb):
    """Mean (r, g, b) of RGB bytes, 3 per pixel."""
    count = len(rgb) // 3
    return tuple(round(sum(rgb[channel::3]) / count) for channel in range(3))


def close_colour(colour, expected, tolerance):
    """True when every channel of `colour` is within `tolerance` of `expected` ("#rrggbb" or a
    tuple)."""
    if isinstance(expected, str):
        expected = tuple(int(expected[i:i + 2], 16) for i in (1, 3, 5))
    return all(abs(a - b) <= tolerance for a, b in zip(colour, expected))


# --- the X screen ---

def grab_screen(x, y, w, h):
    """RGB bytes (3 per pixel, rows top to bottom) of a rectangle of the X screen."""
    result = subprocess.run(["import", "-window", "root", "-crop", f"{w}x{h}+{x}+{y}",
                             "+repage", "-depth", "8", "rgb:-"],
                            capture_output=True, timeout=TOOL_TIMEOUT_S, check=True)
    if len(result.stdout) != w * h * 3:
        raise AssertionError(f"screen grab of {w}x{h}+{x}+{y} gave {len(result.stdout)} bytes "
                             "(is the rectangle on the screen?)")
    return result.stdout


def pixel(rgb, width, x, y):
    """(r, g, b) of one pixel of a grab_screen result `width` pixels wide."""
    offset = (y * width + x) * 3
    return tuple(rgb[offset:offset + 3])


def screenshot(path):
    """The whole X screen as a PNG, for looking at a failure."""
    subprocess.run(["import", "-window", "root", str(path)], timeout=TOOL_TIMEOUT_S, check=True)


def xdotool(*args):
    result = subprocess.run(["xdotool", *map(str, args)], capture_output=True, text=True,
                            timeout=TOOL_TIMEOUT_S)
    if result.returncode != 0:
        raise AssertionError(f"xdotool {' '.join(map(str, args))} failed: {result.stderr}")
    return result.stdout


def x_windows_named(title):
    """X window ids of the mapped windows whose title is exactly `title`."""
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"],
                         capture_output=True, text=True, timeout=TOOL_TIMEOUT_S).stdout
    return [int(line) for line in out.split()]


def x_window_geometry(window_id):
    """(x, y, w, h) of an X window on the screen."""
    values = {}
    for line in xdotool("getwindowgeometry", "--shell", window_id).split():
        key, _, value = line.partition("=")
        values[key] = int(value)
    return values["X"], values["Y"], values["WIDTH"], values["HEIGHT"]


def move_x_window(window_id, x, y):
    """Moves a real X window (through the window manager) and waits until it has moved."""
    xdotool("windowmove", "--sync", window_id, x, y)


def raise_x_window(window_id):
    xdotool("windowraise", window_id)


def xprop(window_id, prop):
    """The text xprop prints for one property of an X window ("root" for the root window)."""
    where = ["-root"] if window_id == "root" else ["-id", str(window_id)]
    return subprocess.run(["xprop", *where, prop], capture_output=True, text=True,
                          timeout=TOOL_TIMEOUT_S, check=True).stdout


class CoverWindow:
    """A plain window of one colour, a real X client of its own, to put over the program:
        with CoverWindow("red", 100, 100, 200, 150) as cover:
            cover.move(300, 200)
    """

    def __init__(self, colour, x, y, w, h):
        self.colour, self.x, self.y, self.w, self.h = colour, x, y, w, h
        self.title = f"vistrel-cover-{os.getpid()}-{id(self)}"
        self.process = None
        self.id = None

    def __enter__(self):
        need_display()
        self.process = subprocess.Popen(
            ["display", "-title", self.title, "-geometry", f"+{self.x}+{self.y}",
             "-size", f"{self.w}x{self.h}", f"xc:{self.colour}"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + CONNECT_TIMEOUT_S
        while not (ids := x_windows_named(self.title)):
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.__exit__(None, None, None)
                raise AssertionError("the cover window did not appear")
            time.sleep(0.05)
        self.id = ids[0]
        return self

    def move(self, x, y):
        move_x_window(self.id, x, y)
        raise_x_window(self.id)

    def geometry(self):
        return x_window_geometry(self.id)

    def __exit__(self, exc_type, exc, tb):
        if self.process is not None and self.process.poll() is None:
            self.process.kill()
        if self.process is not None:
            self.process.wait(timeout=EXIT_TIMEOUT_S)
        return False
