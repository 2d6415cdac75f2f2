#!/usr/bin/env bash
# Runs a program that has a data race of ours under ThreadSanitizer with the tree's suppressions file, and
# passes only when the race is reported with each of the named functions of ours in its stacks. Words after
# "--" are the program's arguments.
#   expect_race.sh SUPPRESSIONS PROGRAM FUNCTION... [-- ARG...]
set -u
supp=${1:?usage: expect_race.sh SUPPRESSIONS PROGRAM FUNCTION... [-- ARG...]}
prog=${2:?usage: expect_race.sh SUPPRESSIONS PROGRAM FUNCTION... [-- ARG...]}
shift 2
funcs=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do funcs+=("$1"); shift; done
[ $# -gt 0 ] && shift
out=$(TSAN_OPTIONS="suppressions=$supp:halt_on_error=0:exitcode=66:report_signal_unsafe=0" "$prog" "$@" 2>&1)
status=$?
echo "$out"
fail() { echo "FAIL: $*"; exit 1; }
[ "$status" = 66 ] || fail "$(basename "$prog") ended with $status, not with ThreadSanitizer's report (66)"
grep -q "WARNING: ThreadSanitizer: data race" <<<"$out" || fail "no data race reported"
for f in "${funcs[@]}"; do
  grep -qE "#[0-9]+ $f\(" <<<"$out" || fail "the report does not show $f"
done
echo "ok: the race is reported"
