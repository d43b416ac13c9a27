#!/usr/bin/env bash
# The installer and the codec under wine, in a fresh 64-bit prefix of the test's own, driven
# as Windows drives them: msiexec installs; a WIC client of ours (wic_client.exe, which knows
# only WIC and the registry) lists the decoders, decodes every example, a renamed copy, a
# truncated and two refused files through WIC's format converter, with pixels against the
# Linux program's; sub-rectangles; eight threads at once; Explorer's thumbnail handler for
# .img; then msiexec removes it all, checked against the prefix's registry and files from
# before the install.
#   wic_check.sh WINE MSI WIC_CLIENT.exe LINUX_PROGRAM EXAMPLES_FOLDER
set -uo pipefail
wine=$1 msi=$(realpath "$2") client=$(realpath "$3") linux=$(realpath "$4") examples=$(realpath "$5")
export WINEDEBUG=-all LC_ALL=C.UTF-8
work=$(mktemp -d)
export WINEPREFIX=$work/prefix
wineserver=$(dirname "$wine")/wineserver
trap '"$wineserver" -k 2>/dev/null; rm -rf "$work"' EXIT
cd "$work" || exit 1
passed=0 failed=0
ok() { passed=$((passed + 1)); echo "ok   $*"; }
fail() { failed=$((failed + 1)); echo "FAIL $*"; }

# What the prefix holds: each registry value as "[key] value", wine's own times left out, and
# every file outside the Windows folder. wine changes keys of its own between starts (devices,
# drivers), so the uninstall is checked against what the install added.
snapshot() {
  "$wineserver" -w
  cat "$WINEPREFIX/system.reg" "$WINEPREFIX/user.reg" |
    awk '/^\[/ { sub(/ [0-9]+$/, ""); key = $0; print key; next }
         /^#/ || /^$/ { next }
         { print key " " $0 }' | sort -u > "$1.registry"
  (cd "$WINEPREFIX/drive_c" && find . -path ./windows -prune -o -print | sort) > "$1.files"
}
# A PATH value's folders, a line each: wine's uninstall leaves the separator it removed a
# folder from, which means nothing.
path_parts() {
  grep -i '"PATH"=' "$1" | sed 's/.*"PATH"=[^"]*"//; s/"$//' | tr ';' '\n' | grep -v '^$' | sort
}

"$wine" wineboot --init > /dev/null 2>&1
snapshot before
"$wine" msiexec /i "$(sed 's|/|\\|g' <<< "Z:$msi")" /qn > install.log 2>&1
status=$?
folder="$WINEPREFIX/drive_c/Program Files/ileaf2pnm"
if [ $status -eq 0 ] && [ -f "$folder/ileaf2pnm.exe" ] && [ -f "$folder/ileafwic.dll" ] &&
   [ -f "$folder/IleafImagePlugin.py" ] && [ -f "$folder/ileaf.dll" ] && [ -f "$folder/ileaf2pnm.txt" ]; then
  ok "msiexec /i $(basename "$msi") /qn: status 0; $(cd "$folder" && ls | paste -sd' ') in C:\\Program Files\\ileaf2pnm"
else
  fail "msiexec /i: status $status; $(cat install.log)"
fi
"$wineserver" -w
path=$("$wine" reg query 'HKLM\System\CurrentControlSet\Control\Session Manager\Environment' /v PATH 2>/dev/null | tr -d '\r' | sed -n 's/.*REG_[A-Z_]*SZ *//p')
version=$("$wine" cmd /c 'ileaf2pnm --version' 2>&1 | tr -d '\r')
if [[ "$path" == *'Program Files\ileaf2pnm'* ]] && [ "$version" = "$("$linux" --version)" ]; then
  ok "PATH ends with the program's folder, and 'ileaf2pnm --version' runs from cmd: $version"
else
  fail "PATH is '$path'; 'ileaf2pnm --version' from cmd gave '$version'"
fi

decoders=$("$wine" "$client" list 2>&1 | tr -d '\r')
if grep -q '^Interleaf Raster Decoder (.img)$' <<< "$decoders"; then
  ok "WIC lists the decoder: Interleaf Raster Decoder (.img), beside $(grep -vc Interleaf <<< "$decoders") of wine's own"
else
  fail "WIC's decoders: $decoders"
fi

# pixels_equal PPM PNM: the same RGB pixels (the PNM as the Linux program wrote it).
pixels_equal() {
  /usr/bin/python3 -c '
import sys
from PIL import Image
a, b = (Image.open(n).convert("RGB") for n in sys.argv[1:3])
sys.exit(0 if a.size == b.size and a.tobytes() == b.tobytes() else 1)' "$1" "$2"
}

cp "$examples"/*.img .
cp rgb-le-with-colormap.img renamed-figure.dat
head -c 40 mapped-le-4-colors.img > cut.img
cp bitmap-be-short-tail.img compressed.img
printf '\001' | dd of=compressed.img bs=1 seek=24 conv=notrunc status=none
head -c 4096 /dev/urandom > disk.img
# 31 bytes whose header claims 32767 x 32767 at 24 bits: refused from the header, at once.
printf '\211OPS\000\004\000\000\000\000\000\000\000\000\000\000\000\000\177\377\177\377\000\030\000\000\000\000\000\000\000' > claims.img
# Larger than one block of rows (256 KiB), and large enough to be scaled down for thumbnails:
# a 24-bit big-endian image with the long tail, 1001 x 301, odd so rows are padded.
/usr/bin/python3 -c '
import struct, sys
w, h = 1001, 301
header = bytes([0x89, 0x4F, 0x50, 0x53]) + struct.pack(">h", 4) + bytes(12) + struct.pack(">hhh", w, h, 24) + bytes(7)
rows = bytearray()
for y in range(h):
    for plane in range(3):
        rows += bytes((x * (plane + 1) + y * (3 - plane)) & 255 for x in range(w)) + b"\0"
sys.stdout.buffer.write(header + rows)' > large.img
# A 1 x 1 image before a 4 GiB hole: the codec reads the header and the row, nothing more.
printf '\211OPS\000\003\000\000\000\000\000\000\000\000\000\000\000\000\000\001\000\001\000\010\000\000\200\000' > hole.img
truncate -s 4G hole.img
for image in *.img renamed-figure.dat; do
  [ "$image" = compressed.img ] || [ "$image" = disk.img ] || [ "$image" = claims.img ] && continue
  "$linux" "$image" > "$image.pnm" 2> /dev/null
  said=$("$wine" "$client" decode "$image" "$image.ppm" 2>&1 | tr -d '\r')
  if [ -s "$image.ppm" ] && pixels_equal "$image.ppm" "$image.pnm"; then
    ok "$image: decoded through WIC ($said), to 32bppBGRA by wine's converter, has the Linux program's pixels"
  else
    fail "$image: $said"
  fi
done
for refused in compressed.img disk.img claims.img; do
  said=$("$wine" "$client" decode "$refused" out.ppm 2>&1 | tr -d '\r')
  if [[ "$said" == error* ]] && [ ! -e out.ppm ]; then
    ok "$refused: refused, $said"
  else
    fail "$refused: $said"
  fi
done

for image in bitmap-be-short-tail.img gray-le-long-tail.img mapped-be-256-colors.img rgb-be.img; do
  said=$("$wine" "$client" rectangles "$image" 2>&1 | tr -d '\r')
  if [ $? -eq 0 ] && [[ "$said" == *", 0 differ;"*0x80070057 ]]; then
    ok "$image: $said"
  else
    fail "$image: $said"
  fi
done

said=$("$wine" "$client" threads 8 "$examples"/*.img cut.img 2>&1 | tr -d '\r')
if [[ "$said" == *": 0 differed"* ]]; then ok "$said"; else fail "threads: $said"; fi

for image in rgb-le-with-colormap.img bitmap-be-short-tail.img large.img; do
  "$linux" -s 128 "$image" > "$image.thumb.png"
  said=$("$wine" "$client" thumbnail "$image" 128 "$image.thumb.ppm" 2>&1 | tr -d '\r')
  if [ -s "$image.thumb.ppm" ] && pixels_equal "$image.thumb.ppm" "$image.thumb.png"; then
    ok "$image: the .img thumbnail handler gives $said, the pixels of ileaf2pnm -s 128"
  else
    fail "$image thumbnail: $said"
  fi
done
for refused in disk.img claims.img; do
  said=$("$wine" "$client" thumbnail "$refused" 128 refused-thumb.ppm 2>&1 | tr -d '\r')
  if [[ "$said" == error* ]] && [ ! -e refused-thumb.ppm ]; then
    ok "$refused: no thumbnail, $said, so Explorer shows its icon"
  else
    fail "$refused thumbnail: $said"
  fi
done

snapshot installed
"$wine" msiexec /x "$(sed 's|/|\\|g' <<< "Z:$msi")" /qn > uninstall.log 2>&1
status=$?
snapshot after
comm -13 before.registry installed.registry | grep -v '"PATH"=' > added.registry
comm -12 added.registry after.registry > left.registry
diff before.files after.files > files.diff
if [ $status -eq 0 ] && [ -s added.registry ] && [ ! -s left.registry ] && [ ! -s files.diff ] &&
   [ "$(path_parts before.registry)" = "$(path_parts after.registry)" ]; then
  ok "msiexec /x: status 0; of the $(wc -l < added.registry) registry values and keys the install added none is left, PATH has its folders of before, and the files outside C:\\windows are those of before ($(wc -l < before.files))"
else
  fail "msiexec /x: status $status; left in the registry: $(head -c 2000 left.registry); files: $(head -c 2000 files.diff); PATH before: $(path_parts before.registry | paste -sd';'), after: $(path_parts after.registry | paste -sd';')"
fi

echo "$passed passed, $failed failed"
[ $failed -eq 0 ]
