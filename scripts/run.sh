#!/usr/bin/env bash
# The main job: builds the release configuration and runs the demo: nexfac on the
# shipped default configuration sends BSMs built from the fake position/vehicle data
# publisher to the fake network-layer daemon, watched by the fake management server,
# in a private run directory.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DV2X_BENCH=OFF >/dev/null
cmake --build build/release -j "${V2X_JOBS:-$(nproc)}"

demo=$(mktemp -d "${TMPDIR:-/tmp}/nexfac-demo.XXXXXX")
chmod 700 "$demo"
peers_pid=
pvdp_pid=
cleanup() {
  [ -n "$peers_pid" ] && kill "$peers_pid" 2>/dev/null || true
  [ -n "$pvdp_pid" ] && kill "$pvdp_pid" 2>/dev/null || true
  rm -rf "$demo"
}
trap cleanup EXIT
mkdir -p "$demo/run" "$demo/cfg"
chmod 700 "$demo/run"
cp facility/v2vi_obe.cn.conf "$demo/cfg/"
# progress messages for the demo; the latched heading kept in the demo directory
printf '\nDebug_Loglevel = 6\nHeading_file_path = %s/heading.bin\n' "$demo" >>"$demo/cfg/v2vi_obe.cn.conf"
# a car in Beijing at 10 m/s with a 3-D fix, braking hard after one second
cat >"$demo/records.txt" <<'REC'
0 pos fix_mode=3 latitude=39.9042 longitude=116.4074 altitude=44.5 speed=10 heading=90
0 pos semi_major=0.5 semi_minor=0.5 vertical_accuracy=1 speed_accuracy=0.1 heading_accuracy=1
0 veh transmission=2 steering_angle=0 brake_bits=32768 exterior_lights=256 width=1.8 length=4.5
1000 pos accel_long=-4.5
1300 pos accel_long=0
REC

echo "== nexfac demo in $demo"
build/release/platform/pvdp/fake_pvdpd -t "$demo/run" -r 10 -s "$demo/records.txt" &
pvdp_pid=$!
build/release/platform/fakes/fake_peers "$demo/run" &
peers_pid=$!
for _ in $(seq 100); do
  [ -S "$demo/run/dsmpd.sock" ] && [ -S "$demo/run/qv2x_mgmt_srv.sock" ] && [ -S "$demo/run/qv2x_pvdp.sock" ] && break
  sleep 0.05
done
status=0
build/release/facility/nexfac -i "$demo/cfg" -o "$demo/logs" -t "$demo/run" || status=$?
wait "$peers_pid" || status=$?
peers_pid=
kill "$pvdp_pid" 2>/dev/null || true
wait "$pvdp_pid" || true
pvdp_pid=
echo "== nexfac exited, demo status $status"
exit $status
