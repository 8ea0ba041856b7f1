#!/usr/bin/env bash
# Record on motion and the seconds before it, measured on recorded files: picture and sound in
# step, how much of a motion-started file comes before the change, the idle preview's CPU with
# record on motion checked. In a headless session of its own. Not part of the test run.
#
#   bench/program/precapture.sh [build-dir] [sync] [motion] [cpu] [--seconds S] [--runs N]
#
# PRECAPTURE_BIN=path measures another build of the program (an earlier one, for the figures
# before a change) with this build's probe and test devices.
# Build dir default: build-bench-program beside the sources. See bench/README.md.
set -euo pipefail
# shellcheck source=bench/program/build.sh
source "$(dirname "${BASH_SOURCE[0]}")/build.sh"
export VISTREL_BIN=${PRECAPTURE_BIN:-$VISTREL_BIN}
exec "$source_dir/tests/run-headless.sh" "$python" "$source_dir/bench/program/precapture.py" "$@"
