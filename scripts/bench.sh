#!/usr/bin/env bash
# Builds one benchmark program optimised in build/rel and runs it: 5 repetitions by default, the
# console output followed by the program's table of same-run ratios (median and range over the
# repetitions). Prints the load average before and after: figures from a loaded machine are
# noisier, the ratios less so.
# Usage: scripts/bench.sh <benchmark program> [benchmark options...]
#   e.g. scripts/bench.sh crypto_sign_verify_bench
#        scripts/bench.sh verify_road_bench --benchmark_repetitions=7 --benchmark_filter=pair
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
# the benchmark programs: the names bench/*/CMakeLists.txt declare
programs=$(sed -n 's/^ *v2x_bench(\([A-Za-z0-9_]*\).*/\1/p' bench/*/CMakeLists.txt | sort)
usage() {
  sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$root/scripts/bench.sh"   # the comment above
  echo "The benchmark programs:"
  printf '  %s\n' $programs
}
[ $# -ge 1 ] || { usage; exit 2; }
case $1 in
  -h | --help) usage; exit 2 ;;
  -*) echo "bench.sh: the benchmark program comes first, its options after it" >&2; usage >&2; exit 2 ;;
esac
name=$1; shift
grep -qx -- "$name" <<<"$programs" || { echo "bench.sh: no benchmark program $name" >&2; usage >&2; exit 2; }
export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=1
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
if [ ! -f build/rel/build.ninja ]; then
  cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DV2X_BENCH=ON -DV2X_FUZZ=OFF "${launcher[@]}" >/dev/null
fi
cmake --build build/rel -j "${V2X_JOBS:-3}" --target "$name"
program=$(find build/rel/bench -type f -name "$name" -perm -u+x | head -1)
[ -n "$program" ] || { echo "no benchmark program $name"; exit 2; }
repetitions=(--benchmark_repetitions=5 --benchmark_report_aggregates_only=false)
for a in "$@"; do case $a in --benchmark_repetitions=*) repetitions=() ;; esac; done
echo "== $program $(date -Is); load average: $(cut -d' ' -f1-3 /proc/loadavg)"
"$program" "${repetitions[@]}" "$@"
echo "== load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
