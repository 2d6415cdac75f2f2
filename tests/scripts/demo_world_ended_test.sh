#!/usr/bin/env bash
# scripts/demo-world's ended(), taken out of the script: whether a program it started has ended, answered
# without a word on standard error, for a process that runs, one that is a zombie (its name with a space),
# one already reaped, and one reaped while ended() looks at it: after its kill -0, and after its open of
# /proc/PID/stat, before the read (the read then fails with ESRCH).
#   demo_world_ended_test.sh ROOT
set -u
root=${1:?usage: demo_world_ended_test.sh ROOT}
tmp=$(mktemp -d)
children=()
# shellcheck disable=SC2154  # c is the loop's own
trap '{ for c in "${children[@]}"; do kill -KILL "$c"; done; wait; } 2>/dev/null; rm -rf "$tmp"' EXIT
definition=$(sed -n '/^ended() {/,/^}/p' "$root/scripts/demo-world")
[ -n "$definition" ] || { echo "FAIL: no ended() in scripts/demo-world"; exit 1; }
eval "$definition"
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# A process that is gone by the time this returns: ended and reaped.
reap() {  # PID
  builtin kill -KILL "$1" 2>/dev/null
  wait "$1" 2>/dev/null
}
# The process to reap midway, and where: "kill" after ended's kill -0, "read" once the stat file is open.
victim="" at=""
kill() {
  builtin kill "$@"
  local r=$?
  if [ "$at" = kill ] && [ "$1" = -0 ] && [ "$2" = "$victim" ]; then
    at=""
    reap "$victim"
  fi
  return $r
}
read() {
  if [ "$at" = read ]; then
    at=""
    reap "$victim"
  fi
  # shellcheck disable=SC2162  # the caller's options, as they came
  builtin read "$@"
}

# A zombie: the child of a parent that never waits (sh execs sleep once it has started it), named with a
# space; its pid in $zombie.
make_zombie() {
  sh -c 'sh -c "printf \"two words\" >/proc/self/comm; exit 0" & echo $!; exec sleep 1000' >"$tmp/zombie" &
  children+=("$!")
  local end=$((SECONDS + 30))
  zombie=""
  until [ -n "$zombie" ] && grep -q '^[0-9]* (two words) Z ' "/proc/$zombie/stat" 2>/dev/null; do
    [ $SECONDS -lt $end ] || { fail "no zombie within 30 s"; return; }
    builtin read -r zombie 2>/dev/null <"$tmp/zombie" || zombie=""
    sleep 0.05
  done
}

check() {  # CASE PID WANT (0 ended, 1 running) [AT]
  local got
  victim=$2 at=${4:-}
  ended "$2" 2>"$tmp/err"
  got=$?
  [ -z "$at" ] || fail "$1: ended() did not come to its $at"
  at=""
  [ "$got" = "$3" ] || fail "$1: ended() gave $got, not $3"
  [ ! -s "$tmp/err" ] || fail "$1: ended() printed: $(cat "$tmp/err")"
}

sleep 1000 &
running=$!
children+=("$running")
check "a running process" "$running" 1
make_zombie
check "a zombie" "$zombie" 0
sleep 1000 &
gone=$!
reap $gone
check "a reaped process" "$gone" 0
for where in kill read; do
  sleep 1000 &
  children+=("$!")
  check "a process reaped after ended()'s $where" $! 0 "$where"
done

[ $failures = 0 ] || exit 1
echo "passed"
