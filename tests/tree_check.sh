#!/usr/bin/env bash
# The tree recipe end to end: ileaf2pnm-tree on a small archive built here (good images of
# every layout in nested folders, a truncated one, a compressed one, a file that is no image,
# a name with spaces and one starting with -), then again after an output is deleted; the
# program's options passed through, and usage errors. (tests/routes_check.py compares its
# outputs and report with ileaf2pnm -r's.)
#   tree_check.sh TREE_SCRIPT ILEAF2PNM MAKE_SAMPLES
set -euo pipefail
tree_script=$1
export ILEAF2PNM=$2
make_samples=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
passed=0
fail() { echo "FAIL $*"; echo "$passed passed, 1 failed"; exit 1; }
ok() { echo "ok   $*"; passed=$((passed + 1)); }

src=$work/archive dest=$work/converted
"$make_samples" "$src/volume 1/figures"
mkdir -p "$src/volume 2/deep/er"
mv "$src/volume 1/figures/"rgb-* "$src/volume 2/deep/er/"
cp "$src/volume 1/figures/gray-be-short-tail.img" "$src/volume 2/-starts with dash.img"
cp "$src/volume 1/figures/mapped-be-256-colors.img" "$src/volume 2/no extension"
head -c 700 "$src/volume 1/figures/mapped-be-256-colors.img" > "$src/volume 2/cut short.img"
# The compression byte, at offset 24, set.
cp "$src/volume 1/figures/bitmap-be-short-tail.img" "$src/volume 2/compressed.img"
printf '\001' | dd of="$src/volume 2/compressed.img" bs=1 seek=24 conv=notrunc status=none
echo "not an image" > "$src/volume 2/notes.txt"

status=0
# Run where SOURCE is named relative, as ileaf2pnm -r would be: DEST/archive/... .
cd "$work"
"$tree_script" archive converted -j 2 2> "$work/stderr" || status=$?
[ "$status" -eq 1 ] || fail "status $status, want 1 (a file not converted whole)"
ok "first run: status 1, as ileaf2pnm's for a run with a failure"

# Every image converted, compared with a direct conversion; the failures handled.
converted=0
while IFS= read -r -d '' image; do
  relative=${image#"$work"/}
  case $relative in
  *"cut short.img") want_name="archive/volume 2/cut short.truncated.pnm" ;;
  *compressed.img) want_name="" ;;
  *.img) want_name="${relative%.img}.pnm" ;;
  *) want_name="$relative.pnm" ;;
  esac
  [ -n "$want_name" ] || continue
  direct=$("$ILEAF2PNM" -- "$image" 2> /dev/null | od -An -tx1 | tr -d ' \n') || true
  have=$(od -An -tx1 < "$dest/$want_name" | tr -d ' \n') || fail "no output $want_name"
  [ "$have" = "$direct" ] || fail "$want_name differs from a direct conversion"
  converted=$((converted + 1))
done < <(find "$src" -type f ! -name notes.txt -print0)
[ "$converted" -eq 11 ] || fail "$converted outputs checked, want 11"
ok "11 outputs in DEST/archive/ equal direct conversions, the truncated one under .truncated.pnm"

[ ! -e "$dest/archive/volume 2/compressed.pnm" ] && [ ! -e "$dest/archive/volume 2/cut short.pnm" ] ||
  fail "a failed file left an output under its final name"
[ -z "$(find "$dest" -name '*.part' -o -name 'notes*')" ] ||
  fail "leftovers: $(find "$dest" -name '*.part' -o -name 'notes*')"
ok "no output for a refused file or a non-image, no temporary files left"

joblog=$dest/ileaf2pnm-tree.joblog
messages=$dest/ileaf2pnm-tree.messages
# Exit status of each job; the tree's one summary.
jobs() { awk -F'\t' 'NR > 1 { print $7 }' "$joblog"; }
summary() { grep '^ileaf2pnm' "$1" | grep -E '^ileaf2pnm(-tree)?: [0-9]+ files?: ' || true; }
[ "$(jobs | wc -l)" -eq 2 ] || fail "joblog has $(jobs | wc -l) jobs, want 2 (one batch a job slot)"
[ "$(jobs | sort -n | tr '\n' ' ')" = "0 1 " ] || fail "joblog statuses $(jobs)"
[ "$(summary "$work/stderr")" = "ileaf2pnm-tree: 12 files: 10 converted, 1 ended early, 1 refused; 1 other file passed over" ] ||
  fail "summaries: $(cat "$work/stderr")"
grep -qx "ileaf2pnm: archive/volume 2/compressed.img: Can't do compressed images." "$messages" ||
  fail "messages: $(cat "$messages")"
grep -q "^ileaf2pnm: archive/volume 2/cut short.img: ended early: " "$messages" ||
  fail "messages: $(cat "$messages")"
cmp -s "$messages" "$work/stderr" || fail "the messages file differs from what was shown"
ok "joblog: 2 batch jobs; one summary for the tree; the failures' messages recorded"

# The report: one run, its first and last lines around a line per file, each line as
# ileaf2pnm writes it.
report=$dest/ileaf2pnm-tree.report
jq -e -s '
  (.[0].record == "run_start") and (.[-1].record == "run_end") and
  ([.[] | .run] | unique | length == 1) and ([.[] | .event] | unique | length == length) and
  (.[1:-1] | all(.record == "file")) and (length == 15) and
  (.[-1].counts == {converted: 10, truncated: 1, refused: 1, not_interleaf: 1}) and
  (.[-1].status == 1) and
  (.[0].command[1:] == ["archive", "converted", "-j", "2"]) and
  ([.[1:-1][] | .input] == ([.[1:-1][] | .input] | sort_by(gsub("/"; "\u0001"))))' "$report" > /dev/null ||
  fail "report: $(jq -c '{record, input, outcome, counts, command}' "$report")"
while IFS=$'\t' read -r input sum; do
  [ "$(sha256sum < "$work/$input" | cut -d' ' -f1)" = "$sum" ] || fail "report: $input's checksum"
done < <(jq -r 'select(.record == "file") | [.input, .input_sha256] | @tsv' "$report")
[ ! -e "$dest/.ileaf2pnm-tree" ] || fail "the jobs' reports were left in $dest"
ok "the report: one run, a line per file in the walk's order with its checksum, the outcomes counted"

rm "$dest/archive/volume 2/deep/er/rgb-be.pnm"
"$tree_script" archive converted 2> "$work/stderr2" || true
[ -e "$dest/archive/volume 2/deep/er/rgb-be.pnm" ] || fail "the deleted output was not made again"
[ "$(summary "$work/stderr2")" = "ileaf2pnm-tree: 12 files: 1 converted, 1 ended early, 1 refused, 9 already converted; 1 other file passed over" ] ||
  fail "second run: $(cat "$work/stderr2")"
grep -q "compressed.img: " "$work/stderr2" && grep -q "cut short.img: " "$work/stderr2" ||
  fail "second run: $(cat "$work/stderr2")"
ok "second run: only the deleted output and the two failures again, the rest already converted"
jq -e -s '[.[] | select(.record == "run_start")] | length == 2 and .[0].run != .[1].run' \
  "$report" > /dev/null || fail "the second run's lines are not a run of their own"
jq -e -s '.[-1].counts == {converted: 1, truncated: 1, refused: 1, not_interleaf: 1, already_converted: 9}' "$report" > /dev/null ||
  fail "the second run's counts: $(tail -1 "$report")"
ok "the second run appended its own run to the report"

# The program's options go to every job, parallel's to parallel; statuses as the program's.
"$tree_script" archive png-out --png --report "$work/png.jsonl" --png-effort fast -j 2 \
  2> "$work/stderr4" || status=$?
[ -f "$work/png-out/archive/volume 2/no extension.png" ] &&
  [ "$(head -c 8 "$work/png-out/archive/volume 2/no extension.png" | od -An -tx1 | tr -d ' ')" = 89504e470d0a1a0a ] ||
  fail "--png: $(cat "$work/stderr4"); $(find "$work/png-out" -type f | head -5)"
jq -e -s '.[0].options.format == "png" and .[0].options.png_effort == "fast" and
  ([.[] | select(.record == "file" and .output != null) | .output_format.mime] | unique == ["image/png"])' \
  "$work/png.jsonl" > /dev/null || fail "--png --report: the report's options and outputs: $(head -c 600 "$work/png.jsonl")"
[ ! -e "$work/png-out/ileaf2pnm-tree.report" ] || fail "--report FILE: a report in DEST all the same"
ok "--png --png-effort fast --report FILE: PNG outputs, the report in FILE says so"
usage_status=0
"$tree_script" archive bad-out --png-effort slowest 2> "$work/stderr5" || usage_status=$?
[ "$usage_status" -eq 2 ] && [ "$(wc -l < "$work/stderr5")" -eq 1 ] &&
  grep -q "png-effort" "$work/stderr5" || fail "a bad option: status $usage_status, $(cat "$work/stderr5")"
usage_status=0
"$tree_script" archive bad-out --no-such-parallel-option 2> "$work/stderr6" || usage_status=$?
[ "$usage_status" -eq 2 ] || fail "an option parallel refuses: status $usage_status, $(cat "$work/stderr6")"
usage_status=0
"$tree_script" archive/../archive bad-out 2> "$work/stderr7" || usage_status=$?
[ "$usage_status" -eq 2 ] && grep -q "'\.\.' part" "$work/stderr7" ||
  fail "a source with '..': status $usage_status, $(cat "$work/stderr7")"
ok "usage errors (the program's option, parallel's, a '..' source): status 2, said once"

# Every message is written before the script exits, however late its copy to the messages
# file runs: a tee that waits before it starts, found first on the PATH.
mkdir "$work/slow"
printf '#!/bin/sh\nsleep 0.5\nexec %s "$@"\n' "$(command -v tee)" > "$work/slow/tee"
chmod +x "$work/slow/tee"
rm "$dest/archive/volume 2/deep/er/rgb-be.pnm"
PATH="$work/slow:$PATH" "$tree_script" archive converted 2> "$work/stderr3" || true
[ -n "$(summary "$work/stderr3")" ] ||
  fail "with a slow tee, the script ended before its messages: '$(cat "$work/stderr3")'"
ok "with a slow tee, every message is out when the script ends"
echo "$passed passed, 0 failed"
