#!/usr/bin/env bash
# ileaf.dll under wine, loaded by its path as the Pillow plugin loads it on Windows: it exports
# the C API's names alone, imports only Windows' own DLLs, and decodes every example to the
# Linux program's pixels; a file cut short is refused with status 1 and the library's message.
#   dll_check.sh WINE DLL_CLIENT.exe ILEAF.DLL LINUX_PROGRAM EXAMPLES_FOLDER
set -uo pipefail
wine=$1 client=$(realpath "$2") dll=$(realpath "$3") linux=$(realpath "$4") examples=$(realpath "$5")
export WINEDEBUG=-all
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
passed=0 failed=0
pass() { passed=$((passed + 1)); echo "ok   $*"; }
fail() { failed=$((failed + 1)); echo "FAIL $*"; }

exports=$(x86_64-w64-mingw32-objdump -p "$dll" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
          sed -n 's/^\t\[ *[0-9]*\] //p' | sort | paste -sd' ')
others=$(tr ' ' '\n' <<< "$exports" | grep -v '^ileaf_' || true)
[ -n "$exports" ] && [ -z "$others" ] && pass "ileaf.dll exports $(wc -w <<< "$exports") names, all ileaf_" ||
  fail "ileaf.dll exports: $exports"
dlls=$(x86_64-w64-mingw32-objdump -p "$dll" | sed -n 's/^\tDLL Name: //p' | tr 'A-Z' 'a-z' | sort -u | paste -sd' ')
[ -z "$(tr ' ' '\n' <<< "$dlls" | grep -vxE 'kernel32.dll|msvcrt.dll|shell32.dll|user32.dll|advapi32.dll|ucrtbase.dll|api-ms-win-.*')" ] &&
  pass "ileaf.dll imports only Windows' own DLLs: $dlls" || fail "ileaf.dll imports $dlls"

for image in "$examples"/*.img; do
  name=$(basename "$image")
  "$wine" "$client" "$dll" "$image" > "$work/have" 2> "$work/err"
  status=$?
  "$linux" "$image" > "$work/want"
  if [ "$status" = 0 ] && /usr/bin/python3 -c '
import sys
from PIL import Image
have, want = (Image.open(p).convert("RGB") for p in sys.argv[1:])
sys.exit(have.size != want.size or have.tobytes() != want.tobytes())' "$work/have" "$work/want"; then
    pass "$name through ileaf.dll: the program's pixels"
  else
    fail "$name through ileaf.dll: status $status $(cat "$work/err")"
  fi
done
head -c 40 "$examples/mapped-le-4-colors.img" > "$work/cut.img"
"$wine" "$client" "$dll" "$work/cut.img" > /dev/null 2> "$work/err"
status=$?
[ "$status" = 1 ] && grep -q "ended early" "$work/err" && pass "a file cut short: status 1, $(tr -d '\r' < "$work/err")" ||
  fail "a file cut short: status $status, $(cat "$work/err")"
echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
