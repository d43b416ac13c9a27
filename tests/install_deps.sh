#!/usr/bin/env bash
# Installs what building and testing need, from Debian's packages, when anything is missing:
# the build's own (tests/install_build_deps.sh) and the tests' (sanitizers, GoogleTest, the
# Windows cross-build and wine, lintian, the image tools, jq, gdk-pixbuf, tumbler and GNOME's
# thumbnail factory, an ssh server, strace; the tools that make containers and disk images
# (tar, cpio, xorriso, zip, 7z, compress, mtools, mkfs, makefs, sfdisk); eatmydata for the benchmarks; emscripten and
# Chromium for the page; wixl and msitools for the Windows installer; abigail-tools for the
# library's ABI check; Qt 5 and 6 for the image plugins, Gwenview, Dolphin and kio-extras to
# see them on screen; debootstrap for a fresh Debian to install the packages on), then the npm packages
# package-lock.json pins (the page's ZIP library, and the browser tests' driver and
# accessibility checker; no browser download: the tests drive Debian's Chromium).
# --no-install-recommends keeps image suites that image packages recommend off the machine.
set -euo pipefail
here=$(dirname "$0")
# npm from Debian where the machine has none of its own.
command -v npm >/dev/null || "$here/install_build_deps.sh" npm
"$here/install_build_deps.sh" \
  clang libclang-rt-14-dev libgtest-dev libbenchmark-dev lintian devscripts python3-pil \
  groff-base man-db gzip parallel openssh-server openssh-client strace time libz-mingw-w64-dev \
  pngcheck imagemagick graphicsmagick shared-mime-info xdg-utils libglib2.0-bin googletest \
  g++-mingw-w64-x86-64-posix wine64 libgdk-pixbuf-2.0-dev libgdk-pixbuf2.0-bin python3-gi \
  gir1.2-gdkpixbuf-2.0 tumbler dbus-daemon gir1.2-gnomedesktop-3.0 bubblewrap eatmydata optipng \
  eog thunar xvfb x11-apps emscripten chromium wixl msitools abigail-tools pkg-config binutils \
  qtbase5-dev qt6-base-dev gwenview dolphin kio-extras debootstrap python3-distributed \
  python3-jsonschema jq libarchive-tools cpio xorriso zip p7zip-full ncompress mtools dosfstools \
  ntfs-3g makefs lzip zstd xz-utils bzip2 e2fsprogs fdisk
cd "$here/.."
PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 PUPPETEER_SKIP_DOWNLOAD=1 npm ci --no-audit --no-fund --silent
