# shellcheck shell=bash
# Sourced by cpu.sh and soak.sh (with their arguments): builds the program, the probe and the test devices in
# $build_dir and exports what the drivers need. A build folder without a cache is configured
# as the project builds by default (RelWithDebInfo); an existing one is used as it stands.
source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# Quiet unless it fails.
quietly() {
    local output
    if ! output=$("$@" 2>&1); then
        printf '%s\n' "$output" >&2
        return 1
    fi
}
# The first argument of the sourcing script, unless it is an option, names the build folder.
build_dir=$source_dir/build-bench-program
if [[ $# -gt 0 && $1 != -* ]]; then
    build_dir=$1
    shift
fi
build_dir=$(realpath -m "$build_dir")
"$source_dir/tools/deps.sh" bench
if [[ ! -f $build_dir/CMakeCache.txt ]]; then
    quietly cmake -S "$source_dir" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DVISTREL_WERROR=ON
fi
quietly cmake --build "$build_dir" --target vistrel vistrelprobe gstvistreltest -j2

export VISTREL_BIN=$build_dir/app/vistrel
export VISTREL_PROBE=$build_dir/tests/probe/plugins/generic
export VISTREL_TEST_DEVICES=$build_dir/tests/devices/plugin
# Debian's interpreter, which has the harness's modules, whatever python3 is first on PATH.
python=/usr/bin/python3
[[ -x $python ]] || python=python3
echo "build: $build_dir ($(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$build_dir/CMakeCache.txt"))"
