#!/usr/bin/env bash
# The containers benchmark in one command: builds the bench preset, then times -z over a 1 GB
# .tar.gz, a .tar and an ISO image against unpacking with bsdtar and converting the tree, and
# counts the bytes each way writes. Data goes to build/bench/containers-data (about 4 GB).
#   bench/containers.sh [--runs N]
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/machine.sh
echo
python3 bench/containers_bench.py build/bench/cli/ileaf2pnm build/bench/bench/make_realistic_image \
  build/bench/containers-data "$@"
