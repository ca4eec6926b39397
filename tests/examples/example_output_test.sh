#!/usr/bin/env bash
# Runs an example host in a new folder and compares what it prints with the output kept
# in examples/expected/ (the folder's path printed as <dir>); any difference fails.
#   example_output_test.sh <example-program> <expected-output>
set -euo pipefail
program=$1 expected=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/data"
"$program" "$work/data" >"$work/printed"
sed "s|$work/data|<dir>|g" "$work/printed" >"$work/actual"
if ! diff -u "$expected" "$work/actual"; then
  echo "$(basename "$program"): the output differs from $expected" >&2
  exit 1
fi
echo "$(basename "$program"): prints what $(basename "$expected") says"
