#!/usr/bin/env bash
# Runs a command in a private headless session and returns its exit status:
#   tests/run-headless.sh ctest --test-dir build -L xvfb
# Starts Xvfb on a free display with a window manager (openbox), and, only where no sound
# server answers and PulseAudio is installed (CI), a private PulseAudio with a null sink.
# A sound server the user has (PipeWire on desktops) is left alone. Everything started here
# is stopped and removed on the way out, whatever happens.
set -euo pipefail

if [ "$#" -eq 0 ]; then
    echo "usage: $0 command [args...]" >&2
    exit 2
fi

for tool in Xvfb openbox xprop; do
    if ! command -v "$tool" >/dev/null; then
        echo "run-headless: $tool is not installed" >&2
        exit 2
    fi
done

work_dir=$(mktemp -d "${TMPDIR:-/tmp}/vistrel-headless.XXXXXX")
xvfb_pid=""
wm_pid=""
command_pid=""
pulse_started=""

cleanup() {
    local status=$?
    trap - EXIT INT TERM HUP
    if [ -n "$command_pid" ] && kill -0 "$command_pid" 2>/dev/null; then
        kill -TERM "$command_pid" 2>/dev/null || true
        wait "$command_pid" 2>/dev/null || true
    fi
    if [ -n "$pulse_started" ]; then
        pulseaudio --kill 2>/dev/null || true
    fi
    if [ -n "$wm_pid" ]; then
        kill -TERM "$wm_pid" 2>/dev/null || true
        wait "$wm_pid" 2>/dev/null || true
    fi
    if [ -n "$xvfb_pid" ]; then
        kill -TERM "$xvfb_pid" 2>/dev/null || true
        wait "$xvfb_pid" 2>/dev/null || true
    fi
    rm -rf "$work_dir"
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# Waits up to $1 tenths of a second for the command after it to succeed.
wait_until() {
    local tenths=$1
    shift
    for _ in $(seq "$tenths"); do
        if "$@" >/dev/null 2>&1; then return 0; fi
        sleep 0.1
    done
    return 1
}

# Xvfb picks a free display itself and writes its number to the file descriptor.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset \
    3>"$work_dir/display" >"$work_dir/xvfb.log" 2>&1 &
xvfb_pid=$!
display_known() { [ -s "$work_dir/display" ] && kill -0 "$xvfb_pid"; }
if ! wait_until 100 display_known; then
    echo "run-headless: Xvfb did not start:" >&2
    cat "$work_dir/xvfb.log" >&2
    exit 1
fi
export DISPLAY=":$(tr -d '[:space:]' <"$work_dir/display")"

# Qt wants a private runtime folder; as root in CI there may be none.
if [ -z "${XDG_RUNTIME_DIR:-}" ] || [ ! -d "$XDG_RUNTIME_DIR" ]; then
    mkdir -m 0700 "$work_dir/runtime"
    export XDG_RUNTIME_DIR="$work_dir/runtime"
fi

# openbox keeps its cache under XDG_CACHE_HOME: give it ours, so nothing lands in $HOME.
XDG_CACHE_HOME="$work_dir/cache" openbox --sm-disable >"$work_dir/openbox.log" 2>&1 &
wm_pid=$!
# No pipe into grep -q: under pipefail, xprop cut off by SIGPIPE would count as failure.
wm_running() {
    kill -0 "$wm_pid" && [[ $(xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null) == *"window id"* ]]
}
if ! wait_until 100 wm_running; then
    echo "run-headless: the window manager did not start:" >&2
    cat "$work_dir/openbox.log" >&2
    exit 1
fi

sound_server_answers() { command -v pactl >/dev/null && timeout 5 pactl info >/dev/null 2>&1; }
if command -v pulseaudio >/dev/null && command -v pactl >/dev/null && ! sound_server_answers; then
    # Server and clients must share one runtime folder.
    mkdir -m 0700 "$work_dir/pulse-runtime"
    export XDG_RUNTIME_DIR="$work_dir/pulse-runtime"
    # Its cookie and state folder would otherwise be made in $HOME.
    export PULSE_COOKIE="$work_dir/pulse-cookie"
    pulse_started=yes
    PULSE_STATE_PATH="$work_dir/pulse-state" pulseaudio --daemonize=yes -n \
        --exit-idle-time=-1 --disallow-exit \
        --load="module-native-protocol-unix auth-cookie=$PULSE_COOKIE" \
        --load="module-null-sink sink_name=vistrel_null" >"$work_dir/pulse.log" 2>&1 || true
    if ! wait_until 100 sound_server_answers; then
        echo "run-headless: the private PulseAudio did not start:" >&2
        cat "$work_dir/pulse.log" >&2
        exit 1
    fi
    export PULSE_SERVER="unix:$XDG_RUNTIME_DIR/pulse/native"
fi

# In the background so that a signal reaches the trap at once; stdin is kept explicitly.
command_status=0
"$@" <&0 &
command_pid=$!
wait "$command_pid" || command_status=$?
command_pid=""
exit "$command_status"
