"""The harness's own tools on things whose answer is known: files ffmpeg makes and breaks, and
the X screen under a window of one colour. A tool that cannot see a fault would let every
end-to-end test pass."""

import subprocess
import sys
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "e2e"))

from harness import (CoverWindow, decodes_cleanly, ffprobe, grab_screen,  # noqa: E402
                     need_display, pixel)


@pytest.fixture
def clip(tmp_path):
    """Two seconds of Motion JPEG at 10 frames per second, in an AVI file."""
    path = tmp_path / "clip.avi"
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi",
                    "-i", "testsrc=size=160x120:rate=10", "-t", "2", "-c:v", "mjpeg", str(path)],
                   check=True, timeout=60)
    return path


def test_ffprobe_reads_streams_and_counts_frames(clip):
    info = ffprobe(clip, count_frames=True)
    (video,) = info["streams"]
    assert (video["codec_name"], video["width"], video["height"]) == ("mjpeg", 160, 120)
    assert video["nb_read_frames"] == "20"
    assert float(info["format"]["duration"]) == pytest.approx(2.0, abs=0.1)


def test_decodes_cleanly_tells_a_whole_file_from_a_damaged_one(clip, tmp_path):
    assert decodes_cleanly(clip)
    data = bytearray(clip.read_bytes())
    for offset in range(len(data) // 3, len(data) - 1000, 97):
        data[offset] ^= 0x55
    damaged = tmp_path / "damaged.avi"
    damaged.write_bytes(data)
    result = decodes_cleanly(damaged)
    assert not result
    assert result.errors


def wait_until(predicate, timeout=10.0):
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, "timed out"
        time.sleep(0.05)


def test_screen_grab_sees_a_window_moved_over_a_place_and_away():
    need_display()
    with CoverWindow("#ff0000", 200, 200, 120, 90) as cover:
        def centre_colour():
            x, y, w, h = cover.geometry()
            return pixel(grab_screen(x + w // 2 - 2, y + h // 2 - 2, 4, 4), 4, 2, 2)

        wait_until(lambda: centre_colour() == (255, 0, 0))
        x, y, w, h = cover.geometry()
        cover.move(700, 600)
        wait_until(lambda: cover.geometry()[:2] != (x, y))
        # What the window covered before shows again.
        wait_until(lambda: pixel(grab_screen(x + w // 2, y + h // 2, 1, 1), 1, 0, 0)
                   != (255, 0, 0))
        assert centre_colour() == (255, 0, 0)
