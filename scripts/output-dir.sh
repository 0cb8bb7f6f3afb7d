# The output directory of a demo script (sourced by run.sh and stack.sh, which set `caller_dir`
# to the folder they were started from). A script writes only into a directory that is new,
# empty, or its own output of an earlier run: that output carries the script's mark file, which
# lists what the run wrote there. A later run removes only what it finds under the script's names
# (links not followed) that the mark lists as well, never a path read from the mark alone. It
# refuses untouched a directory where a name the script writes holds anything else, a marked one
# that is not the caller's or that others may write, and a mark that names a path outside the
# directory. One run at a time writes into a directory. Every check comes before anything is built.

# What each script writes into its output directory (run.sh also writes stack/, the output of
# stack.sh), what of it a later run reads again (nexfac's stored heading) rather than removing it
# first, and the script's mark.
run_mark=.v2x-run-output
run_names=(run cfg records.txt heading.bin nexfac.log fake_peers.log fake_pvdpd.log logs bsms.hex)
run_kept=(heading.bin)
stack_mark=.v2x-stack-output
stack_names=(pki a b fake_link.log)
stack_kept=()

# output_dir_names <mark>: `names` and `kept` become the lists of the script of that mark, `owner`
# its name.
output_dir_names() {
  if [ "$1" = "$run_mark" ]; then
    names=("${run_names[@]}") kept=("${run_kept[@]}") owner=run.sh
  else
    names=("${stack_names[@]}") kept=("${stack_kept[@]}") owner=stack.sh
  fi
}

# The longest run folder nexfac takes: a socket address holds 107 bytes, and the longest socket
# name nexfac uses there, qv2x_radio_measurements, takes 24 of them with the '/' before it.
run_folder_max=83

# output_dir_resolve <variable> <path>: the path taken from the caller's folder when it is
# relative, without a leading "./" or trailing slashes.
output_dir_resolve() {
  local p=$2
  while [[ $p == ./* ]]; do p=${p#./}; done
  case $p in
    "" | .) p=$caller_dir ;;
    /*) ;;
    *) p=${caller_dir%/}/$p ;;
  esac
  while [[ $p == ?*/ ]]; do p=${p%/}; done
  printf -v "$1" '%s' "$p"
}

# output_dir_path_check <script> <what> <path> <deepest run folder under it>: nothing when the
# configurations of the run can carry the path and the sockets of its run folders fit; otherwise
# a message naming the path and status 2.
output_dir_path_check() {
  local script=$1 what=$2 path=$3 deepest=$4
  local LC_ALL=C # lengths in bytes
  # nexfac's configuration takes a quoted value without escapes, the stations' is JSON text
  if [[ $path == *'"'* || $path == *$'\n'* ]]; then
    echo "$script: $what $path holds a '\"' or a line break, which a configuration value cannot carry;" \
      "give another directory" >&2
    return 2
  fi
  if [[ $path == *[![:ascii:]]* ]] && ! iconv -f UTF-8 -t UTF-8 <<<"$path" >/dev/null 2>&1; then
    echo "$script: $what $path is no UTF-8 text, which the stations' configuration cannot carry;" \
      "give another directory" >&2
    return 2
  fi
  local max=$((run_folder_max - ${#deepest} - 1))
  if [ ${#path} -gt $max ]; then
    echo "$script: $what $path is ${#path} characters long, and the sockets of its run need one of at" \
      "most $max: give a shorter directory" >&2
    return 2
  fi
}

# output_dir_entries <dir> <name>...: a line for each name that is in dir and for everything
# under it, folders before what they hold, "<type> <size> <modification time> <path>" (find's
# types: f, d, l, ...; paths from dir; a folder's size and time are "-", its entries tell). A name
# with a line break, which no run writes, gives a line of type "?", which no mark lists.
output_dir_entries() {
  local dir=$1 name there=()
  shift
  for name; do
    [ -e "$dir/$name" ] || [ -L "$dir/$name" ] && there+=("$name")
  done
  [ ${#there[@]} -gt 0 ] || return 0
  (cd -- "$dir" && exec find "${there[@]}" \( -name $'*\n*' -printf '? - - %p\n' \) -o \
    \( -type d -printf 'd - - %p\n' \) -o -printf '%y %s %T@ %p\n')
}

# output_dir_mark <script> <mark> <dir>: nothing when the directory and its mark are the caller's,
# others may write neither, and each line of the mark names a path inside the directory;
# `listed` (an associative array) then holds the mark's lines, `writing` the paths a run was
# still writing when it wrote the mark. Otherwise a message and status 2.
output_dir_mark() {
  local script=$1 mark=$2 dir=$3 m=$3/$2 line path open entry='^[a-zA-Z] [^ ]+ [^ ]+ .'
  if [ -L "$m" ] || ! [ -O "$dir" ] || ! [ -O "$m" ]; then
    echo "$script: $dir or its $mark is not yours, so what is there is not what an earlier $owner run" \
      "of yours left: give a new or empty directory" >&2
    return 2
  fi
  if ! open=$(find "$dir" "$m" -maxdepth 0 -perm /022 -print -quit) || [ -n "$open" ]; then
    echo "$script: others may write into ${open:-$dir}, so what is there is not only what an earlier" \
      "$owner run left: give a new or empty directory" >&2
    return 2
  fi
  listed=() writing=()
  {
    IFS= read -r line # its heading
    while IFS= read -r line; do
      path=${line#* * * }
      if ! [[ $line =~ $entry ]] ||
        [[ /$path/ == *//* || /$path/ == */./* || /$path/ == */../* ]]; then
        echo "$script: $m lists \"$line\", which is no path inside $dir that a run writes: give a new or" \
          "empty directory" >&2
        return 2
      fi
      listed[$line]=1
      [[ $line != "w - - "* ]] || writing+=("$path")
    done
  } <"$m"
}

# output_dir_check <script> <mark> <dir>: nothing when the script of the mark may write there (a
# new directory it can make, an empty one, or its earlier output where its names hold only what
# the mark lists); otherwise a message naming what is in the way and status 2. `found` becomes
# what is there under the script's names, as output_dir_entries gives it.
output_dir_check() {
  local script=$1 mark=$2 dir=$3 names kept owner
  output_dir_names "$mark"
  found=()
  if ! [ -e "$dir" ] && ! [ -L "$dir" ]; then
    local up=$dir
    until [ -e "$up" ] || [ -L "$up" ]; do
      up=${up%/*}
      up=${up:-/}
    done
    if ! [ -d "$up" ] || ! [ -w "$up" ] || ! [ -x "$up" ]; then
      echo "$script: cannot make $dir: $up is no directory you may write into; give another directory" >&2
      return 2
    fi
    return 0
  fi
  if ! [ -d "$dir" ]; then
    echo "$script: $dir exists and is not a directory; give a new or empty directory" >&2
    return 2
  fi
  if ! [ -r "$dir" ] || ! [ -w "$dir" ] || ! [ -x "$dir" ]; then
    echo "$script: cannot write into $dir; give a new or empty directory of yours" >&2
    return 2
  fi
  local entries unset=()
  shopt -q nullglob || unset+=(nullglob)
  shopt -q dotglob || unset+=(dotglob)
  shopt -s nullglob dotglob
  entries=("$dir"/*)
  [ ${#unset[@]} -eq 0 ] || shopt -u "${unset[@]}"
  [ ${#entries[@]} -gt 0 ] || return 0
  if ! [ -f "$dir/$mark" ]; then
    echo "$script: $dir is not empty and is no output of an earlier $owner run (it has no $mark);" \
      "give a new or empty directory" >&2
    return 2
  fi
  local -A listed
  local writing line path open unlisted=
  output_dir_mark "$script" "$mark" "$dir" || return
  if ! mapfile -t found < <(output_dir_entries "$dir" "${names[@]}" 2>/dev/null) || ! wait $!; then
    echo "$script: cannot read all of $dir; give a new or empty directory" >&2
    return 2
  fi
  for line in "${found[@]}"; do
    [ -z "${listed[$line]-}" ] || continue
    path=${line#* * * }
    for open in "${writing[@]}"; do
      [[ $path != "$open" && $path != "$open"/* ]] || continue 2
    done
    unlisted=$path
    break
  done
  if [ -n "$unlisted" ]; then
    echo "$script: $dir/$unlisted is not what an earlier $owner run left there (its $mark lists" \
      "that), and a run would replace it: move it away or give a new or empty directory" >&2
    return 2
  fi
}

# output_dir_lock <script> <dir>: nothing when no other run writes into dir, which then stays
# this run's for as long as this script, or a program it started, runs; otherwise a message and
# status 2. One it cannot open is left to output_dir_check to refuse.
output_dir_lock() {
  if { exec {output_dir_lock_fd}<"$2"; } 2>/dev/null && ! flock -n "$output_dir_lock_fd"; then
    echo "$1: another run writes into $2 now; wait for its end or give another directory" >&2
    return 2
  fi
}

# output_dir_given <script> <mark> <deepest run folder> <default name> [dir]: before anything is
# built. With a directory: checks it, creates it private when it is missing (with private
# parents; one that was there keeps its mode), locks it, marks it as the script's output and sets
# `out` to its absolute path. Without one: checks where output_dir_new will make it and sets
# `out` empty. <mark> is run_mark or stack_mark.
output_dir_given() {
  local script=$1 mark=$2 deepest=$3 name=$4 found
  out=
  if [ $# -lt 5 ]; then
    local base
    output_dir_resolve base "${TMPDIR:-/tmp}"
    output_dir_path_check "$script" "the folder for a new output directory, \$TMPDIR or /tmp:" \
      "$base/$name.XXXXXX" "$deepest" || return
    if ! [ -d "$base" ] || ! [ -w "$base" ] || ! [ -x "$base" ]; then
      echo "$script: the folder for a new output directory, \$TMPDIR or /tmp, $base, is no directory" \
        "you may write into: set TMPDIR to one or give an output directory" >&2
      return 2
    fi
    return 0
  fi
  local dir
  output_dir_resolve dir "$5"
  if ! [ -e "$dir" ] && ! [ -L "$dir" ]; then
    # a missing folder before a ".." is never made: take the path as the system will
    [[ /$dir/ != */../* ]] || dir=$(realpath -m -- "$dir")
    output_dir_path_check "$script" "the output directory" "$dir" "$deepest" || return
    output_dir_check "$script" "$mark" "$dir" || return
    if ! (umask 077 && mkdir -p -- "$dir"); then
      echo "$script: cannot make $dir; give another directory" >&2
      return 2
    fi
  else
    output_dir_path_check "$script" "the output directory" "$dir" "$deepest" || return
  fi
  if [ -d "$dir" ]; then output_dir_lock "$script" "$dir" || return; fi
  output_dir_check "$script" "$mark" "$dir" || return
  [ -f "$dir/$mark" ] || output_dir_record "$mark" "$dir" || return 2
  out=$dir
}

# output_dir_new <mark> <name>: `out` becomes a new private directory under $TMPDIR or /tmp,
# marked as the script's output, with every name it writes as being written.
output_dir_new() {
  local base
  output_dir_resolve base "${TMPDIR:-/tmp}"
  out=$(mktemp -d "$base/$2.XXXXXX") && output_dir_record "$1" "$out" writing
}

# output_dir_record <mark> <dir> [writing]: the mark lists what is under the script's names now
# (their own entries included); with "writing", it lists each name as being written as well, so
# that the output of a run cut off before its end is still its own.
output_dir_record() {
  local mark=$1 dir=$2 names kept owner tmp name
  output_dir_names "$mark"
  tmp=$(mktemp -- "$dir/$mark.XXXXXX") || return 1
  if {
    echo "the output of a demo script: a later run of it into this directory removes what it finds" \
      "under the script's names that is listed below (what this one wrote; \"w\": what it was writing," \
      "all of it) and writes it again, and leaves everything else as it is"
    output_dir_entries "$dir" "${names[@]}"
    if [ "${3-}" = writing ]; then
      for name in "${names[@]}"; do echo "w - - $name"; done
    fi
  } >"$tmp"; then
    mv -f -- "$tmp" "$dir/$mark"
  else
    rm -f -- "$tmp"
    return 1
  fi
}

# output_dir_clear <script> <mark> <dir>: after the build, checks the directory again and removes
# what it finds there under the script's names, but those it keeps; the mark then lists what is
# left of them, and every name as being written. Status 2 when the check fails.
output_dir_clear() {
  local script=$1 mark=$2 dir=$3 names kept owner found i line path files=() folders=()
  output_dir_names "$mark"
  output_dir_check "$script" "$mark" "$dir" || return
  # from the end: what a folder holds comes before the folder
  for ((i = ${#found[@]} - 1; i >= 0; i--)); do
    line=${found[i]}
    path=${line#* * * }
    [[ " ${kept[*]} " != *" ${path%%/*} "* ]] || continue
    if [ "${line%% *}" = d ]; then folders+=("$path"); else files+=("$path"); fi
  done
  if ! (cd -- "$dir" && { [ ${#files[@]} -eq 0 ] || rm -f -- "${files[@]}"; } &&
    { [ ${#folders[@]} -eq 0 ] || rmdir -- "${folders[@]}"; }); then
    echo "$script: cannot remove the earlier output in $dir" >&2
    return 1
  fi
  output_dir_record "$mark" "$dir" writing
}
