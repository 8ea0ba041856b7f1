"""A private PipeWire session, as Debian 12's GNOME, Ubuntu and Fedora run one: a session bus,
`pipewire`, `wireplumber` and `pipewire-pulse`, with no hardware of the machine in it.

    with PipeWireSession(folder) as session:
        session.load_module("module-null-sink", "media.class=Audio/Source/Virtual", ...)
        App(devices, sound_server=session)

Everything lives in `folder`: runtime folder, configuration, state. The user's own sound server
(on its own runtime folder and session bus) is never touched.
"""

import json
import os
import shutil
import signal
import struct
import subprocess
import time
from pathlib import Path

import pytest

START_TIMEOUT_S = 20.0
STOP_TIMEOUT_S = 10.0
TOOL_TIMEOUT_S = 30.0

PROGRAMS = ("dbus-daemon", "pipewire", "wireplumber", "pipewire-pulse", "pw-loopback", "pactl",
            "parec", "pw-dump", "gst-launch-1.0", "gst-inspect-1.0")
# Our sound output: what the program plays while it previews ends up in its monitor.
SPEAKERS = "vistrel_speakers"

# WirePlumber's monitors would open the machine's sound cards and cameras. Their reservation
# is negotiated on the session bus, and ours is private: nobody would tell the user's own
# server, so the private session keeps its hands off the hardware. Nor does it remember
# where a program's streams went: a test choosing one microphone must not send the next
# test's streams there. (Read after the packaged 50-*-config.lua that turn these on, before
# 90-enable-all.lua that starts them.)
WIREPLUMBER_NO_HARDWARE = {
    "main.lua.d/60-vistrel-no-hardware.lua": "alsa_monitor.enabled = false\n"
                                             "v4l2_monitor.enabled = false\n"
                                             "libcamera_monitor.enabled = false\n"
                                             "stream_defaults.enabled = false\n",
    "bluetooth.lua.d/60-vistrel-no-hardware.lua": "bluez_monitor.enabled = false\n",
}


def pipewire_required():
    """CI must run the PipeWire tests; a developer's machine without the packages skips them
    (tools/deps.sh leaves them out where they would compete with the user's PulseAudio)."""
    return os.environ.get("VISTREL_REQUIRE_PIPEWIRE") == "1"


def missing_parts():
    """What of a PipeWire session is not installed here, as words for a message."""
    missing = [program for program in PROGRAMS if not shutil.which(program)]
    if shutil.which("gst-inspect-1.0"):
        # Not --exists: it also asks for the version of GStreamer itself, which PipeWire's
        # plugin does not carry.
        for element in ("pipewiresrc", "pulsesink"):
            if subprocess.run(["gst-inspect-1.0", element], capture_output=True,
                              timeout=TOOL_TIMEOUT_S).returncode != 0:
                missing.append(f"the GStreamer element {element}")
    return missing


class PipeWireSession:
    def __init__(self, folder):
        self.folder = Path(folder)
        self.runtime = self.folder / "runtime"
        self.processes = []  # (name, Popen), in starting order
        self.publishers = []

    # --- life ---

    def __enter__(self):
        missing = missing_parts()
        if missing:
            message = f"no PipeWire session can run here: missing {', '.join(missing)}"
            if pipewire_required():
                pytest.fail(message)
            pytest.skip(message + " (tools/deps.sh test installs them where no PulseAudio is)")
        try:
            self._start()
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, exc_type, exc, tb):
        for _, process in reversed(self.publishers):
            self._end(process)
        for _, process in reversed(self.processes):
            self._end(process)
        self.publishers, self.processes = [], []
        return False

    def _end(self, process):
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGTERM)
            try:
                process.wait(timeout=STOP_TIMEOUT_S)
            except subprocess.TimeoutExpired:
                os.killpg(process.pid, signal.SIGKILL)
                process.wait(timeout=STOP_TIMEOUT_S)

    def apply(self, env):
        """Makes `env` the environment of a client of this session; returns it."""
        for name in ("PULSE_COOKIE", "PULSE_RUNTIME_PATH", "PIPEWIRE_REMOTE"):
            env.pop(name, None)
        env.update(self.variables())
        return env

    def env(self):
        return self.apply(dict(os.environ))

    def variables(self):
        return {
            "XDG_RUNTIME_DIR": str(self.runtime),
            "PIPEWIRE_RUNTIME_DIR": str(self.runtime),
            "DBUS_SESSION_BUS_ADDRESS": f"unix:path={self.runtime}/bus",
            "PULSE_SERVER": f"unix:{self.runtime}/pulse/native",
            # Configuration, WirePlumber's remembered volumes, the pulse cookie: all ours.
            "XDG_CONFIG_HOME": str(self.folder / "config"),
            "XDG_STATE_HOME": str(self.folder / "state"),
            "XDG_DATA_HOME": str(self.folder / "data"),
            "GST_REGISTRY": str(self.folder / "gst-registry.bin"),
        }

    def _start(self):
        self.runtime.mkdir(mode=0o700, parents=True)
        config = self.folder / "config"
        for name, text in WIREPLUMBER_NO_HARDWARE.items():
            path = config / "wireplumber" / name
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)

        self._spawn("dbus-daemon", ["dbus-daemon", "--session", "--nofork", "--nopidfile",
                                    f"--address=unix:path={self.runtime}/bus"])
        self._wait(lambda: (self.runtime / "bus").exists(), "the session bus")
        self._spawn("pipewire", ["pipewire"])
        self._wait(lambda: (self.runtime / "pipewire-0").exists(), "pipewire")
        self._spawn("wireplumber", ["wireplumber"])
        self._spawn("pipewire-pulse", ["pipewire-pulse"])
        self._wait(lambda: self.pactl("info", check=False).returncode == 0, "pipewire-pulse")

        # An output of our own. A null sink is a driver of its own (a timer), so what plays
        # into it runs without sound hardware. PipeWire hands nodes without a driver of their
        # own (a published source and what reads it) to a running driver, such as this
        # output while a program plays into it; in 0.3.65 they starved when WirePlumber
        # suspended that driver under them once the program had gone. Never suspended, and
        # always running, it drives them steadily.
        self.load_module("module-null-sink", f"sink_name={SPEAKERS}",
                         "sink_properties='node.description=Vistrel-Speakers "
                         "session.suspend-timeout-seconds=0 node.always-process=true'")
        self._wait(lambda: SPEAKERS in self.names("sinks"), "our output")
        self.make_speakers_default()

    def make_speakers_default(self):
        # Until WirePlumber has its settings up, pipewire-pulse answers "Not supported".
        def is_default():
            self.pactl("set-default-sink", SPEAKERS, check=False)
            return self.pactl("get-default-sink").stdout.strip() == SPEAKERS

        self._wait(is_default, "WirePlumber taking our output as the default")

    def _spawn(self, name, command):
        log = open(self.folder / f"{name}.log", "wb")
        try:
            process = subprocess.Popen(command, env=self.env(), stdin=subprocess.DEVNULL,
                                       stdout=log, stderr=subprocess.STDOUT,
                                       start_new_session=True)
        finally:
            log.close()
        self.processes.append((name, process))
        return process

    def _wait(self, ready, what):
        deadline = time.monotonic() + START_TIMEOUT_S
        while not ready():
            ended = [name for name, process in self.processes + self.publishers
                     if process.poll() is not None]
            if ended or time.monotonic() > deadline:
                pytest.fail(f"the private PipeWire session did not come up: {what} not ready "
                            f"(ended: {ended or 'none'})\n{self.logs()}")
            time.sleep(0.05)

    def logs(self):
        return "\n".join(f"--- {path.name} ---\n{path.read_text(errors='replace')}"
                         for path in sorted(self.folder.glob("*.log")))

    # --- tools ---

    def pactl(self, *args, check=True):
        result = subprocess.run(["pactl", *args], env=self.env(), capture_output=True,
                                text=True, timeout=TOOL_TIMEOUT_S)
        if check and result.returncode != 0:
            raise AssertionError(f"pactl {' '.join(args)} failed: {result.stderr}")
        return result

    def load_module(self, module, *args):
        """Loads a module the way a user or a program does it, through pipewire-pulse."""
        return int(self.pactl("load-module", module, *args).stdout.strip())

    def publish_tone(self, node_name, description, freq=440):
        """A program publishing a sound source into PipeWire, as noise filters and virtual
        cables do: `pw-loopback` makes a sink and publishes what reaches it as the source
        `node_name`; a tone is played into the sink. Returns once the source is listed.

        Neither end is a driver: PipeWire's own Dummy-Driver (a timer, in the stock
        pipewire.conf) drives them, as a sound card's clock would on a desktop. (GStreamer's
        `pipewiresink mode=provide` drives the graph itself; in PipeWire 0.3.65 that stops
        after a few buffers, and its default mode crashed when readers came and went.)"""
        sink = f"{node_name}_in"
        self._run_publisher(
            node_name, ["pw-loopback", "-n", node_name,
                        f"--capture-props=media.class=Audio/Sink node.name={sink} "
                        "audio.position=[FL,FR]",
                        f"--playback-props=media.class=Audio/Source node.name={node_name} "
                        f'node.description="{description}" audio.position=[FL,FR]'])
        self._wait(lambda: sink in self.names("sinks"), f"the sink of {node_name}")
        # The new sink must not take over from our output.
        self.make_speakers_default()
        self._run_publisher(
            f"{node_name}-player",
            ["gst-launch-1.0", "-q", "audiotestsrc", "is-live=true", f"freq={freq}", "!",
             "audio/x-raw,format=S16LE,rate=48000,channels=2", "!", "pulsesink",
             f"device={sink}"])
        self._wait(lambda: node_name in self.source_names(), f"the published source {node_name}")

    def publish_camera(self, description, colour="0xff808080", size=(640, 480), fps=30):
        """A camera that only PipeWire knows, as libcamera's and virtual cameras reach programs:
        a node published by `pipewiresink mode=provide` (a driver of its own). Returns once
        the node is listed as a Video/Source. `description` has no spaces (gst-launch splits
        there); `colour` is videotestsrc's foreground-color, 0xAARRGGBB."""
        width, height = size
        name = f"camera-{description}"
        self._run_publisher(
            name,
            ["gst-launch-1.0", "-q", "videotestsrc", "is-live=true", "pattern=solid-color",
             f"foreground-color={colour}", "!",
             f"video/x-raw,format=YUY2,width={width},height={height},framerate={fps}/1", "!",
             "pipewiresink", "mode=provide",
             f"stream-properties=p,media.class=Video/Source,node.description={description}"])
        self._wait(lambda: description in self.video_sources(), f"the camera {description}")

    def unpublish(self, description):
        """Ends the publisher of the camera `description`; returns once it is gone."""
        name = f"camera-{description}"
        for entry in [p for p in self.publishers if p[0] == name]:
            self._end(entry[1])
            self.publishers.remove(entry)
        self._wait(lambda: description not in self.video_sources(),
                   f"the camera {description} gone")

    def video_sources(self):
        """node.description of every Video/Source node the PipeWire server holds."""
        result = subprocess.run(["pw-dump"], env=self.env(), capture_output=True, text=True,
                                timeout=TOOL_TIMEOUT_S)
        if result.returncode != 0:
            return []
        names = []
        for item in json.loads(result.stdout or "[]"):
            props = (item.get("info") or {}).get("props") or {}
            if props.get("media.class") == "Video/Source":
                names.append(props.get("node.description", ""))
        return names

    def _run_publisher(self, name, command):
        log = open(self.folder / f"publisher-{name}.log", "wb")
        try:
            self.publishers.append((name, subprocess.Popen(
                command, env=self.env(), stdin=subprocess.DEVNULL, stdout=log,
                stderr=subprocess.STDOUT, start_new_session=True)))
        finally:
            log.close()

    def names(self, kind):
        """Names of the "sinks" or "sources" the sound server lists."""
        lines = self.pactl("list", "short", kind).stdout.splitlines()
        return [line.split("\t")[1] for line in lines if "\t" in line]

    def source_names(self):
        """Names of the sources the sound server lists, monitors included."""
        return self.names("sources")

    def loudest_sample(self, source, seconds):
        """Peak of the 16-bit samples recorded from `source` for `seconds` (0 for silence)."""
        rate, channels = 48000, 2
        wanted = int(seconds * rate) * channels * 2
        process = subprocess.Popen(["parec", f"--device={source}", "--raw", "--format=s16le",
                                    f"--rate={rate}", f"--channels={channels}",
                                    "--latency-msec=50"],
                                   env=self.env(), stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE)
        data = b""
        deadline = time.monotonic() + seconds + TOOL_TIMEOUT_S
        try:
            while len(data) < wanted and time.monotonic() < deadline:
                chunk = process.stdout.read1(65536)
                if not chunk:
                    break
                data += chunk
        finally:
            process.kill()
            _, errors = process.communicate(timeout=STOP_TIMEOUT_S)
        if len(data) < wanted // 2:
            raise AssertionError(f"parec from {source} gave {len(data)} of {wanted} bytes: "
                                 f"{errors.decode(errors='replace')}")
        samples = struct.unpack(f"<{len(data) // 2}h", data[:len(data) // 2 * 2])
        return max(abs(s) for s in samples)
