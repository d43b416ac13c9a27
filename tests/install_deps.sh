#!/usr/bin/env bash
# Installs what building and testing need, from Debian's packages, when anything is missing.
# --no-install-recommends keeps image suites that image packages recommend off the machine.
set -euo pipefail
packages=(cmake ninja-build g++ clang libclang-rt-14-dev libgtest-dev libbenchmark-dev lintian devscripts
          python3-pil groff-base man-db dpkg-dev file gzip parallel openssh-server openssh-client
          strace time zlib1g-dev libz-mingw-w64-dev pngcheck imagemagick graphicsmagick
          shared-mime-info xdg-utils libglib2.0-bin
          googletest g++-mingw-w64-x86-64-posix wine64)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
