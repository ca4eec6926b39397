#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a fixed time.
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
status=0
for target in "$build"/fuzz/fuzz_*; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  corpus="$build/corpus/$name"
  mkdir -p "$corpus"
  seeds="$root/fuzz/seeds/${name#fuzz_}"
  [ -d "$seeds" ] || seeds=""
  echo "fuzz: $name for ${seconds}s"
  if ! "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 \
      "$corpus" $seeds >"$build/$name.log" 2>&1; then
    echo "fuzz: $name FAILED"; tail -n 40 "$build/$name.log"; status=1
  fi
done
exit $status
