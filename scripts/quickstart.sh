#!/usr/bin/env bash
# Sets up a fresh machine with what the library needs, builds the library and the
# quickstart host program (no tests, no benchmarks) and runs the host.
#   scripts/quickstart.sh [database-directory]
# A Release build in build-quickstart/, a folder of its own: scripts/test.sh builds the
# library with the tests, and so with the code's invariant checks, in build/, so sharing
# a folder would make each command compile the library again after the other. Here the
# library is built as a user's build makes it (no checks), and a second run compiles
# nothing.
#   NORVANE_BUILD_TYPE, NORVANE_JOBS   passed on to scripts/build.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-quickstart
"$root/scripts/setup.sh" library
NORVANE_BUILD_TYPE=${NORVANE_BUILD_TYPE:-Release} NORVANE_TARGETS=quickstart \
  "$root/scripts/build.sh" "$build" -DNORVANE_TESTS=OFF -DNORVANE_BENCH=OFF
"$build/examples/quickstart" "$@"
