#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a fixed time, as many at a
# time as there are jobs (scripts/jobs.sh).
#   scripts/fuzz.sh [seconds-per-target]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-20}
"$root/scripts/setup.sh"
build=$root/build-fuzz
if ! ls "$root"/fuzz/*.cpp >/dev/null 2>&1; then
  echo "fuzz: no targets"
  exit 0
fi
CC=clang-19 CXX=clang++-19 "$root/scripts/build.sh" "$build" -DNORVANE_FUZZ=ON -DNORVANE_TESTS=OFF -DNORVANE_BENCH=OFF
# Each target fuzzes on a processor of its own, as many at a time as scripts/jobs.sh gives:
# every target still gets its full time, and no processor waits while another fuzzes.
jobs=$("$root/scripts/jobs.sh")
# Fuzzes one target for the set time; its output goes to its log, shown when it fails.
fuzz_one() {
  local target=$1 name corpus seeds
  name=$(basename "$target")
  corpus="$build/corpus/$name"
  mkdir -p "$corpus"
  seeds="$root/fuzz/seeds/${name#fuzz_}"
  [ -d "$seeds" ] || seeds=""
  if ! "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 \
      "$corpus" $seeds >"$build/$name.log" 2>&1; then
    echo "fuzz: $name FAILED"; tail -n 40 "$build/$name.log"
    return 1
  fi
}
status=0
running=0
for target in "$build"/fuzz/fuzz_*; do
  [ -x "$target" ] || continue
  if [ "$running" -ge "$jobs" ]; then
    wait -n || status=1
    running=$((running - 1))
  fi
  echo "fuzz: $(basename "$target") for ${seconds}s"
  fuzz_one "$target" &
  running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
  wait -n || status=1
  running=$((running - 1))
done
exit $status
