#!/usr/bin/env bash
# Builds and runs every test: the g++ release build, then the clang build with
# AddressSanitizer, UndefinedBehaviorSanitizer and leak detection, then the tests of what runs
# on several threads at once under ThreadSanitizer, then the Windows build
# (mingw-w64) under wine, compared with the release build, then the page (WebAssembly) in
# Chromium, compared with the release build too, then two minutes of fuzzing (set
# FUZZ_SECONDS to change that; 0 skips it).
set -euo pipefail
cd "$(dirname "$0")/.."
tests/install_deps.sh
for preset in release sanitize threads windows web; do
  echo "=== $preset"
  cmake --workflow --preset "$preset" --fresh
done
if [ "${FUZZ_SECONDS:-120}" -gt 0 ]; then
  echo "=== fuzz"
  fuzz/run.sh "${FUZZ_SECONDS:-120}"
fi
