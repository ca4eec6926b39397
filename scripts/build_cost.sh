#!/usr/bin/env bash
# What a clean build of the library costs, this checkout against another one (an older
# commit): clean Release builds of the shared library alone (no tests, no benchmarks, the
# options a user's build gets), the two checkouts alternating in one run, and for each the
# median processor time (user + system seconds of the whole build, the configure step
# left out) and wall time of the rounds. Pin it to the processors it may use, as many as
# the jobs (taskset -c 0-1 ... 2 jobs), so a neighbour's load weighs on both sides alike.
#   scripts/build_cost.sh OTHER_CHECKOUT [rounds] [jobs] [work-dir]   (default 3 rounds, 2 jobs)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
other=$(cd "${1:?usage: build_cost.sh OTHER_CHECKOUT [rounds] [jobs] [work-dir]}" && pwd)
rounds=${2:-3}
jobs=${3:-2}
work=${4:-$(mktemp -d)}
mkdir -p "$work"

# Prints "processor-seconds wall-seconds" of one clean build of `source`.
build_once() {
  local source=$1 dir=$2 times user sys wall
  rm -rf "$dir"
  cmake -S "$source" -B "$dir" -DCMAKE_BUILD_TYPE=Release >/dev/null
  times=$(mktemp)
  # The shell's own timer counts every process the build waited for (make, the compilers).
  TIMEFORMAT='%3U %3S %3R'
  { time cmake --build "$dir" -j "$jobs" --target norvane_db >/dev/null 2>&1; } 2>"$times"
  read -r user sys wall <"$times"
  rm -f "$times"
  awk -v u="$user" -v s="$sys" -v w="$wall" 'BEGIN { printf "%.1f %.1f\n", u + s, w }'
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

: >"$work/other.txt"
: >"$work/this.txt"
for ((r = 1; r <= rounds; r++)); do
  # Who goes first alternates, so a change in the machine's load falls on both.
  if ((r % 2)); then order="other this"; else order="this other"; fi
  for side in $order; do
    if [ "$side" = other ]; then source=$other; else source=$root; fi
    result=$(build_once "$source" "$work/build-$side")
    echo "round $r $side: $result (processor s, wall s)"
    echo "$result" >>"$work/$side.txt"
  done
done
for side in other this; do
  cpu=$(cut -d' ' -f1 "$work/$side.txt" | median)
  wall=$(cut -d' ' -f2 "$work/$side.txt" | median)
  echo "$side: median processor ${cpu} s, wall ${wall} s"
done
awk -v a="$(cut -d' ' -f1 "$work/other.txt" | median)" -v b="$(cut -d' ' -f1 "$work/this.txt" | median)" \
  'BEGIN { printf "this / other, processor time: %.3f\n", b / a }'
