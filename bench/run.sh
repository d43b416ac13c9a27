#!/usr/bin/env bash
# The benchmark in one command: builds the bench preset, runs the row micro-benchmarks and
# the pipe comparison against cat, all pinned to one CPU. Large images go to build/bench/data.
#   bench/run.sh [--runs N] [--size N]
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/machine.sh
echo
echo "== row readers and writers (bytes of output per second)"
taskset -c 0 build/bench/bench/rows_bench --benchmark_min_time=0.5
echo
echo "== through a pipe, against cat"
python3 bench/pipe_bench.py build/bench/cli/ileaf2pnm build/bench/bench/make_bench_image \
  build/bench/data "$@"
