#!/usr/bin/env bash
# Configures and builds into a build directory: the library, the example, every test
# program and every benchmark (later cmake arguments may turn the tests or benchmarks off).
#   scripts/build.sh [build-dir] [extra cmake arguments...]
#   NORVANE_BUILD_TYPE=Release   build type (default RelWithDebInfo)
#   NORVANE_WERROR=1             treat compiler warnings as errors (CI)
#   NORVANE_TARGETS="a b"        build only these targets
#   NORVANE_JOBS=N               parallel jobs (default: scripts/jobs.sh's bound)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
shift || true
jobs=$("$root/scripts/jobs.sh")
werror=OFF
if [ "${NORVANE_WERROR:-0}" = "1" ]; then werror=ON; fi
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE="${NORVANE_BUILD_TYPE:-RelWithDebInfo}" \
  -DNORVANE_WERROR="$werror" -DNORVANE_TESTS=ON -DNORVANE_BENCH=ON "$@" >/dev/null
targets=()
for t in ${NORVANE_TARGETS:-}; do targets+=(--target "$t"); done
cmake --build "$build" -j "$jobs" "${targets[@]}"
