#!/usr/bin/env bash
# Installs what building the program needs, from Debian's packages, when anything is missing;
# tests/install_deps.sh adds what the tests need. Waits for another apt or dpkg to finish
# instead of failing on its lock. Usage: install_build_deps.sh [MORE PACKAGES...]
set -euo pipefail
packages=(cmake ninja-build g++ zlib1g-dev libssl-dev libxxhash-dev libarchive-dev libtsk-dev libisal-dev pkg-config
  dpkg-dev file "$@")
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
wait_for_lock=(-o DPkg::Lock::Timeout=600)
$sudo apt-get "${wait_for_lock[@]}" update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get "${wait_for_lock[@]}" install -y -qq \
  --no-install-recommends "${missing[@]}"
