#!/usr/bin/env bash
# The program's CPU time and peak memory while it records, against gst-launch-1.0 running the
# same graph, in a headless session of its own. Not part of the test run.
#
#   bench/program/cpu.sh [build-dir] [--runs N] [--seconds S] [--picture smpte75|snow|#RRGGBB]
#                        [--perf DIR] [--binary OTHER_VISTREL]
#
# Build dir default: build-bench-program beside the sources. See bench/README.md.
set -euo pipefail
# shellcheck source=bench/program/build.sh
source "$(dirname "${BASH_SOURCE[0]}")/build.sh"
exec "$source_dir/tests/run-headless.sh" "$python" "$source_dir/bench/program/cpu.py" "$@"
