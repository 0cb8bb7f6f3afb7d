#!/usr/bin/env bash
# Builds and runs every test: one clang ASan+UBSan build (tests, corpus replay and a short
# fuzz run of every target), then a small ThreadSanitizer build of the threaded parts, then the
# main job's programs built as the demo builds them (g++, optimised) with warnings as errors, and
# the example program built and run as the README tells a user to build a program of their own.
# Usage: scripts/test.sh [--no-fuzz] [--no-tsan] [--no-gcc]
set -euo pipefail
usage() {
  cat <<'USAGE'
usage: bash scripts/test.sh [--no-fuzz] [--no-tsan] [--no-gcc]
Builds and runs every test: the clang ASan+UBSan build in build/asan (unit tests, fuzz corpus
replays, a short run of every fuzz target), the ThreadSanitizer build of the threaded parts in
build/tsan, and the main job's programs built with g++ (Release, warnings as errors) in build/gcc,
with the example program built by the README's compile-and-link line against it and run.
  --no-fuzz  no short fuzz runs (the corpus replays stay)
  --no-tsan  no ThreadSanitizer build and tests
  --no-gcc   no g++ build
V2X_JOBS=n limits the parallelism (default: every core).
USAGE
}
fuzz=1; tsan=1; gcc=1
for a in "$@"; do
  case $a in
    --no-fuzz) fuzz=0 ;;
    --no-tsan) tsan=0 ;;
    --no-gcc) gcc=0 ;;
    -h | --help) usage; exit 2 ;;
    *) echo "test.sh: unknown option $a" >&2; usage >&2; exit 2 ;;
  esac
done
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh
jobs=${V2X_JOBS:-$(nproc)}   # V2X_JOBS limits parallelism on a shared machine
stage() { printf '\n=== %s (%s)\n' "$1" "$(date +%T)"; SECONDS=0; }
done_stage() { printf '=== %s took %ds\n' "$1" "$SECONDS"; }
common=(-G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug
        -DCMAKE_C_FLAGS_DEBUG="-O1 -g1" -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DV2X_WERROR=ON
        -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld -DCMAKE_SHARED_LINKER_FLAGS=-fuse-ld=lld)

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

stage "configure asan"
cmake -S . -B build/asan "${common[@]}" -DV2X_SANITIZE=address,undefined -DV2X_FUZZ=ON -DV2X_BENCH=ON
done_stage "configure asan"
stage "build asan"
cmake --build build/asan -j "$jobs"
done_stage "build asan"
stage "tests asan"
ctest --test-dir build/asan -L unit -j "$jobs" --output-on-failure
done_stage "tests asan"
if [ $fuzz = 1 ]; then
  stage "fuzz runs"
  ctest --test-dir build/asan -L fuzz -E _replay -j "$jobs" --output-on-failure --no-tests=ignore
  done_stage "fuzz runs"
fi
if [ $tsan = 1 ]; then
  stage "configure tsan"
  cmake -S . -B build/tsan "${common[@]}" -DV2X_SANITIZE=thread -DV2X_TSAN_ONLY=ON -DV2X_BENCH=OFF
  done_stage "configure tsan"
  stage "build tsan"
  cmake --build build/tsan -j "$jobs" --target tsan-tests
  done_stage "build tsan"
  stage "tests tsan"
  ctest --test-dir build/tsan -L tsan -j "$jobs" --output-on-failure --no-tests=ignore
  done_stage "tests tsan"
fi
if [ $gcc = 1 ]; then
  # the compiler and build type of the main job, which clang's checks do not see
  stage "gcc build (demo programs, -Werror)"
  cmake -S . -B build/gcc -G Ninja -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ -DCMAKE_BUILD_TYPE=Release \
    -DV2X_WERROR=ON -DV2X_TESTS=ON -DV2X_BENCH=OFF -DV2X_FUZZ=OFF >/dev/null
  cmake --build build/gcc -j "$jobs" --target demo v2xbase_asn_test
  # the codec's tests with g++ as well: it evaluates arguments in another order than clang
  ctest --test-dir build/gcc -R '^v2xbase_asn_test$' --output-on-failure
  done_stage "gcc build (demo programs, -Werror)"
  # A program of one's own built as the README says: its compile-and-link line, with this build
  # for build/demo and the example's source for my_program.c, then run on a fresh station without
  # any library path from the environment.
  stage "the README's compile-and-link line (example program against build/gcc)"
  line=$(grep -E '^    cc .* -lkovrav2x ' README.md || true)
  if [ -z "$line" ] || [ "$(wc -l <<<"$line")" -ne 1 ]; then
    echo "README.md: no single compile-and-link line (an indented line 'cc ... -lkovrav2x ...')" >&2
    exit 1
  fi
  line=${line#    }
  line=${line//build\/demo/build\/gcc}
  line=${line//my_program.c/kovrav2x\/c_wrapper\/examples\/sign_verify.c}
  own=$(mktemp -d "${TMPDIR:-/tmp}/own_program.XXXXXX")
  trap 'rm -rf "$own"' EXIT
  line=${line//-o my_program/-o \"\$own\/my_program\"}
  echo "$line"
  eval "$line"
  build/gcc/platform/fakes/stack_setup "$own" station >/dev/null
  env -u LD_LIBRARY_PATH "$own/my_program" "$own/station/zel.conf"
  done_stage "the README's compile-and-link line (example program against build/gcc)"
fi
