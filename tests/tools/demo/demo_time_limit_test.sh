#!/usr/bin/env bash
# The headless demo ends what it started: when its time limit is reached, and when its whole process group
# gets SIGTERM (what `timeout` sends), every process of the run (the program, its Xvfb, rdvsim, the camsims,
# s3peer, cloudsim, nginx) is ended, and the run says which it ended. Both runs take the live road, which
# lasts longer than they are given; the program, asked to close, still writes its report.
#
#   demo_time_limit_test.sh BUILD MEDIA     (BUILD: the build folder; MEDIA: a folder to keep the clips in)
# Exit 0 passed, 1 failed, 77 skipped (no network namespace, Xvfb, node packages or ffmpeg here).
set -u
. "$(dirname "$0")/demo_test_lib.sh"
demo_test_begin demo-time-limit-test "$0" "$@"
unset DISPLAY WAYLAND_DISPLAY
export SDL_AUDIODRIVER=dummy
top=$run

# What the run said it ended: velmora and its Xvfb, and each of the world's programs (those a signal to the
# whole group ended first as already ended).
check_ended_said() {  # OUT
  grep -q "^run: ended velmora (pid [0-9]*)" "$1" || fail "the run did not say it ended velmora"
  grep -q "^run: ended Xvfb (pid [0-9]*)" "$1" || fail "the run did not say it ended Xvfb"
  local line pid name
  line=$(grep "^demo-world: ended" "$1" | tail -1)
  while read -r pid name; do
    [[ $line == *" $name($pid)"* ]] || fail "the world did not name $name($pid): ${line:-nothing}"
  done <"$run/world/pids"
}

# 1. The time limit, reached while the program still works through its road.
run=$top/limit
mkdir -p "$run"
report=$run/demo-report.txt
DEMO_MEDIA=$media DEMO_HEADLESS=1 DEMO_TIME_LIMIT=6 timeout $((200 * ${VELMORA_TIME_FACTOR:-1})) bash "$root/scripts/demo-run" "$build" "$run" \
  --demo-road live >"$run/out" 2>&1
status=$?
say "time limit: scripts/demo-run ended with $status"
[ $status = 124 ] || fail "scripts/demo-run ended with $status, not 124 (the time limit)"
grep -q "^run: the time limit of 6 s (DEMO_TIME_LIMIT) is reached" "$run/out" || fail "the run did not say its limit was reached"
grep -q "^run: time limit reached: asking velmora (pid [0-9]*) to close" "$run/out" ||
  fail "the run did not ask velmora to close"
check_ended_said "$run/out"
grep -q "^demo-world: ended [^;]*camsim-" "$run/out" || fail "the world did not end the cameras itself"
grep -q "^result: failed: ended by SIGTERM" "$report" 2>/dev/null || fail "the program's report does not say how it ended"
demo_check_all_ended
[ $failures = 0 ] || { sed 's/^/    /' "$run/out" | tail -40; }

# 2. The run's process group gets SIGTERM once the program's window is up, as `timeout` sends it.
run=$top/stopped
mkdir -p "$run"
report=$run/demo-report.txt
DEMO_MEDIA=$media DEMO_HEADLESS=1 setsid bash "$root/scripts/demo-run" "$build" "$run" --demo-road live \
  >"$run/out" 2>&1 &
runner=$!
end=$((SECONDS + 150 * ${VELMORA_TIME_FACTOR:-1}))
until grep -q "Main window created and shown" "$run/data/Velmora/velmora.log" 2>/dev/null; do
  [ $SECONDS -lt $end ] && kill -0 $runner 2>/dev/null || break
  sleep 0.1
done
kill -TERM -- "-$runner" 2>/dev/null
end=$((SECONDS + 60))
while kill -0 $runner 2>/dev/null && [ $SECONDS -lt $end ]; do sleep 0.1; done
if kill -0 $runner 2>/dev/null; then
  fail "scripts/demo-run still runs 60 s after SIGTERM"
  kill -KILL -- "-$runner" 2>/dev/null
fi
wait $runner
status=$?
say "stopped: scripts/demo-run ended with $status"
[ $status = 143 ] || fail "scripts/demo-run ended with $status, not 143 (SIGTERM)"
grep -q "^run: SIGTERM: asking velmora (pid [0-9]*) to close" "$run/out" || fail "the run did not ask velmora to close"
check_ended_said "$run/out"
grep -q "^result: failed: ended by SIGTERM" "$report" 2>/dev/null || fail "the program's report does not say how it ended"
demo_check_all_ended
[ $failures = 0 ] || { sed 's/^/    /' "$run/out" | tail -40; }
report=/dev/null
[ $failures = 0 ] || exit 1
say "passed"
