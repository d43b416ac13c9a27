#!/usr/bin/env bash
# The page's zlib source is found on any Debian 12 machine: where the mirror serves no source
# of the installed version (a security update's, once), web/fetch_zlib.sh takes another
# version of the same upstream release, says so, and unpacks it.
#   zlib_fallback_check.sh FETCH_ZLIB
set -euo pipefail
fetch=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
installed=$(dpkg-query -W -f '${source:Version}' zlib1g-dev)
upstream=${installed#*:}
upstream=${upstream%%-*}
upstream=${upstream%.dfsg}
missing="$installed+deb12u99"
status=0
FETCH_ZLIB_VERSION=$missing "$fetch" "$work" > "$work/out" 2> "$work/err" || status=$?
if [ "$status" = 0 ] &&
   grep -q "the mirror serves no source of zlib $missing; using .*, of the same upstream $upstream" "$work/err" &&
   grep -q "^#define ZLIB_VERSION \"$upstream\"" "$work/zlib/zlib.h"; then
  echo "ok   a version the mirror lacks ($missing): $(tail -n 1 "$work/err")"
else
  echo "FAIL status $status: $(cat "$work/err")"
  exit 1
fi
