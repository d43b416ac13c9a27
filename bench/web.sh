#!/usr/bin/env bash
# The page's speed and size in one command: builds the bench and web presets, makes an
# 8000 x 8000 24-bit photograph and chart (make_realistic_image) in build/bench/web-data, and
# times each to PNG in the page (Chromium headless, from file://; the worker's own clock,
# from starting the program to the last byte) and with the native program (--png, to
# /dev/null), medians of N runs; then the page's size compressed. Ends with the goals: the
# page within 2x the native time, the page and its script within 300 KB compressed.
#   bench/web.sh [--runs N]
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/machine.sh
echo "chromium: $(dpkg-query -W -f='${Version}' chromium), emscripten: $(dpkg-query -W -f='${Version}' emscripten)"
cmake --preset web > /dev/null
cmake --build --preset web > /dev/null
echo
node bench/web_bench.mjs --program build/bench/cli/ileaf2pnm \
  --make build/bench/bench/make_realistic_image --page build/web/page \
  --data build/bench/web-data "$@"
