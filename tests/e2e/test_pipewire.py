"""The program on a PipeWire desktop: a private session with WirePlumber and pipewire-pulse, the
GStreamer PipeWire plugin installed, microphones made the ways users and programs make them.

The rest of the suite runs on PulseAudio (or none); what the sound server changes is which
devices are listed and how they are read, so that is what runs here."""

import time
from collections import Counter

import pytest

from harness import (PREVIEW_STATE, assert_complete_recording, close_colour, find_in,
                     grab_screen, provider_ranks_off, video_frame_colour, window_state)
from pipewire_session import SPEAKERS

CAMERA = "camera name=Test Camera formats=raw:640x480@30"
TEST_MICROPHONE = "microphone name=Test Microphone"
VIRTUAL_MIC_NODE = "vistrel_virtual_mic"
VIRTUAL_MIC = "Virtual-Microphone"
PUBLISHED_NODE = "vistrel_published_tone"
PUBLISHED = "Published Tone"
PREVIEW_CAPTION = "Режим просмотра"
RECORD_SECONDS = 4.0
# A sine at audiotestsrc's volume peaks near 26000; silence is 0.
TONE_PEAK = 8000
SILENCE_PEAK = 100


@pytest.fixture
def desktop(pipewire):
    """The session with a virtual microphone made as noise filters and virtual-mic setups do,
    and a source that another program publishes."""
    pipewire.load_module("module-null-sink", "media.class=Audio/Source/Virtual",
                         f"sink_name={VIRTUAL_MIC_NODE}", "channel_map=front-left,front-right",
                         f"sink_properties=node.description={VIRTUAL_MIC}")
    pipewire.publish_tone(PUBLISHED_NODE, PUBLISHED)
    return pipewire


def start(launch, desktop, env=None):
    app = launch([CAMERA, TEST_MICROPHONE], sound_server=desktop, env=env)
    app.wait_shown()
    assert app.messages() == [], app.log()
    return app


def microphones(app):
    return find_in(app.tree(), "ListBox2")["items"]


def choose_microphone(app, name):
    """Makes the graph read the microphone `name`: double-clicks its row unless the graph
    already reads it. (Read again through pipewire-pulse after another microphone, a source
    that has no driver of its own sometimes stays silent in PipeWire 0.3.65.)"""
    listed = find_in(app.tree(), "ListBox2")
    if listed["items"][listed["currentRow"]] == name:
        return
    app.dblclick("ListBox2", row=microphones(app).index(name))
    app.wait_for(lambda: app.messages() or app.find("Form1")["title"] == PREVIEW_CAPTION,
                 what=f"the graph with {name}")
    assert app.messages() == [], f"choosing {name}: {app.messages()}\n{app.log()}"


def test_every_microphone_is_listed_once_and_no_output_monitor(desktop, launch):
    app = start(launch, desktop)
    listed = Counter(microphones(app))
    assert listed == Counter([VIRTUAL_MIC, PUBLISHED, "Test Microphone"]), listed
    # Monitors of our output and of the publisher's sink are the server's sources all the same.
    assert {f"{SPEAKERS}.monitor", f"{PUBLISHED_NODE}_in.monitor"} <= set(desktop.source_names())


@pytest.mark.parametrize("pulse_plugin", [True, False], ids=["pulse-plugin", "pipewire-only"])
@pytest.mark.parametrize("microphone", [VIRTUAL_MIC, PUBLISHED])
def test_a_recording_from_a_pipewire_microphone_has_sound_as_long_as_its_picture(
        desktop, launch, microphone, pulse_plugin):
    # Without the PulseAudio plugin only PipeWire's provider lists the microphones: the
    # virtual one comes with a pipewiresink there. (Read through pipewiresrc, the source that
    # pw-loopback publishes sometimes stops after a tenth of a second in PipeWire 0.3.65; the
    # file then keeps its length in silence.)
    env = None if pulse_plugin else {
        "GST_PLUGIN_FEATURE_RANK": provider_ranks_off(keep=("pipewiredeviceprovider",))}
    app = start(launch, desktop, env)
    assert Counter(microphones(app))[microphone] == 1, microphones(app)
    choose_microphone(app, microphone)

    app.click("Button1")
    app.wait_for(lambda: app.find("StatusBar1")["text"], what="the file in the status bar")
    time.sleep(RECORD_SECONDS)
    app.click("Button2")
    app.wait_for(lambda: window_state(app.tree()) == PREVIEW_STATE, what="the preview state")
    assert app.messages() == []

    [path] = app.records()
    _, video_s = assert_complete_recording(path)
    assert video_s >= RECORD_SECONDS - 1, video_s


def test_live_listening_plays_the_chosen_microphone_on_the_output(desktop, launch):
    app = start(launch, desktop)
    monitor = f"{SPEAKERS}.monitor"
    choose_microphone(app, PUBLISHED)
    # Sound through the server starts after up to about 1.4 s of silence.
    deadline = time.monotonic() + 10
    peak = 0
    while peak < TONE_PEAK and time.monotonic() < deadline:
        peak = desktop.loudest_sample(monitor, 1.0)
    assert peak >= TONE_PEAK, f"the output's loudest sample was {peak}\n{app.log()}"

    choose_microphone(app, VIRTUAL_MIC)
    time.sleep(2)
    assert desktop.loudest_sample(monitor, 1.5) <= SILENCE_PEAK


# --- a camera that only PipeWire publishes (libcamera's and virtual cameras) ---

PW_CAMERA = "PW-Camera"
BLUE = "#2080c0"
ORANGE = "#c08040"
# YUY2 and the conversions on the way to the screen move a solid colour a little.
COLOUR_TOLERANCE = 12
# The crash this guards against came 1-2 s after the preview started.
WATCHED_SECONDS = 3.0


def argb(colour):
    """videotestsrc's foreground-color for "#rrggbb"."""
    return f"0xff{colour[1:]}"


def panel_shows(app, colour):
    """True when the inside of Panel1 on the screen is `colour` throughout."""
    panel = app.find("Panel1")
    inset = 4
    rgb = grab_screen(panel["global"]["x"] + inset, panel["global"]["y"] + inset,
                      panel["geometry"]["w"] - 2 * inset, panel["geometry"]["h"] - 2 * inset)
    lows = tuple(min(rgb[channel::3]) for channel in range(3))
    highs = tuple(max(rgb[channel::3]) for channel in range(3))
    return (close_colour(lows, colour, COLOUR_TOLERANCE)
            and close_colour(highs, colour, COLOUR_TOLERANCE))


def wait_for_panel(app, colour, timeout=10):
    app.wait_for(lambda: panel_shows(app, colour), timeout=timeout,
                 what=f"Panel1 showing {colour}", interval=0.2)


def cameras(app):
    return find_in(app.tree(), "ListBox1")["items"]


@pytest.fixture
def pw_camera(pipewire):
    """A session whose only camera is a node that PipeWire alone knows, showing blue."""
    pipewire.publish_camera(PW_CAMERA, colour=argb(BLUE))
    return pipewire


def start_with_pw_camera(launch, session):
    # No test camera: the PipeWire node is the camera the program previews.
    app = launch([TEST_MICROPHONE], sound_server=session)
    app.wait_shown()
    assert app.messages() == [], app.log()
    return app


def test_a_pipewire_only_camera_is_listed_once_and_previews_start_after_start(pw_camera,
                                                                              launch):
    for attempt in range(10):
        # Published anew for every start, as the crash came most often then. (A node that
        # pipewiresink publishes in PipeWire 0.3.65 also runs dry after a few readers have
        # come and gone: a new one gives pictures to each.)
        if attempt:
            pw_camera.unpublish(PW_CAMERA)
            pw_camera.publish_camera(PW_CAMERA, colour=argb(BLUE))
        app = start_with_pw_camera(launch, pw_camera)
        assert cameras(app) == [PW_CAMERA], cameras(app)
        wait_for_panel(app, BLUE)
        time.sleep(WATCHED_SECONDS)
        assert app.running(), f"start {attempt + 1} ended: {app.process.returncode}\n{app.log()}"
        assert app.messages() == [], app.messages()
        assert app.close() == 0, f"start {attempt + 1}:\n{app.log()}"
        app.discard()


def test_a_recording_from_a_pipewire_only_camera_has_picture_and_sound(pw_camera, launch):
    app = start_with_pw_camera(launch, pw_camera)
    wait_for_panel(app, BLUE)
    app.click("Button1")
    app.wait_for(lambda: app.find("StatusBar1")["text"], what="the file in the status bar")
    time.sleep(RECORD_SECONDS)
    app.click("Button2")
    app.wait_for(lambda: window_state(app.tree()) == PREVIEW_STATE, what="the preview state")
    assert app.messages() == [], app.log()

    [path] = app.records()
    _, video_s = assert_complete_recording(path)
    assert video_s >= RECORD_SECONDS - 1, video_s
    assert close_colour(video_frame_colour(path, video_s / 2), BLUE, COLOUR_TOLERANCE)


def test_a_pipewire_only_camera_published_anew_while_the_preview_runs(pw_camera, launch):
    app = start_with_pw_camera(launch, pw_camera)
    wait_for_panel(app, BLUE)
    for colour in (ORANGE, BLUE):
        pw_camera.unpublish(PW_CAMERA)
        pw_camera.publish_camera(PW_CAMERA, colour=argb(colour))
        time.sleep(WATCHED_SECONDS)
        assert app.running(), f"ended: {app.process.returncode}\n{app.log()}"
    assert app.close() == 0, app.log()
