#!/usr/bin/env bash
# The preview's pictures drawn per second with the sound playing, and the CPU time of drawing a
# JPEG camera's pictures against gst-launch-1.0 decoding them whole, in a headless session of its
# own. Not part of the test run.
#
#   bench/program/preview.sh [build-dir] [drawn] [cost] [--seconds S] [--runs N]
#                            [--sizes 1080 720] [--picture P]
#
# PREVIEW_BIN=path measures another build of the program (an earlier one, for the figures
# before a change) with this build's probe and test devices.
# Build dir default: build-bench-program beside the sources. See bench/README.md.
set -euo pipefail
# shellcheck source=bench/program/build.sh
source "$(dirname "${BASH_SOURCE[0]}")/build.sh"
export VISTREL_BIN=${PREVIEW_BIN:-$VISTREL_BIN}
exec "$source_dir/tests/run-headless.sh" "$python" "$source_dir/bench/program/preview.py" "$@"
