#!/usr/bin/env bash
# The main job: builds the release configuration and runs the demo.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DV2X_BENCH=OFF >/dev/null
cmake --build build/release -j "${V2X_JOBS:-$(nproc)}"
# Until the daemon runs on its own, the demo is the smoke test set.
ctest --test-dir build/release -L smoke --output-on-failure
