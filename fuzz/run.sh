#!/usr/bin/env bash
# Builds fuzz_avi_repair with clang and runs it for a minute over a copy of the seed corpus.
# Usage: bash fuzz/run.sh [build dir]   (default: /tmp/vistrel-fuzz)
# Exits non-zero on a finding; the input that caused it is left in <build dir>/fuzz-findings.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(dirname "$here")
build=${1:-/tmp/vistrel-fuzz}

cmake -S "$source_dir" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVISTREL_WERROR=ON \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DVISTREL_FUZZ=ON -DVISTREL_TESTS=OFF
cmake --build "$build" --target fuzz_avi_repair -j2

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/corpus" "$build/fuzz-findings"
cp "$here"/corpus/* "$work/corpus/"

"$build/fuzz/fuzz_avi_repair" -max_total_time=60 -timeout=5 -rss_limit_mb=2048 -dict="$here/avi.dict" \
  -artifact_prefix="$build/fuzz-findings/" "$work/corpus"
