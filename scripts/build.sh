#!/usr/bin/env bash
# Configures and builds into a build directory.
#   scripts/build.sh [build-dir] [extra cmake arguments...]
#   NORVANE_BUILD_TYPE=Release   build type (default RelWithDebInfo)
#   NORVANE_WERROR=1             treat compiler warnings as errors (CI)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
shift || true
jobs=$(nproc 2>/dev/null || echo 2)
werror=OFF
if [ "${NORVANE_WERROR:-0}" = "1" ]; then werror=ON; fi
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE="${NORVANE_BUILD_TYPE:-RelWithDebInfo}" \
  -DNORVANE_WERROR="$werror" "$@" >/dev/null
cmake --build "$build" -j "$jobs"
