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
  trap '' HUP INT TERM
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  output_dir_remove a/run b/run
  echo "== stack.sh: this run's folder is $out"
}
trap cleanup EXIT
end_on_signals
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

# The security daemons and the data publishers run until the end: one that ends before ends the
# run at once (a nexfac would run on without it, and the network would wait for it in vain), and
# the last lines name it. `status_of` holds the status of each program that ended, by its key
# ("secd a", "pvdp b", "nexfac a").
declare -A pid_of=() status_of=()
daemons=()
# gone <key>: status 0 when that program has ended, its status then in status_of
gone() {
  [ -z "${status_of[$1]-}" ] || return 0
  ! kill -0 "${pid_of[$1]}" 2>/dev/null || return 1
  local status=0
  wait "${pid_of[$1]}" || status=$?
  status_of[$1]=$status
}
# daemon_died: status 0 when a security daemon or a data publisher has ended; `died` becomes the
# first one found
died=
daemon_died() {
  local key
  [ -z "$died" ] || return 0
  for key in "${daemons[@]}"; do
    if gone "$key"; then
      died=$key
      return 0
    fi
  done
  return 1
}
# program <key>: what the program is called in the last lines
program() {
  case $1 in
    secd\ *) echo "the security daemon of station ${1#* } (kovra_secd)" ;;
    pvdp\ *) echo "the position/vehicle data publisher of station ${1#* } (fake_pvdpd)" ;;
    nexfac\ *) echo "the nexfac of station ${1#* }" ;;
  esac
}
# logs_of <key>: `logs` becomes the logs of that program
logs_of() {
  local s=${1#* }
  case $1 in
    secd\ *) logs=("$out/$s/kovra_secd.log" "$out/$s/security.log") ;;
    pvdp\ *) logs=("$out/$s/fake_pvdpd.log") ;;
    nexfac\ *) logs=("$out/$s/nexfac.log") ;;
  esac
}
# status_text <status>: the status, with the signal that ended the program when one did
status_text() {
  local signal
  if [ "$1" -gt 128 ] && signal=$(kill -l "$1" 2>/dev/null); then
    echo "$1 (signal $signal)"
  else
    echo "$1"
  fi
}
# start <key> <log> <program> [argument...]: the program runs tied to this script, its output (a
# nexfac's standard error) in the log, which is there before the program starts
start() {
  local key=$1 log=$2
  shift 2
  : >"$log"
  if [ "${key%% *}" = nexfac ]; then
    tied "$@" 2>"$log" &
  else
    tied "$@" >"$log" 2>&1 &
  fi
  pid_of[$key]=$!
  pids+=($!)
}

# the security daemons first: each loads its bundle before it serves, and says so
for s in "${stations[@]}"; do
  start "secd $s" "$out/$s/kovra_secd.log" "$bin/platform/fakes/kovra_secd" "$out/$s/run" "$out/$s/zel.conf" --name "$s"
  daemons+=("secd $s")
done
for s in "${stations[@]}"; do
  ready="^kovra_secd $s: ready"
  for _ in {1..1200}; do # a limit only against a hang: a busy machine is slow
    ! grep -q "$ready" "$out/$s/kovra_secd.log" || break
    ! gone "secd $s" || break
    sleep 0.1
  done
  if ! grep "$ready" "$out/$s/kovra_secd.log"; then
    why="it did not say it was ready within 120 s"
    ! gone "secd $s" || why="it ended with status $(status_text "${status_of[secd $s]}")"
    logs_of "secd $s"
    failed_program stack.sh "the security daemon of $s did not come up ($why)" "${logs[@]}"
    exit 1
  fi
done
start link "$out/fake_link.log" "$bin/platform/fakes/fake_link" "$out/a/run" "$out/b/run" --names a b \
  --seconds "$seconds" --tamper "$tamper" "${link_args[@]}"
link_pid=${pid_of[link]}
for s in "${stations[@]}"; do
  start "pvdp $s" "$out/$s/fake_pvdpd.log" "$bin/platform/pvdp/fake_pvdpd" -t "$out/$s/run" -r 10 -s "$out/$s/records.txt"
  daemons+=("pvdp $s")
done
for s in "${stations[@]}"; do
  for _ in {1..2400}; do # a limit only against a hang: a busy machine is slow
    [ -S "$out/$s/run/dsmpd.sock" ] && [ -S "$out/$s/run/qv2x_mgmt_srv.sock" ] && [ -S "$out/$s/run/qv2x_pvdp.sock" ] &&
      break
    kill -0 "$link_pid" 2>/dev/null && ! daemon_died || break
    sleep 0.05
  done
done
# The network ends the run: it stops both nexfacs and prints the counts. A nexfac that fails, a
# security daemon or a data publisher that ends, ends the run at once (the network would wait for
# it in vain).
declare -A stopped=()
link_killed= failed=
daemon_died || true
if [ -z "$died" ]; then
  for s in "${stations[@]}"; do
    start "nexfac $s" "$out/$s/nexfac.log" "$bin/facility/nexfac" -i "$out/$s/cfg" -o "$out/$s/logs" -t "$out/$s/run"
  done
  echo "== both stations run; they exchange BSMs for up to $seconds s"
  while kill -0 "$link_pid" 2>/dev/null; do
    failed=$died
    for s in "${stations[@]}"; do
      [ -n "$failed" ] || ! gone "nexfac $s" || [ "${status_of[nexfac $s]}" = 0 ] || failed="nexfac $s"
    done
    [ -n "$failed" ] || ! daemon_died || failed=$died
    if [ -n "$failed" ]; then
      link_killed=1
      # (without the shell's note of a job killed)
      { kill -KILL "$link_pid"; wait "$link_pid"; } 2>/dev/null || true
      break
    fi
    sleep 0.1
  done
else
  failed=$died
  # (without the shell's note of a job killed)
  { kill -KILL "$link_pid"; wait "$link_pid"; } 2>/dev/null || true
  link_killed=1
fi
link_status=
if [ -z "$link_killed" ]; then
  link_status=0
  wait "$link_pid" || link_status=$?
fi
for s in "${stations[@]}"; do
  [ -n "${pid_of[nexfac $s]-}" ] && ! gone "nexfac $s" || continue
  # still running once the network ended: after an orderly end it ends too, else it is stopped
  if [ "${link_status:-1}" != 0 ]; then
    kill "${pid_of[nexfac $s]}" 2>/dev/null || true
    stopped[$s]=1
  fi
  status=0
  wait "${pid_of[nexfac $s]}" || status=$?
  status_of[nexfac $s]=$status
done
# the security daemons print their counts when they end
for s in "${stations[@]}"; do
  gone "secd $s" && continue
  kill -TERM "${pid_of[secd $s]}" 2>/dev/null || true
  status=0
  wait "${pid_of[secd $s]}" || status=$?
  status_of[secd $s]=$status
done
for s in "${stations[@]}"; do
  gone "pvdp $s" && continue
  kill "${pid_of[pvdp $s]}" 2>/dev/null || true
  wait "${pid_of[pvdp $s]}" 2>/dev/null || true
done
pids=()
cat "$out/fake_link.log"
grep -h "^kovra_secd .*: refused a frame of" "$out/a/kovra_secd.log" "$out/b/kovra_secd.log" || true
grep -h "^kovra_secd .*: signed" "$out/a/kovra_secd.log" "$out/b/kovra_secd.log" || true

count() { sed -n "s/^kovra_secd $1: signed .*/&,/p" "$out/$1/kovra_secd.log" | grep -o " $2 [0-9]*," | tr -dc 0-9; }
for i in 0 1; do
  s=${stations[$i]}
  other=${stations[$((1 - i))]}
  if grep -q "^kovra_secd $s: signed" "$out/$s/kovra_secd.log"; then
    echo "== station $s: sent $(count "$s" signed) signed BSMs; of $other's it verified $(count "$s" verified)" \
      "and refused $(count "$s" refused)"
  else
    echo "== station $s: no counts: its security daemon did not print them at its end"
  fi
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

# The end says whether every station ran to its end, and if not, what failed and why; the program
# whose end ended the run early comes last.
status=0
if [ -z "$link_killed" ] && [ "${link_status:-1}" != 0 ]; then
  echo "== stack.sh: the network ended with status ${link_status:-unknown}: see fake_link's lines above" >&2
  status=1
fi
for s in "${stations[@]}"; do
  if [ -z "${pid_of[nexfac $s]-}" ]; then
    echo "== stack.sh: the nexfac of station $s was not started: the run ended before" >&2
    status=1
  elif [ "nexfac $s" = "$failed" ]; then
    :
  elif [ -n "${stopped[$s]-}" ]; then
    failed_program stack.sh "the nexfac of station $s was stopped as the run ended early (status ${status_of[nexfac $s]})" \
      "$out/$s/nexfac.log"
    status=1
  elif [ "${status_of[nexfac $s]}" != 0 ]; then
    failed_program stack.sh "the nexfac of station $s ended with status ${status_of[nexfac $s]}" "$out/$s/nexfac.log"
    status=1
  elif ! grep -q "^fake_link nexfac $s: BSMs sent" "$out/fake_link.log"; then
    echo "== stack.sh: the network has no counts of station $s's nexfac: it did not run to its end" >&2
    status=1
  fi
  if [ "secd $s" != "$failed" ] && { [ "${status_of[secd $s]}" != 0 ] ||
    ! grep -q "^kovra_secd $s: signed" "$out/$s/kovra_secd.log"; }; then
    logs_of "secd $s"
    failed_program stack.sh "the security daemon of station $s ended with status $(status_text "${status_of[secd $s]}")" \
      "${logs[@]}"
    status=1
  fi
done
if [ -n "$failed" ]; then
  [ "${failed%% *}" = nexfac ] && when="with status" || when="during the run, with status"
  logs_of "$failed"
  failed_program stack.sh "$(program "$failed") ended $when $(status_text "${status_of[$failed]}"), which ended the run" \
    "${logs[@]}"
  status=1
fi
[ $status != 0 ] || echo "== stack.sh: both stations ran to their end"
exit $status
