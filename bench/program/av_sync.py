"""Picture and sound of a recorded file, read as a player reads an AVI: frame n at n / rate,
sample n at n / sample rate. Finds the flashes of a flashing test camera (camera flash=MS),
the clicks of a clicking test microphone (microphone click=MS), and their offsets.

    python3 bench/program/av_sync.py FILE.avi     # prints flashes, clicks and offsets
"""

import subprocess
import sys
from array import array

TOOL_TIMEOUT_S = 120
# A flash is a white square (luma 235 of 255) in the top left corner of a darker picture; the
# middle of it is read, away from the blur of the JPEG blocks' edges.
FLASH_LUMA = 200
FLASH_CROP = "crop=8:8:2:2"
# A click is a burst near full scale on silence; the onset is its first loud sample.
CLICK_LEVEL = 8000
CLICK_QUIET_S = 0.05


def video_rate(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                          "stream=r_frame_rate", "-of", "csv=p=0", str(path)],
                         capture_output=True, text=True, timeout=TOOL_TIMEOUT_S, check=True)
    num, den = map(int, out.stdout.strip().split("/"))
    return num / den


def frame_brightness(path):
    """Mean luma (0-255) of the flash corner of every video frame, in file order."""
    width, height = 8, 8
    raw = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", str(path), "-map", "0:v:0",
                          "-vsync", "passthrough", "-vf", FLASH_CROP,
                          "-pix_fmt", "gray", "-f", "rawvideo", "-"],
                         capture_output=True, timeout=TOOL_TIMEOUT_S, check=True).stdout
    size = width * height
    return [sum(raw[i:i + size]) / size for i in range(0, len(raw) - size + 1, size)]


def sound(path, rate=48000):
    """The first channel of the sound, as signed 16-bit samples at `rate`."""
    raw = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", str(path), "-map", "0:a:0",
                          "-ac", "1", "-ar", str(rate), "-f", "s16le", "-"],
                         capture_output=True, timeout=TOOL_TIMEOUT_S, check=True).stdout
    samples = array("h")
    samples.frombytes(raw[:len(raw) // 2 * 2])
    if sys.byteorder != "little":
        samples.byteswap()
    return samples


def flashes(brightness, fps):
    """File times (s) of the frames where a flash begins."""
    times = []
    for n, luma in enumerate(brightness):
        if luma >= FLASH_LUMA and (n == 0 or brightness[n - 1] < FLASH_LUMA):
            times.append(n / fps)
    return times


def clicks(samples, rate):
    """File times (s) of click onsets: a loud sample after CLICK_QUIET_S of quiet."""
    times = []
    quiet_needed = int(CLICK_QUIET_S * rate)
    quiet = quiet_needed
    for n, value in enumerate(samples):
        if abs(value) >= CLICK_LEVEL:
            if quiet >= quiet_needed:
                times.append(n / rate)
            quiet = 0
        else:
            quiet += 1
    return times


def pair(flash_times, click_times, within_s=0.1):
    """(flash time, click time - flash time) for each flash with a click within `within_s`."""
    pairs = []
    for flash in flash_times:
        nearest = min(click_times, key=lambda c: abs(c - flash), default=None)
        if nearest is not None and abs(nearest - flash) <= within_s:
            pairs.append((flash, nearest - flash))
    return pairs


def offsets(path):
    """(fps, flash corner brightness per frame, flash times, click times, pairs) of a recorded
    file."""
    fps = video_rate(path)
    brightness = frame_brightness(path)
    rate = 48000
    flash_times = flashes(brightness, fps)
    click_times = clicks(sound(path, rate), rate)
    return fps, brightness, flash_times, click_times, pair(flash_times, click_times)


def main():
    fps, brightness, flash_times, click_times, pairs = offsets(sys.argv[1])
    print(f"{len(brightness)} frames at {fps:g}/s = {len(brightness) / fps:.3f} s")
    print(f"flashes {len(flash_times)}, clicks {len(click_times)}")
    for flash, offset in pairs:
        print(f"  flash at {flash:8.3f} s  sound {1000 * offset:+7.1f} ms")


if __name__ == "__main__":
    main()
