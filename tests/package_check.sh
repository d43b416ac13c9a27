#!/usr/bin/env bash
# Installs the build into a staging prefix and builds the Debian package, then checks what
# each holds: the program runs from the staging prefix, the page is in man1, and the
# package's name, version, dependencies and files are right.
#   package_check.sh BUILD_FOLDER VERSION
set -euo pipefail
build=$1 version=$2
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
passed=0
fail() { echo "FAIL $*"; echo "$passed passed, 1 failed"; exit 1; }
ok() { echo "ok   $*"; passed=$((passed + 1)); }

# As a package installs: into /usr, below a staging folder.
DESTDIR="$stage" cmake --install "$build" --prefix /usr > /dev/null
[ -x "$stage/usr/bin/ileaf2pnm" ] || fail "no bin/ileaf2pnm in the staging prefix"
[ -f "$stage/usr/share/man/man1/ileaf2pnm.1.gz" ] || fail "no share/man/man1/ileaf2pnm.1.gz"
file -b -m "$stage/usr/share/ileaf2pnm/identification/interleaf.magic" "$(dirname "$0")/../examples/rgb-be.img" |
  grep -q "^Interleaf raster image" || fail "the installed magic file does not name an example"
[ "$("$stage/usr/bin/ileaf2pnm" --version)" = "ileaf2pnm $version" ] || fail "installed binary"
man -l "$stage/usr/share/man/man1/ileaf2pnm.1.gz" 2>&1 | grep -q "EXIT STATUS" || fail "man -l"
for f in lib/python3/dist-packages/IleafImagePlugin.py share/ileaf2pnm/delegates.xml \
         share/ileaf2pnm/magic.xml share/ileaf2pnm/delegates.mgk share/mime/packages/ileaf2pnm.xml \
         share/thumbnailers/ileaf2pnm.thumbnailer; do
  [ -f "$stage/usr/$f" ] || fail "no $f in the staging prefix"
done
ok "cmake --install: bin/ileaf2pnm runs, the page is in share/man/man1, the plugin, delegates, MIME type and thumbnailer are in place"

# Under another prefix the plugin goes where Debian's python3 looks there.
site=$(/usr/bin/python3 -c 'import sys; print("python%d.%d" % sys.version_info[:2])')
DESTDIR="$stage/local" cmake --install "$build" --prefix /usr/local > /dev/null
[ -f "$stage/local/usr/local/lib/$site/dist-packages/IleafImagePlugin.py" ] ||
  fail "no lib/$site/dist-packages/IleafImagePlugin.py under /usr/local"
/usr/bin/python3 -c 'import sys; sys.exit("/usr/local/lib/'"$site"'/dist-packages" not in sys.path)' ||
  fail "python3 does not search /usr/local/lib/$site/dist-packages"
ok "cmake --install --prefix /usr/local: the plugin in lib/$site/dist-packages, which python3 searches"
# A sanitizer build has no modules for uninstrumented hosts (the loader, the Qt plugins),
# and a library Python can't load.
sanitized=false
grep -q '^CMAKE_CXX_FLAGS:STRING=.*-fsanitize' "$build/CMakeCache.txt" && sanitized=true
# There the plugin finds the library installed with it, where the system has none of its own.
if ! ldconfig -p | grep -q 'libileaf\.so\.1 ' && ! $sanitized; then
  prefix="$stage/local/usr/local"
  env -u LD_LIBRARY_PATH /usr/bin/python3 -c '
import sys
sys.path.insert(0, sys.argv[1] + "/lib/" + sys.argv[2] + "/dist-packages")
import IleafImagePlugin
from PIL import Image
image = Image.open(sys.argv[3])
image.load()
sys.exit(0 if sys.argv[1] + "/lib/x86_64-linux-gnu/libileaf.so.1" in open("/proc/self/maps").read() else 1)
' "$prefix" "$site" "$(dirname "$0")/../examples/rgb-be.img" ||
    fail "the plugin under /usr/local does not load the library installed with it"
  ok "the plugin under /usr/local loads the library installed with it"
fi

(cd "$build" && cpack -B "$stage/package" > "$stage/cpack.log" 2>&1) || { cat "$stage/cpack.log"; fail "cpack"; }
grep -i "warning" "$stage/cpack.log" && fail "cpack warns"
ok "cpack builds every package without a warning"
deb=$(ls "$stage"/package/ileaf2pnm_"$version"_*.deb)
info=$(dpkg-deb --info "$deb")
contents=$(dpkg-deb --contents "$deb")
grep -q "^ Package: ileaf2pnm$" <<< "$info" || fail "package name: $info"
grep -q "^ Version: $version$" <<< "$info" || fail "package version: $info"
grep -q "^ Depends: .*libc6" <<< "$info" || fail "dependencies: $info"
grep -q "^ Depends: .*zlib1g" <<< "$info" || fail "dependencies (PNG output needs zlib): $info"
grep -q "^ Depends: .*libssl3" <<< "$info" || fail "dependencies (--report loads libcrypto): $info"
grep -q "^ Recommends: libarchive13, libtsk19, libisal2" <<< "$info" ||
  fail "recommendations (-z loads libarchive and The Sleuth Kit): $info"
grep -q "^ Description: convert Interleaf raster images" <<< "$info" || fail "description: $info"
grep -q " ./usr/bin/ileaf2pnm$" <<< "$contents" || fail "contents: $contents"
grep -q " ./usr/share/man/man1/ileaf2pnm.1.gz$" <<< "$contents" || fail "contents: $contents"
grep -q " ./usr/share/thumbnailers/ileaf2pnm.thumbnailer$" <<< "$contents" || fail "contents: $contents"
grep -q " ./usr/share/doc/ileaf2pnm/copyright$" <<< "$contents" || fail "contents: $contents"
grep -q "ileaf2pnm-tree\|identification" <<< "$contents" && fail "the program's package holds what another's does: $contents"
grep -q " ./usr/share/doc/ileaf2pnm/changelog.gz$" <<< "$contents" || fail "contents: $contents"
man_version=$(zcat "$stage/usr/share/man/man1/ileaf2pnm.1.gz" | sed -n 's/^\.TH .*"ileaf2pnm \([^"]*\)".*/\1/p')
[ "$man_version" = "$version" ] || fail "the manual page says version '$man_version'"
changelog_head=$(zcat "$stage/usr/share/doc/ileaf2pnm/changelog.gz" | head -n 1)
[ "$changelog_head" = "ileaf2pnm ($version) unstable; urgency=medium" ] ||
  fail "the changelog's newest entry is '$changelog_head': add one for $version to CHANGELOG.md"
grep -qE "^ Depends: .*(qt|gtk|gdk|glib|python)" <<< "$info" && fail "the program depends on a desktop stack: $info"
ok "$(basename "$deb"): $(grep '^ Depends:' <<< "$info")"
# Every other piece in a package of its own, each file where its host looks.
for expected in "ileaf-common all ./usr/share/mime/packages/ileaf2pnm.xml" \
                "ileaf-common all ./usr/share/ileaf2pnm/identification/interleaf.magic" \
                "ileaf-common all ./usr/share/ileaf2pnm/identification/interleaf-droid-signature.xml" \
                "ileaf-common all ./usr/share/ileaf2pnm/identification/pronom/submission.json" \
                "ileaf-common all ./usr/share/ileaf2pnm/identification/tika-custom-mimetypes.xml" \
                "ileaf-common all ./usr/share/ileaf2pnm/identification/archivematica-fpr.json" \
                "ileaf2pnm-tree all ./usr/bin/ileaf2pnm-tree" \
                "ileaf2pnm-tree all ./usr/share/man/man1/ileaf2pnm-tree.1.gz" \
                "libileaf1 amd64 ./usr/lib/x86_64-linux-gnu/libileaf.so.1" \
                "libileaf-dev amd64 ./usr/include/ileaf.h" \
                "libileaf-dev amd64 ./usr/lib/x86_64-linux-gnu/pkgconfig/ileaf.pc" \
                "ileaf-pixbuf-loader amd64 ./usr/lib/x86_64-linux-gnu/gdk-pixbuf-2.0/2.10.0/loaders/libpixbufloader-ileaf.so" \
                "qt5-image-formats-plugin-ileaf amd64 ./usr/lib/x86_64-linux-gnu/qt5/plugins/imageformats/libqileaf.so" \
                "qt6-image-formats-plugin-ileaf amd64 ./usr/lib/x86_64-linux-gnu/qt6/plugins/imageformats/libqileaf.so" \
                "python3-ileaf all ./usr/lib/python3/dist-packages/IleafImagePlugin.py" \
                "ileaf2pnm-dask all ./usr/bin/ileaf2pnm-dask" \
                "ileaf2pnm-dask all ./usr/share/man/man1/ileaf2pnm-dask.1.gz"; do
  read -r name arch path <<< "$expected"
  piece="$stage/package/${name}_${version}_${arch}.deb"
  if $sanitized && [[ $name =~ ^(ileaf-pixbuf-loader|qt[56]-image-formats-plugin-ileaf)$ ]]; then
    continue
  fi
  [ -f "$piece" ] || fail "no ${name}_${version}_${arch}.deb"
  listing=$(dpkg-deb --contents "$piece")
  grep -q " $path\( ->.*\)\?$" <<< "$listing" || fail "$name holds no $path"
  grep -q " ./usr/share/doc/$name/copyright$" <<< "$listing" || fail "$name has no copyright file"
done
grep -q "^ Depends: .*libileaf1 (= $version)" <<< "$(dpkg-deb --info "$stage/package/libileaf-dev_${version}_amd64.deb")" ||
  fail "libileaf-dev does not depend on libileaf1 of its version"
grep -q "^ Depends: .*python3-pil.*libileaf1" <<< "$(dpkg-deb --info "$stage/package/python3-ileaf_${version}_all.deb")" ||
  fail "python3-ileaf does not depend on python3-pil and libileaf1"
grep -q "^ Depends: .*parallel, perl" <<< "$(dpkg-deb --info "$stage/package/ileaf2pnm-tree_${version}_all.deb")" ||
  fail "ileaf2pnm-tree does not depend on what it runs"
[ "$(dpkg-deb --ctrl-tarfile "$stage/package/libileaf1_${version}_amd64.deb" | tar -xO ./shlibs)" = "libileaf 1 libileaf1 (>= $version)" ] ||
  fail "libileaf1's shlibs: $(dpkg-deb --ctrl-tarfile "$stage/package/libileaf1_${version}_amd64.deb" | tar -t)"
ok "the library, its development files, the MIME type and archivists' files, the loader, both Qt plugins, the Pillow plugin and the two archive scripts each in a package of its own"
echo "$passed passed, 0 failed"
