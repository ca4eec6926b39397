#!/usr/bin/env bash
# Takes the library in from its sources the two ways a CMake project does, add_subdirectory
# and then FetchContent from a local path, each time configuring the including project of
# subproject/ into the same build folder: the second way, and every later run, rebuild only
# what changed (the folder is kept in <work-dir>). Each time the including project's ctest
# runs its own test, the C host, and nothing else, and the host finds the library it was
# built with through its run path, without LD_LIBRARY_PATH. The library is built here
# without batches or a precompiled header, the way the project's other builds do not.
#   subproject_test.sh <work-dir> <library-source-dir> <c-compiler> <c++-compiler>
set -euo pipefail
work=$1 source=$2 cc=$3 cxx=$4
build=$work/build
mkdir -p "$work"
unset LD_LIBRARY_PATH
jobs=$("$source/scripts/jobs.sh")

fail() { echo "subproject: $*" >&2; exit 1; }
# Runs a step with its output in a log, shown only when the step fails.
quietly() {
  local log=$work/$1.log
  shift
  "$@" >"$log" 2>&1 || { cat "$log" >&2; fail "$(basename "$log" .log) failed"; }
}

for way in add_subdirectory FetchContent; do
  fetch=OFF
  [ "$way" = FetchContent ] && fetch=ON
  data=$work/data-$way
  rm -rf "$data"
  mkdir -p "$data"
  quietly "configure-$way" cmake -S "$source/tests/install/subproject" -B "$build" \
    -DNORVANE_DB_SOURCE="$source" -DNORVANE_DB_FETCH=$fetch -DHOST_DATA_DIR="$data" \
    -DNORVANE_UNITY_BUILD=OFF -DNORVANE_PRECOMPILED_HEADERS=OFF \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx"
  quietly "build-$way" cmake --build "$build" -j "$jobs"
  library=$(find "$build/_deps/norvane_db-build" -maxdepth 1 -name 'libnorvane_db.so.*' -type f)
  [ -n "$library" ] || fail "$way: no library in $build/_deps/norvane_db-build"
  found=$(ldd "$build/subproject_host" | awk '$1 ~ /^libnorvane_db\.so/ { print $3 }')
  [ "$(readlink -f "$found")" = "$(readlink -f "$library")" ] ||
    fail "$way: the host does not load the library it was built with: $(ldd "$build/subproject_host")"
  quietly "ctest-$way" ctest --test-dir "$build" --output-on-failure
  grep -q "tests passed, 0 tests failed out of 1$" "$work/ctest-$way.log" ||
    fail "$way: the including project's ctest ran other tests: $(cat "$work/ctest-$way.log")"
  echo "$way: the host was built against norvane_db::norvane_db and ran, alone"
done
