#!/usr/bin/env bash
# Start-up time: starting the program to the first camera frame in its panel, against
# gst-launch-1.0 drawing the same test camera, in a headless session of its own.
#
#   bench/program/startup.sh [build-dir] [--runs N] [--log]
#
# Build dir default: build-bench-program beside the sources. See bench/README.md.
set -euo pipefail
# shellcheck source=bench/program/build.sh
source "$(dirname "${BASH_SOURCE[0]}")/build.sh"
exec "$source_dir/tests/run-headless.sh" "$python" "$source_dir/bench/program/startup.py" "$@"
