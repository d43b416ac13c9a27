#!/usr/bin/env bash
# The PNG benchmark in one command: builds the bench preset, measures the writer's settings
# (zlib level, filter and strategy) on realistic images, then compares ileaf2pnm --png with ImageMagick
# and Pillow at their defaults. Images go to build/bench/png-data.
#   bench/png.sh [--runs N] [--large]
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/machine.sh
echo "zlib: $(dpkg-query -W -f='${Version}' zlib1g)"
echo
data=build/bench/png-data
mkdir -p "$data"
echo "== the writer's settings"
python3 bench/png_bench.py build/bench/cli/ileaf2pnm build/bench/bench/make_realistic_image \
  "$data" --runs 1 > /dev/null # makes the images
build/bench/bench/png_settings_bench --runs 3 "$data"/*x*.img
echo
echo "== against ImageMagick and Pillow"
python3 bench/png_bench.py build/bench/cli/ileaf2pnm build/bench/bench/make_realistic_image \
  "$data" "$@"
