#!/usr/bin/env bash
# Builds bench_motion optimised (-O2) and runs it. Without DISPLAY it starts its own Xvfb for
# the screen rows; the benchmark shows its own window of changing stripes where it reads.
#
#   bench/run.sh [build-dir] [benchmark options...]     (build dir default: build-bench)
set -euo pipefail

source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${1:-$source_dir/build-bench}
shift || true

"$source_dir/tools/deps.sh" bench
cmake -S "$source_dir" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVISTREL_WERROR=ON \
    -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DVISTREL_BENCH=ON -DVISTREL_TESTS=OFF >/dev/null
cmake --build "$build_dir" --target bench_motion -j2

xvfb_pid=
work_dir=
cleanup() {
    if [[ -n $xvfb_pid ]]; then
        kill "$xvfb_pid" 2>/dev/null || true
        wait "$xvfb_pid" 2>/dev/null || true
    fi
    if [[ -n $work_dir ]]; then
        rm -rf "$work_dir"
    fi
}
trap cleanup EXIT

if [[ -z ${DISPLAY:-} ]]; then
    work_dir=$(mktemp -d)
    # -displayfd picks a free display number; -noreset keeps it up between clients.
    Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 3>"$work_dir/display" \
        2>"$work_dir/xvfb.log" &
    xvfb_pid=$!
    for _ in $(seq 100); do
        [[ -s $work_dir/display ]] && break
        sleep 0.1
    done
    if [[ ! -s $work_dir/display ]]; then
        echo "Xvfb did not start:" >&2
        cat "$work_dir/xvfb.log" >&2
        exit 1
    fi
    export DISPLAY=":$(head -n1 "$work_dir/display")"
fi

"$build_dir/bench/bench_motion" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
    --benchmark_min_time=0.2 "$@"
