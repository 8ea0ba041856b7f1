"""The repair of cut recordings at start-up: it holds up neither the window nor the preview,
says what it repaired when it is done, and a close while it runs ends the program at once; a
recording the program was killed in is as whole as a closed one once repaired."""

import os

import pytest

from harness import assert_complete_recording, cut_recording, find_in, stream_seconds

DEVICES = ["camera name=Test Camera formats=raw:640x480@30", "microphone name=Test Microphone"]
REPAIRED = "Восстановлено файлов: 1. Не удалось восстановить файлов: 1"


def head_of(path):
    with open(path, "rb") as f:
        return f.read(4096)


def riff_size(path):
    with open(path, "rb") as f:
        head = f.read(8)
    return int.from_bytes(head[4:8], "little")


def middle_of_last_picture(data):
    """Where the last whole picture of a killed recording's movi list is half written."""
    pos = data.index(b"movi") + 4
    middle = None
    while pos + 8 <= len(data) and data[pos:pos + 4] in (b"00db", b"01wb"):
        size = int.from_bytes(data[pos + 4:pos + 8], "little")
        if pos + 8 + size > len(data):
            break
        if data[pos:pos + 4] == b"00db":
            middle = pos + 8 + size // 2
        pos += 8 + size + (size & 1)
    assert middle is not None, "no picture in the killed recording"
    return middle


def test_a_cut_recording_is_repaired_behind_the_window_and_the_counts_shown(launch):
    complete = []

    def prepare(tmp):
        (tmp / "Records").mkdir()
        cut_recording(tmp / "Records" / "cut.avi")
        # A whole recording beside it is neither counted nor written.
        whole = cut_recording(tmp / "Records" / "whole.avi", keep=1)
        complete.append(whole.read_bytes())
        # Cut inside its header: nothing in it can be saved, and the user is told.
        short = cut_recording(tmp / "Records" / "short.avi", keep=1)
        short.write_bytes(short.read_bytes()[:300])
        complete.append(short.read_bytes())

    app = launch(DEVICES, prepare=prepare)
    app.wait_shown()
    app.wait_for(lambda: find_in(app.tree(), "StatusBar1")["text"] == REPAIRED, timeout=30,
                 what="the repair's count in the status bar")
    path = app.tmp / "Records" / "cut.avi"
    assert riff_size(path) + 8 == path.stat().st_size, "the file is not whole"
    assert (app.tmp / "Records" / "whole.avi").read_bytes() == complete[0]
    assert (app.tmp / "Records" / "short.avi").read_bytes() == complete[1]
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


@pytest.mark.parametrize("microphone", ["", " latency=1500"], ids=["prompt sound", "late sound"])
def test_a_recording_killed_midway_is_repaired_whole_its_sound_ending_with_its_picture(
        launch, microphone):
    # A sound server that hands sound over late leaves the file's sound behind its picture.
    first = launch([DEVICES[0], DEVICES[1] + microphone])
    first.wait_shown()
    first.click("Button1")
    first.wait_for(lambda: find_in(first.tree(), "StatusBar1")["text"], what="the recording")
    [path] = first.records()
    # A few seconds in: the multiplexer writes sound ahead of the picture, and the encoder is
    # inside a picture most of the time.
    first.wait_for(lambda: path.stat().st_size > 2_000_000, timeout=30, interval=0.2,
                   what="two megabytes recorded")
    first.kill()
    killed = path.read_bytes()
    assert riff_size(path) + 8 != len(killed), "the killed recording is whole already"
    # Wherever the kill fell, the file ends inside a picture, as a crash there leaves it.
    cut = killed[:middle_of_last_picture(killed)]

    def prepare(tmp):
        (tmp / "Records").mkdir()
        (tmp / "Records" / "killed.avi").write_bytes(cut)

    second = launch(DEVICES, prepare=prepare)
    second.wait_shown()
    second.wait_for(lambda: find_in(second.tree(), "StatusBar1")["text"] ==
                    "Восстановлено файлов: 1", timeout=30, what="the repair's count")
    repaired = second.tmp / "Records" / "killed.avi"
    # An index, both streams, every picture decoded without a word.
    _, video_s = assert_complete_recording(repaired)
    audio_s = stream_seconds(repaired, "a:0")
    assert abs(audio_s - video_s) <= 1 / 30, f"video {video_s:.3f} s, sound {audio_s:.3f} s"
