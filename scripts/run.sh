#!/usr/bin/env bash
# The main job: builds the release configuration and runs the demo: nexfac on the
# shipped default configuration against the fake network-layer daemon and the fake
# management server, in a private run directory.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DV2X_BENCH=OFF >/dev/null
cmake --build build/release -j "${V2X_JOBS:-$(nproc)}"

demo=$(mktemp -d "${TMPDIR:-/tmp}/nexfac-demo.XXXXXX")
chmod 700 "$demo"
peers_pid=
cleanup() {
  [ -n "$peers_pid" ] && kill "$peers_pid" 2>/dev/null || true
  rm -rf "$demo"
}
trap cleanup EXIT
mkdir -p "$demo/run" "$demo/cfg"
chmod 700 "$demo/run"
cp facility/v2vi_obe.cn.conf "$demo/cfg/"
# progress messages for the demo
printf '\nDebug_Loglevel = 6\n' >>"$demo/cfg/v2vi_obe.cn.conf"

echo "== nexfac demo in $demo"
build/release/platform/fakes/fake_peers "$demo/run" &
peers_pid=$!
for _ in $(seq 100); do
  [ -S "$demo/run/dsmpd.sock" ] && [ -S "$demo/run/qv2x_mgmt_srv.sock" ] && break
  sleep 0.05
done
status=0
build/release/facility/nexfac -i "$demo/cfg" -o "$demo/logs" -t "$demo/run" || status=$?
wait "$peers_pid" || status=$?
peers_pid=
echo "== nexfac exited, demo status $status"
exit $status
