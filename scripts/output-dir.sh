# The output directory of a demo script (sourced by run.sh and stack.sh, which set `caller_dir`
# to the folder they were started from). A script writes only into a directory that is new,
# empty, or its own output of an earlier run: that output carries the script's mark file, which
# lists what the run wrote there. A later run removes only what is listed; a directory where a
# name the script writes holds anything else is refused untouched. Every check comes before
# anything is built.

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
  # nexfac's configuration takes a quoted value without escapes, the stations' is JSON text
  if [[ $path == *'"'* || $path == *$'\n'* ]]; then
    echo "$script: $what $path holds a '\"' or a line break, which a configuration value cannot carry;" \
      "give another directory" >&2
    return 2
  fi
  if ! iconv -f UTF-8 -t UTF-8 <<<"$path" >/dev/null 2>&1; then
    echo "$script: $what $path is no UTF-8 text, which the stations' configuration cannot carry;" \
      "give another directory" >&2
    return 2
  fi
  local LC_ALL=C # lengths in bytes
  local max=$((run_folder_max - ${#deepest} - 1))
  if [ ${#path} -gt $max ]; then
    echo "$script: $what $path is ${#path} characters long, and the sockets of its run need one of at" \
      "most $max: give a shorter directory" >&2
    return 2
  fi
}

# output_dir_entries <dir> <name>...: a line for each name that is in dir and for everything
# under it, "<type> <size> <modification time> <path>" (find's types: f, d, l, ...; paths from
# dir; a folder's size and time are "-", its entries tell).
output_dir_entries() {
  local dir=$1 name
  shift
  for name; do
    [ -e "$dir/$name" ] || [ -L "$dir/$name" ] || continue
    (cd -- "$dir" && find "$name" \( -type d -printf 'd - - %p\n' \) -o -printf '%y %s %T@ %p\n') || return 1
  done
}

# output_dir_check <script> <mark> <dir>: nothing when the script of the mark may write there (a
# new directory it can make, an empty one, or its earlier output where its names hold only what
# the mark lists); otherwise a message naming what is in the way and status 2.
output_dir_check() {
  local script=$1 mark=$2 dir=$3 names kept owner
  output_dir_names "$mark"
  if ! [ -e "$dir" ] && ! [ -L "$dir" ]; then
    local up=$dir
    until [ -e "$up" ] || [ -L "$up" ]; do up=$(dirname -- "$up"); done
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
  local entries
  if ! [ -w "$dir" ] || ! [ -x "$dir" ] || ! entries=$(ls -A -- "$dir" 2>/dev/null); then
    echo "$script: cannot write into $dir; give a new or empty directory of yours" >&2
    return 2
  fi
  [ -n "$entries" ] || return 0
  if ! [ -f "$dir/$mark" ]; then
    echo "$script: $dir is not empty and is no output of an earlier $owner run (it has no $mark);" \
      "give a new or empty directory" >&2
    return 2
  fi
  local found unlisted
  if ! found=$(output_dir_entries "$dir" "${names[@]}" 2>/dev/null); then
    echo "$script: cannot read all of $dir; give a new or empty directory" >&2
    return 2
  fi
  unlisted=$(LC_ALL=C comm -23 <(LC_ALL=C sort <<<"$found") <(tail -n +2 -- "$dir/$mark" | LC_ALL=C sort) |
    head -n 1)
  if [ -n "$unlisted" ]; then
    echo "$script: $dir/${unlisted#* * * } is not what an earlier $owner run left there (its $mark lists" \
      "that), and a run would replace it: move it away or give a new or empty directory" >&2
    return 2
  fi
}

# output_dir_given <script> <mark> <deepest run folder> <default name> [dir]: before anything is
# built. With a directory: checks it, creates it private when it is missing (with private
# parents; one that was there keeps its mode), marks it as the script's output and sets `out`
# to its absolute path. Without one: checks where output_dir_new will make it and sets `out`
# empty. <mark> is run_mark or stack_mark.
output_dir_given() {
  local script=$1 mark=$2 deepest=$3 name=$4
  out=
  if [ $# -lt 5 ]; then
    local base
    output_dir_resolve base "${TMPDIR:-/tmp}"
    output_dir_path_check "$script" "the folder for a new output directory, \$TMPDIR or /tmp:" \
      "$base/$name.XXXXXX" "$deepest" || return
    return 0
  fi
  local dir
  output_dir_resolve dir "$5"
  output_dir_path_check "$script" "the output directory" "$dir" "$deepest" || return
  output_dir_check "$script" "$mark" "$dir" || return
  if ! [ -e "$dir" ]; then
    if ! (umask 077 && mkdir -p -- "$dir"); then
      echo "$script: cannot make $dir; give another directory" >&2
      return 2
    fi
  fi
  [ -f "$dir/$mark" ] || output_dir_record "$mark" "$dir" || return 2
  out=$dir
}

# output_dir_new <mark> <name>: `out` becomes a new private directory under $TMPDIR or /tmp,
# marked as the script's output.
output_dir_new() {
  local base
  output_dir_resolve base "${TMPDIR:-/tmp}"
  out=$(mktemp -d "$base/$2.XXXXXX") && output_dir_record "$1" "$out"
}

# output_dir_record <mark> <dir> [name...]: the mark lists what is under the names now (their
# own entries included).
output_dir_record() {
  local mark=$1 dir=$2 tmp
  shift 2
  tmp=$(mktemp -- "$dir/$mark.XXXXXX") || return 1
  if {
    echo "the output of a demo script: a later run of it into this directory removes what is listed below" \
      "(what this one wrote) and writes it again, and leaves everything else as it is"
    output_dir_entries "$dir" "$@"
  } >"$tmp"; then
    mv -f -- "$tmp" "$dir/$mark"
  else
    rm -f -- "$tmp"
    return 1
  fi
}

# output_dir_clear <mark> <dir>: removes what the mark lists under the script's names but those it
# keeps (the check found nothing else there); the mark then lists what is left of them.
output_dir_clear() {
  local mark=$1 dir=$2 line path name names kept owner
  output_dir_names "$mark"
  # in reverse order: the folders ("d ...") come last, each after everything in it
  while IFS= read -r line; do
    path=${line#* * * }
    for name in "${names[@]}"; do
      [[ $path == "$name" || $path == "$name"/* ]] || continue
      [[ " ${kept[*]} " != *" $name "* ]] || break
      if [ "${line%% *}" = d ]; then rmdir -- "$dir/$path"; else rm -f -- "$dir/$path"; fi || return 1
      break
    done
  done < <(tail -n +2 -- "$dir/$mark" | LC_ALL=C sort -r)
  output_dir_record "$mark" "$dir" "${names[@]}"
}
