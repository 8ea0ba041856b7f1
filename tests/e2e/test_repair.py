"""The repair of cut recordings at start-up: it holds up neither the window nor the preview,
says what it repaired when it is done, and a close while it runs ends the program at once."""

import os
import subprocess

from harness import find_in

DEVICES = ["camera name=Test Camera formats=raw:640x480@30", "microphone name=Test Microphone"]
REPAIRED = "Восстановлено файлов: 1"


def cut_recording(path, keep=2 / 3):
    """A recording made by the multiplexer, cut at two thirds as a crash leaves it (`keep` of
    1: whole)."""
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


def head_of(path):
    with open(path, "rb") as f:
        return f.read(4096)


def riff_size(path):
    with open(path, "rb") as f:
        head = f.read(8)
    return int.from_bytes(head[4:8], "little")


def test_a_cut_recording_is_repaired_behind_the_window_and_the_count_shown(launch):
    complete = []

    def prepare(tmp):
        (tmp / "Records").mkdir()
        cut_recording(tmp / "Records" / "cut.avi")
        # A whole recording beside it is neither counted nor written.
        whole = cut_recording(tmp / "Records" / "whole.avi", keep=1)
        complete.append(whole.read_bytes())

    app = launch(DEVICES, prepare=prepare)
    app.wait_shown()
    app.wait_for(lambda: find_in(app.tree(), "StatusBar1")["text"] == REPAIRED, timeout=30,
                 what="the repair's count in the status bar")
    path = app.tmp / "Records" / "cut.avi"
    assert riff_size(path) + 8 == path.stat().st_size, "the file is not whole"
    assert (app.tmp / "Records" / "whole.avi").read_bytes() == complete[0]
    assert app.messages() == []


def test_a_huge_file_holds_up_nothing_and_a_close_while_it_is_repaired_is_prompt(launch):
    # A cut recording followed by 256 GB of nothing (a sparse file): the repair looks through
    # all of it for a chunk to go on from, which takes far longer than the test.
    heads = []

    def prepare(tmp):
        (tmp / "Records").mkdir()
        path = cut_recording(tmp / "Records" / "huge.avi")
        os.truncate(path, 256 << 30)
        heads.append(head_of(path))

    app = launch(DEVICES, prepare=prepare)
    app.wait_shown(timeout=20)
    app.wait_for(lambda: find_in(app.tree(), "Timer1")["active"], timeout=10,
                 what="the motion monitor of the preview")
    assert app.messages() == []
    path = app.tmp / "Records" / "huge.avi"
    assert find_in(app.tree(), "StatusBar1")["text"] == "", "the repair was done already"

    # Waiting for the repair would take minutes.
    assert app.close(timeout=15) == 0
    assert path.stat().st_size == 256 << 30 and head_of(path) == heads[0], \
        "a file the repair did not finish was written"
