#!/usr/bin/env bash
# Fetches the source of the zlib that the native build links (Debian's zlib1g-dev), so that
# the page compiles the same deflate and its PNG files are byte for byte the program's.
#
# Debian's source packages come from the same servers as the machine's binary ones: a private
# apt configuration turns the machine's own "deb" entries into "deb-src" ones, and apt keeps
# its lists and downloads in a folder of ours, leaving the system's state alone. apt checks
# the source files against the signed Release file, as it does for binary packages.
#
# Usage: web/fetch_zlib.sh FOLDER   (the source lands in FOLDER/zlib, once)
set -euo pipefail
folder=$(realpath -m "${1:?usage: $0 FOLDER}")
if [ -f "$folder/zlib/deflate.c" ]; then exit 0; fi

# FETCH_ZLIB_VERSION stands for the installed version in the test of the fallback below.
version=${FETCH_ZLIB_VERSION:-$(dpkg-query -W -f '${source:Version}' zlib1g-dev 2>/dev/null)} || {
  echo "fetch_zlib.sh: zlib1g-dev is not installed: the page's zlib must be the native one's" >&2
  exit 1
}
apt_dir="$folder/apt"
rm -rf "$apt_dir" "$folder/zlib"
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/sources.list.d" \
  "$apt_dir/download"

# The machine's sources, deb822 and one-line forms alike, as source entries.
shopt -s nullglob
for file in /etc/apt/sources.list.d/*.sources; do
  sed -E 's/^Types:.*/Types: deb-src/' "$file" >"$apt_dir/sources.list.d/$(basename "$file")"
done
for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [ -f "$file" ] || continue
  sed -nE 's/^[[:space:]]*deb[[:space:]]+/deb-src /p' "$file" \
    >>"$apt_dir/sources.list.d/machine.list"
done

apt_options=(
  -o "Dir::Etc::SourceList=/dev/null"
  -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
  -o "Dir::State::Lists=$apt_dir/lists"
  -o "Dir::Cache=$apt_dir/cache"
  -o "Dir::State::status=/var/lib/dpkg/status"
  -o "Debug::NoLocking=true"
  -o "APT::Sandbox::User=$(id -un)"
)
apt-get "${apt_options[@]}" -q update >"$apt_dir/update.log" 2>&1 || {
  cat "$apt_dir/update.log" >&2
  exit 1
}
# The installed version first. A mirror may not serve its source (a security update's pool
# answered 404 on a fresh machine), so then any other version of the same upstream release
# the mirror lists, newest first: their deflate is upstream's, and the test that compares the
# page's PNG files with the program's, byte for byte, decides.
upstream=${version#*:}
upstream=${upstream%%-*}
upstream=${upstream%.dfsg}
candidates=("$version")
while read -r other; do
  other_upstream=${other#*:}
  other_upstream=${other_upstream%%-*}
  other_upstream=${other_upstream%.dfsg}
  [ "$other" != "$version" ] && [ "$other_upstream" = "$upstream" ] && candidates+=("$other")
done < <(apt-cache "${apt_options[@]}" showsrc zlib 2>/dev/null | sed -n 's/^Version: //p' |
         sort -u -r -V)
fetched=""
: >"$apt_dir/source.log"
for candidate in "${candidates[@]}"; do
  rm -f "$apt_dir"/download/*
  if (cd "$apt_dir/download" && apt-get "${apt_options[@]}" -q source --download-only \
      "zlib=$candidate") >>"$apt_dir/source.log" 2>&1; then
    fetched=$candidate
    break
  fi
done
if [ -z "$fetched" ]; then
  cat "$apt_dir/source.log" >&2
  echo "fetch_zlib.sh: no source of zlib $upstream on this machine's mirrors (tried ${candidates[*]})" >&2
  exit 1
fi
[ "$fetched" = "$version" ] ||
  echo "fetch_zlib.sh: the mirror serves no source of zlib $version; using $fetched, of the same upstream $upstream" >&2
version=$fetched
dsc=$(ls "$apt_dir"/download/zlib_*.dsc)
# The files were checked by apt against the signed index; the .dsc's own signature needs a
# keyring this machine may not have.
dpkg-source --no-check -x "$dsc" "$folder/zlib.unpacking" >"$apt_dir/unpack.log" 2>&1 || {
  cat "$apt_dir/unpack.log" >&2
  exit 1
}
mv "$folder/zlib.unpacking" "$folder/zlib"
echo "fetch_zlib.sh: zlib $version in $folder/zlib"
