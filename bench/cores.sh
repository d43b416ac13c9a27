#!/usr/bin/env bash
# Every core and no copy, in one command: the goals of -j and of the kernel's fast paths,
# against -j 1, cat and cp + sync. Images go to build/bench/data.
#   bench/cores.sh [--runs N]
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/machine.sh
echo
python3 bench/cores_bench.py build/bench/cli/ileaf2pnm build/bench/bench/make_bench_image \
  build/bench/bench/make_realistic_image build/bench/data "$@"
