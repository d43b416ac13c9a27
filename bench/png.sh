#!/usr/bin/env bash
# The PNG benchmark in one command: builds the bench preset, makes the corpus (eight kinds of
# archive image, two sizes each) in build/bench/png-data, and compares ileaf2pnm --png at each
# --png-effort with ImageMagick, Pillow and optipng -o2 and -o5 (optipng's figures are kept
# in the data folder: delete optipng.json to measure them again). Ends with the goals, each
# met or missed. For one writer setting at a time: build/bench/bench/png_settings_bench.
#   bench/png.sh [--runs N] [--only KIND,...]
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/machine.sh
echo "zlib: $(dpkg-query -W -f='${Version}' zlib1g), ImageMagick: $(dpkg-query -W -f='${Version}' imagemagick), Pillow: $(dpkg-query -W -f='${Version}' python3-pil), optipng: $(dpkg-query -W -f='${Version}' optipng)"
echo
/usr/bin/python3 bench/png_bench.py build/bench/cli/ileaf2pnm build/bench/bench/make_realistic_image \
  build/bench/png-data "$@"
