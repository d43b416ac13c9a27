#!/usr/bin/env bash
# The Windows program under wine against the Linux program, case by case: standard output byte
# for byte, standard error and the exit status must be the same.
#   wine_check.sh WINE PROGRAM.exe LINUX_PROGRAM EXAMPLES_FOLDER
set -uo pipefail
wine=$1 exe=$(realpath "$2") linux=$(realpath "$3") examples=$(realpath "$4")
[ -x "$linux" ] || { echo "FAIL no Linux program at '$linux' (build the release preset first)"; exit 1; }
export WINEDEBUG=-all
# wine reads the Unix command line in the locale's character set.
export LC_ALL=C.UTF-8
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1

cp "$examples"/*.img .
cp rgb-be.img "café 图像.img"
head -c 40 mapped-le-4-colors.img > cut.img
cp bitmap-be-short-tail.img compressed.img
printf '\001' | dd of=compressed.img bs=1 seek=24 conv=notrunc status=none
mkdir folder
{ printf 'JUNK'; tail -c +5 gray-le-long-tail.img; } > junk-magic.img

passed=0 failed=0
# pass TEXT, fail TEXT: a check's verdict, counted.
pass() { passed=$((passed + 1)); echo "ok   $*"; }
fail() { failed=$((failed + 1)); echo "FAIL $*"; }

# The .exe runs alone on a clean Windows: it may import nothing but Windows' own DLLs.
dlls=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\tDLL Name: //p' | tr 'A-Z' 'a-z' | sort | paste -sd' ')
if [ -n "$dlls" ] && [ -z "$(tr ' ' '\n' <<< "$dlls" | grep -vxE 'kernel32.dll|msvcrt.dll|shell32.dll|user32.dll|advapi32.dll|bcrypt.dll|ucrtbase.dll|api-ms-win-.*')" ]; then
  pass "the .exe imports only system DLLs: $dlls"
else
  fail "the .exe imports $dlls"
fi
# run NAME STDIN ARGS...: both programs, compared.
run() {
  local name=$1 input=$2
  shift 2
  "$linux" "$@" < "$input" > linux.out 2> linux.err
  local linux_status=$?
  "$wine" "$exe" "$@" < "$input" > windows.out 2> windows.err
  local windows_status=$?
  # wine itself, not the program, sometimes loses its server ("wine client error:0: recvmsg:
  # Connection reset by peer", seen once in a clean-clone CI run): that case is run once more.
  if grep -q '^wine client error:' windows.err; then
    echo "  (wine lost its server: run again) $(cat windows.err)"
    "$wine" "$exe" "$@" < "$input" > windows.out 2> windows.err
    windows_status=$?
  fi
  if [ "$linux_status" = "$windows_status" ] && cmp -s linux.out windows.out &&
     cmp -s linux.err windows.err; then
    pass "$name: status $linux_status, $(wc -c < linux.out) bytes, $(head -c 70 linux.err)"
  else
    fail "$name: status $windows_status (Linux $linux_status)"
    cmp linux.out windows.out
    echo "  Windows: $(cat windows.err)"
    echo "  Linux:   $(cat linux.err)"
  fi
}

for image in "$examples"/*.img; do
  name=$(basename "$image")
  run "$name" /dev/null "$name"
  run "$name --plain" /dev/null --plain "$name"
  # The same zlib version on both sides: the same PNG bytes.
  run "$name --png" /dev/null --png "$name"
done
run "truncated, --png" /dev/null --png cut.img
run "standard input" rgb-le-with-colormap.img
run "standard input as -" mapped-be-256-colors.img -
run "non-ASCII name" /dev/null "café 图像.img"
run "missing non-ASCII name" /dev/null "несуществующий.img"
run "truncated" /dev/null cut.img
run "truncated, from standard input" cut.img
run "compressed" /dev/null compressed.img
run "missing file" /dev/null no-such.img
run "a folder" /dev/null folder
run "two files" /dev/null rgb-be.img rgb-be.img
run "unknown option" /dev/null --frobnicate rgb-be.img
run "--help" /dev/null --help
run "--version" /dev/null --version
run "bad magic" /dev/null junk-magic.img
run "bad magic, --quiet" /dev/null --quiet junk-magic.img

# Many files in one run: a tree with a non-ASCII folder name, walked with -r; a wildcard,
# which the .exe expands itself where on Linux the shell does; --output-dir-flat. The output
# trees must be the same byte for byte, the messages the same (sorted: the two systems list
# a folder in different orders; the \ the Windows user typed is a / in the Linux command), the
# status the same.
mkdir -p "tree/café 图像/deeper" tree/plain
cp rgb-be.img mapped-le-4-colors.img "tree/café 图像/"
cp bitmap-le-long-tail.img gray-be-short-tail.img "tree/café 图像/deeper/"
cp cut.img compressed.img tree/plain/
cp rgb-le-with-colormap.img "tree/plain/no extension"
echo "not an image" > tree/plain/notes.txt
# run_batch NAME LINUX_ARGS... -- WINDOWS_ARGS...: both programs into out/, compared.
run_batch() {
  local name=$1
  shift
  local linux_args=() windows_args=()
  while [ "$1" != "--" ]; do linux_args+=("$1"); shift; done
  shift
  windows_args=("$@")
  rm -rf out out.linux
  eval "${setup:-true}"
  "$linux" "${linux_args[@]}" > linux.out 2> linux.err
  local linux_status=$?
  mv out out.linux 2> /dev/null
  eval "${setup:-true}"
  "$wine" "$exe" "${windows_args[@]}" > windows.out 2> windows.err
  local windows_status=$?
  # The record of sources names inputs by absolute path, which differs: its lines are counted.
  local record=.ileaf2pnm-sources
  if [ "$linux_status" = "$windows_status" ] && [ -d out ] &&
     diff -r -x "$record" out.linux out > /dev/null &&
     [ "$(cat out.linux/$record 2> /dev/null | wc -l)" = "$(cat out/$record 2> /dev/null | wc -l)" ] &&
     [ ! -s windows.out ] && cmp -s <(sort linux.err) <(sed 's#tree\\plain\\#tree/plain/#' windows.err | sort); then
    pass "$name: status $linux_status, $(find out -type f | wc -l) files, $(tail -n 1 linux.err)"
  else
    fail "$name: status $windows_status (Linux $linux_status)"
    diff -r -x "$record" out.linux out
    diff <(sort linux.err) <(sed 's#tree\\plain\\#tree/plain/#' windows.err | sort)
  fi
}
run_batch "tree with a non-ASCII folder, -r, mirrored" \
  -r --output-dir-mirror out tree -- -r --output-dir-mirror out tree
run_batch "wildcard in a non-ASCII folder, flat" \
  --output-dir-flat out "tree/café 图像/"*.img -- --output-dir-flat out "tree/café 图像/*.img"
run_batch "wildcards with ? and a folder part, mirrored" \
  --output-dir-mirror out tree/plain/c?t.img tree/plain/*.img -- \
  --output-dir-mirror out "tree/plain/c?t.img" "tree\plain\*.img"
run_batch "a wildcard that matches nothing" \
  --output-dir-flat out "tree/*.none" -- --output-dir-flat out "tree/*.none"
run_batch "named files, flat, a clash" \
  --output-dir-flat out rgb-be.img "tree/café 图像/rgb-be.img" -- \
  --output-dir-flat out rgb-be.img "tree/café 图像/rgb-be.img"
setup='mkdir -p out/rgb-be.pnm' run_batch "a folder in the way" \
  --output-dir-flat out rgb-be.img gray-be-short-tail.img -- \
  --output-dir-flat out rgb-be.img gray-be-short-tail.img
setup='mkdir -p out && echo stale > out/.ileaf2pnm-0123456789abcdef.part' \
  run_batch "a killed run's temporary file" --output-dir-flat out rgb-be.img -- \
  --output-dir-flat out rgb-be.img
long=$(printf 'n%.0s' $(seq 1 250))
cp rgb-be.img "$long.img"
run_batch "an output name of 254 bytes" --output-dir-flat out "$long.img" -- \
  --output-dir-flat out "$long.img"
run_batch "the same file twice" --output-dir-flat out rgb-be.img ./rgb-be.img -- \
  --output-dir-flat out rgb-be.img .\\rgb-be.img
rm -rf out out.linux

# -o onto the input itself: refused, the input as it was.
cp rgb-be.img same.img
"$wine" "$exe" -o same.img same.img > windows.out 2> windows.err
status=$?
if [ "$status" = 1 ] && cmp -s same.img rgb-be.img &&
   [ "$(cat windows.err)" = "ileaf2pnm: won't write 'same.img': it is the input 'same.img'" ]; then
  pass "-o onto its input: status 1, $(cat windows.err)"
else
  fail "-o onto its input: status $status, $(cat windows.err)"
fi

# Names that differ only in case are one file on Windows: a clash, said as such, one output,
# the first input's.
mkdir -p fold/a fold/b
cp rgb-be.img fold/a/FIG.img
cp gray-be-short-tail.img fold/b/fig.img
rm -rf out
"$wine" "$exe" --output-dir-flat out 'fold\a\FIG.img' 'fold\b\fig.img' > windows.out 2> windows.err
status=$?
if [ "$status" = 1 ] && [ "$(find out -type f ! -name .ileaf2pnm-sources | wc -l)" = 1 ] &&
   [ "$(head -n 1 windows.err)" = 'ileaf2pnm: fold\b\fig.img: its output '"'out/fig.pnm'"' is also that of '"'fold\a\FIG.img'"', whose name sorts first (names that differ only in case are one file there); not converted' ] &&
   "$linux" fold/a/FIG.img | cmp -s - out/FIG.pnm; then
  pass "names differing in case: status 1, $(head -n 1 windows.err)"
else
  fail "names differing in case: status $status, $(cat windows.err); $(ls out)"
fi

# NTFS folds every letter of Unicode, not ASCII alone: Ärger and ärger are one output too.
mkdir -p fold/c fold/d
cp rgb-be.img 'fold/c/Ärger.img'
cp gray-be-short-tail.img 'fold/d/ärger.img'
rm -rf out
"$wine" "$exe" --output-dir-flat out 'fold\c\Ärger.img' 'fold\d\ärger.img' > windows.out 2> windows.err
status=$?
if [ "$status" = 1 ] && [ "$(find out -type f ! -name .ileaf2pnm-sources | wc -l)" = 1 ] &&
   head -n 1 windows.err | grep -q "is also that of .*, whose name sorts first (names that differ only in case are one file there); not converted" &&
   "$linux" 'fold/c/Ärger.img' | cmp -s - 'out/Ärger.pnm'; then
  pass "non-ASCII names differing in case: status 1, $(head -n 1 windows.err)"
else
  fail "non-ASCII names differing in case: status $status, $(cat windows.err); $(ls out)"
fi

# Two runs at once into one flat folder, other images of the same names: every output is the
# image of the input its record line names, and each name was converted by one run only.
mkdir -p two/a two/b
for i in $(seq 1 30); do
  cp rgb-be.img "two/a/f$i.img"
  cp mapped-le-4-colors.img "two/b/f$i.img"
done
for round in 1 2 3; do
  rm -rf out
  "$wine" "$exe" --output-dir-flat out 'two\a\*.img' 2> a.err & a=$!
  "$wine" "$exe" --output-dir-flat out 'two\b\*.img' 2> b.err & b=$!
  wait $a; status_a=$?
  wait $b; status_b=$?
  wrong=0
  for i in $(seq 1 30); do
    from=$(awk -F'\t' -v name="f$i.pnm" '$2 == name { last = $3 } END { print last }' out/.ileaf2pnm-sources)
    case "$from" in
      *a\\\\f$i.img) want=two/a/f$i.img ;;
      *b\\\\f$i.img) want=two/b/f$i.img ;;
      *) want=none ;;
    esac
    "$linux" "$want" 2> /dev/null | cmp -s - "out/f$i.pnm" || wrong=$((wrong + 1))
  done
  converted=$(( $(tail -n 1 a.err | sed -n 's/.*: \([0-9]*\) converted.*/\1/p') + $(tail -n 1 b.err | sed -n 's/.*: \([0-9]*\) converted.*/\1/p') ))
  if [ "$wrong" = 0 ] && [ "$converted" = 30 ]; then
    pass "two runs at once, round $round: statuses $status_a and $status_b, $(tail -n 1 a.err); $(tail -n 1 b.err)"
  else
    fail "two runs at once, round $round: $wrong outputs not their recorded input's, $converted converted"
    tail -n 2 a.err b.err
  fi
done
rm -rf out

# A reader that goes away: Windows has no SIGPIPE, so it is a write error and status 1 there.
head -c 3000000 /dev/zero > big-gray.img
printf '\x89\x4f\x50\x53\x00\x03' | dd of=big-gray.img conv=notrunc status=none
printf '\x07\xd0\x03\xe8\x00\x08\x00\x00' | dd of=big-gray.img bs=1 seek=18 conv=notrunc status=none
"$wine" "$exe" big-gray.img 2> windows.err | head -c 10 > /dev/null
status=${PIPESTATUS[0]}
if [ "$status" = 1 ] && grep -q "^ileaf2pnm: write error: " windows.err &&
   [ "$(wc -l < windows.err)" = 1 ]; then
  pass "closed pipe: status 1, $(cat windows.err)"
else
  fail "closed pipe: status $status, $(cat windows.err)"
fi

# The report: the same lines, checksums (CNG's against libcrypto's) included, but for the
# times, the identities and the command (the program's path, the output's name).
for name in rgb-be.img "café 图像.img" cut.img compressed.img junk-magic.img; do
  "$linux" --report - -o linux.pnm "$name" > linux.report 2> /dev/null
  "$wine" "$exe" --report - -o windows.pnm "$name" > windows.report 2> /dev/null
  strip() {
    sed -E -e 's/"(time|run|event)":"[^"]*"//g' -e 's/"command":\[[^]]*\]//' \
      -e 's/"output":"[a-z]*\.pnm"//' "$1"
  }
  if [ -s linux.report ] && [ "$(strip linux.report)" = "$(strip windows.report)" ]; then
    pass "$name --report -: the Linux line, $(grep -o '"outcome":"[a-z_]*"' linux.report)"
  else
    fail "$name --report -: $(cat windows.report) (Linux $(cat linux.report))"
  fi
done

# -z reads no containers here: one usage error, status 2, nothing written.
printf 'x' > plain.tar
"$wine" "$exe" -z --output-dir-flat zout plain.tar > windows.out 2> windows.err
status=$?
if [ "$status" = 2 ] && grep -q "^ileaf2pnm: -z: this build reads no containers" windows.err &&
   [ ! -e zout ]; then
  pass "-z: status 2, $(head -n 1 windows.err)"
else
  fail "-z: status $status, $(cat windows.err)"
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
