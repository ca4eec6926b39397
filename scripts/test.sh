#!/usr/bin/env bash
# Sets up a fresh machine, builds the library and every test, and runs every test.
#   scripts/test.sh                      Release build in build/: what CI's first stage
#                                        builds, so CI fails on any warning this prints
#                                        (scripts/quickstart.sh builds in a folder of its
#                                        own, so neither undoes the other's build)
#   NORVANE_SANITIZE=1 scripts/test.sh   AddressSanitizer + UBSan build in build-asan/
#   NORVANE_BUILD_TYPE, NORVANE_WERROR, NORVANE_JOBS   passed on to scripts/build.sh
# The benchmarks are left out (scripts/build.sh builds them; CI's clang stage does).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
jobs=$("$root/scripts/jobs.sh")
if [ "${NORVANE_SANITIZE:-0}" = "1" ]; then
  build=$root/build-asan
  "$root/scripts/build.sh" "$build" -DNORVANE_SANITIZE=ON -DNORVANE_BENCH=OFF
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
else
  build=$root/build
  NORVANE_BUILD_TYPE=${NORVANE_BUILD_TYPE:-Release} "$root/scripts/build.sh" "$build" -DNORVANE_BENCH=OFF
fi
cd "$build"
ctest --output-on-failure -j "$jobs"
