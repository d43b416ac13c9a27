#!/usr/bin/env bash
# Each package on a fresh, minimal Debian 12 (debootstrap's minbase, in a folder of the test's
# own), installed by the README's own command for it, run as written, then purged:
# - it installs with apt-get install --no-install-recommends and does its job there;
# - the program's package alone pulls in no Qt, GTK, gdk-pixbuf, GLib, X or Python;
# - purging it (and what it pulled in) leaves the system's packages and files as they were.
# Prints every package's dependencies as installed. Needs root and Debian's mirror.
#   fresh_debian_check.sh BUILD_FOLDER README EXAMPLES [QT5_READ] [QT6_READ]
set -euo pipefail
build=$(realpath "$1") readme=$(realpath "$2") examples=$(realpath "$3")
qt5_read=${4:-} qt6_read=${5:-}
[ "$(id -u)" = 0 ] && command -v debootstrap > /dev/null || { echo "needs root and debootstrap"; exit 77; }
work=$(mktemp -d)
root=$work/debian
cleanup() {
  umount "$root/proc" 2> /dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
passed=0 failed=0
ok() { echo "ok   $*"; passed=$((passed + 1)); }
bad() { echo "FAIL $*"; failed=$((failed + 1)); }
in_root() { chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
                   DEBIAN_FRONTEND=noninteractive sh -c "$1"; }

(cd "$build" && cpack -B "$work/packages" > "$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; exit 1; }
debootstrap --variant=minbase --include=sudo bookworm "$root" http://deb.debian.org/debian \
  > "$work/debootstrap.log" 2>&1 || { tail -20 "$work/debootstrap.log"; exit 1; }
mount -t proc proc "$root/proc" 2> /dev/null || true
# The machine's own downloads, where it has them, spare the mirror.
cp -l /var/cache/apt/archives/*.deb "$root/var/cache/apt/archives/" 2> /dev/null ||
  cp /var/cache/apt/archives/*.deb "$root/var/cache/apt/archives/" 2> /dev/null || true
in_root "apt-get update -q" > "$work/update.log" 2>&1 || { cat "$work/update.log"; exit 1; }
mkdir -p "$root/root/ileaf"
cp "$work"/packages/*.deb "$examples/rgb-be.img" "$examples/mapped-le-4-colors.img" "$root/root/ileaf/"
for tool in "$qt5_read" "$qt6_read"; do [ -n "$tool" ] && cp "$tool" "$root/root/ileaf/"; done

packages() { in_root "dpkg-query -W -f '\${Package}\n'" | sort; }
files() { in_root "find /usr /etc /var/lib/dpkg/info -xdev ! -name ld.so.cache ! -name '*.pyc' ! -type d" | sort; }
base_packages=$(packages)
base_files=$(files)

# What each package's files are checked to do, there.
declare -A check=(
  [ileaf2pnm]="ileaf2pnm /root/ileaf/rgb-be.img | head -c 2 | grep -qx P6 && ileaf2pnm --report - -o /tmp/out.pnm /root/ileaf/rgb-be.img | grep -q '\"input_sha256\":\"876f99eb' && ileaf2pnm --version"
  [ileaf2pnm-dask]="ileaf2pnm-dask --help | grep -q SCHEDULER && python3 -c 'import distributed; print(distributed.__version__)'"
  [ileaf-common]="test -f /usr/share/mime/packages/ileaf2pnm.xml && cd /usr/share/ileaf2pnm/identification && test -f interleaf.magic -a -f interleaf-droid-signature.xml -a -f pronom/submission.json -a -f tika-custom-mimetypes.xml -a -f archivematica-fpr.json"
  [ileaf2pnm-tree]="mkdir -p /tmp/tree/src/a && cp /root/ileaf/rgb-be.img /tmp/tree/src/a/ && cd /tmp/tree && ileaf2pnm-tree src out --png 2>&1 && head -c 4 out/src/a/rgb-be.png | grep -q PNG"
  [libileaf1]="ldconfig -p | grep -q 'libileaf.so.1 ' && test -e \$(ldconfig -p | sed -n 's/.*libileaf.so.1 .*=> //p')"
  [libileaf-dev]="test -f /usr/include/ileaf.h && test -e /usr/lib/x86_64-linux-gnu/libileaf.so && grep -q '^Libs: .*-lileaf' /usr/lib/x86_64-linux-gnu/pkgconfig/ileaf.pc"
  [python3-ileaf]="python3 -c 'import IleafImagePlugin; from PIL import Image; i = Image.open(\"/root/ileaf/mapped-le-4-colors.img\"); i.load(); print(i.mode, i.size)'"
  [ileaf-pixbuf-loader]="grep -q libpixbufloader-ileaf.so /usr/lib/x86_64-linux-gnu/gdk-pixbuf-2.0/2.10.0/loaders.cache"
  [qt5-image-formats-plugin-ileaf]="cd /root/ileaf && ./qt5_read rgb-be.img /tmp/out.pnm | grep -q 'format ileaf size 3x2'"
  [qt6-image-formats-plugin-ileaf]="cd /root/ileaf && ./qt6_read rgb-be.img /tmp/out.pnm | grep -q 'format ileaf size 3x2'"
)
forbidden='qt|gtk|gdk-pixbuf|glib|libx11|python'

for deb in "$work"/packages/*.deb; do
  package=$(dpkg-deb -f "$deb" Package)
  # The README's command for this package, as the README writes it.
  command=$(grep -E "^ *sudo apt-get install --no-install-recommends \./${package}_\*_(amd64|all)\.deb( \./[a-z0-9.+-]+_\*_(amd64|all)\.deb)*( +#.*)?$" "$readme" |
            sed -E 's/^ +//; s/ +#.*//' || true)
  if [ -z "$command" ]; then
    bad "$package: the README gives no 'sudo apt-get install --no-install-recommends ./${package}_*.deb'"
    continue
  fi
  # Answered as a user answers apt's question.
  if ! in_root "cd /root/ileaf && $command" < <(yes) > "$work/install.log" 2>&1; then
    tail -5 "$work/install.log"
    bad "$package: '$command' failed on a fresh Debian 12"
    continue
  fi
  added=$(comm -13 <(echo "$base_packages") <(packages) | tr '\n' ' ')
  echo "     $package pulled in: $added"
  if [ "$package" = ileaf2pnm ]; then
    heavy=$(tr ' ' '\n' <<< "$added" | grep -E "$forbidden" || true)
    [ -z "$heavy" ] && ok "ileaf2pnm pulls in no Qt, GTK, GLib, X or Python" ||
      bad "ileaf2pnm pulls in $heavy"
  fi
  if [ -n "${check[$package]:-}" ] && [ "$package" != qt5-image-formats-plugin-ileaf -o -n "$qt5_read" ] &&
     [ "$package" != qt6-image-formats-plugin-ileaf -o -n "$qt6_read" ]; then
    if said=$(in_root "${check[$package]}" 2>&1); then
      ok "$package: '$command' installs it, and it works there ${said//$'\n'/ }"
    else
      bad "$package: installed, but its check failed: $said"
    fi
  fi
  # This package and those of ours the line named with it, and the files they hold.
  named=$(grep -oE '\./[a-z0-9.+-]+_' <<< "$command" | sed 's|^\./||; s|_$||' | tr '\n' ' ')
  ours=$(in_root "dpkg -L $named" | sort -u)
  in_root "apt-get purge -y -q $named && apt-get autoremove --purge -y -q" > "$work/purge.log" 2>&1 ||
    { cat "$work/purge.log"; bad "$package: purging it failed"; continue; }
  # What apt keeps of what it pulled in (perl, which it never removes automatically) is apt's.
  kept=$(comm -13 <(echo "$base_packages") <(packages) | tr '\n' ' ')
  left=$(while read -r f; do in_root "test -f '$f' || test -L '$f'" < /dev/null && echo "$f"; done <<< "$ours" || true)
  gone=$(comm -12 <(echo "$base_files") <(files) | wc -l)
  if [ -z "$left" ] && ! grep -qE "(^| )(ileaf|libileaf|python3-ileaf|qt[56]-image-formats-plugin-ileaf)" <<< "$kept" &&
     [ "$gone" = "$(echo "$base_files" | wc -l)" ]; then
    ok "$package: purged with what it pulled in: none of its files left, the system's files all there${kept:+ (apt keeps: $kept)}"
  else
    bad "$package: after purging, left: '$left', packages kept: '$kept'"
  fi
done

# An upgrade from 1.7.0, whose program package held the MIME type, the Pillow plugin and the
# loader: a package of that layout (its files stand-ins), then this release's packages over it.
old=$work/old/ileaf2pnm
for f in usr/bin/ileaf2pnm usr/share/mime/packages/ileaf2pnm.xml \
         usr/lib/python3/dist-packages/IleafImagePlugin.py \
         usr/lib/x86_64-linux-gnu/gdk-pixbuf-2.0/2.10.0/loaders/libpixbufloader-ileaf.so; do
  mkdir -p "$(dirname "$old/$f")" && echo "1.7.0" > "$old/$f"
done
mkdir -p "$old/DEBIAN"
printf 'Package: ileaf2pnm\nVersion: 1.7.0\nArchitecture: amd64\nMaintainer: x <x@example.org>\nDescription: 1.7.0 layout\n' \
  > "$old/DEBIAN/control"
dpkg-deb --root-owner-group --build "$old" "$root/root/ileaf/old.deb" > /dev/null
upgrade="cd /root/ileaf && dpkg -i old.deb && apt-get install -y -q --no-install-recommends \
  ./ileaf2pnm_*_amd64.deb ./ileaf-common_*_all.deb ./python3-ileaf_*_all.deb ./libileaf1_*_amd64.deb \
  ./ileaf-pixbuf-loader_*_amd64.deb"
if in_root "$upgrade" > "$work/upgrade.log" 2>&1 &&
   owners=$(in_root "dpkg -S /usr/share/mime/packages/ileaf2pnm.xml /usr/lib/python3/dist-packages/IleafImagePlugin.py \
                     /usr/lib/x86_64-linux-gnu/gdk-pixbuf-2.0/2.10.0/loaders/libpixbufloader-ileaf.so" | cut -d: -f1 | tr '\n' ' ') &&
   [ "$owners" = "ileaf-common python3-ileaf ileaf-pixbuf-loader " ] &&
   [ "$(in_root 'dpkg-query -W -f "\${Version}" ileaf2pnm')" != 1.7.0 ]; then
  ok "an upgrade from 1.7.0's single package: its MIME type, plugin and loader now belong to $owners"
else
  tail -5 "$work/upgrade.log"
  bad "an upgrade from 1.7.0's single package failed (owners: ${owners:-})"
fi
in_root "apt-get purge -y -q ileaf2pnm ileaf-common python3-ileaf ileaf-pixbuf-loader libileaf1 && apt-get autoremove --purge -y -q" \
  > "$work/purge.log" 2>&1 || { cat "$work/purge.log"; bad "purging after the upgrade failed"; }
kept=$(comm -13 <(echo "$base_packages") <(packages) | tr '\n' ' ')
grep -qE "(^| )(ileaf|libileaf|python3-ileaf)" <<< "$kept" &&
  bad "after the upgrade and purge, ours are still there: $kept" ||
  ok "purged after the upgrade: none of ours left${kept:+ (apt keeps: $kept)}"

echo "$passed passed, $failed failed"
[ "$failed" = 0 ] && [ "$passed" -gt 0 ]
