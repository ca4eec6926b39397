#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks to build, test and benchmark the library.
# Idempotent: when every package is present it only checks and returns.
set -euo pipefail
packages=(
  build-essential cmake pkg-config
  libzstd-dev nlohmann-json3-dev zlib1g-dev libisal-dev libargon2-dev libstemmer-dev
  libssl-dev libicu-dev libfmt-dev libsimdjson-dev libgtest-dev libgmock-dev libbenchmark-dev
  libsqlite3-dev libhnswlib-dev
  clang-19 libclang-rt-19-dev
)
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
