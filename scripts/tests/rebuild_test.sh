#!/usr/bin/env bash
# A build folder configured again rebuilds nothing that did not change (the library is not
# relinked under a program that is starting from it).
set -uo pipefail
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/rebuild_test.XXXXXX")
trap 'rm -rf "$work"' EXIT
project=$work/project
mkdir -p "$project/src"
cat >"$project/src/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.20)
project(rebuild C CXX)
set(V2X_TESTS OFF)
include($source_dir/cmake/V2xComponent.cmake)
v2x_library(part KOVRA SOURCES part.c)
v2x_finalize()
CMAKE
echo 'int part(void) { return 1; }' >"$project/src/part.c"
if cmake -S "$project/src" -B "$project/build" -G Ninja >"$work/said" 2>&1 &&
  cmake --build "$project/build" >>"$work/said" 2>&1 &&
  cmake -S "$project/src" -B "$project/build" >>"$work/said" 2>&1; then
  cmake --build "$project/build" -- -n -d explain >"$work/said" 2>&1
  grep -q "no work to do" "$work/said" || { echo "FAIL a build configured again rebuilds: $(cat "$work/said")"; exit 1; }
else
  echo "FAIL cannot build a small project: $(cat "$work/said")"
  exit 1
fi
echo "a build configured again rebuilds nothing"
