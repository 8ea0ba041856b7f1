#!/usr/bin/env bash
# Many short recordings and camera switches in one run of the program, printing its memory,
# open descriptors and threads as it goes, in a headless session of its own. Not part of the
# test run.
#
#   bench/program/soak.sh [build-dir] [--cycles N] [--switches N] [--max-minutes M]
#
# Build dir default: build-bench-program beside the sources. See bench/README.md.
set -euo pipefail
# shellcheck source=bench/program/build.sh
source "$(dirname "${BASH_SOURCE[0]}")/build.sh"
exec "$source_dir/tests/run-headless.sh" "$python" "$source_dir/bench/program/soak.py" "$@"
