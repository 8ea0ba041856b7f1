#!/usr/bin/env bash
# Checks the test device plugin through GStreamer's own tools: the device listing, the formats
# offered and negotiated, the failure modes, a recording read back by ffprobe, the control file
# and the microphone's mute and volume.
# Usage: selftest.sh PLUGIN_DIR   (the folder holding libgstvistreltest.so)
set -uo pipefail

plugin_dir=${1:?usage: selftest.sh PLUGIN_DIR}
for tool in gst-inspect-1.0 gst-launch-1.0 gst-device-monitor-1.0 ffprobe ffmpeg; do
    command -v "$tool" >/dev/null || { echo "selftest: $tool is missing" >&2; exit 1; }
done

work=$(mktemp -d)
launcher=
cleanup() {
    [[ -n $launcher ]] && kill "$launcher" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

export GST_PLUGIN_PATH=$plugin_dir
# A registry of our own: nothing is left in the user's cache, and no stale entry hides a rebuild.
export GST_REGISTRY=$work/registry.bin
unset VISTREL_TESTDEV_CONFIG

failures=0
pass() { echo "ok - $1"; }
fail() {
    echo "FAIL - $1" >&2
    [[ $# -gt 1 ]] && printf '%s\n' "$2" | sed 's/^/    /' >&2
    failures=$((failures + 1))
}

# The test devices the monitor lists, one per line: class|name|caps|launch line.
list_devices() {
    timeout 30 gst-device-monitor-1.0 Video/Source Audio/Source 2>"$work/monitor.err" | awk '
        function flush() {
            if (api == "vistreltest") print class "|" name "|" caps "|" launch
            api = ""; name = ""; class = ""; caps = ""; launch = ""; in_caps = 0
        }
        /^Device found:/ { flush(); next }
        /^\tname  : / { sub(/^\tname  : /, ""); name = $0; next }
        /^\tclass : / { sub(/^\tclass : /, ""); class = $0; next }
        /^\tcaps  : / { sub(/^\tcaps  : /, ""); caps = $0; in_caps = 1; next }
        in_caps && /^\t        / { sub(/^\t +/, ""); caps = caps " ; " $0; next }
        /^\tproperties:/ { in_caps = 0; next }
        /device\.api = / { api = $3; next }
        /gst-launch-1\.0 / { sub(/^\t+/, ""); launch = $0; next }
        END { flush() }'
}

names_of() { cut -d'|' -f1,2; }

# Runs a pipeline that ends by itself; output in $work/launch.log.
launch() {
    timeout 20 gst-launch-1.0 "$@" >"$work/launch.log" 2>&1
}

# Mean colour of a frame, scaled to 1 x 1 (or 2 x 1 for left and right halves): "R G B ...".
frame_rgb() { # file frame width
    ffmpeg -v error -i "$1" -vf "select=eq(n\,$2),scale=$3:1" -frames:v 1 -f rawvideo \
        -pix_fmt rgb24 - | od -An -tu1 | xargs
}

near() { # "r g b" "r g b": every channel within 40
    local -a a=($1) b=($2)
    [[ ${#a[@]} -eq 3 && ${#b[@]} -eq 3 ]] || return 1
    for i in 0 1 2; do
        local d=$((a[i] - b[i]))
        ((d < 0)) && d=$((-d))
        ((d <= 40)) || return 1
    done
}

# --- the plugin loads and registers its features (this also builds the registry) ---
inspect=$(timeout 60 gst-inspect-1.0 vistreltest 2>&1)
for feature in vistreltestcamsrc vistreltestmicsrc vistreltestdeviceprovider; do
    if grep -q "$feature" <<<"$inspect"; then pass "plugin has $feature"; else fail "plugin has $feature" "$inspect"; fi
done

# --- default set without a configuration ---
got=$(list_devices | names_of)
want=$'Video/Source|Test Camera\nAudio/Source|Test Microphone'
if [[ $got == "$want" ]]; then pass "default devices"; else fail "default devices" "$got"; fi

# --- a configuration: file order, Cyrillic names, both separators, formats ---
config=$work/devices.conf
ctl=$work/cam1.ctl
{
    echo "# test devices"
    echo "camera name=Камера 1 formats=raw:640x480@30,raw:320x240@30 control=$ctl"
    printf 'camera\tname=JPEG Cam\tformats=jpeg:640x480@30,jpeg:320x240@15\n'
    echo "camera;name=Mixed;formats=yuy2:640x480@30,jpeg:1280x720@30"
    echo "microphone name=Микрофон freq=440 rate=44100 channels=1"
    echo "camera name=Broken fail=make"
    echo "camera name=Dead fail=start"
    echo "camera name=Unplug fail=after:1500"
    echo "microphone name=Test Microphone"
    echo "microphone name=Busy Mic fail=start"
    echo "speaker name=Nothing"
    echo "camera name=Odd formats=raw:640@30"
} >"$config"
export VISTREL_TESTDEV_CONFIG=$config

listing=$(list_devices)
got=$(names_of <<<"$listing")
want='Video/Source|Камера 1
Video/Source|JPEG Cam
Video/Source|Mixed
Audio/Source|Микрофон
Video/Source|Broken
Video/Source|Dead
Video/Source|Unplug
Audio/Source|Test Microphone
Audio/Source|Busy Mic'
if [[ $got == "$want" ]]; then pass "configured devices in file order"; else fail "configured devices in file order" "$got"; fi

if grep -q ':11: .*line ignored' "$work/monitor.err" && grep -q ':12: .*line ignored' "$work/monitor.err"; then
    pass "unusable lines reported"
else
    fail "unusable lines reported" "$(cat "$work/monitor.err")"
fi

caps_of() { grep -F "|$1|" <<<"$listing" | cut -d'|' -f3; }
launch_of() { grep -F "|$1|" <<<"$listing" | cut -d'|' -f4; }
while IFS='=' read -r device expected; do
    got=$(caps_of "$device")
    if [[ $got == "$expected" ]]; then pass "caps of $device"; else fail "caps of $device" "$got"; fi
done <<'EOF'
Камера 1=video/x-raw, format={ (string)YUY2, (string)I420 }, width=640, height=480, framerate=30/1, pixel-aspect-ratio=1/1 ; video/x-raw, format={ (string)YUY2, (string)I420 }, width=320, height=240, framerate=30/1, pixel-aspect-ratio=1/1
JPEG Cam=image/jpeg, width=640, height=480, framerate=30/1, pixel-aspect-ratio=1/1 ; image/jpeg, width=320, height=240, framerate=15/1, pixel-aspect-ratio=1/1
Mixed=video/x-raw, format=YUY2, width=640, height=480, framerate=30/1, pixel-aspect-ratio=1/1 ; image/jpeg, width=1280, height=720, framerate=30/1, pixel-aspect-ratio=1/1
Микрофон=audio/x-raw, format=S16LE, layout=interleaved, rate=44100, channels=1
Test Microphone=audio/x-raw, format=S16LE, layout=interleaved, rate={ (int)48000, (int)44100 }, channels={ (int)2, (int)1 }
EOF

# The monitor shows the element each device makes; fail=make makes none.
if [[ $(launch_of "JPEG Cam") == *"vistreltestcamsrc device-name="* &&
    $(launch_of "Микрофон") == *"vistreltestmicsrc device-name="* &&
    $(launch_of "Broken") != *vistreltest* ]]; then
    pass "devices create their elements, fail=make none"
else
    fail "devices create their elements, fail=make none" "$listing"
fi

for empty in "" "$work/empty.conf" "$work/missing.conf"; do
    : >"$work/empty.conf"
    got=$(VISTREL_TESTDEV_CONFIG=$empty list_devices)
    if [[ -z $got ]]; then pass "no devices for '${empty##*/}'"; else fail "no devices for '${empty##*/}'" "$got"; fi
done

# --- formats: downstream chooses among the offered ones, and only those ---
while IFS='|' read -r device filter expected; do
    out=$work/format.avi
    rm -f "$out"
    launch vistreltestcamsrc device-name="$device" ! "$filter" ! identity eos-after=5 \
        ! avimux ! filesink location="$out"
    status=$?
    got=$(ffprobe -v error -select_streams v -show_entries stream=codec_name,width,height \
        -of csv=p=0 "$out" 2>/dev/null)
    [[ $expected == refused ]] && { [[ $status -ne 0 ]] && got=refused || got="ran: $got"; }
    if [[ $got == "$expected" ]]; then pass "$device with $filter"; else fail "$device with $filter" "$got"; fi
done <<'EOF'
Камера 1|video/x-raw,format=YUY2,width=320,height=240|rawvideo,320,240
Камера 1|video/x-raw,format=I420|rawvideo,640,480
JPEG Cam|image/jpeg,width=320,height=240|mjpeg,320,240
Mixed|image/jpeg|mjpeg,1280,720
Mixed|video/x-raw|rawvideo,640,480
Камера 1|video/x-raw,width=800|refused
JPEG Cam|video/x-raw|refused
EOF

# --- failures ---
while IFS='|' read -r element device message; do
    launch "$element" device-name="$device" ! fakesink
    status=$?
    if [[ $status -ne 0 && $status -ne 124 ]] && grep -qF "$message" "$work/launch.log"; then
        pass "$device: $message"
    else
        fail "$device: $message" "status $status; $(cat "$work/launch.log")"
    fi
done <<'EOF'
vistreltestcamsrc|Dead|Device "Dead" is busy.
vistreltestmicsrc|Busy Mic|Device "Busy Mic" is busy.
vistreltestcamsrc|Broken|Could not open "Broken".
vistreltestcamsrc|Nobody|No test camera "Nobody".
vistreltestcamsrc|Unplug|Device "Unplug" was lost.
EOF
if grep -q "Setting pipeline to PLAYING" "$work/launch.log"; then
    pass "Unplug streams before it is lost"
else
    fail "Unplug streams before it is lost" "$(cat "$work/launch.log")"
fi

# A camera streams to one element at a time; another camera is free meanwhile.
launch vistreltestcamsrc device-name=Mixed ! fakesink \
    vistreltestcamsrc device-name=Mixed ! fakesink
status=$?
if [[ $status -ne 0 && $status -ne 124 ]] && grep -qF 'Device "Mixed" is busy.' "$work/launch.log"; then
    pass "a camera in use is busy"
else
    fail "a camera in use is busy" "status $status; $(cat "$work/launch.log")"
fi
launch vistreltestcamsrc device-name=Mixed ! identity eos-after=5 ! fakesink \
    vistreltestcamsrc device-name="JPEG Cam" ! identity eos-after=5 ! fakesink
status=$?
if [[ $status -eq 0 ]]; then pass "two cameras at once"; else fail "two cameras at once" "$(cat "$work/launch.log")"; fi

# --- a recording of camera and microphone, with the picture changed half way ---
echo '#ff0000' >"$ctl"
recording=$work/recording.avi
gst-launch-1.0 -e vistreltestcamsrc device-name="Камера 1" \
    ! video/x-raw,format=I420,width=320,height=240 ! jpegenc ! queue ! avimux name=mux \
    ! filesink location="$recording" \
    vistreltestmicsrc device-name="Test Microphone" ! queue ! mux. >"$work/record.log" 2>&1 &
launcher=$!
for _ in $(seq 100); do
    grep -q "Setting pipeline to PLAYING" "$work/record.log" && break
    sleep 0.1
done
sleep 1
echo '#0000ff' >"$ctl"
sleep 1
kill -INT "$launcher" 2>/dev/null
for _ in $(seq 100); do kill -0 "$launcher" 2>/dev/null || break; sleep 0.1; done
kill "$launcher" 2>/dev/null
wait "$launcher"
status=$?
launcher=

streams=$(ffprobe -v error -show_entries stream=codec_name,width,height,sample_rate,channels \
    -of csv=p=0 "$recording" 2>&1)
want=$'mjpeg,320,240\npcm_s16le,48000,2'
if [[ $status -eq 0 && $streams == "$want" ]]; then
    pass "recording has both streams"
else
    fail "recording has both streams" "status $status; $streams; $(tail -5 "$work/record.log")"
fi
duration=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$recording" 2>&1)
if awk -v d="$duration" 'BEGIN { exit !(d >= 1.5 && d <= 4.0) }'; then
    pass "recording lasts about 2 s ($duration s)"
else
    fail "recording lasts about 2 s" "$duration"
fi
frames=$(ffprobe -v error -count_frames -select_streams v -show_entries stream=nb_read_frames \
    -of csv=p=0 "$recording" 2>/dev/null)
first=$(frame_rgb "$recording" 0 1)
last=$(frame_rgb "$recording" $((${frames:-1} - 1)) 1)
if near "$first" "255 0 0" && near "$last" "0 0 255"; then
    pass "control file changes the colour while recording"
else
    fail "control file changes the colour while recording" "first $first, last $last of $frames"
fi

# --- a pattern from the control file, and the default picture ---
picture() { # control text -> colours of the left and right halves of the first frame
    if [[ -n $1 ]]; then echo "$1" >"$ctl"; else rm -f "$ctl"; fi
    launch vistreltestcamsrc device-name="Камера 1" ! video/x-raw,format=I420 \
        ! identity eos-after=2 ! avimux ! filesink location="$work/picture.avi" &&
        frame_rgb "$work/picture.avi" 0 2
}
read -r -a px <<<"$(picture smpte)"
if [[ ${#px[@]} -eq 6 ]] && ! near "${px[*]:0:3}" "${px[*]:3:3}"; then
    pass "pattern smpte"
else
    fail "pattern smpte" "${px[*]}"
fi
read -r -a px <<<"$(picture "")"
if near "${px[*]:0:3}" "128 128 128" && near "${px[*]:3:3}" "128 128 128"; then
    pass "grey without a control file"
else
    fail "grey without a control file" "${px[*]}"
fi

# --- a camera whose exposure settles: black first, its colour after the warm-up ---
echo "camera name=Warm warmup=1000" >>"$config"
if launch vistreltestcamsrc device-name=Warm ! video/x-raw,format=I420 ! identity eos-after=45 \
    ! avimux ! filesink location="$work/warm.avi"; then
    first=$(frame_rgb "$work/warm.avi" 0 1)
    middle=$(frame_rgb "$work/warm.avi" 15 1)
    last=$(frame_rgb "$work/warm.avi" 40 1)
fi
if near "${first:-}" "0 0 0" && near "${middle:-}" "64 64 64" && near "${last:-}" "128 128 128"; then
    pass "warm-up brightens the picture from black"
else
    fail "warm-up brightens the picture from black" "first ${first:-}, middle ${middle:-}, last ${last:-}"
fi

# --- the microphone's own mute and volume ---
loudness() { # element properties... -> mean volume in dB
    launch vistreltestmicsrc device-name="Test Microphone" "$@" ! identity eos-after=40 \
        ! wavenc ! filesink location="$work/sound.wav" &&
        ffmpeg -hide_banner -i "$work/sound.wav" -af volumedetect -f null - 2>&1 |
        sed -n 's/.*mean_volume: \(-\?[0-9.]*\) dB.*/\1/p'
}
loud=$(loudness)
muted=$(loudness mute=true)
quiet=$(loudness volume=0.1)
if awk -v l="$loud" -v m="$muted" -v q="$quiet" \
    'BEGIN { exit !(l != "" && l > -10 && m != "" && m < -80 && q != "" && l - q > 15 && l - q < 25) }'; then
    pass "microphone mute and volume (${loud} / ${muted} / ${quiet} dB)"
else
    fail "microphone mute and volume" "loud '$loud', muted '$muted', volume 0.1 '$quiet'"
fi

# --- flashes and clicks, every 500 ms of running time ---
echo "#101010" >"$work/flash.ctl"
printf 'camera name=Flash formats=i420:320x240@30 flash=500 control=%s\nmicrophone name=Click click=500 rate=48000 channels=1\n' \
    "$work/flash.ctl" >"$work/pulse.conf"
export VISTREL_TESTDEV_CONFIG=$work/pulse.conf
launch vistreltestcamsrc device-name=Flash ! identity eos-after=50 ! jpegenc ! avimux \
    ! filesink location="$work/flash.avi"
launch vistreltestmicsrc device-name=Click ! identity eos-after=80 ! wavenc \
    ! filesink location="$work/click.wav"
pulses=$(python3 - "$work/flash.avi" "$work/click.wav" <<'PY' 2>&1
import subprocess, sys
from array import array
def decode(path, *args):
    return subprocess.run(["ffmpeg", "-v", "error", "-i", path, *args, "-"], check=True,
                          capture_output=True, timeout=60).stdout
corner = decode(sys.argv[1], "-vf", "crop=8:8:2:2", "-pix_fmt", "gray", "-f", "rawvideo")
lumas = [sum(corner[i:i + 64]) / 64 for i in range(0, len(corner), 64)]
flashes = [n for n, luma in enumerate(lumas) if luma > 200]
samples = array("h", decode(sys.argv[2], "-f", "s16le"))
loud = [n for n, value in enumerate(samples) if abs(value) > 20000]
onsets = [n for i, n in enumerate(loud) if i == 0 or n - loud[i - 1] > 1000]
lengths = [sum(1 for n in loud if o <= n < o + 1000) for o in onsets]
ok = (len(flashes) >= 2 and all(b - a == 15 for a, b in zip(flashes, flashes[1:]))
      and all(luma < 60 for n, luma in enumerate(lumas) if n not in flashes)
      # The stream may start a little after the first instant, inside its click.
      and len(onsets) >= 3 and all(b - a == 24000 for a, b in zip(onsets[1:], onsets[2:]))
      and all(length == 96 for length in lengths[1:]))
print(f"flash frames {flashes}, click samples {onsets}, loud samples each {lengths}")
sys.exit(0 if ok else 1)
PY
)
if [[ $? -eq 0 ]]; then pass "flashes and clicks ($pulses)"; else fail "flashes and clicks" "$pulses"; fi
unset VISTREL_TESTDEV_CONFIG

if ((failures > 0)); then
    echo "selftest: $failures check(s) failed" >&2
    exit 1
fi
echo "selftest: all checks passed"
