# The output of a demo script (sourced by run.sh and stack.sh, which set `caller_dir` to the
# folder they were started from). Each run writes into a new private folder of its own, made
# inside the output directory given or inside $TMPDIR or /tmp, and touches nothing else there; it
# removes only folders its own mkdir made in it, and only while the folder is still the one it
# made. The directory is checked before anything is built or made, and one refused is left as it
# was. Whatever may be made by someone else between a check and its use is made by a plain mkdir
# (which fails on a name that is taken) and checked once made.

# The longest run folder nexfac takes: a socket address holds 107 bytes, and the longest socket
# name nexfac uses there, qv2x_radio_measurements, takes 24 of them with the '/' before it.
run_folder_max=83
# what mktemp puts in place of the XXXXXX of a new folder's name
output_dir_suffix=XXXXXX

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

# output_dir_chars_check <script> <what> <path>: nothing when the configurations of the run can
# carry the path; otherwise a message naming it (quoted, so that a line break shows) and status 2.
output_dir_chars_check() {
  local LC_ALL=C
  # nexfac's configuration takes a quoted value without escapes, the stations' is JSON text
  if [[ $3 == *'"'* || $3 == *$'\n'* ]]; then
    echo "$1: $2 ${3@Q} holds a '\"' or a line break, which a configuration value cannot carry;" \
      "give another directory" >&2
    return 2
  fi
  if [[ $3 == *[![:ascii:]]* ]] && ! iconv -f UTF-8 -t UTF-8 <<<"$3" >/dev/null 2>&1; then
    echo "$1: $2 ${3@Q} is no UTF-8 text, which the stations' configuration cannot carry;" \
      "give another directory" >&2
    return 2
  fi
}

# output_dir_path_check <script> <what> <path> <deepest run folder under it>: nothing when the
# configurations of the run can carry the path and the sockets of its run folders fit; otherwise
# a message naming the path and status 2.
output_dir_path_check() {
  local script=$1 what=$2 path=$3 deepest=$4
  output_dir_chars_check "$script" "$what" "$path" || return
  local LC_ALL=C # lengths in bytes
  local max=$((run_folder_max - ${#deepest} - 1))
  if [ ${#path} -gt $max ]; then
    echo "$script: $what $path is ${#path} characters long, and the sockets of its run need one of at" \
      "most $max: give a shorter directory" >&2
    return 2
  fi
}

# output_dir_real <variable> <path> [-m]: the path with every link in it resolved (with -m, parts
# that are not there are taken as written); status 1 when it cannot be resolved.
output_dir_real() {
  local real=
  IFS= read -r -d '' real < <(realpath -z "${3:--e}" -- "$2" 2>/dev/null) && [ -n "$real" ] || return 1
  printf -v "$1" '%s' "$real"
}

# output_dir_links <script> <what> <path>: nothing when every link the system follows on the way
# along the path (a link on the way to a link included) is the caller's or root's, as the stations
# follow links: a link of someone else's, even to a folder of the caller's, may lead elsewhere at
# any time. Otherwise a message naming the link and status 2. Parts that are not there end the
# walk (they are to be made).
output_dir_links() {
  local script=$1 what=$2 rest=$3 done= part uid target links=0
  while :; do
    while [[ $rest == /* ]]; do rest=${rest#/}; done
    [ -n "$rest" ] || return 0
    part=${rest%%/*}
    rest=${rest:${#part}}
    case $part in
      .) continue ;;
      ..) done=${done%/*}; continue ;;
    esac
    if [ -L "$done/$part" ]; then
      if ! uid=$(stat -c %u -- "$done/$part" 2>/dev/null) || ! IFS= read -r -d '' target < <(readlink -z -- "$done/$part"); then
        echo "$script: cannot read the link $done/$part on the way to $what $3; give another directory" >&2
        return 2
      fi
      if [ "$uid" -ne 0 ] && [ "$uid" -ne "$EUID" ]; then
        [ "$done/$part" = "$3" ] && part="$what $3" || part="$done/$part, on the way to $what $3,"
        echo "$script: $part is a link of uid $uid's, neither yours nor root's, and is not followed; give" \
          "a directory that no one else's link leads to" >&2
        return 2
      fi
      if ((++links > 40)); then
        echo "$script: too many links on the way to $what $3; give another directory" >&2
        return 2
      fi
      [[ $target != /* ]] || done=
      rest=$target/$rest
      continue
    fi
    [ -e "$done/$part" ] || return 0
    done=$done/$part
  done
}

# output_dir_trusted <script> <what> <folder> [path]: nothing when the folder (without links) and
# every folder above it belong to the caller or to root, and none lets group or others write into
# it but one of root's with the sticky bit, as the stations check their own folders (whoever may
# change a folder may put anything at the names below it). Otherwise a message naming the path
# (the folder, or the missing path to be made in it) and status 2.
output_dir_trusted() {
  local script=$1 what=$2 p=$3 path=${4:-$3} folders=() found lines i uid mode way
  while :; do
    folders+=("$p")
    [ "$p" != / ] || break
    p=${p%/*}
    p=${p:-/}
  done
  if ! found=$(stat -c '%u %a' -- "${folders[@]}" 2>/dev/null); then
    echo "$script: cannot read the folders of $what $path; give another directory" >&2
    return 2
  fi
  mapfile -t lines <<<"$found"
  for i in "${!folders[@]}"; do
    read -r uid mode <<<"${lines[i]}"
    mode=$((8#$mode))
    way=
    [ "${folders[i]}" = "$path" ] || way=", on the way to $what $path,"
    if [ "$uid" -ne 0 ] && [ "$uid" -ne "$EUID" ]; then
      echo "$script: ${folders[i]}$way belongs to uid $uid, neither to you nor to root; give a directory" \
        "in folders of yours or root's" >&2
      return 2
    fi
    if ((mode & 8#022)) && ! { [ "$uid" -eq 0 ] && ((mode & 8#1000)); }; then
      echo "$script: group or others may write into ${folders[i]} (mode $(printf %o $mode))$way and put" \
        "anything there; give a directory in folders that only you may write into (or root's, with the" \
        "sticky bit)" >&2
      return 2
    fi
  done
}

# output_dir_given <script> <name> <deepest run folder> [dir]: before anything is built or made,
# checks where the run's new folder <name>.XXXXXX will be: inside the directory given (which must
# be a folder of the caller's, or one the caller may make), or inside $TMPDIR or /tmp. `base`
# becomes that directory, every link in it resolved; `base_missing` is 1 when it is to be made,
# and `base_up` the nearest folder of it that is there (checked like it). <deepest run folder> is
# the deepest of nexfac's run folders in the new folder.
output_dir_given() {
  local script=$1 deepest=$2.$output_dir_suffix/$3 given what up
  base='' base_missing=0 base_up=''
  if [ $# -lt 4 ]; then
    what="\$TMPDIR (or /tmp),"
    output_dir_resolve given "${TMPDIR:-/tmp}"
    output_dir_chars_check "$script" "$what" "$given" || return
    output_dir_links "$script" "$what" "$given" || return
    if ! [ -d "$given" ] || ! [ -w "$given" ] || ! [ -x "$given" ] || ! output_dir_real base "$given"; then
      echo "$script: $what $given, is no directory you may write into: set TMPDIR to one or give an" \
        "output directory" >&2
      return 2
    fi
  else
    what="the output directory"
    output_dir_resolve given "$4"
    output_dir_chars_check "$script" "$what" "$given" || return
    output_dir_links "$script" "$what" "$given" || return
    if [ -e "$given" ]; then
      output_dir_real base "$given" || {
        echo "$script: cannot resolve $given; give another directory" >&2
        return 2
      }
      if ! [ -d "$base" ]; then
        echo "$script: $given exists and is not a directory; give a directory of yours or a new one" >&2
        return 2
      fi
      if ! [ -O "$base" ] || ! [ -r "$base" ] || ! [ -w "$base" ] || ! [ -x "$base" ]; then
        echo "$script: $given is no directory of yours that you may read, write and enter; give one" \
          "of yours or a new one" >&2
        return 2
      fi
    elif [ -L "$given" ]; then
      echo "$script: $given exists and is not a directory (a link that leads nowhere); give a directory" \
        "of yours or a new one" >&2
      return 2
    else
      # the nearest folder that is there, as the system finds it
      up=$given
      until [ -e "$up" ] || [ -L "$up" ]; do
        up=${up%/*}
        up=${up:-/}
      done
      if ! [ -d "$up" ] || ! [ -w "$up" ] || ! [ -x "$up" ]; then
        echo "$script: cannot make $given: $up is no directory you may write into; give another directory" >&2
        return 2
      fi
      # a missing folder before a ".." is never made: take the path as the system will
      output_dir_real base "$given" -m || {
        echo "$script: cannot resolve $given; give another directory" >&2
        return 2
      }
      base_missing=1
    fi
  fi
  [ "$base" = "$given" ] || what="$what $given, that is"
  output_dir_path_check "$script" "$what" "$base" "$deepest" || return
  up=$base
  until [ -e "$up" ]; do
    up=${up%/*}
    up=${up:-/}
  done
  output_dir_trusted "$script" "$what" "$up" "$base" || return
  if [ "$up" != "$base" ] && { ! [ -w "$up" ] || ! [ -x "$up" ]; }; then
    echo "$script: cannot make $base: $up is no directory you may write into; give another directory" >&2
    return 2
  fi
  base_up=$up
}

# output_dir_private <folder>: status 0 when the folder (not a link) is the caller's, mode 700
# (with the set-group-ID bit that a folder may take from its parent); `output_dir_id` becomes its
# device and inode.
output_dir_private() {
  local kind uid mode id
  read -r kind uid mode id < <(stat -c '%F %u %a %d:%i' -- "$1" 2>/dev/null) || return 1
  [ "$kind" = directory ] && [ "$uid" = "$EUID" ] && (((8#$mode & ~8#2000) == 8#700)) || return 1
  output_dir_id=$id
}

# output_dir_make <script> <name>: after output_dir_given, makes `base` when it is missing, each
# missing folder from `base_up` down by a plain mkdir of this run, then the run's new private folder
# in it; `out` becomes that folder and `out_id` its device and inode. Each folder is used only once
# it is seen to be a private folder of the caller's: a name that someone else took since the check
# is refused, never used (one that another run of the caller's made at the same time is taken).
# Status 2 when it cannot be made.
output_dir_make() {
  local script=$1 parts=() p=$base said
  if [ "$base_missing" = 1 ]; then
    while [ "$p" != "$base_up" ]; do
      parts=("$p" "${parts[@]}")
      p=${p%/*}
      p=${p:-/}
    done
    for p in "${parts[@]}"; do
      said=$(mkdir -m 700 -- "$p" 2>&1) || true
      if ! output_dir_private "$p"; then
        [ -z "$said" ] || echo "$said" >&2
        echo "$script: cannot make $p as a new folder of yours (mode 700): it was made or changed since" \
          "the check, or you may not make it; it is not used: give another directory" >&2
        return 2
      fi
    done
  fi
  if ! out=$(mktemp -d -- "${base%/}/$2.$output_dir_suffix"); then
    echo "$script: cannot make a new folder in $base; give another directory" >&2
    return 2
  fi
  if ! output_dir_private "$out"; then
    echo "$script: the new folder $out is not the private folder of yours it made; it is not used" >&2
    return 2
  fi
  out_id=$output_dir_id
}

# output_dir_mkdir <name>...: makes these new private folders in `out` by a plain mkdir (one that
# is there already is not taken: status 1) and records each one's device and inode for
# output_dir_remove.
declare -A output_dir_made=()
output_dir_mkdir() {
  local name
  for name; do
    mkdir -m 700 -- "$out/$name" && output_dir_private "$out/$name" || return 1
    output_dir_made[$name]=$output_dir_id
  done
}

# output_dir_remove <name>...: removes what these names of `out` hold, each only when this run's
# output_dir_mkdir made it and both it and `out` are still the folders they were (same device and
# inode): nothing through a path that changed, nothing the run did not make.
output_dir_remove() {
  local name
  (
    cd -P -- "$out" 2>/dev/null && [ "$(stat -c %d:%i -- .)" = "$out_id" ] || exit 0
    for name; do
      [ -n "${output_dir_made[$name]-}" ] &&
        [ "$(stat -c %d:%i -- "$name" 2>/dev/null)" = "${output_dir_made[$name]}" ] &&
        rm -rf -- "$name"
    done
  ) || true
}

# output_dir_into <script> <deepest run folder> <folder>: the run writes straight into the folder
# (run.sh gives stack.sh one it made for it), which must be an empty private folder of the
# caller's; `out` becomes it, every link in it resolved, and `out_id` its device and inode.
# Otherwise a message and status 2.
output_dir_into() {
  local script=$1 deepest=$2 given what="the folder of --into" entries
  output_dir_resolve given "$3"
  output_dir_chars_check "$script" "$what" "$given" || return
  output_dir_links "$script" "$what" "$given" || return
  if ! [ -d "$given" ] || ! output_dir_real out "$given"; then
    echo "$script: $what, $given, is no directory; give an empty folder of yours that only you may use" >&2
    return 2
  fi
  [ "$out" = "$given" ] || what="$what $given, that is"
  output_dir_path_check "$script" "$what" "$out" "$deepest" || return
  entries=$(find "$out" -mindepth 1 -maxdepth 1 -printf x -quit 2>/dev/null) || entries=unread
  if ! [ -O "$out" ] || (($(stat -c 8#%a -- "$out") & 8#077)) || ! [ -r "$out" ] || ! [ -w "$out" ] ||
    ! [ -x "$out" ] || [ -n "$entries" ]; then
    echo "$script: $what $out is no empty folder of yours that only you may use (mode 700); give one" >&2
    return 2
  fi
  output_dir_trusted "$script" "$what" "$out" || return
  out_id=$(stat -c %d:%i -- "$out")
}
