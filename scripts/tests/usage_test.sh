#!/usr/bin/env bash
# The scripts answer --help, -h, an unknown option and a value they cannot take with their usage
# and status 2 before they install, configure or build anything, and never take an option for an
# output directory; the demo scripts write only into a new or empty directory or their own earlier
# output, and of that replace only what they find there that they wrote. The tools they would
# start first are stubs here that record their calls and fail; where a script runs on, it runs in
# a copy of the scripts whose build is a stand-in and whose programs are stubs. Each check costs
# few processes: on a busy machine a process start is what takes time.
# Usage: usage_test.sh [part...]   the parts: options paths marks runs (default: all of them);
# ctest runs each part as a test of its own, side by side.
set -uo pipefail
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
parts=("$@")
[ $# -gt 0 ] || parts=(options paths marks runs)
for part in "${parts[@]}"; do
  case $part in
    options | paths | marks | runs) ;;
    *) echo "usage: usage_test.sh [options|paths|marks|runs]..." >&2; exit 2 ;;
  esac
done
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
fail() { echo "FAIL $*"; failures=$((failures + 1)); }
# entries_of <dir>: `entries` becomes the names in dir, hidden ones too, in byte order
entries_of() {
  local LC_ALL=C
  shopt -s nullglob dotglob
  entries=("$1"/*)
  shopt -u nullglob dotglob
  entries=("${entries[@]##*/}")
}
# read_said: `said` becomes what the last script run said ($work/said)
read_said() { said=; IFS= read -r -d '' said <"$work/said"; }
# started_none <what>: the script started none of the tools
started_none() {
  if [ -e "$work/started" ]; then
    local line
    IFS= read -r line <"$work/started"
    fail "$1: started $line ..."
    rm -f "$work/started"
  fi
}
# expect <script> <args...>: status 2, a usage text, nothing started, nothing created
expect() {
  local script=$1; shift
  local status what="$script $*"
  bash "$source_dir/scripts/$script" "$@" >"$work/said" 2>&1
  status=$?
  read_said
  [ $status -eq 2 ] || fail "$what: status $status, not 2"
  [[ $'\n'${said,,} == *$'\nusage: '* ]] || fail "$what: no usage text in: $said"
  started_none "$what"
  entries_of "$work/cwd"
  if [ ${#entries[@]} -gt 0 ]; then
    fail "$what: created ${entries[*]}"
    rm -rf "${entries[@]/#/$work/cwd/}"
  fi
}

# snapshot <dir>: every entry with its type, mode and size, and the content of every file
snapshot() { find "$1" -printf '%P %y %m %s\n' -type f -exec cksum {} +; }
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
  local line=
  [ ! -e "$work/started" ] || IFS= read -r line <"$work/started"
  if [ "$line" != "bash scripts/build-demo.sh demo" ]; then
    read_said
    fail "$1: did not reach the build: $said"
  fi
  rm -f "$work/started"
}
# refused <what> <status> <text>: the script ended with status 2, said the text, started nothing
refused() {
  read_said
  [ "$2" -eq 2 ] || fail "$1: status $2, not 2: $said"
  [[ $said == *"$3"* ]] || fail "$1: did not say '$3': $said"
  started_none "$1"
}
mode() { stat -c %a "$1"; }
# record_earlier <mark> <dir>: the mark of an earlier run that wrote what is there now
record_earlier() {
  (caller_dir=$PWD && source "$source_dir/scripts/output-dir.sh" && output_dir_record "$@") ||
    fail "cannot record an earlier run in $2"
}
# the longest output directory each script takes: nexfac's run folders under it (stack/a/run for
# run.sh, a/run for stack.sh) may be at most 83 characters long
declare -A longest=([run.sh]=71 [stack.sh]=77)
# Where the scripts run on, they run in a copy of them, whose build is a stand-in and whose
# programs are stubs: the set-up fails when its folders are there already, the security daemons
# fail at once, the fake peers end at once, nexfac writes what it writes at its end. A stub named in
# $STUB_HOLD (the build too) records its process in $work/held and holds until $work/release is
# there (or the test has ended) or SIGTERM ends it, which it answers with a last line, as the
# daemons print their counts.
root=$work/root
stubs=$root/build/demo
# stub <path> <what it does>: a stub program (or the build stand-in) that holds when named
stub() {
  cat >"$1" <<STUB
#!/bin/sh
case " \${STUB_HOLD-} " in *" ${1##*/} "*)
  trap 'echo "${1##*/}: stopped"; exit 0' TERM
  echo \$\$ >>"$work/held"
  while [ -d "$work" ] && [ ! -e "$work/release" ]; do sleep 0.1; done ;;
esac
$2
STUB
  chmod +x "$1"
}
# make_stubs: the copy of the scripts and its stubs. nexfac writes its heading and its interop
# log (-o <log dir> next to the heading); fake_peers the frames (--frames <file>), and it ends at
# once, as fake_pvdpd does.
make_stubs() {
  [ ! -d "$root" ] || return 0
  mkdir -p "$root/scripts" "$root/facility" "$stubs/facility" "$stubs/platform/pvdp" "$stubs/platform/fakes"
  cp "$source_dir"/scripts/{run,stack,output-dir,tied}.sh "$root/scripts/"
  cp "$source_dir/facility/v2vi_obe.cn.conf" "$root/facility/"
  stub "$root/scripts/build-demo.sh" 'exit 0'
  stub "$stubs/facility/nexfac" 'mkdir -p "$4" && echo row >"$4/interop.csv" &&
echo heading >"${4%/logs}/heading.bin" && echo "nexfac stopped" >&2'
  stub "$stubs/platform/fakes/fake_peers" 'echo 00 >"$3"; echo "fake_peers: done"'
  stub "$stubs/platform/pvdp/fake_pvdpd" 'exit 1'
  stub "$stubs/platform/fakes/kovra_secd" 'exit 1'
  stub "$stubs/platform/fakes/fake_link" 'exit 1'
  stub "$stubs/platform/fakes/stack_setup" 'for d in pki a b; do [ ! -e "$1/$d" ] || { echo "$1/$d is there already" >&2; exit 3; }; done
mkdir -p "$1/pki/bundle" "$1/a/bundle" "$1/b/bundle" && echo key >"$1/pki/bundle/key" &&
  echo conf >"$1/a/zel.conf" && echo conf >"$1/b/zel.conf"'
}
# run_stub <script> <args...>: the copy of the script, its output in $work/said; start_stub: the
# same in the background, `script` its process
run_stub() { "$BASH" "$root/scripts/$1" "${@:2}" >"$work/said" 2>&1; }
start_stub() {
  "$BASH" "$root/scripts/$1" "${@:2}" >"$work/said" 2>&1 &
  script=$!
}
# held <n>: waits until n stubs hold (a limit only against a hang: a busy machine is slow)
held() {
  local lines=() i
  for ((i = 0; i < 1200; i++)); do
    [ ! -e "$work/held" ] || mapfile -t lines <"$work/held"
    [ ${#lines[@]} -lt "$1" ] || return 0
    sleep 0.1
  done
  fail "$1 stubs did not start: ${#lines[@]} did"
  return 1
}
# ended <dir>: every stub that held has ended (a zombie that no one reaps has ended too), and
# whatever they left running that held the output directory's lock (a stub's own child) is done
ended() {
  local pid state i
  for pid in $(cat "$work/held" 2>/dev/null); do
    for ((i = 0; i < 600; i++)); do
      state=
      [ ! -e "/proc/$pid/stat" ] || read -r _ _ state _ <"/proc/$pid/stat" 2>/dev/null
      [ -n "$state" ] && [ "$state" != Z ] || continue 2
      sleep 0.1
    done
    fail "a stub (process $pid) outlived its script"
    kill "$pid" 2>/dev/null
  done
  rm -f "$work/held"
  flock -w 60 "$1" true || fail "$1 is still locked"
}

mkdir -m 700 "$work/mine"
# trap_output <dir> [mark line...]: dir as the output of an earlier stack.sh: without lines, its
# a is a link to the user's folder, and its mark lists the link and the user's file through it;
# with them, a/ is a folder of its own and the mark lists it and the lines given
trap_output() {
  echo "mine" >"$work/mine/file"
  mkdir -m 700 "$1"
  {
    echo "the mark of an earlier stack.sh"
    if [ $# -gt 1 ]; then
      mkdir "$1/a"
      echo "d - - a"
      printf '%s\n' "${@:2}"
    else
      ln -s "$work/mine" "$1/a"
      find "$1/a" -printf '%y %s %T@ a\n'
      find "$work/mine/file" -printf '%y %s %T@ a/file\n'
    fi
  } >"$1/.v2x-stack-output"
}
# mine_stays <what>: the user's file outside is untouched
mine_stays() { [ "$(cat "$work/mine/file" 2>/dev/null)" = mine ] || fail "$1: removed the user's file outside"; }

# The usage answers.
part_options() {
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
  bash "$source_dir/scripts/stack.sh" --seconds 1000000000 >"$work/said" 2>&1
  read_said
  [[ $said == *"from 1 to 999999999, not '1000000000'"* ]] ||
    fail "stack.sh --seconds 1000000000: the limit is not said: $said"
  bash "$source_dir/scripts/stack.sh" --help >"$work/said" 2>&1
  read_said
  [[ $said == *"--until "*"(0, the default: no limit)"* ]] || fail "stack.sh --help: says nothing of --until 0: $said"
  expect bench.sh                         # no program
  expect bench.sh no_such_bench           # refused before configuring
  expect build-demo.sh                    # no target
  expect install-deps.sh extra
}

# The output directory of run.sh and stack.sh: one of the user's (anything in it but the script's
# own earlier output) is refused before anything starts, and left exactly as it was; a new one is
# made private and marked; an empty one keeps its mode; the script's own output is taken again.
part_paths() {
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
    # a missing folder before ".." is not made
    mkdir "$work/dots-$script"
    run_into "$script" "$work/dots-$script/new/../out"
    reached "$script into new/../out"
    entries_of "$work/dots-$script"
    [ "${entries[*]}" = out ] || fail "$script into new/../out made ${entries[*]}"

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
    most=${longest[$script]}
    if [ ${#work} -lt $((most - 1)) ]; then
      printf -v at_most '%s/%*s' "$work" $((most - ${#work} - 1)) ""
      at_most=${at_most// /m}
      run_into "$script" "$at_most"
      reached "$script into a path of $most characters"
      run_into "$script" "${at_most}m"
      refused "$script into a path of $((most + 1)) characters" $? "at most $most:"
    else
      echo "SKIP $script: paths of $most characters: the test's folder $work is too long"
    fi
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
      TMPDIR=$locked run_into "$script"
      refused "$script with a \$TMPDIR the user cannot write" $? "$locked"
    fi
    # without a directory, one under $TMPDIR: it must be a folder
    for tmp in "$work/no-such-folder" "$work/a-file"; do
      TMPDIR=$tmp run_into "$script"
      refused "$script with \$TMPDIR $tmp" $? "$tmp"
    done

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

  # run.sh: after the earlier run's output is checked (its own and its stack/), the build comes
  demo_out=$work/demo-out
  mkdir -p "$demo_out/cfg" "$demo_out/logs" "$demo_out/run" "$demo_out/stack/a"
  for file in cfg/v2vi_obe.cn.conf records.txt logs/interop.csv stack/a/zel.conf; do echo "earlier" >"$demo_out/$file"; done
  chmod 700 "$demo_out" "$demo_out/stack"
  record_earlier .v2x-run-output "$demo_out"
  record_earlier .v2x-stack-output "$demo_out/stack"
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
  record_earlier .v2x-run-output "$demo_out"
  echo "mine" >>"$demo_out/records.txt" # the user's change of what the earlier run wrote
  run_into run.sh "$demo_out"
  refused "run.sh into its earlier output with a file the user changed" $? "$demo_out/records.txt"
  # past the build, what the earlier run wrote goes, but for the stored heading that the next one
  # reads; the user's files stay
  rm "$demo_out/records.txt"
  (caller_dir=$PWD && source "$source_dir/scripts/output-dir.sh" && output_dir_clear run.sh .v2x-run-output "$demo_out") ||
    fail "run.sh cannot remove its earlier output"
  entries_of "$demo_out"
  [ "${entries[*]}" = ".v2x-run-output heading.bin notes.txt stack" ] && [ "$(cat "$demo_out/heading.bin")" = heading ] ||
    fail "run.sh removed other than its earlier output but the stored heading: ${entries[*]}"
}

part_marks() {
  make_stubs
  # A later run removes only what its earlier run wrote, and refuses (before building) a directory
  # where a name it writes holds anything else. Each run of the whole stack here ends early, with
  # what it wrote recorded. The programs are given as a relative folder.
  mkdir "$work/cwd-stack"
  ln -s "$stubs" "$work/cwd-stack/stubs"
  (cd "$work/cwd-stack" && run_into stack.sh --bin stubs --seconds 1 out)
  status=$?
  stack_out=$work/cwd-stack/out
  read_said
  [ $status -eq 1 ] && [[ $said == *"security daemon of a did not come up"* ]] ||
    fail "stack.sh with stand-ins: status $status: $said"
  echo "mine" >"$stack_out/notes.txt"
  (cd "$work/cwd-stack" && run_into stack.sh --bin stubs --seconds 1 out)
  status=$?
  [ $status -eq 1 ] || { read_said; fail "stack.sh into its earlier output: status $status: $said"; }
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

  # What a mark lists is never removed for that alone: a later run removes what it finds under its
  # names (a link, not what the link leads to) that the mark lists too. A mark that names a path
  # outside the directory, and a marked directory or a mark that is not the caller's alone, are
  # refused before anything, and the user's file outside stays.
  trap_output "$work/cwd-stack/links"
  (cd "$work/cwd-stack" && run_into stack.sh --bin stubs links)
  status=$?
  read_said
  [ $status -eq 1 ] && [[ $said == *"security daemon of a did not come up"* ]] ||
    fail "stack.sh into its earlier output with a link: status $status: $said"
  mine_stays "stack.sh into its earlier output with a link"
  [ -d "$work/cwd-stack/links/a" ] && ! [ -L "$work/cwd-stack/links/a" ] ||
    fail "stack.sh did not replace the link it found by its own folder"
  up=$(printf '../%.0s' {1..3}) # from a/ in cwd-stack/<dir> to $work
  case_no=0
  for line in "f 5 1 a/${up}mine/file" "f 5 1 $work/mine/file" "d - - a/../a" "f 5 1 ./a" "f 5 1 a/./x" \
    "f 5 1 a//x" "d - - a/" "f 5 1 " "a"; do
    dir=$work/cwd-stack/marked-$((++case_no))
    trap_output "$dir" "$line"
    before=$(snapshot "$dir")
    (cd "$work/cwd-stack" && run_into stack.sh --bin stubs "$dir")
    refused "stack.sh into an output whose mark lists '$line'" $? ".v2x-stack-output lists"
    mine_stays "stack.sh into an output whose mark lists '$line'"
    [ "$(snapshot "$dir")" = "$before" ] || fail "stack.sh changed an output whose mark lists '$line'"
  done
  for open in "dir 777" "dir 770" "mark 666" "mark 660" "mark link"; do
    dir=$work/cwd-stack/open-${open// /-}
    trap_output "$dir"
    case $open in
      dir*) chmod "${open#dir }" "$dir" ;;
      "mark link") mv "$dir/.v2x-stack-output" "$work/a-mark" && ln -s "$work/a-mark" "$dir/.v2x-stack-output" ;;
      mark*) chmod "${open#mark }" "$dir/.v2x-stack-output" ;;
    esac
    before=$(snapshot "$dir")
    (cd "$work/cwd-stack" && run_into stack.sh --bin stubs "$dir")
    refused "stack.sh into its earlier output with the $open" $? "$dir"
    mine_stays "stack.sh into its earlier output with the $open"
    [ "$(snapshot "$dir")" = "$before" ] || fail "stack.sh changed its earlier output with the $open"
  done
  if [ "$(id -u)" -eq 0 ]; then
    # another user's directory in a folder all may write into, or another user's mark in the
    # caller's directory: the other user cannot reach the caller's folder, the run must not either
    mkdir -m 1777 "$work/shared"
    for theirs in "directory 777" "directory 755" mark; do
      dir=$work/shared/${theirs// /-}
      trap_output "$dir"
      case $theirs in
        directory*) chmod "${theirs#directory }" "$dir" && chown -h -R 65534:65534 "$dir" ;;
        mark) chown 65534:65534 "$dir/.v2x-stack-output" ;;
      esac
      before=$(snapshot "$dir")
      run_into stack.sh --bin "$stubs" "$dir"
      refused "stack.sh into an output with another user's $theirs" $? "$dir"
      mine_stays "stack.sh into an output with another user's $theirs"
      [ "$(snapshot "$dir")" = "$before" ] || fail "stack.sh changed an output with another user's $theirs"
    done
  else
    echo "SKIP another user's output directory: only root can make one here"
  fi
}

part_runs() {
  make_stubs
  # One run at a time: a second run into the directory of a first one that has not written yet is
  # refused and removes nothing; the first goes on.
  STUB_HOLD=build-demo.sh start_stub stack.sh "$work/twice"
  first=$script
  if held 1; then
    before=$(snapshot "$work/twice")
    run_into stack.sh --bin "$stubs" "$work/twice"
    refused "stack.sh into the directory of a run that goes on" $? "another run writes into $work/twice"
    [ "$(snapshot "$work/twice")" = "$before" ] || fail "a refused stack.sh changed the directory of a run that goes on"
  fi
  touch "$work/release"
  wait $first
  status=$?
  rm -f "$work/release" "$work/held"
  read_said
  [ $status -eq 1 ] && [[ $said == *"security daemon of a did not come up"* ]] && [ -f "$work/twice/a/zel.conf" ] ||
    fail "the first stack.sh into one directory: status $status: $said"

  # A run cut off by a signal, kill -9 included, leaves no program of its own running, and its
  # output is its own: the next run takes it.
  for signal in KILL TERM; do
    STUB_HOLD=kovra_secd start_stub stack.sh "$work/cut-$signal"
    held 2
    kill -s "$signal" $script
    wait $script 2>/dev/null
    ended "$work/cut-$signal"
    run_stub stack.sh "$work/cut-$signal"
    status=$?
    read_said
    [ $status -eq 1 ] && [[ $said == *"security daemon of a did not come up"* ]] ||
      fail "stack.sh into the output of a run ended by SIG$signal: status $status: $said"
  done
  STUB_HOLD="fake_pvdpd fake_peers nexfac" start_stub run.sh "$work/cut-run"
  held 2
  kill -KILL $script
  wait $script 2>/dev/null
  ended "$work/cut-run"
  run_stub run.sh "$work/cut-run"
  status=$?
  read_said
  [ $status -eq 1 ] && [[ $said == *"nexfac stopped"* ]] || fail "run.sh into the output of a run ended by SIGKILL: status $status: $said"

  # run.sh runs to its end: nexfac's configuration carries the heading's path quoted, whatever the
  # path holds; the mark then lists what the run wrote, so that a later run takes its output and a
  # file changed since is refused.
  demo_run=$work/'demo #$(x)`y`\ ;&'
  run_stub run.sh "$demo_run"
  status=$?
  read_said
  [ $status -eq 1 ] && [[ $said == *"nexfac stopped"* && $said == *"security daemon of a did not come up"* ]] ||
    fail "run.sh to its end: status $status: $said"
  conf=$(grep '^Heading_file_path' "$demo_run/cfg/v2vi_obe.cn.conf")
  [ "$conf" = "Heading_file_path = \"$demo_run/heading.bin\"" ] || fail "run.sh: nexfac's heading is read from $conf"
  conf=$(grep '^Heading_file_path' "$demo_run/stack/a/cfg/v2vi_obe.cn.conf")
  [ "$conf" = "Heading_file_path = \"$demo_run/stack/a/heading.bin\"" ] || fail "stack.sh: nexfac's heading is read from $conf"
  echo "mine" >"$demo_run/notes.txt"
  run_stub run.sh "$demo_run"
  status=$?
  read_said
  [ $status -eq 1 ] || fail "run.sh into the output of a run that ended: status $status: $said"
  [ "$(cat "$demo_run/heading.bin")" = heading ] && [ "$(cat "$demo_run/notes.txt")" = mine ] ||
    fail "run.sh into its earlier output: $(ls -A "$demo_run")"
  echo "mine" >>"$demo_run/bsms.hex"
  run_stub run.sh "$demo_run"
  refused "run.sh into its ended output with a file the user changed" $? "$demo_run/bsms.hex"
}

for part in "${parts[@]}"; do "part_$part"; done
[ $failures -eq 0 ] && echo "all usage checks held (${parts[*]})"
exit $((failures > 0))
