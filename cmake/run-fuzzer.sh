#!/usr/bin/env bash
# run-fuzzer.sh replay|run <fuzzer> [seed dirs or files...]
# replay: every seed once.  run: V2X_FUZZ_SECONDS of fuzzing in a scratch corpus.
set -euo pipefail
mode=$1; fuzzer=$2; shift 2
seeds=()
for s in "$@"; do [ -e "$s" ] && seeds+=("$s"); done
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
case $mode in
  replay)
    [ ${#seeds[@]} -gt 0 ] || { echo "no seeds"; exit 0; }
    exec "$fuzzer" -runs=0 -rss_limit_mb=2048 "${seeds[@]}" ;;
  run)
    exec "$fuzzer" -max_total_time="${V2X_FUZZ_SECONDS:-10}" -rss_limit_mb=2048 -timeout=10 \
      -print_final_stats=1 "$work" "${seeds[@]}" ;;
  *) echo "usage: $0 replay|run fuzzer [seeds...]"; exit 2 ;;
esac
