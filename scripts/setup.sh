#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks, then returns. Idempotent: when every package
# is present it only checks.
#   scripts/setup.sh [library|all]
#     library   what the library and the example host need: a C++23 compiler, CMake,
#               pkg-config and the library's -dev packages
#     all       (default) also what the tests, the benchmarks and the fuzz targets need:
#               GoogleTest, Google Benchmark, SQLite, hnswlib and clang-19
set -euo pipefail
mode=${1:-all}
library=(
  build-essential cmake pkg-config
  libzstd-dev nlohmann-json3-dev zlib1g-dev libisal-dev libargon2-dev libstemmer-dev
  libssl-dev libicu-dev libfmt-dev libsimdjson-dev
)
everything_else=(
  libgtest-dev libgmock-dev libbenchmark-dev
  libsqlite3-dev libhnswlib-dev
  clang-19 libclang-rt-19-dev
)
case $mode in
  library) packages=("${library[@]}") ;;
  all) packages=("${library[@]}" "${everything_else[@]}") ;;
  *) echo "usage: scripts/setup.sh [library|all]" >&2; exit 2 ;;
esac
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
echo "setup: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
