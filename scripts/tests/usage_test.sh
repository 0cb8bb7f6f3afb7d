#!/usr/bin/env bash
# The scripts answer --help, -h, an unknown option and a value they cannot take with their usage
# and status 2 before they install, configure or build anything, and never take an option for an
# output directory; each run of a demo script writes into a new folder of its own inside the
# output directory (or $TMPDIR), touches nothing else there, and refuses before anything a
# directory it cannot use, leaving it as it was. The tools they would start first are stubs here
# that record their calls and fail; where a script runs on, it runs in a copy of the scripts whose
# build is a stand-in and whose programs are stubs. Each check costs few processes: on a busy
# machine a process start is what takes time. The parts umask002, umask000, refusals and deaths
# run the scripts to their end with the real programs of the build that $V2X_BINARY_DIR names
# (ctest sets it), for a user whose umask lets the group or everyone write, where a program
# refuses a file, and where a program of a station ends during the run.
# Usage: usage_test.sh [part...]   the parts: options paths folders runs ends others umask002
# umask000 refusals deaths (default: all of them); ctest runs each part as a test of its own, side
# by side.
set -uo pipefail
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
parts=("$@")
[ $# -gt 0 ] || parts=(options paths folders runs ends others umask002 umask000 refusals deaths)
for part in "${parts[@]}"; do
  case $part in
    options | paths | folders | runs | ends | others | umask002 | umask000 | refusals | deaths) ;;
    *) echo "usage: usage_test.sh [options|paths|folders|runs|ends|others|umask002|umask000|refusals|deaths]..." >&2; exit 2 ;;
  esac
done
# The fixtures' modes are the test's own, whatever the caller's umask (the scripts refuse folders
# that group or others may write); the parts that run a script under another umask set it for it.
umask 022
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

# snapshot <dir> [name...]: every entry with its type, mode and size, and the content of every
# file, but those of the folders named (new folders of the runs)
snapshot() {
  local name skip=()
  for name in "${@:2}"; do skip+=(-e "^$name[ /]" -e " \./$name/"); done
  (cd "$1" && find . -printf '%P %y %m %s\n' -type f -exec cksum {} +) | grep -v "${skip[@]:-^$}"
}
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
mkdir "$work/bin-mktemp"
printf '#!/bin/sh\necho "$*" >"%s/mktemp-call"\nexit 1\n' "$work" >"$work/bin-mktemp/mktemp"
chmod +x "$work/bin-mktemp/mktemp"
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
# new_folder <what> <script> <dir>: the run named its new private folder, <name>.XXXXXX in dir, at
# its start and at its end; `folder` becomes it
new_folder() {
  local name=${2%.sh} start end
  [ "$name" != run ] || name=demo
  read_said
  start=$(sed -n "s/^== $2: this run writes into its new folder //p" <<<"$said")
  end=$(sed -n "s/^== $2: this run's folder is //p" <<<"$said")
  folder=$start
  if [[ $start != "$3"/$name.?????? ]] || [ "$end" != "$start" ] || ! [ -d "$start" ] ||
    [ "$(mode "$start")" != 700 ]; then
    fail "$1: no new private folder $3/$name.XXXXXX named at the start and at the end: $said"
    return 1
  fi
}
# the longest output directory each script takes: nexfac's run folders in its new folder
# (demo.XXXXXX/stack/a/run for run.sh, stack.XXXXXX/a/run for stack.sh) may be at most 83
# characters long
declare -A longest=([run.sh]=59 [stack.sh]=64)
# Where the scripts run on, they run in a copy of them, whose build is a stand-in and whose
# programs are stubs: the set-up fails when its folders are there already, the security daemons
# fail at once, the fake peers end at once, nexfac writes what it writes at its end. A stub named in
# $STUB_HOLD (the build too) records its process in $work/held and holds until $work/release is
# there (or the test has ended) or SIGTERM ends it, which it answers with a last line, as the
# daemons print their counts; with $STUB_SLOW_END set, it first marks $work/ending and waits until
# $work/release-end is there. Each stub first runs $STUB_TURN when it is set (another's turn to
# act while the script waits for the stub).
root=$work/root
stubs=$work/stubs
# stub <path> <what it does>: a stub program (or the build stand-in) that holds when named
stub() {
  cat >"$1" <<STUB
#!/bin/sh
[ -z "\${STUB_TURN-}" ] || "\$STUB_TURN"
case " \${STUB_HOLD-} " in *" ${1##*/} "*)
  trap '[ -z "\${STUB_SLOW_END-}" ] || { : >"$work/ending"; while [ -d "$work" ] && [ ! -e "$work/release-end" ]; do sleep 0.1; done; }
    echo "${1##*/}: stopped"; exit 0' TERM
  echo \$\$ >>"$work/held"
  while [ -d "$work" ] && [ ! -e "$work/release" ]; do sleep 0.1; done ;;
esac
$2
STUB
  chmod +x "$1"
}
# copy_scripts <root> <programs> <mode>: a copy of the scripts in root whose build is a stand-in
# (the build script of the copy) and whose build folder is <programs>, with the shipped
# configuration of the given mode (as a clone made under a umask holds it)
copy_scripts() {
  mkdir -p "$1/scripts" "$1/facility" "$1/build"
  cp "$source_dir"/scripts/{run,stack,output-dir,tied,failed}.sh "$1/scripts/"
  install -m "$3" "$source_dir/facility/v2vi_obe.cn.conf" "$1/facility/"
  stub "$1/scripts/build-demo.sh" 'exit 0'
  ln -s "$2" "$1/build/demo"
}
# make_stubs: the copy of the scripts and its stubs. nexfac writes its heading and its interop
# log (-o <log dir> next to the heading); fake_peers the frames (--frames <file>), and it ends at
# once, as fake_pvdpd does.
make_stubs() {
  [ ! -d "$root" ] || return 0
  mkdir -p "$stubs/facility" "$stubs/platform/pvdp" "$stubs/platform/fakes"
  copy_scripts "$root" "$stubs" 644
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
# same in the background, `script` its process, its output in $work/said.bg
run_stub() { "$BASH" "$root/scripts/$1" "${@:2}" >"$work/said" 2>&1; }
start_stub() {
  "$BASH" "$root/scripts/$1" "${@:2}" >"$work/said.bg" 2>&1 &
  script=$!
}
# ran_stack <what> <status>: a whole stack of stubs ran until its security daemons failed
ran_stack() {
  read_said
  [ "$2" -eq 1 ] && [[ $said == *"security daemon of a did not come up"* ]] || fail "$1: status $2: $said"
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
# ended: every stub that held has ended (a zombie that no one reaps has ended too)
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
}

mkdir -m 700 "$work/mine"
echo "mine" >"$work/mine/file"
# mine_stays <what>: the user's file outside the output is untouched
mine_stays() { [ "$(cat "$work/mine/file" 2>/dev/null)" = mine ] || fail "$1: removed the user's file outside"; }
# older_output <dir>: dir as an older version of stack.sh left it: a mark that lists its a, a link
# to the user's folder outside, and the user's file through it
older_output() {
  mkdir -m 700 "$1"
  ln -s "$work/mine" "$1/a"
  {
    echo "the mark of an earlier stack.sh"
    find "$1/a" -printf '%y %s %T@ a\n'
    find "$work/mine/file" -printf '%y %s %T@ a/file\n'
  } >"$1/.v2x-stack-output"
}
# trap_in <folder>: in the folder of a run cut off, what made a listing of it name the user's file
# outside: a folder whose name holds a line break, and a link of that name's second line to the
# user's folder
trap_in() {
  mkdir -p "$1/a/q1"$'\n''f 1 1 a/L1'
  echo "theirs" >"$1/a/q1"$'\n''f 1 1 a/L1/file'
  ln -s "$work/mine" "$1/a/L1"
}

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
  expect stack.sh --into
  expect stack.sh --seconds 3 -h
  expect stack.sh out1 out2
  expect stack.sh --into out1 out2        # a folder to write into and an output directory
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

# The output directory of run.sh and stack.sh: a run makes a new private folder in it (or in
# $TMPDIR) before the build and changes nothing else there; a directory it cannot use is refused
# before anything is built or made, and is left exactly as it was.
part_paths() {
  local script dir before
  for script in run.sh stack.sh; do
    # a directory of the user's, whatever it holds
    users=$work/users-$script
    mkdir -m 755 "$users" "$users/run" "$users/pki"
    echo "mine" >"$users/notes.txt"
    echo "mine too" >"$users/run/keep"
    before=$(snapshot "$users")
    run_into "$script" "$users"
    reached "$script into a directory of the user's"
    if new_folder "$script into a directory of the user's" "$script" "$users"; then
      [ "$(snapshot "$users" "${folder##*/}")" = "$before" ] || fail "$script changed the directory of the user's"
    fi
    [ "$(mode "$users")" = 755 ] || fail "$script changed the mode of the directory of the user's"

    echo "mine" >"$work/a-file"
    run_into "$script" "$work/a-file"
    refused "$script into a file" $? "$work/a-file exists and is not a directory"
    [ "$(cat "$work/a-file")" = mine ] || fail "$script changed a file given as its output directory"
    ln -sfn "$work/nowhere-$script" "$work/dangling"
    run_into "$script" "$work/dangling"
    refused "$script into a link that leads nowhere" $? "$work/dangling exists and is not a directory"
    [ ! -e "$work/nowhere-$script" ] || fail "$script made the folder a link leads to"

    # a new one, with its missing parents: all private
    fresh=$work/fresh-$script/parent/out
    run_into "$script" "$fresh"
    reached "$script into a new directory"
    new_folder "$script into a new directory" "$script" "$fresh"
    for dir in "$fresh" "$work/fresh-$script/parent" "$work/fresh-$script"; do
      [ "$(mode "$dir")" = 700 ] || fail "$script: a directory it made is not private ($dir: $(mode "$dir"))"
    done
    # a missing folder before ".." is not made
    mkdir "$work/dots-$script"
    run_into "$script" "$work/dots-$script/new/../out"
    reached "$script into new/../out"
    entries_of "$work/dots-$script"
    [ "${entries[*]}" = out ] || fail "$script into new/../out made ${entries[*]}"
    new_folder "$script into new/../out" "$script" "$work/dots-$script/out"

    empty=$work/empty-$script
    mkdir -m 755 "$empty"
    run_into "$script" "$empty"
    reached "$script into an empty directory"
    [ "$(mode "$empty")" = 755 ] || fail "$script changed the mode of an empty directory given to it"
    # a link of the user's to an empty private folder: taken once, as the folder it leads to
    mkdir -m 700 "$work/target-$script"
    ln -s "target-$script" "$work/link-$script"
    run_into "$script" "$work/link-$script"
    reached "$script into a link to an empty private folder"
    new_folder "$script into a link to an empty private folder" "$script" "$work/target-$script"
    [ -L "$work/link-$script" ] || fail "$script replaced the link given to it"

    # paths a configuration value cannot carry, one that is too long for the sockets of the run:
    # refused before anything is made, and named as given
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
      refused "$script into ${bad@Q}" $? "${bad@Q}"
      [ ! -e "$bad" ] || fail "$script made ${bad@Q}"
    done

    # one that group or others may write into, or that lies in such a folder (but a folder of
    # root's with the sticky bit), $TMPDIR too: refused before anything is made, left as it was
    shared=$work/shared-$script
    mkdir -m 777 "$shared"
    mkdir -m 700 "$shared/out"
    for dir in 777 770 1777; do
      mkdir "$work/open-$dir-$script"
      chmod "$dir" "$work/open-$dir-$script"
    done
    # <output directory> <the folder others may write into>
    for dir in "$work/open-777-$script ." "$work/open-770-$script ." "$shared/out $shared" "$shared/new $shared" \
      "$shared ." "$shared/out/new $shared"; do
      open=${dir#* }
      dir=${dir%% *}
      [ "$open" != . ] || open=$dir
      before=$(snapshot "$open")
      run_into "$script" "$dir"
      refused "$script into $dir" $? "group or others may write into $open"
      [ "$(snapshot "$open")" = "$before" ] || fail "$script changed $dir, refused"
    done
    before=$(snapshot "$shared")
    TMPDIR=$shared run_into "$script"
    refused "$script with a \$TMPDIR others may write into" $? "group or others may write into $shared"
    [ "$(snapshot "$shared")" = "$before" ] || fail "$script changed a \$TMPDIR others may write into"
    before=$(snapshot "$work/open-1777-$script")
    run_into "$script" "$work/open-1777-$script/out"
    status=$?
    if [ "$(id -u)" -eq 0 ]; then
      # root's folder with the sticky bit, as /tmp
      reached "$script into a folder in root's with the sticky bit"
    else
      refused "$script into a folder in the user's with the sticky bit" $status "$work/open-1777-$script"
      [ "$(snapshot "$work/open-1777-$script")" = "$before" ] || fail "$script changed a folder it refused"
    fi

    if [ "$(id -u)" -ne 0 ]; then # root may write anywhere
      locked=$work/locked-$script
      mkdir -m 555 "$locked"
      run_into "$script" "$locked"
      refused "$script into a directory the user cannot write" $? "$locked"
      run_into "$script" "$locked/new"
      refused "$script into a directory it cannot make" $? "$locked/new"
      TMPDIR=$locked run_into "$script"
      refused "$script with a \$TMPDIR the user cannot write" $? "$locked"
    else
      # another user's directory (one all may write into too, holding what an older version of
      # stack.sh left), and a folder of another user's on the way
      theirs=$work/theirs-$script
      mkdir -m 755 "$theirs" "$theirs/in"
      mkdir -m 700 "$theirs/in/mine"
      older_output "$theirs/open"
      chmod 777 "$theirs/open"
      chown 65534:65534 "$theirs" "$theirs/in"
      chown -h -R 65534:65534 "$theirs/open"
      before=$(snapshot "$theirs")
      run_into "$script" "$theirs"
      refused "$script into another user's directory" $? "$theirs is no directory of yours"
      run_into "$script" "$theirs/open"
      refused "$script into another user's directory all may write into" $? "$theirs/open is no directory of yours"
      run_into "$script" "$theirs/in/mine"
      refused "$script into a directory in another user's folder" $? "$theirs/in, on the way"
      [ "$(snapshot "$theirs")" = "$before" ] || fail "$script changed another user's directory"
      mine_stays "$script into another user's directory"
    fi
    # without a directory, a new folder in $TMPDIR: it must be a folder
    for tmp in "$work/no-such-folder" "$work/a-file"; do
      TMPDIR=$tmp run_into "$script"
      refused "$script with \$TMPDIR $tmp" $? "$tmp"
    done
    # $TMPDIR of /: the new folder is /<name>.XXXXXX (mktemp is a stub here that records its call
    # and fails, so that nothing is made in /; only root may write there)
    if [ "$(id -u)" -eq 0 ]; then
      rm -f "$work/mktemp-call"
      TMPDIR=/ PATH="$work/bin-mktemp:$PATH" run_into "$script"
      refused "$script with \$TMPDIR /" $? "cannot make a new folder in /"
      name=${script%.sh}
      [ "$name" != run ] || name=demo
      [ "$(cat "$work/mktemp-call" 2>/dev/null)" = "-d -- /$name.XXXXXX" ] ||
        fail "$script with \$TMPDIR /: mktemp $(cat "$work/mktemp-call" 2>/dev/null)"
    fi
    mkdir -m 700 "$work/tmp-$script"
    TMPDIR=$work/tmp-$script run_into "$script"
    reached "$script with a \$TMPDIR"
    new_folder "$script with a \$TMPDIR" "$script" "$work/tmp-$script"

    # a relative path is taken from the current folder
    mkdir -p "$work/elsewhere-$script/mine"
    (cd "$work/elsewhere-$script" && run_into "$script" mine)
    reached "$script into a relative directory"
    new_folder "$script into a relative directory" "$script" "$work/elsewhere-$script/mine"
    (cd "$work/elsewhere-$script" && run_into "$script" new)
    reached "$script into a new relative directory"
    [ -d "$work/elsewhere-$script/new" ] || fail "$script did not make a relative directory in the current folder"
    for dir in mine new; do
      [ ! -e "$source_dir/$dir" ] || fail "$script took $dir from the repository's folder"
    done
  done
}

# What a run writes goes into its new folder, and a later run, or one at the same time, makes
# another beside it: nothing else in the output directory changes. stack.sh --into writes straight
# into an empty private folder of the user's, and refuses any other.
part_folders() {
  make_stubs
  # Two runs into one output directory that holds the user's file and what an older version of the
  # script left there (its a, a link to the user's folder outside). The programs are given as a
  # relative folder.
  mkdir "$work/cwd-stack"
  ln -s "$stubs" "$work/cwd-stack/stubs"
  out=$work/cwd-stack/out
  older_output "$out"
  echo "mine" >"$out/notes.txt"
  before=$(snapshot "$out")
  made=()
  for run in first second; do
    (cd "$work/cwd-stack" && run_into stack.sh --bin stubs --seconds 1 out)
    ran_stack "the $run stack.sh into one output directory" $?
    new_folder "the $run stack.sh into one output directory" stack.sh "$out" || continue
    made+=("${folder##*/}")
    [ -f "$folder/a/zel.conf" ] && [ -f "$folder/b/records.txt" ] || fail "the $run stack.sh wrote no station"
    [ ! -e "$folder/a/run" ] && [ ! -e "$folder/b/run" ] || fail "the $run stack.sh left its sockets' folders"
  done
  [ ${#made[@]} -eq 2 ] && [ "${made[0]}" != "${made[1]}" ] || fail "two stack.sh into one directory: ${made[*]}"
  [ "$(snapshot "$out" "${made[@]}")" = "$before" ] || fail "two stack.sh changed what was in their directory"
  mine_stays "two stack.sh into an older output"

  # --into: an empty private folder of the user's, taken as it is
  into=$work/into
  mkdir -m 700 "$into"
  run_into stack.sh --bin "$stubs" --into "$into"
  ran_stack "stack.sh --into" $?
  [[ $said == *"== stack.sh: this run writes into $into"$'\n'* ]] || fail "stack.sh --into did not name its folder: $said"
  entries_of "$into"
  [ "${entries[*]}" = "a b pki" ] || fail "stack.sh --into wrote ${entries[*]}"
  cases=$work/into-cases
  mkdir -m 700 "$cases" "$cases/full" "$cases/full/run"
  mkdir -m 750 "$cases/open"
  echo "mine" >"$cases/a-file"
  ln -s full "$cases/link"
  before=$(snapshot "$cases")
  for dir in full open a-file link nowhere; do
    run_into stack.sh --bin "$stubs" --into "$cases/$dir"
    refused "stack.sh --into $dir" $? "$cases/$dir"
    [ "$(snapshot "$cases")" = "$before" ] || fail "stack.sh --into $dir changed what was there"
  done
  # a step that fails on its own (here the set-up) ends the run with a line that says so
  cp -r "$stubs" "$work/stubs-failing"
  stub "$work/stubs-failing/platform/fakes/stack_setup" 'echo "stack_setup: cannot write" >&2; exit 3'
  run_into stack.sh --bin "$work/stubs-failing" "$work/failing"
  status=$?
  read_said
  [ $status -ne 0 ] && [[ $said == *$'stack_setup: cannot write\n== stack.sh: stopped: the command at line '*' failed (status 3)'$'\n'* ]] ||
    fail "stack.sh whose set-up fails: status $status: $said"

  if [ "$(id -u)" -eq 0 ]; then
    mkdir -m 700 "$work/into-theirs"
    chown 65534:65534 "$work/into-theirs"
    run_into stack.sh --bin "$stubs" --into "$work/into-theirs"
    refused "stack.sh --into another user's folder" $? "$work/into-theirs"
    entries_of "$work/into-theirs"
    [ ${#entries[@]} -eq 0 ] || fail "stack.sh --into another user's folder wrote ${entries[*]}"
  fi
}

part_runs() {
  make_stubs
  # Two runs at once into one output directory: each writes into a new folder of its own.
  STUB_HOLD=build-demo.sh start_stub stack.sh "$work/twice"
  first=$script
  second=
  if held 1; then
    run_into stack.sh --bin "$stubs" "$work/twice"
    ran_stack "the second of two stack.sh at once" $?
    new_folder "the second of two stack.sh at once" stack.sh "$work/twice" && second=$folder
  fi
  touch "$work/release"
  wait $first
  status=$?
  rm -f "$work/release" "$work/held"
  mv "$work/said.bg" "$work/said"
  ran_stack "the first of two stack.sh at once" $status
  if new_folder "the first of two stack.sh at once" stack.sh "$work/twice"; then
    [ "$folder" != "$second" ] && [ -f "$folder/a/zel.conf" ] || fail "two stack.sh at once: $folder and $second"
  fi
  entries_of "$work/twice"
  [ ${#entries[@]} -eq 2 ] || fail "two stack.sh at once made ${entries[*]}"

  # Two runs at once into one new directory: the one that makes a folder of it second takes the
  # private folder the other made (here made in its turn, from the last step of its checks on).
  printf '#!/bin/sh\nPATH=/usr/bin:/bin\nmkdir -p -m 700 "%s/new-twice/out"\n' "$work" >"$work/ours"
  chmod +x "$work/ours"
  turn_tools ours
  for script in run.sh stack.sh; do
    rm -rf "$work/new-twice"
    PATH="$work/bin-ours:$PATH" run_into "$script" "$work/new-twice/out"
    reached "$script into a new directory that another run makes at the same time"
    new_folder "$script into a new directory that another run makes at the same time" "$script" "$work/new-twice/out"
  done

  # A run cut off by a signal, kill -9 included, leaves no program of its own running. What it
  # left stays as it was when the next run into the directory writes into a folder of its own,
  # and so does the user's file outside, even where the earlier run's folder holds a name with a
  # line break beside a link to the user's folder.
  for cut in "stack.sh KILL kovra_secd" "stack.sh TERM kovra_secd" "run.sh KILL fake_pvdpd fake_peers nexfac"; do
    set -- $cut
    dir=$work/cut-$1-$2
    STUB_HOLD="${*:3}" start_stub "$1" "$dir"
    held 2
    kill -s "$2" $script
    wait $script 2>/dev/null
    ended
    cut_folder=$(sed -n "s/^== $1: this run writes into its new folder //p" "$work/said.bg")
    if [ -d "$cut_folder" ]; then
      trap_in "$cut_folder/$([ "$1" = stack.sh ] || echo stack)"
    else
      fail "$1 cut by SIG$2 named no folder: $(cat "$work/said.bg")"
    fi
    before=$(snapshot "$dir")
    run_stub "$1" "$dir"
    status=$?
    if [ "$1" = stack.sh ]; then
      ran_stack "stack.sh after one cut by SIG$2" $status
    else
      read_said
      [ $status -eq 1 ] && [[ $said == *"nexfac stopped"* ]] || fail "run.sh after one cut by SIGKILL: status $status: $said"
    fi
    new_folder "$1 after one cut by SIG$2" "$1" "$dir" &&
      [ "$(snapshot "$dir" "${folder##*/}")" = "$before" ] || fail "$1 changed what a run cut by SIG$2 left"
    mine_stays "$1 after one cut by SIG$2"
  done

  # run.sh runs to its end: its new folder holds the run, stack.sh's in stack/ (no folder of its
  # own there), private whatever the umask; nexfac's configurations carry the paths quoted,
  # whatever they hold; the sockets' folders are gone. A later run makes another folder.
  demo_run=$work/'demo #$(x)`y`\ ;&'
  (umask 000 && run_stub run.sh "$demo_run")
  status=$?
  read_said
  [ $status -eq 1 ] && [[ $said == *"nexfac stopped"* && $said == *"security daemon of a did not come up"* ]] ||
    fail "run.sh to its end: status $status: $said"
  if new_folder "run.sh to its end" run.sh "$demo_run"; then
    first=$folder
    conf=$(grep '^Heading_file_path' "$first/cfg/v2vi_obe.cn.conf")
    [ "$conf" = "Heading_file_path = \"$first/heading.bin\"" ] || fail "run.sh: nexfac's heading is read from $conf"
    conf=$(grep '^Heading_file_path' "$first/stack/a/cfg/v2vi_obe.cn.conf")
    [ "$conf" = "Heading_file_path = \"$first/stack/a/heading.bin\"" ] || fail "stack.sh: nexfac's heading is read from $conf"
    [[ $said == *"== stack.sh: this run writes into $first/stack"$'\n'* ]] || fail "stack.sh named no folder: $said"
    entries_of "$first/stack"
    [ "${entries[*]}" = "a b pki" ] || fail "stack.sh in run.sh wrote ${entries[*]}"
    [ ! -e "$first/run" ] && [ ! -e "$first/stack/a/run" ] || fail "run.sh left its sockets' folders"
    [ "$(cat "$first/heading.bin")" = heading ] && [ "$(cat "$first/bsms.hex")" = 00 ] ||
      fail "run.sh to its end wrote: $(ls -A "$first")"
    for dir in "$demo_run" "$first/cfg" "$first/stack"; do
      [ "$(mode "$dir")" = 700 ] || fail "run.sh with umask 000 made $dir with mode $(mode "$dir")"
    done
    echo "mine" >"$demo_run/notes.txt"
    before=$(snapshot "$demo_run")
    run_stub run.sh "$demo_run"
    status=$?
    [ $status -eq 1 ] || fail "run.sh into the output of a run that ended: status $status"
    new_folder "run.sh into the output of a run that ended" run.sh "$demo_run" &&
      [ "$folder" != "$first" ] && [ "$(snapshot "$demo_run" "${folder##*/}")" = "$before" ] ||
      fail "run.sh changed the output of a run that ended"
  fi
}

# The end of a run. A second SIGTERM while the exit trap of a run cut by the first ends the
# programs (`timeout` sends one to the script and one to its process group) does not cut that
# trap short: the run ends only once its programs have ended (here they hold until released),
# with its sockets' folders removed and its folder named. And a security daemon late to open its
# log (here its first opening waits: a busy machine) is not read before the log is there.
part_ends() {
  make_stubs
  local cut i early
  for cut in "stack.sh kovra_secd" "run.sh fake_pvdpd fake_peers"; do
    set -- $cut
    rm -f "$work/ending" "$work/release-end"
    STUB_HOLD="${*:2}" STUB_SLOW_END=1 start_stub "$1" "$work/term-$1"
    held 2
    kill -TERM $script
    for ((i = 0; i < 1200; i++)); do # a limit only against a hang: a busy machine is slow
      [ ! -e "$work/ending" ] || break
      sleep 0.1
    done
    kill -TERM $script
    # the script ends only after its programs, which hold yet
    early=
    for ((i = 0; i < 20; i++)); do
      kill -0 $script 2>/dev/null || { early=1; break; }
      sleep 0.1
    done
    touch "$work/release-end"
    wait $script
    status=$?
    mv "$work/said.bg" "$work/said"
    read_said
    [ -z "$early" ] || fail "$1 cut by a second SIGTERM ended before its programs: $said"
    [ $status -eq 143 ] || fail "$1 cut by two SIGTERMs: status $status: $said"
    if new_folder "$1 cut by two SIGTERMs" "$1" "$work/term-$1"; then
      [ "$1" = run.sh ] && runs=("$folder/run") || runs=("$folder/a/run" "$folder/b/run")
      for dir in "${runs[@]}"; do
        [ ! -e "$dir" ] || fail "$1 cut by two SIGTERMs left $dir"
      done
    fi
    ended
  done

  # the security daemon of a opens its log late
  if cc -shared -fPIC -o "$work/slow_create.so" "$source_dir/scripts/tests/slow_create.c" -ldl >"$work/said" 2>&1; then
    LD_PRELOAD=$work/slow_create.so SLOW_CREATE_NAME=/a/kovra_secd.log run_stub stack.sh "$work/late-log"
    ran_stack "stack.sh whose security daemon opens its log late" $?
    [[ $said != *"No such file"* ]] || fail "stack.sh read a log before it was there: $said"
  else
    read_said
    fail "cannot build the test's preloaded library: $said"
  fi
}

# turn_tools <turn>: $work/bin-<turn> holds the tools a script starts from the last step of its
# checks on (stat) to its use of the folder, each of which runs $work/<turn> first (with a path of
# the system's tools alone), then the tool itself
turn_tools() {
  local tool
  mkdir "$work/bin-$1"
  for tool in stat mkdir mktemp; do
    printf '#!/bin/sh\n"%s/%s"\nexec %s "$@"\n' "$work" "$1" "$(command -v $tool)" >"$work/bin-$1/$tool"
    chmod +x "$work/bin-$1/$tool"
  done
}

# Another user (uid 65534; run as root only). In a shared folder with the sticky bit, as /tmp, it
# takes the name of a missing output directory between the script's check and its make, and then
# puts a link to a folder of the caller's in place of the run's new folder: the run refuses the
# name it did not make, and writes or removes nothing of the caller's. The tools the script starts
# after its check (and the build, and the stubs) give the other user its turn, as a racing process
# would take it (here at once, so that no timing decides). A run removes no folder its own mkdir
# did not make, and nothing through its folder once that is no longer the folder it made. The other
# user's own folder with the sticky bit is no place for a run of that user.
part_others() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP others: another user is needed (run the test as root)"
    return 0
  fi
  make_stubs
  local script out other=(setpriv --reuid 65534 --regid 65534 --clear-groups --)
  local system_path=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin
  chmod 711 "$work" # the other user reaches the shared folder, and the copy of the scripts
  sticky=$work/sticky
  mkdir -m 1777 "$sticky"
  victim=$work/victim
  mkdir -m 700 "$victim" "$victim/run" "$victim/a" "$victim/a/run"
  echo "mine" >"$victim/run/keep"
  echo "mine" >"$victim/a/run/keep"
  before=$(snapshot "$victim")
  # the other user's turn: it takes sticky/new when it is missing, and swaps each new folder of a
  # run in it for a link to the caller's folder
  cat >"$work/take" <<TAKE
#!/bin/sh
PATH=$system_path
${other[*]} sh -c '
  [ -e "$sticky/new" ] || [ -L "$sticky/new" ] || mkdir -m 777 "$sticky/new"
  for d in "$sticky"/new/demo.?????? "$sticky"/new/stack.??????; do
    [ -d "\$d" ] && [ ! -L "\$d" ] && mv "\$d" "\$d.moved" && ln -s "$victim" "\$d"
  done' 2>/dev/null
exit 0
TAKE
  chmod +x "$work/take"
  turn_tools take
  for script in run.sh stack.sh; do
    rm -rf "$sticky/new"
    PATH="$work/bin-take:$PATH" STUB_TURN=$work/take run_stub "$script" "$sticky/new"
    refused "$script into a new directory that another user takes" $? "cannot make $sticky/new as a new folder of yours"
    [ "$(snapshot "$victim")" = "$before" ] || fail "$script changed the caller's folder through another user's link"
  done

  # a link of the other user's (in the shared folder) to a folder of the caller's is not followed,
  # whether it is the output directory, on the way to it or to the folder of --into, or $TMPDIR;
  # one of the caller's (root's here) to the same folder is
  mkdir -m 700 "$work/linked" "$work/linked/in"
  ln -s "$work/linked" "$sticky/their-link"
  ln -s "$sticky/their-link" "$work/via-their-link"
  chown -h 65534:65534 "$sticky/their-link"
  linked=$(snapshot "$work/linked")
  for args in "run.sh $sticky/their-link" "stack.sh $sticky/their-link/in" "stack.sh $work/via-their-link" \
    "stack.sh --bin $stubs --into $sticky/their-link/in" "run.sh TMPDIR=$sticky/their-link" \
    "stack.sh TMPDIR=$work/via-their-link"; do
    set -- $args
    if [[ $2 == TMPDIR=* ]]; then
      TMPDIR=${2#TMPDIR=} run_into "$1"
    else
      run_into "$@"
    fi
    refused "$args (another user's link)" $? "$sticky/their-link"
    read_said
    [[ $said == *"link of uid 65534's"* ]] || fail "$args: the other user's link is not named: $said"
    [ "$(snapshot "$work/linked")" = "$linked" ] || fail "$args wrote through another user's link"
  done
  ln -s "$work/linked" "$sticky/my-link"
  run_into stack.sh "$sticky/my-link"
  reached "stack.sh into a link of the caller's in a shared folder"

  # a run/ there before the run's mkdir of it (here made in its turn by the caller, for stack.sh
  # once the set-up made the station's folder) is not removed
  cat >"$work/make-run" <<MAKE
#!/bin/sh
PATH=$system_path
for d in "$work/own"/demo.??????; do
  [ -d "\$d" ] && mkdir -p "\$d/run" && echo mine >"\$d/run/keep"
done
for d in "$work/own"/stack.??????; do
  [ -f "\$d/a/zel.conf" ] && mkdir -p "\$d/a/run" && echo mine >"\$d/a/run/keep"
done
exit 0
MAKE
  chmod +x "$work/make-run"
  turn_tools make-run
  for script in run.sh stack.sh; do
    rm -rf "$work/own"
    PATH="$work/bin-make-run:$PATH" run_stub "$script" "$work/own"
    status=$?
    read_said
    [ $status -eq 1 ] && [[ $said == *"cannot make"*"new folders in"* ]] ||
      fail "$script with a run/ there before its mkdir: status $status: $said"
    keep=$(echo "$work/own"/*.??????)/run/keep
    [ "$script" = run.sh ] || keep=${keep%/run/keep}/a/run/keep
    [ "$(cat "$keep" 2>/dev/null)" = mine ] || fail "$script removed a run/ its mkdir did not make"
  done
  # the run's folder made a link to the caller's folder while the run runs: the end of the run
  # removes nothing through it
  STUB_HOLD="fake_pvdpd fake_peers nexfac" start_stub run.sh "$work/moved"
  if held 2; then
    out=$(sed -n 's/^== run.sh: this run writes into its new folder //p' "$work/said.bg")
    mv "$out" "$out.away" && ln -s "$victim" "$out"
  fi
  kill $script
  wait $script
  ended
  [ "$(snapshot "$victim")" = "$before" ] || fail "run.sh removed what its folder leads to once it was a link"

  # the other user runs into a folder of its own with the sticky bit (mode 1777): refused
  mkdir -m 1777 "$work/its-sticky"
  chown 65534:65534 "$work/its-sticky"
  for script in run.sh stack.sh; do
    "${other[@]}" "$BASH" "$root/scripts/$script" "$work/its-sticky/out" >"$work/said" 2>&1
    refused "$script of another user into its own folder with the sticky bit" $? \
      "group or others may write into $work/its-sticky"
    entries_of "$work/its-sticky"
    [ ${#entries[@]} -eq 0 ] || fail "$script of another user made ${entries[*]} in its folder with the sticky bit"
  done
}

# The real programs of the build that $V2X_BINARY_DIR names: `programs` becomes that folder;
# status 1 without it (the part is skipped) or without one of its programs (a failure)
real_programs() {
  programs=${V2X_BINARY_DIR-}
  local program
  if [ -z "$programs" ]; then
    echo "SKIP the scripts with the real programs: \$V2X_BINARY_DIR names no build"
    return 1
  fi
  for program in facility/nexfac platform/pvdp/fake_pvdpd platform/fakes/{fake_peers,stack_setup,kovra_secd,fake_link}; do
    [ -x "$programs/$program" ] || { fail "the build $programs has no $program (build it whole)"; return 1; }
  done
}
# stations_verified <what>: the run's summary says that each station sent signed BSMs, and that
# the other verified some of them and refused none
stations_verified() {
  local s other line
  for s in a b; do
    other=b
    [ $s = a ] || other=a
    line=$(grep "^== station $s: " <<<"$said")
    [[ $line =~ ^"== station $s: sent "([0-9]+)" signed BSMs; of $other's it verified "([0-9]+)" and refused "([0-9]+)$ ]] &&
      [ "${BASH_REMATCH[1]}" -gt 0 ] && [ "${BASH_REMATCH[2]}" -gt 0 ] && [ "${BASH_REMATCH[3]}" -eq 0 ] ||
      fail "$1: station $s: ${line:-no summary}"
  done
}
# private <what> <folder>: all the run wrote in the folder is the user's alone
private() {
  local open
  open=$(find "$2" -perm /077 -printf '%m %P\n' 2>&1)
  [ -z "$open" ] || fail "$1 made what group or others may use: $open"
}

# For a user whose umask lets the group (002) or everyone (000) write, run.sh (in a copy of the
# scripts whose build is this one, its configuration as a clone made under that umask holds it)
# and stack.sh each run to their end with status 0: every station verifies the other's BSMs and
# refuses none, and all the run wrote is the user's alone.
part_umask() {
  real_programs || return 0
  local mask=$1
  copy_scripts "$work/real" "$programs" "$(printf %o $((8#666 & ~8#$mask)))"
  (umask "$mask" && "$BASH" "$work/real/scripts/run.sh" "$work/run-$mask") >"$work/said" 2>&1
  status=$?
  read_said
  [ $status -eq 0 ] && [[ $said == *$'\n'"== run.sh: the demo and the whole stack ran to their end"$'\n'* ]] ||
    fail "run.sh under umask $mask: status $status: $said"
  if new_folder "run.sh under umask $mask" run.sh "$work/run-$mask"; then
    [ -s "$folder/bsms.hex" ] && [ -s "$folder/heading.bin" ] || fail "run.sh under umask $mask: the demo sent no BSM"
    stations_verified "run.sh under umask $mask"
    private "run.sh under umask $mask" "$work/run-$mask"
  fi
  (umask "$mask" && "$BASH" "$source_dir/scripts/stack.sh" --bin "$programs" --seconds 120 --until 10 \
    "$work/stack-$mask") >"$work/said" 2>&1
  status=$?
  read_said
  [ $status -eq 0 ] && [[ $said == *$'\n'"== stack.sh: both stations ran to their end"$'\n'* ]] ||
    fail "stack.sh under umask $mask: status $status: $said"
  if new_folder "stack.sh under umask $mask" stack.sh "$work/stack-$mask"; then
    stations_verified "stack.sh under umask $mask"
    private "stack.sh under umask $mask" "$work/stack-$mask"
  fi
}
part_umask002() { part_umask 002; }
part_umask000() { part_umask 000; }

# Where nexfac or the security library refuses a file (here one the run wrote is made
# group-writable just before the program starts), the script ends with status 1 without waiting
# for the network's own limits, and its last lines show the refusal as the program logged it.
part_refusals() {
  real_programs || return 0
  local program kind
  # <kind>: the build's programs, one of them a wrapper
  for kind in nexfac setup; do
    for program in facility/nexfac platform/pvdp/fake_pvdpd platform/fakes/{fake_peers,stack_setup,kovra_secd,fake_link}; do
      mkdir -p "$work/$kind/${program%/*}"
      ln -s "$programs/$program" "$work/$kind/$program"
    done
  done
  # nexfac -i <configuration folder> ...: its configuration made group-writable
  rm "$work/nexfac/facility/nexfac"
  printf '#!/bin/sh\nchmod g+w "$2/v2vi_obe.cn.conf"\nexec "%s" "$@"\n' "$programs/facility/nexfac" \
    >"$work/nexfac/facility/nexfac"
  # stack_setup <folder> <station>...: station a's configuration of the library made group-writable
  rm "$work/setup/platform/fakes/stack_setup"
  printf '#!/bin/sh\n"%s" "$@" && chmod g+w "$1/a/zel.conf"\n' "$programs/platform/fakes/stack_setup" \
    >"$work/setup/platform/fakes/stack_setup"
  chmod +x "$work/nexfac/facility/nexfac" "$work/setup/platform/fakes/stack_setup"

  local refusal='may be written by group or others (mode 0620): refused'
  "$BASH" "$source_dir/scripts/stack.sh" --bin "$work/nexfac" --seconds 1 "$work/out" >"$work/said" 2>&1
  ends_with_refusal "stack.sh, nexfac's configuration refused" $? \
    "the nexfac of station [ab] ended with status 255" "cfg/v2vi_obe.cn.conf $refusal"
  "$BASH" "$source_dir/scripts/stack.sh" --bin "$work/setup" --seconds 1 "$work/out" >"$work/said" 2>&1
  ends_with_refusal "stack.sh, the library's configuration refused" $? \
    "the security daemon of a did not come up" "a/zel.conf may be written by group or others (mode 0620)"
  copy_scripts "$work/real" "$work/nexfac" 644
  "$BASH" "$work/real/scripts/run.sh" "$work/out" >"$work/said" 2>&1
  ends_with_refusal "run.sh, nexfac's configuration refused" $? \
    "the demo's nexfac ended with status 255" "cfg/v2vi_obe.cn.conf $refusal"
}
# A station's security daemon or data publisher that ends during the run (here killed once both
# nexfacs registered) ends the run at once: status 1, the network stopped before it printed its
# counts, no summary line without its figures, and the last lines name the program that ended,
# with the end of its log.
part_deaths() {
  real_programs || return 0
  local case program station name kind last link
  for case in "platform/fakes/kovra_secd a security daemon of station a (kovra_secd)" \
    "platform/pvdp/fake_pvdpd b position/vehicle data publisher of station b (fake_pvdpd)"; do
    set -- $case
    program=$1 station=$2 name=${*:3}
    kind=$work/dies-${program##*/}
    for p in facility/nexfac platform/pvdp/fake_pvdpd platform/fakes/{fake_peers,stack_setup,kovra_secd,fake_link}; do
      mkdir -p "$kind/${p%/*}"
      [ "$p" = "$program" ] || ln -s "$programs/$p" "$kind/$p"
    done
    # the program of the station (its run folder among its arguments) is killed once the network
    # says that both nexfacs registered
    cat >"$kind/$program" <<WRAP
#!/bin/sh
for a; do
  case \$a in */$station/run) out=\${a%/$station/run} ;; esac
done
if [ -n "\${out-}" ]; then
  (
    for i in \$(seq 1200); do
      kill -0 \$\$ 2>/dev/null || exit 0
      ! grep -q "^fake_link: both nexfacs registered" "\$out/fake_link.log" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL \$\$
  ) &
fi
exec "$programs/$program" "\$@"
WRAP
    chmod +x "$kind/$program"
    "$BASH" "$source_dir/scripts/stack.sh" --bin "$kind" --seconds 100 "$work/dies" >"$work/said" 2>&1
    status=$?
    read_said
    # the last of the script's own lines before the one naming its folder
    last=$(grep '^== stack.sh: ' <<<"$said" | grep -v "^== stack.sh: this run's folder is " | tail -n 1)
    [ $status -eq 1 ] &&
      [ "$last" = "== stack.sh: the $name ended during the run, with status 137 (signal KILL), which ended the run; the end of its log:" ] ||
      fail "stack.sh whose $name is killed: status $status, the last line: $last: $said"
    link=$(sed -n 's/^== stack.sh: this run writes into its new folder //p' <<<"$said")/fake_link.log
    [[ $(cat "$link" 2>/dev/null) != *"fake_link a: sent"* ]] || fail "stack.sh whose $name is killed: the network ran to its end"
    ! grep -E "^== station [ab]: sent  |verified  and|refused \$" <<<"$said" ||
      fail "stack.sh whose $name is killed: a summary line without its figures"
  done
}

# ends_with_refusal <what> <status> <what failed (a pattern)> <refusal>: the run ended with status
# 1, its last lines say what failed and show the refusal, and the network did not wait for its own
# limit
ends_with_refusal() {
  local last link
  read_said
  last=$(tail -n 12 <<<"$said")
  [ "$2" -eq 1 ] && [[ $last == *$3* && $last == *"$4"* ]] || fail "$1: status $2, the last lines: $last"
  link=$(sed -n 's/^== stack.sh: this run writes into \(its new folder \)\{0,1\}//p' <<<"$said" | tail -n 1)/fake_link.log
  [[ $said != *"the nexfacs did not register"* && $(cat "$link" 2>/dev/null) != *"the nexfacs did not register"* ]] ||
    fail "$1: the network waited for its own limit: $said"
}

for part in "${parts[@]}"; do "part_$part"; done
[ $failures -eq 0 ] && echo "all usage checks held (${parts[*]})"
exit $((failures > 0))
