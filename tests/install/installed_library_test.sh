#!/usr/bin/env bash
# Installs the built library into a temporary prefix, checks what landed there, and builds
# and runs a C host against it twice: once through pkg-config, once through find_package.
#   installed_library_test.sh <build-dir> <host-source-dir> <c-compiler>
set -euo pipefail
build=$1 host_src=$2 cc=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null

fail() { echo "installed library: $*" >&2; exit 1; }
pcdir=$(dirname "$(find "$prefix" -name norvane_db.pc)")
[ -n "$pcdir" ] || fail "no norvane_db.pc"
export PKG_CONFIG_PATH=$pcdir
libdir=$(pkg-config --variable=libdir norvane_db)
[ -f "$(pkg-config --variable=includedir norvane_db)/norvane_db.h" ] || fail "no header under includedir"
real=$(readlink -f "$libdir/libnorvane_db.so")
[ -L "$libdir/libnorvane_db.so" ] || fail "libnorvane_db.so is not a link"
soname=$(objdump -p "$real" | awk '$1 == "SONAME" { print $2 }')
[ -n "$soname" ] || fail "no SONAME"
[ -L "$libdir/$soname" ] || fail "no link named after the SONAME $soname"
[ "$(readlink -f "$libdir/$soname")" = "$real" ] || fail "$soname does not lead to $real"

mkdir -p "$work/data-pc" "$work/data-cmake"
# shellcheck disable=SC2046
"$cc" -std=c99 -Wall -Wextra -pedantic -Werror "$host_src/installed_host.c" -o "$work/host-pc" \
  $(pkg-config --cflags --libs norvane_db)
said=$(LD_LIBRARY_PATH=$libdir "$work/host-pc" "$work/data-pc")
echo "$said"
# The package's version is the one the library reports.
[ "$said" = "installed host: library $(pkg-config --modversion norvane_db) works" ] ||
  fail "norvane_version differs from the package version $(pkg-config --modversion norvane_db)"

cmake -S "$host_src" -B "$work/host-build" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="$cc" >/dev/null
cmake --build "$work/host-build" >/dev/null
"$work/host-build/installed_host" "$work/data-cmake"
