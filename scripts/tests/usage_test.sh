#!/usr/bin/env bash
# The scripts answer --help, -h, an unknown option and a value they cannot take with their usage
# and status 2 before they install, configure or build anything, and never take an option for an
# output directory; the demo scripts write only into a new or empty directory or their own earlier
# output, and of that replace only what they wrote. The tools they would start first are stubs
# here that record their calls and fail.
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
expect stack.sh --bin "$work/nowhere" out # a build folder that is not there, or lacks the programs
mkdir "$work/no-programs"
expect stack.sh --bin "$work/no-programs" out
# the range is said, and what 0 means for --until
said=$(bash "$source_dir/scripts/stack.sh" --seconds 1000000000 2>&1)
grep -q "from 1 to 999999999, not '1000000000'" <<<"$said" ||
  { echo "FAIL stack.sh --seconds 1000000000: the limit is not said: $said"; failures=$((failures + 1)); }
said=$(bash "$source_dir/scripts/stack.sh" --help 2>&1)
grep -q -- "--until .*(0, the default: no limit)" <<<"$said" ||
  { echo "FAIL stack.sh --help: says nothing of --until 0: $said"; failures=$((failures + 1)); }
expect bench.sh                         # no program
expect bench.sh no_such_bench           # refused before configuring
expect build-demo.sh                    # no target
expect install-deps.sh extra

# The output directory of run.sh and stack.sh: one of the user's (anything in it but the script's
# own earlier output) is refused before anything starts, and left exactly as it was; a new one is
# made private and marked; an empty one keeps its mode; the script's own output is taken again.
fail() { echo "FAIL $*"; failures=$((failures + 1)); }
snapshot() { (cd "$1" && find . -printf '%p %y %m %s\n' | sort && find . -type f -exec cksum {} + | sort); }
# run_into <script> <args...>: its status, with its output in $work/said. The build script it
# starts is a stub as well (through `bash` on the path), so that reaching the build costs nothing.
mkdir "$work/bin-build"
printf '#!/bin/sh\necho "bash $*" >>"%s/started"\nexit 97\n' "$work" >"$work/bin-build/bash"
chmod +x "$work/bin-build/bash"
run_into() {
  local script=$1
  shift
  PATH="$work/bin-build:$PATH" "$BASH" "$source_dir/scripts/$script" "$@" >"$work/said" 2>&1
}
# reached <what>: the script went on to the build (the stand-in recorded its call)
reached() {
  grep -q "^bash scripts/build-demo.sh demo" "$work/started" 2>/dev/null ||
    fail "$1: did not reach the build: $(cat "$work/said")"
  rm -f "$work/started"
}
# refused <what> <status> <text>: the script ended with status 2, said the text, started nothing
refused() {
  [ "$2" -eq 2 ] || fail "$1: status $2, not 2: $(cat "$work/said")"
  grep -qF -- "$3" "$work/said" || fail "$1: did not say '$3': $(cat "$work/said")"
  [ ! -e "$work/started" ] || fail "$1: started $(head -n1 "$work/started") ..."
  rm -f "$work/started"
}
mode() { stat -c %a "$1"; }
# record_earlier <mark> <dir> <name>...: the mark of an earlier run that wrote what is there now
record_earlier() {
  (caller_dir=$PWD && source "$source_dir/scripts/output-dir.sh" && output_dir_record "$@") ||
    fail "cannot record an earlier run in $2"
}
for script in run.sh stack.sh; do
  users=$work/users-$script
  mkdir -m 755 "$users" "$users/run" "$users/pki"
  echo "mine" >"$users/notes.txt"
  echo "mine too" >"$users/run/keep"
  before=$(snapshot "$users")
  run_into "$script" "$users"
  refused "$script into a directory of the user's" $? "$users"
  [ "$(snapshot "$users")" = "$before" ] || fail "$script changed the directory of the user's"
  [ "$(mode "$users")" = 755 ] || fail "$script changed the mode of the directory of the user's"

  echo "mine" >"$work/a-file"
  run_into "$script" "$work/a-file"
  refused "$script into a file" $? "$work/a-file"
  [ "$(cat "$work/a-file")" = mine ] || fail "$script changed a file given as its output directory"

  # a new one, with its missing parents: all private
  fresh=$work/fresh-$script/parent/out
  run_into "$script" "$fresh"
  reached "$script into a new directory"
  for d in "$fresh" "$work/fresh-$script/parent" "$work/fresh-$script"; do
    [ "$(mode "$d")" = 700 ] || fail "$script: a directory it made is not private ($d: $(mode "$d"))"
  done

  empty=$work/empty-$script
  mkdir -m 755 "$empty"
  run_into "$script" "$empty"
  reached "$script into an empty directory"
  [ "$(mode "$empty")" = 755 ] || fail "$script changed the mode of an empty directory given to it"
  # marked, it is the script's own now
  run_into "$script" "$empty"
  reached "$script into the empty directory it used before"

  # paths a configuration value cannot carry, one that is too long for the sockets of the run, one
  # that the user cannot write: refused before anything is made
  long=$work/$(printf 'l%.0s' {1..150})
  run_into "$script" "$long"
  refused "$script into a long path" $? "$long is"
  most=$(sed -n 's/.* need one of at most \([0-9]*\):.*/\1/p' "$work/said")
  at_most=$work/$(printf 'm%.0s' $(seq $((most - ${#work} - 1))))
  run_into "$script" "$at_most"
  reached "$script into a path of $most characters"
  run_into "$script" "${at_most}m"
  refused "$script into a path of $((most + 1)) characters" $? "at most $most:"
  for bad in "$work/q\"uote" "$work/line"$'\n'"break" "$work/no-utf8"$'\xff'; do
    run_into "$script" "$bad"
    refused "$script into $bad" $? "$bad"
    [ ! -e "$bad" ] || fail "$script made $bad"
  done
  if [ "$(id -u)" -ne 0 ]; then # root may write anywhere
    locked=$work/locked-$script
    mkdir -m 555 "$locked"
    run_into "$script" "$locked"
    refused "$script into a directory the user cannot write" $? "$locked"
    run_into "$script" "$locked/new"
    refused "$script into a directory it cannot make" $? "$locked/new"
  fi

  # a relative path is taken from the current folder
  mkdir -p "$work/elsewhere-$script/mine"
  echo "mine" >"$work/elsewhere-$script/mine/file.txt"
  (cd "$work/elsewhere-$script" && run_into "$script" mine)
  refused "$script into a relative directory of the user's" $? "$work/elsewhere-$script/mine"
  (cd "$work/elsewhere-$script" && run_into "$script" new)
  reached "$script into a new relative directory"
  [ -d "$work/elsewhere-$script/new" ] || fail "$script did not make a relative directory in the current folder"
  for d in mine new; do
    [ ! -e "$source_dir/$d" ] || fail "$script took $d from the repository's folder"
  done
done
# each script's mark is its own: the whole stack does not take the demo's output, nor the reverse
run_into stack.sh "$work/fresh-run.sh/parent/out"
refused "stack.sh into the output of run.sh" $? "has no .v2x-stack-output"
run_into run.sh "$work/fresh-stack.sh/parent/out"
refused "run.sh into the output of stack.sh" $? "has no .v2x-run-output"

# A later run removes only what its earlier run wrote, and refuses (before building) a directory
# where a name it writes holds anything else. The whole stack's programs are stand-ins here
# (--bin, given as a relative folder): the set-up fails when its folders are there already, the
# security daemons fail at once, so each run ends early, with what it wrote recorded.
stubs=$work/cwd-stack/stubs
mkdir -p "$stubs/facility" "$stubs/platform/pvdp" "$stubs/platform/fakes"
for program in facility/nexfac platform/pvdp/fake_pvdpd platform/fakes/kovra_secd platform/fakes/fake_link; do
  printf '#!/bin/sh\nexit 1\n' >"$stubs/$program"
done
cat >"$stubs/platform/fakes/stack_setup" <<'STUB'
#!/bin/sh
for d in pki a b; do [ ! -e "$1/$d" ] || { echo "$1/$d is there already" >&2; exit 3; }; done
mkdir -p "$1/pki/bundle" "$1/a/bundle" "$1/b/bundle" && echo key >"$1/pki/bundle/key" &&
  echo conf >"$1/a/zel.conf" && echo conf >"$1/b/zel.conf"
STUB
chmod +x "$stubs"/facility/* "$stubs"/platform/*/*
(cd "$work/cwd-stack" && run_into stack.sh --bin stubs --seconds 1 out)
status=$?
stack_out=$work/cwd-stack/out
[ $status -eq 1 ] && grep -q "security daemon of a did not come up" "$work/said" ||
  fail "stack.sh with stand-ins: status $status: $(cat "$work/said")"
echo "mine" >"$stack_out/notes.txt"
(cd "$work/cwd-stack" && run_into stack.sh --bin stubs --seconds 1 out)
status=$?
[ $status -eq 1 ] || fail "stack.sh into its earlier output: status $status: $(cat "$work/said")"
[ -f "$stack_out/a/zel.conf" ] && [ "$(cat "$stack_out/notes.txt")" = mine ] ||
  fail "stack.sh into its earlier output: $(ls -AR "$stack_out")"
for planted in a/important.txt pki/my.key pki/bundle/other b/extra/ fake_link.log a/records.txt/; do
  case $planted in
    a/records.txt/) rm "$stack_out/a/records.txt" && mkdir "$stack_out/$planted" ;; # a folder where a file was
    */) mkdir "$stack_out/$planted" ;;
    *) echo "mine" >"$stack_out/$planted" ;;
  esac
  before=$(snapshot "$stack_out")
  (cd "$work/cwd-stack" && run_into stack.sh --bin stubs --seconds 1 out)
  refused "stack.sh into its earlier output with the user's $planted" $? "$stack_out/${planted%/}"
  [ "$(snapshot "$stack_out")" = "$before" ] || fail "stack.sh changed its earlier output holding $planted"
  rm -rf "${stack_out:?}/${planted%/}"
  [ "$planted" != a/records.txt/ ] || break # what the earlier run wrote there is gone
done

# run.sh: after the earlier run's output is checked (its own and its stack/), the build comes
demo_out=$work/demo-out
mkdir -p "$demo_out/cfg" "$demo_out/logs" "$demo_out/run" "$demo_out/stack/a"
for file in cfg/v2vi_obe.cn.conf records.txt logs/interop.csv stack/a/zel.conf; do echo "earlier" >"$demo_out/$file"; done
record_earlier .v2x-run-output "$demo_out" run cfg records.txt heading.bin nexfac.log logs bsms.hex
record_earlier .v2x-stack-output "$demo_out/stack" pki a b fake_link.log
echo "mine" >"$demo_out/notes.txt"
run_into run.sh "$demo_out"
reached "run.sh into its earlier output"
for planted in run/keep.txt records.txt heading.bin logs/mine.csv stack/a/mine.txt stack/fake_link.log; do
  [ "$planted" != records.txt ] || mv "$demo_out/records.txt" "$work/records.txt" # the user's own in its place
  echo "mine" >"$demo_out/$planted"
  before=$(snapshot "$demo_out")
  run_into run.sh "$demo_out"
  refused "run.sh into its earlier output with the user's $planted" $? "$demo_out/$planted"
  [ "$(snapshot "$demo_out")" = "$before" ] || fail "run.sh changed its earlier output holding $planted"
  rm "$demo_out/$planted"
  [ "$planted" != records.txt ] || mv "$work/records.txt" "$demo_out/records.txt"
done
mv "$demo_out/stack/.v2x-stack-output" "$work/stack-mark" # a stack/ of the user's
run_into run.sh "$demo_out"
refused "run.sh into its earlier output with a stack/ of the user's" $? "$demo_out/stack"
mv "$work/stack-mark" "$demo_out/stack/.v2x-stack-output"
echo "heading" >"$demo_out/heading.bin"
record_earlier .v2x-run-output "$demo_out" run cfg records.txt heading.bin nexfac.log logs bsms.hex
echo "mine" >>"$demo_out/records.txt" # the user's change of what the earlier run wrote
run_into run.sh "$demo_out"
refused "run.sh into its earlier output with a file the user changed" $? "$demo_out/records.txt"
# past the build, what the earlier run wrote goes, but for the stored heading that the next one
# reads; the user's files stay
rm "$demo_out/records.txt"
(caller_dir=$PWD && source "$source_dir/scripts/output-dir.sh" && output_dir_clear .v2x-run-output "$demo_out") ||
  fail "run.sh cannot remove its earlier output"
[ "$(cd "$demo_out" && echo *)" = "heading.bin notes.txt stack" ] && [ "$(cat "$demo_out/heading.bin")" = heading ] ||
  fail "run.sh removed other than its earlier output but the stored heading: $(ls -A "$demo_out")"

[ $failures -eq 0 ] && echo "all usage checks held"
exit $((failures > 0))
