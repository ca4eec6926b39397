#!/usr/bin/env bash
# Sets up a fresh machine, builds the library and runs the quickstart host program.
#   scripts/quickstart.sh [database-directory]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh" "$root/build"
if [ -x "$root/build/examples/quickstart" ]; then
  "$root/build/examples/quickstart" "$@"
else
  echo "Built $root/build/libnorvane_db.so (the quickstart host arrives with the C interface)."
fi
