#!/usr/bin/env bash
# Installs the build into a staging prefix and builds the Debian package, then checks what
# each holds: the program runs from the staging prefix, the page is in man1, and the
# package's name, version, dependencies and files are right.
#   package_check.sh BUILD_FOLDER VERSION
set -euo pipefail
build=$1 version=$2
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
fail() { echo "FAIL $*"; echo "0 passed, 1 failed"; exit 1; }

# As a package installs: into /usr, below a staging folder.
DESTDIR="$stage" cmake --install "$build" --prefix /usr > /dev/null
[ -x "$stage/usr/bin/ileaf2pnm" ] || fail "no bin/ileaf2pnm in the staging prefix"
[ -f "$stage/usr/share/man/man1/ileaf2pnm.1.gz" ] || fail "no share/man/man1/ileaf2pnm.1.gz"
file -b -m "$stage/usr/share/ileaf2pnm/interleaf.magic" "$(dirname "$0")/../examples/rgb-be.img" |
  grep -q "^Interleaf raster image" || fail "the installed magic file does not name an example"
[ "$("$stage/usr/bin/ileaf2pnm" --version)" = "ileaf2pnm $version" ] || fail "installed binary"
man -l "$stage/usr/share/man/man1/ileaf2pnm.1.gz" 2>&1 | grep -q "EXIT STATUS" || fail "man -l"
for f in lib/python3/dist-packages/IleafImagePlugin.py share/ileaf2pnm/delegates.xml \
         share/ileaf2pnm/magic.xml share/ileaf2pnm/delegates.mgk share/mime/packages/ileaf2pnm.xml \
         share/thumbnailers/ileaf2pnm.thumbnailer; do
  [ -f "$stage/usr/$f" ] || fail "no $f in the staging prefix"
done
echo "ok   cmake --install: bin/ileaf2pnm runs, the page is in share/man/man1, the plugin, delegates, MIME type and thumbnailer are in place"

# Under another prefix the plugin goes where Debian's python3 looks there.
site=$(/usr/bin/python3 -c 'import sys; print("python%d.%d" % sys.version_info[:2])')
DESTDIR="$stage/local" cmake --install "$build" --prefix /usr/local > /dev/null
[ -f "$stage/local/usr/local/lib/$site/dist-packages/IleafImagePlugin.py" ] ||
  fail "no lib/$site/dist-packages/IleafImagePlugin.py under /usr/local"
/usr/bin/python3 -c 'import sys; sys.exit("/usr/local/lib/'"$site"'/dist-packages" not in sys.path)' ||
  fail "python3 does not search /usr/local/lib/$site/dist-packages"
echo "ok   cmake --install --prefix /usr/local: the plugin in lib/$site/dist-packages, which python3 searches"

(cd "$build" && cpack -B "$stage/package" > "$stage/cpack.log" 2>&1) || { cat "$stage/cpack.log"; fail "cpack"; }
deb=$(ls "$stage"/package/ileaf2pnm_"$version"_*.deb)
info=$(dpkg-deb --info "$deb")
contents=$(dpkg-deb --contents "$deb")
grep -q "^ Package: ileaf2pnm$" <<< "$info" || fail "package name: $info"
grep -q "^ Version: $version$" <<< "$info" || fail "package version: $info"
grep -q "^ Depends: .*libc6" <<< "$info" || fail "dependencies: $info"
grep -q "^ Depends: .*zlib1g" <<< "$info" || fail "dependencies (PNG output needs zlib): $info"
grep -q "^ Description: convert Interleaf raster images" <<< "$info" || fail "description: $info"
grep -q " ./usr/bin/ileaf2pnm$" <<< "$contents" || fail "contents: $contents"
grep -q " ./usr/share/man/man1/ileaf2pnm.1.gz$" <<< "$contents" || fail "contents: $contents"
grep -q " ./usr/lib/python3/dist-packages/IleafImagePlugin.py$" <<< "$contents" || fail "contents: $contents"
grep -q " ./usr/share/mime/packages/ileaf2pnm.xml$" <<< "$contents" || fail "contents: $contents"
grep -q " ./usr/share/thumbnailers/ileaf2pnm.thumbnailer$" <<< "$contents" || fail "contents: $contents"
grep -q " ./usr/share/doc/ileaf2pnm/copyright$" <<< "$contents" || fail "contents: $contents"
grep -q " ./usr/share/ileaf2pnm/interleaf.magic$" <<< "$contents" || fail "contents: $contents"
grep -q "^-rwxr-xr-x .* ./usr/bin/ileaf2pnm-tree$" <<< "$contents" || fail "contents: $contents"
grep -q " ./usr/share/doc/ileaf2pnm/changelog.gz$" <<< "$contents" || fail "contents: $contents"
man_version=$(zcat "$stage/usr/share/man/man1/ileaf2pnm.1.gz" | sed -n 's/^\.TH .*"ileaf2pnm \([^"]*\)".*/\1/p')
[ "$man_version" = "$version" ] || fail "the manual page says version '$man_version'"
changelog_head=$(zcat "$stage/usr/share/doc/ileaf2pnm/changelog.gz" | head -n 1)
[ "$changelog_head" = "ileaf2pnm ($version) unstable; urgency=medium" ] ||
  fail "the changelog's newest entry is '$changelog_head': add one for $version to CHANGELOG.md"
echo "ok   $(basename "$deb"): $(grep '^ Depends:' <<< "$info")"
echo "2 passed, 0 failed"
