#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test headless: its own Xvfb, window manager,
# and (where no sound server answers and PulseAudio is there) a private sound server.
# Extra arguments go to ctest, e.g. `tools/test.sh -L unit`.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${VISTREL_BUILD_DIR:-$top/build-test}
"$top/tools/deps.sh" test
# The system Python has pytest from Debian.
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVISTREL_WERROR=ON \
      -DPython3_EXECUTABLE=/usr/bin/python3 ${VISTREL_CMAKE_ARGS:-}
cmake --build "$build"
"$top/tests/run-headless.sh" ctest --test-dir "$build" --output-on-failure --timeout 900 "$@"
