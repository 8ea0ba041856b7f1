#!/usr/bin/env bash
# What syncing the recording costs and what it saves: seconds lost at a power cut some seconds
# into a recording, the program's CPU while recording, and what reaches a slow disk. On the
# fault file system of the tests (tests/faultfs/), in a headless session of its own. Not part
# of the test run.
#
#   bench/program/sync_cost.sh [build-dir] [--binary OTHER] [--cut-after S ...] [--seconds S]
#
# --binary runs another build of the program (an older one, without syncing) beside it.
# Build dir default: build-bench-program beside the sources. See bench/README.md.
set -euo pipefail
# shellcheck source=bench/program/build.sh
source "$(dirname "${BASH_SOURCE[0]}")/build.sh"
exec "$source_dir/tests/run-headless.sh" "$python" "$source_dir/bench/program/sync_cost.py" "$@"
