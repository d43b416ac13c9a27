#!/usr/bin/env bash
# The tree recipe end to end: ileaf2pnm-tree on a small archive built here (good images of
# every layout in nested folders, a truncated one, a compressed one, a file that is no image,
# a name with spaces and one starting with -), then again after an output is deleted.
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
"$tree_script" "$src" "$dest" -j 2 2> "$work/stderr" || status=$?
[ "$status" -ge 1 ] && [ "$status" -le 2 ] || fail "status $status, want 1 or 2 (failed jobs)"
ok "first run: status $status for the jobs with a failure"

# Every image converted, compared with a direct conversion; the failures handled.
converted=0
while IFS= read -r -d '' image; do
  relative=${image#"$src"/}
  case $relative in
  *"cut short.img") want_name="volume 2/cut short.truncated.pnm" ;;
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
ok "11 outputs equal direct conversions, the truncated one under .truncated.pnm"

[ ! -e "$dest/volume 2/compressed.pnm" ] && [ ! -e "$dest/volume 2/cut short.pnm" ] ||
  fail "a failed file left an output under its final name"
[ -z "$(find "$dest" -name '*.part' -o -name 'notes*')" ] ||
  fail "leftovers: $(find "$dest" -name '*.part' -o -name 'notes*')"
ok "no output for a refused file or a non-image, no temporary files left"

joblog=$dest/ileaf2pnm-tree.joblog
messages=$dest/ileaf2pnm-tree.messages
# Exit status of each job, and the files its ileaf2pnm counted in its summary.
jobs() { awk -F'\t' 'NR > 1 { print $7 }' "$joblog"; }
files_counted() { sed -n 's/^ileaf2pnm: \([0-9]*\) files\{0,1\}: .*/\1/p' "$1" | awk "{ s += \$1 } END { print s + 0 }"; }
[ "$(jobs | wc -l)" -eq 2 ] || fail "joblog has $(jobs | wc -l) jobs, want 2 (one batch a job slot)"
[ "$(jobs | awk "{ s += \$1 } END { print s + 0 }")" -eq "$status" ] || fail "joblog statuses $(jobs) against $status"
[ "$(files_counted "$work/stderr")" -eq 12 ] || fail "summaries: $(cat "$work/stderr")"
grep -qx "ileaf2pnm: volume 2/compressed.img: Can't do compressed images." "$messages" ||
  fail "messages: $(cat "$messages")"
grep -q "^ileaf2pnm: volume 2/cut short.img: 'volume 2/cut short.img' ended early: " "$messages" ||
  fail "messages: $(cat "$messages")"
cmp -s "$messages" "$work/stderr" || fail "the messages file differs from what was shown"
ok "joblog: 2 batch jobs for 12 images; the failures' messages recorded"

# The report: one run, its first and last lines around a line per image, each line as
# ileaf2pnm writes it.
report=$dest/ileaf2pnm-tree.report
jq -e -s '
  (.[0].record == "run_start") and (.[-1].record == "run_end") and
  ([.[] | .run] | unique | length == 1) and ([.[] | .event] | unique | length == length) and
  (.[1:-1] | all(.record == "file")) and (length == 14) and
  (.[-1].counts == {converted: 10, truncated: 1, refused: 1}) and (.[-1].status == '"$status"') and
  (.[0].command[1:] == ["'"$src"'", "'"$dest"'", "-j", "2"])' "$report" > /dev/null ||
  fail "report: $(jq -c '{record, input, outcome, counts, command}' "$report")"
while IFS=$'\t' read -r input sum; do
  [ "$(sha256sum < "$src/$input" | cut -d' ' -f1)" = "$sum" ] || fail "report: $input's checksum"
done < <(jq -r 'select(.record == "file") | [.input, .input_sha256] | @tsv' "$report")
[ ! -e "$dest/.ileaf2pnm-tree" ] || fail "the jobs' reports were left in $dest"
ok "the report: one run, a line per image with its checksum, the outcomes counted"

rm "$dest/volume 2/deep/er/rgb-be.pnm"
"$tree_script" "$src" "$dest" 2> "$work/stderr2" || true
[ -e "$dest/volume 2/deep/er/rgb-be.pnm" ] || fail "the deleted output was not made again"
[ "$(files_counted "$work/stderr2")" -eq 3 ] || fail "second run redid: $(cat "$work/stderr2")"
grep -q "compressed.img: " "$work/stderr2" && grep -q "cut short.img: " "$work/stderr2" ||
  fail "second run: $(cat "$work/stderr2")"
ok "second run: only the deleted output and the two failures again"
jq -e -s '[.[] | select(.record == "run_start")] | length == 2 and .[0].run != .[1].run' \
  "$report" > /dev/null || fail "the second run's lines are not a run of their own"
jq -e -s '.[-1].counts == {converted: 1, truncated: 1, refused: 1}' "$report" > /dev/null ||
  fail "the second run's counts: $(tail -1 "$report")"
ok "the second run appended its own run to the report"

# Every message is written before the script exits, however late its copy to the messages
# file runs: a tee that waits before it starts, found first on the PATH.
mkdir "$work/slow"
printf '#!/bin/sh\nsleep 0.5\nexec %s "$@"\n' "$(command -v tee)" > "$work/slow/tee"
chmod +x "$work/slow/tee"
rm "$dest/volume 2/deep/er/rgb-be.pnm"
PATH="$work/slow:$PATH" "$tree_script" "$src" "$dest" 2> "$work/stderr3" || true
[ "$(files_counted "$work/stderr3")" -eq 3 ] ||
  fail "with a slow tee, the script ended before its messages: '$(cat "$work/stderr3")'"
ok "with a slow tee, every message is out when the script ends"
echo "$passed passed, 0 failed"
