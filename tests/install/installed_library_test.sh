#!/usr/bin/env bash
# Installs the built library into a temporary prefix, checks what landed there, and builds
# and runs a C host against it twice, the ways a user is told to: through pkg-config with
# the library's directory as the run path, and through find_package with the link path
# kept as the installed host's run path. Then every example host is built through
# pkg-config as strict C99, where a warning fails, and run with its output checked. No run
# sets LD_LIBRARY_PATH.
#   installed_library_test.sh <build-dir> <host-source-dir> <c-compiler> <examples-dir>
set -euo pipefail
build=$1 host_src=$2 cc=$3 examples=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
unset LD_LIBRARY_PATH

cmake --install "$build" --prefix "$prefix" >/dev/null

fail() { echo "installed library: $*" >&2; exit 1; }
pcdir=$(dirname "$(find "$prefix" -name norvane_db.pc)")
[ -n "$pcdir" ] || fail "no norvane_db.pc"
export PKG_CONFIG_PATH=$pcdir
# The prefix is the install's own, as a plain path: the flags name the files directly.
[ "$(pkg-config --variable=prefix norvane_db)" = "$prefix" ] ||
  fail "the .pc prefix $(pkg-config --variable=prefix norvane_db) is not $prefix"
flags=$(pkg-config --cflags --libs norvane_db)
case "$flags" in
  *..* | *//*) fail "pkg-config gives paths that are not plain: $flags" ;;
esac
libdir=$(pkg-config --variable=libdir norvane_db)
includedir=$(pkg-config --variable=includedir norvane_db)
[ -f "$includedir/norvane_db.h" ] || fail "no header under includedir"
[ -f "$includedir/norvane_db_version.h" ] || fail "no version header beside norvane_db.h"
real=$(readlink -f "$libdir/libnorvane_db.so")
[ -L "$libdir/libnorvane_db.so" ] || fail "libnorvane_db.so is not a link"
soname=$(objdump -p "$real" | awk '$1 == "SONAME" { print $2 }')
[ -n "$soname" ] || fail "no SONAME"
[ -L "$libdir/$soname" ] || fail "no link named after the SONAME $soname"
[ "$(readlink -f "$libdir/$soname")" = "$real" ] || fail "$soname does not lead to $real"
version=$(pkg-config --modversion norvane_db)
[ "$soname" = "libnorvane_db.so.${version%%.*}" ] || fail "SONAME $soname is not of version $version"

# The host finds the library through its run path: ldd names the installed file.
resolves() {
  local found
  found=$(ldd "$1" | awk -v so="$soname" '$1 == so { print $3 }')
  if [ -z "$found" ] || [ "$(readlink -f "$found")" != "$real" ]; then
    fail "$1 does not resolve $soname to the installed library: $(ldd "$1")"
  fi
}

mkdir -p "$work/data-pc" "$work/data-cmake"
# shellcheck disable=SC2046
"$cc" -std=c99 -Wall -Wextra -pedantic -Werror "$host_src/installed_host.c" -o "$work/host-pc" \
  $(pkg-config --cflags --libs norvane_db) -Wl,-rpath,"$libdir"
resolves "$work/host-pc"
said=$("$work/host-pc" "$work/data-pc")
echo "$said"
# The host checked that the version header names the library's version; the package and
# the SONAME carry the same one.
[ "$said" = "host: library $version works" ] ||
  fail "norvane_version differs from the package version $version"

cmake -S "$host_src" -B "$work/host-build" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_INSTALL_PREFIX="$work/host-prefix" >/dev/null
cmake --build "$work/host-build" >/dev/null
cmake --install "$work/host-build" >/dev/null
installed_host=$(find "$work/host-prefix" -type f -name installed_host)
[ -n "$installed_host" ] || fail "the CMake host was not installed"
resolves "$installed_host"
"$installed_host" "$work/data-cmake"

# The examples, as a user builds them against the installed header: C99 without a warning.
for src in "$examples"/*.c; do
  name=$(basename "$src" .c)
  # shellcheck disable=SC2046
  "$cc" -std=c99 -Wall -Wextra -pedantic -Werror "$src" -o "$work/$name" \
    $(pkg-config --cflags --libs norvane_db) -Wl,-rpath,"$libdir" || fail "the example $name does not build cleanly"
  bash "$(dirname "$0")/../examples/example_output_test.sh" "$work/$name" "$examples/expected/$name.txt"
done
