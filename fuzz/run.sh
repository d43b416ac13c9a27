#!/usr/bin/env bash
# Builds the fuzz target and runs it for SECONDS (default 120) on the seed corpus, with the
# dictionary; any crash, sanitizer report, leak, timeout or out-of-memory fails the run and
# leaves its input in build/fuzz/findings/. Keep each one as a file in tests/regressions/.
#   fuzz/run.sh [SECONDS] [libFuzzer options...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-120}
shift || true
cmake --preset fuzz > /dev/null
cmake --build --preset fuzz
build/fuzz/tests/make_samples --seeds build/fuzz/seeds
mkdir -p build/fuzz/corpus build/fuzz/findings
build/fuzz/fuzz/fuzz_convert -max_total_time="$seconds" -dict=fuzz/ileaf.dict \
  -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix=build/fuzz/findings/ "$@" build/fuzz/corpus build/fuzz/seeds tests/regressions
