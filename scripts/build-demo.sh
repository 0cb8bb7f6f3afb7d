#!/usr/bin/env bash
# Installs the packages and builds the given targets optimised in build/demo (apart from the test
# builds), for the demo and the whole-stack run.
# Usage: scripts/build-demo.sh <target>...
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh
echo "== building $* (build/demo)"
cmake -S . -B build/demo -G Ninja -DCMAKE_BUILD_TYPE=Release -DV2X_TESTS=OFF -DV2X_BENCH=OFF \
  -DV2X_FUZZ=OFF >/dev/null
cmake --build build/demo -j "${V2X_JOBS:-$(nproc)}" --target "$@"
