#!/usr/bin/env bash
# Shows where the library's build time goes: configures a clean Release build of the
# shared library alone (no tests, no benchmarks), builds it one compile at a time and
# records each step's processor time (user + system seconds), then prints the slowest
# steps and the sum of all of them. Pin it to one processor for figures to compare.
#   scripts/unit_times.sh [build-dir] [source-dir] [extra cmake arguments...]
#   NORVANE_UNITS=N   rows to print (default 10)
# The source folder may be another checkout (an older commit) measured with this script.
set -euo pipefail

# The compiler launcher: runs one compile or link and appends "seconds<TAB>output" to the log.
if [ "${1:-}" = "--record" ]; then
  log=$2
  shift 2
  out=?
  for ((i = 1; i < $#; i++)); do
    if [ "${!i}" = "-o" ]; then j=$((i + 1)); out=${!j}; fi
  done
  times=$(mktemp)
  TIMEFORMAT='%3U %3S'
  rc=0
  { time "$@" 2>&3; } 3>&2 2>"$times" || rc=$?
  read -r user sys <"$times"
  rm -f "$times"
  awk -v u="$user" -v s="$sys" -v o="$out" 'BEGIN { printf "%.3f\t%s\n", u + s, o }' >>"$log"
  exit "$rc"
fi

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-unit-times}
source=$(cd "${2:-$root}" && pwd)
shift 2 || shift $# || true
self=$root/scripts/unit_times.sh
log=$build/unit_times.tsv
rm -rf "$build"
cmake -S "$source" -B "$build" -DCMAKE_BUILD_TYPE=Release -DNORVANE_TESTS=OFF -DNORVANE_BENCH=OFF \
  "-DCMAKE_C_COMPILER_LAUNCHER=$self;--record;$log" "-DCMAKE_CXX_COMPILER_LAUNCHER=$self;--record;$log" \
  "-DCMAKE_CXX_LINKER_LAUNCHER=$self;--record;$log" "-DCMAKE_C_LINKER_LAUNCHER=$self;--record;$log" \
  "$@" >/dev/null
: >"$log"
cmake --build "$build" -j 1 --target norvane_db >/dev/null
rows=${NORVANE_UNITS:-10}
echo "slowest $rows of $(wc -l <"$log") steps (processor seconds, one at a time):"
sort -t '	' -k1,1 -rn "$log" | head -n "$rows" |
  awk -F '\t' '{ name = $2; sub(/.*CMakeFiles\//, "", name); sub(/\.o$/, "", name); printf "%8.2f  %s\n", $1, name }'
awk -F '\t' '{ sum += $1 } END { printf "%8.2f  all steps\n", sum }' "$log"
