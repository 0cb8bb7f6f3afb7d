#!/usr/bin/env bash
# The scripts answer --help, -h, an unknown option and a value they cannot take with their usage
# and status 2 before they install, configure or build anything, and never take an option for an
# output directory; the demo scripts write only into a new or empty directory or their own earlier
# output. The tools they would start first are stubs here that record their calls and fail.
set -uo pipefail
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/usage_test.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin" "$work/cwd"
for tool in cmake ninja ctest dpkg-query apt-get sudo nproc; do
  printf '#!/bin/sh\necho "%s $*" >>"%s/started"\nexit 97\n' "$tool" "$work" >"$work/bin/$tool"
  chmod +x "$work/bin/$tool"
done
export PATH="$work/bin:$PATH"
cd "$work/cwd"

failures=0
# expect <script> <args...>: status 2, a usage text, nothing started, nothing created
expect() {
  local script=$1; shift
  local out status
  out=$(bash "$source_dir/scripts/$script" "$@" 2>&1)
  status=$?
  local what="$script $*"
  if [ $status -ne 2 ]; then echo "FAIL $what: status $status, not 2"; failures=$((failures + 1)); fi
  if ! grep -qi '^usage: ' <<<"$out"; then echo "FAIL $what: no usage text in: $out"; failures=$((failures + 1)); fi
  if [ -e "$work/started" ]; then
    echo "FAIL $what: started $(tr '\n' ';' <"$work/started")"
    failures=$((failures + 1))
    rm -f "$work/started"
  fi
  if [ -n "$(ls -A "$work/cwd")" ]; then
    echo "FAIL $what: created $(ls -A "$work/cwd")"
    failures=$((failures + 1))
    rm -rf "${work:?}/cwd/"* "$work/cwd/".[!.]* 2>/dev/null
  fi
}

for option in --help -h -x --output; do
  expect run.sh "$option"
  expect test.sh "$option"
  expect stack.sh "$option"
  expect bench.sh "$option"
  expect build-demo.sh "$option"
  expect install-deps.sh "$option"
done
expect run.sh out1 out2                 # one output directory at most
expect test.sh --no-fuzz --bogus
expect stack.sh --seconds               # an option without its value
expect stack.sh --seconds 3 -h
expect stack.sh out1 out2
# values that are no whole number, or below the least one
for value in abc -1 1.5 12345678901; do
  expect stack.sh --seconds "$value"
  expect stack.sh --tamper "$value"
  expect stack.sh --until "$value"
done
expect stack.sh --seconds 0
expect bench.sh                         # no program
expect bench.sh no_such_bench           # refused before configuring
expect build-demo.sh                    # no target
expect install-deps.sh extra

# The output directory of run.sh and stack.sh: one of the user's (anything in it but the script's
# own earlier output) is refused before anything starts, and left exactly as it was; a new one is
# made private and marked; an empty one keeps its mode; the script's own output is taken again.
fail() { echo "FAIL $*"; failures=$((failures + 1)); }
snapshot() { (cd "$1" && find . -printf '%p %y %m %s\n' | sort && find . -type f -exec cksum {} + | sort); }
# run_into <script> <dir>: its status, with its output in $work/said. The build script it starts
# is a stub as well (through `bash` on the path), so that reaching the build costs nothing.
mkdir "$work/bin-build"
printf '#!/bin/sh\necho "bash $*" >>"%s/started"\nexit 97\n' "$work" >"$work/bin-build/bash"
chmod +x "$work/bin-build/bash"
run_into() {
  PATH="$work/bin-build:$PATH" "$BASH" "$source_dir/scripts/$1" "$2" >"$work/said" 2>&1
}
# reached <what>: the script went on to the build (the stand-in recorded its call)
reached() {
  grep -q "^bash scripts/build-demo.sh demo" "$work/started" 2>/dev/null ||
    fail "$1: did not reach the build: $(cat "$work/said")"
  rm -f "$work/started"
}
mode() { stat -c %a "$1"; }
for script in run.sh stack.sh; do
  users=$work/users-$script
  mkdir -m 755 "$users" "$users/run" "$users/pki"
  echo "mine" >"$users/notes.txt"
  echo "mine too" >"$users/run/keep"
  before=$(snapshot "$users")
  run_into "$script" "$users"
  status=$?
  [ $status -eq 2 ] || fail "$script into a directory of the user's: status $status, not 2"
  grep -qF "$users" "$work/said" || fail "$script into a directory of the user's: no message naming it: $(cat "$work/said")"
  [ ! -e "$work/started" ] || fail "$script into a directory of the user's: started $(head -n1 "$work/started") ..."
  rm -f "$work/started"
  [ "$(snapshot "$users")" = "$before" ] || fail "$script changed the directory of the user's"
  [ "$(mode "$users")" = 755 ] || fail "$script changed the mode of the directory of the user's"

  echo "mine" >"$work/a-file"
  run_into "$script" "$work/a-file"
  status=$?
  [ $status -eq 2 ] || fail "$script into a file: status $status, not 2"
  [ ! -e "$work/started" ] || fail "$script into a file: started $(head -n1 "$work/started") ..."
  rm -f "$work/started"
  [ "$(cat "$work/a-file")" = mine ] || fail "$script changed a file given as its output directory"

  fresh=$work/fresh-$script/out
  run_into "$script" "$fresh"
  reached "$script into a new directory"
  [ "$(mode "$fresh")" = 700 ] || fail "$script: a directory it made is not private ($(mode "$fresh"))"
  # what an earlier run leaves there: the next run takes it again
  mkdir -p "$fresh/run" "$fresh/cfg" "$fresh/a"
  echo "earlier" >"$fresh/cfg/v2vi_obe.cn.conf"
  run_into "$script" "$fresh"
  reached "$script into its own earlier output"

  empty=$work/empty-$script
  mkdir -m 755 "$empty"
  run_into "$script" "$empty"
  reached "$script into an empty directory"
  [ "$(mode "$empty")" = 755 ] || fail "$script changed the mode of an empty directory given to it"
  # marked, it is the script's own now
  run_into "$script" "$empty"
  reached "$script into the empty directory it used before"
done
# each script's mark is its own: the whole stack does not take the demo's output, nor the reverse
run_into stack.sh "$work/fresh-run.sh/out"
[ $? -eq 2 ] || fail "stack.sh took the output of run.sh"
run_into run.sh "$work/fresh-stack.sh/out"
[ $? -eq 2 ] || fail "run.sh took the output of stack.sh"
rm -f "$work/started"

[ $failures -eq 0 ] && echo "all usage checks held"
exit $((failures > 0))
