#!/usr/bin/env bash
# Installs the packages and builds the given targets optimised in build/demo (apart from the test
# builds), for the demo and the whole-stack run; the target "demo" is every program of the main
# job and the example program of the C interface.
# Usage: scripts/build-demo.sh <target>...
set -euo pipefail
case ${1--h} in
  -*) echo "usage: bash scripts/build-demo.sh <target>...   (e.g. demo)"; exit 2 ;;
esac
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh
echo "== building $* in build/demo (configuring comes first and prints nothing for up to about a minute)"
cmake -S . -B build/demo -G Ninja -DCMAKE_BUILD_TYPE=Release -DV2X_TESTS=OFF -DV2X_BENCH=OFF \
  -DV2X_FUZZ=OFF >/dev/null
cmake --build build/demo -j "${V2X_JOBS:-$(nproc)}" --target "$@"
