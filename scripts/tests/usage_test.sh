#!/usr/bin/env bash
# The scripts answer --help, -h and an unknown option with their usage and status 2 before they
# install, configure or build anything, and never take an option for an output directory. The
# tools they would start first are stubs here that leave a mark.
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
done
expect run.sh out1 out2                 # one output directory at most
expect test.sh --no-fuzz --bogus
expect stack.sh --seconds               # an option without its value
expect stack.sh --seconds 3 -h
expect stack.sh out1 out2
expect bench.sh                         # no program
expect build-demo.sh                    # no target

[ $failures -eq 0 ] && echo "all usage checks held"
exit $((failures > 0))
