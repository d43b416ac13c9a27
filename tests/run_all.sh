#!/usr/bin/env bash
# Builds and runs every test: the g++ release build, then the clang build with
# AddressSanitizer, UndefinedBehaviorSanitizer and leak detection.
set -euo pipefail
cd "$(dirname "$0")/.."
tests/install_deps.sh
for preset in release sanitize; do
  echo "=== $preset"
  cmake --workflow --preset "$preset" --fresh
done
