#!/usr/bin/env bash
# Sets up a fresh machine with what the library needs, builds the library and the
# quickstart host program (no tests, no benchmarks) and runs the host.
#   scripts/quickstart.sh [database-directory]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh" library
NORVANE_TARGETS=quickstart "$root/scripts/build.sh" "$root/build" -DNORVANE_TESTS=OFF -DNORVANE_BENCH=OFF
"$root/build/examples/quickstart" "$@"
