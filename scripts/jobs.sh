#!/usr/bin/env bash
# Prints a parallel job count for a build: one job per usable core, but no more jobs than
# the memory free now can carry (a compile of this project takes up to about 0.7 GB).
#   jobs=$(scripts/jobs.sh)
#   NORVANE_JOBS=N    use N as it is
set -euo pipefail
if [ -n "${NORVANE_JOBS:-}" ]; then
  case $NORVANE_JOBS in
    *[!0-9]* | 0*) echo "jobs: NORVANE_JOBS must be a positive whole number, not '$NORVANE_JOBS'" >&2; exit 1 ;;
  esac
  echo "$NORVANE_JOBS"
  exit 0
fi
cores=$(nproc 2>/dev/null || echo 2)
jobs=$cores
# MemAvailable is in KiB; 700 MiB for each compile.
avail_kib=$(awk '$1 == "MemAvailable:" { print $2 }' /proc/meminfo 2>/dev/null || true)
if [ -n "$avail_kib" ]; then
  by_memory=$((avail_kib / (700 * 1024)))
  if [ "$by_memory" -lt "$jobs" ]; then jobs=$by_memory; fi
fi
if [ "$jobs" -lt 1 ]; then jobs=1; fi
echo "$jobs"
