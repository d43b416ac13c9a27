#!/usr/bin/env bash
# The whole-archive benchmark in one command: builds the bench preset, then times one process
# over a tree against cp -r, the shell loop and ileaf2pnm-tree, and measures peak memory over
# many files. Trees go to build/bench/batch-data (about 3.5 GB with the realistic images).
#   bench/batch.sh [--runs N] [--small-only]
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/machine.sh
echo
python3 bench/batch_bench.py build/bench/cli/ileaf2pnm archives/ileaf2pnm-tree \
  build/bench/bench/make_bench_image build/bench/tests/make_samples build/bench/batch-data "$@"
