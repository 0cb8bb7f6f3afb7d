# The output directory of a demo script (sourced by run.sh and stack.sh). A script writes only
# into a directory that is new, empty, or its own output of an earlier run: that output carries
# the script's mark file. Anything else belongs to the user and is refused untouched.

# output_dir_check <script> <mark> <dir>: nothing when the script may write there; otherwise a
# message naming the directory on standard error and status 2.
output_dir_check() {
  local script=$1 mark=$2 dir=$3
  [ -e "$dir" ] || [ -L "$dir" ] || return 0
  if ! [ -d "$dir" ]; then
    echo "$script: $dir exists and is not a directory; give a new or empty directory" >&2
    return 2
  fi
  local entries
  if ! entries=$(ls -A -- "$dir" 2>/dev/null); then
    echo "$script: cannot read $dir; give a new or empty directory" >&2
    return 2
  fi
  if [ -n "$entries" ] && ! [ -f "$dir/$mark" ]; then
    echo "$script: $dir is not empty and is no output of an earlier $script run (it has no $mark);" \
      "give a new or empty directory" >&2
    return 2
  fi
}

# output_dir_given <script> <mark> [dir]: with a directory (before anything is built): checks it,
# creates it private when it is missing (one that was there keeps its mode), marks it as the
# script's output and sets `out` to its absolute path. Without one `out` is empty.
output_dir_given() {
  local script=$1 mark=$2
  out=
  [ $# -ge 3 ] || return 0
  local dir=$3
  output_dir_check "$script" "$mark" "$dir" || return
  if ! [ -e "$dir" ]; then
    mkdir -p -- "$(dirname -- "$dir")" && mkdir -m 700 -- "$dir" || return 1
  fi
  output_dir_mark "$mark" "$dir" || return 1
  out=$(cd -- "$dir" && pwd)
}

# output_dir_new <mark> <name>: `out` becomes a new private directory under $TMPDIR or /tmp,
# marked as the script's output.
output_dir_new() {
  out=$(mktemp -d "${TMPDIR:-/tmp}/$2.XXXXXX") && output_dir_mark "$1" "$out"
}

output_dir_mark() {
  echo "the output of a demo script: a later run of it into this directory replaces what it wrote here" >"$2/$1"
}
