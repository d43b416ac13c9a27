#!/usr/bin/env bash
# Builds the fuzz targets and runs them for SECONDS in all (default 120) on the seed corpus,
# with the dictionary: the converter's differential target for three quarters of the time,
# then the Qt image plugin's against the library for the rest. Any crash, sanitizer report,
# leak, timeout or out-of-memory fails the run and leaves its input in build/fuzz/findings/.
# Keep each one as a file in tests/regressions/.
#   fuzz/run.sh [SECONDS] [libFuzzer options...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-120}
shift || true
cmake --preset fuzz > /dev/null
cmake --build --preset fuzz
build/fuzz/tests/make_samples --seeds build/fuzz/seeds
mkdir -p build/fuzz/corpus build/fuzz/findings
qt_seconds=$((seconds / 4))
build/fuzz/fuzz/fuzz_convert -max_total_time="$((seconds - qt_seconds))" -dict=fuzz/ileaf.dict \
  -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix=build/fuzz/findings/ "$@" build/fuzz/corpus build/fuzz/seeds tests/regressions
if [ -x build/fuzz/fuzz/fuzz_qt_plugin ] && [ "$qt_seconds" -gt 0 ]; then
  mkdir -p build/fuzz/corpus-qt
  build/fuzz/fuzz/fuzz_qt_plugin -max_total_time="$qt_seconds" -dict=fuzz/ileaf.dict \
    -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix=build/fuzz/findings/ "$@" build/fuzz/corpus-qt build/fuzz/seeds tests/regressions
fi
