#!/usr/bin/env bash
# scripts/run and scripts/test answer --help and -h with their usage and end (exit 0) before they install,
# build or run anything. Copies of both run in a stand-in tree whose scripts/deps, build and check-layers,
# and cmake, ctest, ninja, apt-get and sudo on PATH, only note that they were called.
#   help_test.sh ROOT
set -u
root=${1:?usage: help_test.sh ROOT}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/tree/scripts" "$tmp/tree/tests/p2p" "$tmp/bin"
cp "$root/scripts/run" "$root/scripts/test" "$tmp/tree/scripts/"
stub() {  # PATH...
  local f
  for f in "$@"; do
    printf '#!/bin/sh\necho "%s $*" >>"%s"\n' "$(basename "$f")" "$tmp/called" >"$f"
    chmod +x "$f"
  done
}
stub "$tmp/tree/scripts/deps" "$tmp/tree/scripts/build" "$tmp/tree/scripts/check-layers" \
  "$tmp/tree/tests/p2p/own_netns.sh" "$tmp/bin/cmake" "$tmp/bin/ctest" "$tmp/bin/ninja" "$tmp/bin/apt-get" \
  "$tmp/bin/sudo"
failures=0
while read -r script args; do
  rm -f "$tmp/called"
  # shellcheck disable=SC2086
  out=$(PATH="$tmp/bin:$PATH" "$tmp/tree/scripts/$script" $args 2>&1)
  status=$?
  what="scripts/$script $args"
  [ $status = 0 ] || { echo "FAIL: $what ended with $status"; failures=$((failures + 1)); }
  [[ $out == "usage: scripts/$script "* ]] || { echo "FAIL: $what printed: ${out:0:300}"; failures=$((failures + 1)); }
  if [ -s "$tmp/called" ]; then
    echo "FAIL: $what called: $(cat "$tmp/called")"
    failures=$((failures + 1))
  fi
done <<'CASES'
run --help
run -h
run --help --lang zh
test --help
test -h
test --tsan --help
test --tsan -h
CASES
[ $failures = 0 ] || exit 1
echo "passed"
