#!/usr/bin/env bash
# Runs a program whose race of ours ThreadSanitizer sees only without the tree's suppressions file (the
# library side of it is a memory call that called_from_lib leaves unchecked), and passes only when that
# stays so: reported with each named function of ours in its stacks when run without the file, silent with
# it. Should it ever be reported with the file, the limit the file's comment states has moved.
#   expect_hidden.sh SUPPRESSIONS PROGRAM FUNCTION...
set -u
supp=${1:?usage: expect_hidden.sh SUPPRESSIONS PROGRAM FUNCTION...}
prog=${2:?usage: expect_hidden.sh SUPPRESSIONS PROGRAM FUNCTION...}
shift 2
fail() { echo "FAIL: $*"; exit 1; }
opts="halt_on_error=0:exitcode=66:report_signal_unsafe=0"
bare=$(TSAN_OPTIONS="$opts" "$prog" 2>&1)
status=$?
echo "--- without the suppressions file:"
echo "$bare"
[ "$status" = 66 ] || fail "without the file $(basename "$prog") ended with $status, not with a report (66)"
grep -q "WARNING: ThreadSanitizer: data race" <<<"$bare" || fail "without the file no data race reported"
for f in "$@"; do
  grep -qE "#[0-9]+ $f\(" <<<"$bare" || fail "the report does not show $f"
done
supped=$(TSAN_OPTIONS="suppressions=$supp:$opts" "$prog" 2>&1)
status=$?
echo "--- with $supp:"
echo "$supped"
[ "$status" = 0 ] || fail "with the file $(basename "$prog") ended with $status, not 0"
if grep -q "WARNING: ThreadSanitizer" <<<"$supped"; then fail "with the file a report was made"; fi
echo "ok: reported without the suppressions file, silent with it"
