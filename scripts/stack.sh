#!/usr/bin/env bash
# The whole stack in one run: two stations, each a nexfac with its own security daemon that signs
# and verifies through libkovrav2x (kovra_secd, on SM2 pseudonym certificates loaded from a bundle
# of the test PKI) and its own position/vehicle data publisher; a fake network joins the two
# (fake_link: each station's frames are delivered to the other). Each nexfac sends signed BSMs
# and verifies the other's; at the end the run prints, per station, how many BSMs were sent,
# verified and refused.
# Each run writes into a new folder of its own inside the output directory given (or $TMPDIR, or
# /tmp), named at the start and at the end; run.sh gives it one it made instead (--into).
# Usage: scripts/stack.sh [--bin <build dir>] [--seconds s] [--until n] [--tamper n]
#                         [output directory | --into <folder>]
#   --bin      take the programs from this build instead of building build/demo
#   --seconds  how long the stations exchange BSMs (1 to 999999999, default 10)
#   --until    end earlier once both nexfacs have received n BSMs (0, the default: no limit)
#   --tamper   the network spoils the signature of n frames from station a to b, every fifth frame
#              it delivers from the fifth on, as long as the run lasts; b refuses exactly those, and
#              the summary says how many were spoilt
#   --into     write straight into this empty folder of yours (mode 700) instead of a new one
# The status is 0 when both stations ran to their end; otherwise the last lines say what failed.
set -Eeuo pipefail
# what the run writes is the user's alone, as the stations require, whatever the caller's umask;
# the build keeps the caller's
caller_umask=$(umask)
umask 077
usage() {
  cat <<'USAGE'
usage: bash scripts/stack.sh [--bin <build dir>] [--seconds s] [--until n] [--tamper n]
                             [output directory | --into <folder>]
  --bin      take the programs from this build instead of building build/demo
  --seconds  how long the stations exchange BSMs (1 to 999999999, default 10)
  --until    end earlier once both nexfacs have received n BSMs (0, the default: no limit)
  --tamper   the network spoils the signature of n frames from station a to b (every fifth
             frame it delivers, as long as the run lasts); b refuses exactly those, and the
             summary says how many were spoilt
  --into     write straight into this empty folder of yours (mode 700) instead of a new one
Each run writes into a new folder of its own (stack.XXXXXX, mode 700, what it holds the user's
alone whatever the umask), named at the start and at the end, inside the output directory given (a
relative one is taken from the current folder; a missing one is made, mode 700) or inside $TMPDIR
or /tmp, and touches nothing else there. Refused before anything is built: a directory that is not
yours, or that group or others may write into, or that lies in such a folder. The status is 0 when
both stations ran to their end; otherwise the last lines say what failed.
USAGE
}
refuse() {
  echo "stack.sh: $*" >&2
  usage >&2
  exit 2
}
# number <option> <value> <least>: the value is a whole number from <least> to 999999999
number() {
  [[ $2 =~ ^[0-9]{1,9}$ ]] && [ $((10#$2)) -ge "$3" ] && return
  refuse "$1 takes a whole number from $3 to 999999999, not '$2'"
}
caller_dir=$PWD
root=..
[[ $BASH_SOURCE != */* ]] || root=${BASH_SOURCE%/*}/..
root=$(cd "$root" && pwd)
source "$root/scripts/output-dir.sh"
source "$root/scripts/tied.sh"
source "$root/scripts/failed.sh"
bin=
into=
link_args=()
seconds=10
tamper=0
while [ $# -gt 0 ]; do
  case $1 in
    -h | --help) usage; exit 2 ;;
    --bin | --seconds | --until | --tamper | --into) [ $# -ge 2 ] || { usage >&2; exit 2; } ;;&
    --bin) output_dir_resolve bin "$2"; shift 2 ;;
    --into) into=$2; shift 2 ;;
    --seconds) number "$1" "$2" 1; seconds=$((10#$2)); shift 2 ;;
    --until) number "$1" "$2" 0; link_args+=("$1" "$((10#$2))"); shift 2 ;;
    --tamper) number "$1" "$2" 0; tamper=$((10#$2)); shift 2 ;;
    -*) refuse "unknown option $1" ;;
    *) break ;;
  esac
done
[ $# -le 1 ] || { usage >&2; exit 2; }
[ -z "$into" ] || [ $# -eq 0 ] || refuse "--into takes the place of an output directory: give one of them"
if [ -n "$bin" ]; then
  [ -d "$bin" ] || refuse "--bin $bin is no folder"
  for program in facility/nexfac platform/pvdp/fake_pvdpd platform/fakes/{stack_setup,kovra_secd,fake_link}; do
    [ -f "$bin/$program" ] && [ -x "$bin/$program" ] ||
      refuse "--bin $bin has no program $program: give a build folder of the whole stack's programs"
  done
fi
# a directory the run cannot use is refused before anything is built or made
if [ -n "$into" ]; then
  output_dir_into stack.sh a/run "$into" || exit $?
  echo "== stack.sh: this run writes into $out"
else
  output_dir_given stack.sh stack a/run "$@" || exit $?
  output_dir_make stack.sh stack || exit $?
  echo "== stack.sh: this run writes into its new folder $out"
fi
stations=(a b)
pids=() # the programs: ended at the end, whichever way the script ends
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  output_dir_remove a/run b/run
  echo "== stack.sh: this run's folder is $out"
}
trap cleanup EXIT
trap 'failed_step stack.sh $LINENO $?' ERR
cd "$root"
if [ -z "$bin" ]; then
  (umask "$caller_umask" && bash scripts/build-demo.sh demo)
  bin=$root/build/demo
fi

"$bin/platform/fakes/stack_setup" "$out" "${stations[@]}" >/dev/null
# two cars 40 m apart on the same road, at 10 m/s; a brakes hard after a second
lon=(116.4074 116.40787)
for i in 0 1; do
  s=${stations[$i]}
  output_dir_mkdir "$s/run" "$s/cfg" || { echo "stack.sh: cannot make $s/run and $s/cfg as new folders in $out" >&2; exit 1; }
  sed 's/^Security_Enabled = 0$/Security_Enabled = 1/' facility/v2vi_obe.cn.conf >"$out/$s/cfg/v2vi_obe.cn.conf"
  cat >>"$out/$s/cfg/v2vi_obe.cn.conf" <<CONF

# added by the whole-stack run
Debug_Loglevel = 5
Heading_file_path = "$out/$s/heading.bin"
CONF
  cat >"$out/$s/records.txt" <<REC
0 pos fix_mode=3 latitude=39.9042 longitude=${lon[$i]} altitude=44.5 speed=10 heading=90
0 pos semi_major=0.5 semi_minor=0.5 vertical_accuracy=1 speed_accuracy=0.1 heading_accuracy=1
0 veh transmission=2 steering_angle=0 brake_bits=32768 exterior_lights=256 width=1.8 length=4.5
REC
  [ "$s" = a ] && printf '1000 pos accel_long=-4.5\n1300 pos accel_long=0\n' >>"$out/$s/records.txt"
done

# the security daemons first: each loads its bundle before it serves, and says so
declare -A secd_pid=() pvdp_pid=() nexfac_pid=()
for s in "${stations[@]}"; do
  tied "$bin/platform/fakes/kovra_secd" "$out/$s/run" "$out/$s/zel.conf" --name "$s" >"$out/$s/kovra_secd.log" 2>&1 &
  secd_pid[$s]=$!
  pids+=($!)
done
for s in "${stations[@]}"; do
  ready="^kovra_secd $s: ready"
  for _ in {1..1200}; do # a limit only against a hang: a busy machine is slow
    ! grep -q "$ready" "$out/$s/kovra_secd.log" || break
    kill -0 "${secd_pid[$s]}" 2>/dev/null || break
    sleep 0.1
  done
  if ! grep "$ready" "$out/$s/kovra_secd.log"; then
    why="it did not say it was ready within 120 s"
    if ! kill -0 "${secd_pid[$s]}" 2>/dev/null; then
      status=0
      wait "${secd_pid[$s]}" || status=$?
      why="it ended with status $status"
    fi
    failed_program stack.sh "the security daemon of $s did not come up ($why)" "$out/$s/kovra_secd.log" \
      "$out/$s/security.log"
    exit 1
  fi
done
tied "$bin/platform/fakes/fake_link" "$out/a/run" "$out/b/run" --names a b --seconds "$seconds" --tamper "$tamper" \
  "${link_args[@]}" >"$out/fake_link.log" 2>&1 &
link_pid=$!
pids+=("$link_pid")
for s in "${stations[@]}"; do
  tied "$bin/platform/pvdp/fake_pvdpd" -t "$out/$s/run" -r 10 -s "$out/$s/records.txt" >"$out/$s/fake_pvdpd.log" 2>&1 &
  pvdp_pid[$s]=$!
  pids+=($!)
done
for s in "${stations[@]}"; do
  for _ in {1..2400}; do # a limit only against a hang: a busy machine is slow
    [ -S "$out/$s/run/dsmpd.sock" ] && [ -S "$out/$s/run/qv2x_mgmt_srv.sock" ] && [ -S "$out/$s/run/qv2x_pvdp.sock" ] &&
      break
    kill -0 "$link_pid" 2>/dev/null && kill -0 "${pvdp_pid[a]}" 2>/dev/null && kill -0 "${pvdp_pid[b]}" 2>/dev/null ||
      break
    sleep 0.05
  done
done
for s in "${stations[@]}"; do
  tied "$bin/facility/nexfac" -i "$out/$s/cfg" -o "$out/$s/logs" -t "$out/$s/run" 2>"$out/$s/nexfac.log" &
  nexfac_pid[$s]=$!
  pids+=($!)
done
echo "== both stations run; they exchange BSMs for up to $seconds s"
# The network ends the run: it stops both nexfacs and prints the counts. A nexfac that fails ends
# the run at once (the network would wait for it in vain).
declare -A nexfac_status=()
link_status= link_killed=
while kill -0 "$link_pid" 2>/dev/null; do
  for s in "${stations[@]}"; do
    [ -z "${nexfac_status[$s]-}" ] && ! kill -0 "${nexfac_pid[$s]}" 2>/dev/null || continue
    status=0
    wait "${nexfac_pid[$s]}" || status=$?
    nexfac_status[$s]=$status
    if [ "$status" != 0 ] && [ -z "$link_killed" ]; then
      link_killed=1
      link_status=0
      # (without the shell's note of a job killed)
      { kill -KILL "$link_pid"; wait "$link_pid"; } 2>/dev/null || link_status=$?
    fi
  done
  sleep 0.1
done
if [ -z "$link_killed" ]; then
  link_status=0
  wait "$link_pid" || link_status=$?
fi
declare -A stopped=()
for s in "${stations[@]}"; do
  [ -z "${nexfac_status[$s]-}" ] || continue
  # still running once the network ended: after an orderly end it ends too, else it is stopped
  if [ "${link_status:-1}" != 0 ]; then
    kill "${nexfac_pid[$s]}" 2>/dev/null || true
    stopped[$s]=1
  fi
  status=0
  wait "${nexfac_pid[$s]}" || status=$?
  nexfac_status[$s]=$status
done
# the security daemons print their counts when they end
declare -A secd_status=()
for s in "${stations[@]}"; do
  kill -TERM "${secd_pid[$s]}" 2>/dev/null || true
  status=0
  wait "${secd_pid[$s]}" || status=$?
  secd_status[$s]=$status
done
for pid in "${pvdp_pid[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
pids=()
cat "$out/fake_link.log"
grep -h "^kovra_secd .*: refused a frame of" "$out/a/kovra_secd.log" "$out/b/kovra_secd.log" || true
grep -h "^kovra_secd .*: signed" "$out/a/kovra_secd.log" "$out/b/kovra_secd.log" || true

count() { sed -n "s/^kovra_secd $1: signed .*/&,/p" "$out/$1/kovra_secd.log" | grep -o " $2 [0-9]*," | tr -dc 0-9; }
for i in 0 1; do
  s=${stations[$i]}
  other=${stations[$((1 - i))]}
  echo "== station $s: sent $(count "$s" signed) signed BSMs; of $other's it verified $(count "$s" verified)" \
    "and refused $(count "$s" refused)"
done
if [ "$tamper" -gt 0 ]; then
  spoilt=$(sed -n 's/^fake_link a: sent .*, tampered \([0-9]*\)$/\1/p' "$out/fake_link.log")
  if [ "${spoilt:-0}" -ge "$tamper" ]; then
    echo "== the network spoilt the signature of $spoilt of a's frames to b, as --tamper asked"
  else
    echo "== the network spoilt the signature of ${spoilt:-0} of a's frames to b, fewer than the $tamper" \
      "--tamper asked: it spoils every fifth frame it delivers, and the run ended first (give more --seconds)"
  fi
fi
echo "== logs in $out: <station>/nexfac.log, <station>/kovra_secd.log, <station>/security.log, fake_link.log"

# The end says whether every station ran to its end, and if not, what failed and why.
status=0
if [ -z "$link_killed" ] && [ "${link_status:-1}" != 0 ]; then
  echo "== stack.sh: the network ended with status ${link_status:-unknown}: see fake_link's lines above" >&2
  status=1
fi
for s in "${stations[@]}"; do
  if [ -n "${stopped[$s]-}" ]; then
    failed_program stack.sh "the nexfac of station $s was stopped as the run ended early (status ${nexfac_status[$s]})" \
      "$out/$s/nexfac.log"
    status=1
  elif [ "${nexfac_status[$s]}" != 0 ]; then
    failed_program stack.sh "the nexfac of station $s ended with status ${nexfac_status[$s]}" "$out/$s/nexfac.log"
    status=1
  elif ! grep -q "^fake_link nexfac $s: BSMs sent" "$out/fake_link.log"; then
    echo "== stack.sh: the network has no counts of station $s's nexfac: it did not run to its end" >&2
    status=1
  fi
  if [ "${secd_status[$s]}" != 0 ] || ! grep -q "^kovra_secd $s: signed" "$out/$s/kovra_secd.log"; then
    failed_program stack.sh "the security daemon of station $s ended with status ${secd_status[$s]}" \
      "$out/$s/kovra_secd.log" "$out/$s/security.log"
    status=1
  fi
done
[ $status != 0 ] || echo "== stack.sh: both stations ran to their end"
exit $status
