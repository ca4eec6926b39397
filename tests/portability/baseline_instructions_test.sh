#!/usr/bin/env bash
# The shared library must load and run on any x86-64 processor: instructions past the
# baseline (SSE2) may appear only in the code chosen at run time after a processor check
# (the field reader's AVX2 copy with its parser, the vector scorer's eight-row kernel).
# A function shared with that code but compiled for AVX2 would be found here.
#   baseline_instructions_test.sh <library> <objdump>
set -euo pipefail
library=$1 objdump=$2
allowed='field_reader_avx2|simdjson::haswell::|eight_rows_avx2|transpose8'
# AVX and later (v...), BMI, LZCNT, POPCNT, MOVBE, AES, CLMUL, SSE3 to SSE4.2. TZCNT is
# left out: it is encoded as REP BSF, which older processors run as BSF, and compilers
# use it for any target.
beyond='v[a-z0-9]+|lzcnt|andn|blsr|blsi|blsmsk|bextr|bzhi|pdep|pext|shlx|shrx|sarx|rorx|mulx|popcnt|movbe|aes[a-z]*|pclmulqdq|addsubp[sd]|hadd[ps][sd]|hsubp[sd]|lddqu|movddup|movs[hl]dup|fisttp[a-z]*|pabs[bwd]|palignr|phadd[a-z]+|phsub[a-z]+|pmaddubsw|pmulhrsw|pshufb|psign[bwd]|blendv?p[sd]|dpp[sd]|extractps|insertps|movntdqa|mpsadbw|packusdw|pblendvb|pblendw|pcmpeqq|pcmpgtq|pextr[bdq]|pinsr[bdq]|pmaxs[bd]|pmaxu[dw]|pmins[bd]|pminu[dw]|pmov[sz]x[a-z]+|pmuldq|pmulld|ptest|round[ps][sd]|phminposuw|crc32[a-z]*|pcmp[ei]str[im]'
found=$("$objdump" -d --no-show-raw-insn -C "$library" | awk -v beyond="^(${beyond})\$" -v allowed="$allowed" '
  /^[0-9a-f]+ <.*>:$/ { fn = $0; sub(/^[0-9a-f]+ </, "", fn); sub(/>:$/, "", fn); next }
  /^ +[0-9a-f]+:\t/ {
    split($0, parts, "\t"); m = parts[2]; sub(/ .*/, "", m)
    if (m ~ beyond && m != "verr" && m != "verw" && fn !~ allowed && !(fn in seen)) { seen[fn] = 1; print m "  " fn }
  }')
functions=$("$objdump" -d --no-show-raw-insn "$library" | grep -c '^[0-9a-f]* <.*>:$' || true)
[ "$functions" -gt 1000 ] || { echo "baseline instructions: only $functions functions seen; is the library stripped?" >&2; exit 1; }
if [ -n "$found" ]; then
  echo "baseline instructions: outside the run-time chosen code:" >&2
  echo "$found" >&2
  exit 1
fi
