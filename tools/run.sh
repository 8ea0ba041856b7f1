#!/usr/bin/env bash
# Installs what is missing, builds and starts the program.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/tools/deps.sh" run
# A release build: hardened as the Debian package is.
cmake -S "$top" -B "$top/build-release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVISTREL_TESTS=OFF
cmake --build "$top/build-release" --target vistrel
exec "$top/build-release/app/vistrel"
