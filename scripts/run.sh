#!/usr/bin/env bash
# The main job: builds nexfac, libkovrav2x and the fake peers (optimised, in build/demo, apart
# from the test builds) and runs the demo: nexfac on the shipped default configuration sends BSMs
# built from the fake position/vehicle data publisher to the fake network-layer daemon, watched by
# the fake management server. Then the whole stack (scripts/stack.sh): two nexfacs exchange BSMs
# signed and verified through libkovrav2x. Each run writes into a new folder of its own, named at
# the start and at the end, inside the output directory given as the first argument (or $TMPDIR,
# or /tmp): the daemon's log, the peers' log, the CSV interop log, the BSMs sent, as hexadecimal
# UPER, one per line, and the whole stack's run in stack/.
# Usage: scripts/run.sh [output directory]
set -Eeuo pipefail
# what the run writes is the user's alone, as the stations require, whatever the caller's umask;
# the build keeps the caller's
caller_umask=$(umask)
umask 077
usage() {
  cat <<'USAGE'
usage: bash scripts/run.sh [output directory]
Builds nexfac, libkovrav2x with its example program and the fake peers (optimised, in build/demo),
runs the demo, then the whole stack (scripts/stack.sh). Each run writes into a new folder of its
own (demo.XXXXXX, mode 700, what it holds the user's alone whatever the umask), named at the
start and at the end, inside the output directory given (a relative one is taken from the current
folder; a missing one is made, mode 700) or inside $TMPDIR or /tmp, and touches nothing else
there. Refused before anything is built: a directory that is not yours, or that group or others
may write into, or that lies in such a folder. The status is 0 when the demo and the whole stack
ran to their end; otherwise the last lines say what failed.
V2X_JOBS=n limits the build's parallelism (default: every core).
USAGE
}
# before anything is built: an option is never taken for the output directory
case ${1-} in
  -h | --help) usage; exit 2 ;;
  -*) echo "run.sh: unknown option $1" >&2; usage >&2; exit 2 ;;
esac
[ $# -le 1 ] || { usage >&2; exit 2; }
caller_dir=$PWD
root=..
[[ $BASH_SOURCE != */* ]] || root=${BASH_SOURCE%/*}/..
root=$(cd "$root" && pwd)
source "$root/scripts/output-dir.sh"
source "$root/scripts/tied.sh"
source "$root/scripts/failed.sh"
# a directory the run cannot use is refused before anything is built or made
output_dir_given run.sh demo stack/a/run "$@" || exit $?
output_dir_make run.sh demo || exit $?
run="$out/run"          # sockets and the lock file: private, removed at the end
pids=()                 # the programs: ended at the end, whichever way the script ends
copies=()               # the copies of their output into the logs: they end after them
cleanup() {
  trap '' HUP INT TERM
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}" "${copies[@]}"; do wait "$pid" 2>/dev/null || true; done
  output_dir_remove run
  echo "== run.sh: this run's folder is $out"
}
trap cleanup EXIT
end_on_signals
trap 'failed_step run.sh $LINENO $?' ERR
echo "== run.sh: this run writes into its new folder $out"
cd "$root"
(umask "$caller_umask" && bash scripts/build-demo.sh demo)
output_dir_mkdir run cfg stack || { echo "run.sh: cannot make run/, cfg/ and stack/ as new folders in $out" >&2; exit 1; }
install -m 600 facility/v2vi_obe.cn.conf "$out/cfg/v2vi_obe.cn.conf"
# progress messages, the CSV interop log of sent and received BSMs, the latched heading
cat >>"$out/cfg/v2vi_obe.cn.conf" <<CONF

# added by the demo
Debug_Loglevel = 6
TxLogEnableFlag = 1
RxLogEnableFlag = 1
InteropLogLevel = 2
Heading_file_path = "$out/heading.bin"
CONF
# a car in Beijing at 10 m/s with a 3-D fix, braking hard one second after nexfac subscribes
cat >"$out/records.txt" <<'REC'
0 pos fix_mode=3 latitude=39.9042 longitude=116.4074 altitude=44.5 speed=10 heading=90
0 pos semi_major=0.5 semi_minor=0.5 vertical_accuracy=1 speed_accuracy=0.1 heading_accuracy=1
0 veh transmission=2 steering_angle=0 brake_bits=32768 exterior_lights=256 width=1.8 length=4.5
1000 pos accel_long=-4.5
1300 pos accel_long=0
REC

# start <log> <stream> <program> [argument...]: the program runs tied to this script, its output
# (1: standard output and error, 2: standard error) shown and copied to the log; `pid` becomes its
# process. The copy is the script's child, so that the log is whole when the script records it.
start() {
  local log=$1 stream=$2 fd
  shift 2
  exec {fd}> >(tee "$out/$log" >&"$stream")
  copies+=($!)
  if [ "$stream" = 1 ]; then tied "$@" >&"$fd" 2>&1 & else tied "$@" 2>&"$fd" & fi
  pid=$!
  pids+=("$pid")
  exec {fd}>&-
}

echo "== nexfac demo in $out"
start fake_pvdpd.log 1 build/demo/platform/pvdp/fake_pvdpd -t "$run" -r 10 -s "$out/records.txt"
pvdp_pid=$pid
start fake_peers.log 1 build/demo/platform/fakes/fake_peers "$run" --frames "$out/bsms.hex"
peers_pid=$pid
for _ in {1..2400}; do # a limit only against a hang: a busy machine is slow
  [ -S "$run/dsmpd.sock" ] && [ -S "$run/qv2x_mgmt_srv.sock" ] && [ -S "$run/qv2x_pvdp.sock" ] && break
  kill -0 "$peers_pid" 2>/dev/null && kill -0 "$pvdp_pid" 2>/dev/null || break
  sleep 0.05
done
echo "== a new folder holds no stored heading yet, so nexfac logs that it cannot read heading.bin (it writes one at exit)"
start nexfac.log 2 build/demo/facility/nexfac -i "$out/cfg" -o "$out/logs" -t "$run"
nexfac_status=0 peers_status=0
wait "$pid" || nexfac_status=$?
# a nexfac that did not run to its end leaves the fake peers nothing to wait for
[ "$nexfac_status" = 0 ] || kill "$peers_pid" 2>/dev/null || true
wait "$peers_pid" || peers_status=$?
kill "$pvdp_pid" 2>/dev/null || true
for pid in "${pids[@]}" "${copies[@]}"; do wait "$pid" 2>/dev/null || true; done
pids=() copies=()
echo "== nexfac exited with status $nexfac_status, the fake peers with status $peers_status"
echo "== output kept in $out:"
echo "   nexfac.log        the daemon's log (standard error)"
echo "   fake_peers.log    what the fake network-layer daemon and management server did"
echo "   fake_pvdpd.log    what the fake position/vehicle data publisher sent"
echo "   logs/             the CSV interop log: one row per BSM sent or received"
echo "   bsms.hex          the BSMs sent, UPER MessageFrame as hexadecimal, one per line"
echo "   cfg/, records.txt the configuration and the position/vehicle script of the run"
echo "   heading.bin       the heading nexfac stored at exit"

echo "== the whole stack: two stations exchange BSMs signed and verified through libkovrav2x"
stack_status=0
tied bash scripts/stack.sh --bin build/demo --into "$out/stack" &
pids=($!)
wait "${pids[0]}" || stack_status=$?
pids=()
# the end says what failed: the demo's nexfac as it logged it, the stack as it said above
status=0
if [ "$nexfac_status" != 0 ]; then
  failed_program run.sh "the demo's nexfac ended with status $nexfac_status" "$out/nexfac.log"
  status=1
elif [ "$peers_status" != 0 ]; then
  failed_program run.sh "the demo's fake peers ended with status $peers_status" "$out/fake_peers.log"
  status=1
fi
if [ "$stack_status" != 0 ]; then
  echo "== run.sh: the whole stack failed (status $stack_status): see stack.sh's last lines above" >&2
  status=1
fi
[ "$status" != 0 ] || echo "== run.sh: the demo and the whole stack ran to their end"
exit $status
