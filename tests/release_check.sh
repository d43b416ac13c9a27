#!/usr/bin/env bash
# What a packager checks before shipping: lintian finds no error or warning in any of the
# Debian packages, and the program carries the protections Debian builds its packages with.
#   release_check.sh BUILD_FOLDER PROGRAM
set -euo pipefail
build=$1 program=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL $*"; echo "0 passed, 1 failed"; exit 1; }

(cd "$build" && cpack -B "$work" > "$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack"; }
debs=("$work"/*.deb)
# lintian says so when it runs as root, as CI does; that line is no finding.
lintian --fail-on error,warning --pedantic "${debs[@]}" > "$work/lintian.log" 2>&1 ||
  { cat "$work/lintian.log"; fail "lintian"; }
echo "ok   lintian: no error or warning in ${#debs[@]} packages: $(cd "$work" && echo *.deb)"

# Its status also counts stack-clash and control-flow checks, which Debian 12 binaries fail:
# its C runtime start files carry no control-flow marks. Only the lines below count.
report=$(hardening-check "$program" || true)
echo "$report"
for protection in "Position Independent Executable" "Stack protected" \
                  "Fortify Source functions" "Read-only relocations" "Immediate binding"; do
  grep -q "^ $protection: yes" <<< "$report" || fail "$protection"
done
echo "ok   hardening-check: PIE, stack protector, fortified functions, RELRO, immediate binding"
echo "2 passed, 0 failed"
