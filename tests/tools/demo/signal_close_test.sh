#!/usr/bin/env bash
# SIGTERM while cameras play with sound and a recording runs: the program closes as its close button closes
# it. In the demo world under Xvfb the live road starts a ten-second recording of the first pane; a few
# seconds into it the program gets SIGTERM. It ends; the recording reads whole (mp4dump without --recover,
# ffprobe, ffmpeg), the settings are kept and the data folder's lock is free.
#
#   signal_close_test.sh BUILD MEDIA     (BUILD: the build folder; MEDIA: a folder to keep the clips in)
# Exit 0 passed, 1 failed, 77 skipped (no network namespace, Xvfb, node packages or ffmpeg here).
set -u
. "$(dirname "$0")/demo_test_lib.sh"
demo_test_begin signal-close-test "$0" "$@"
unset DISPLAY WAYLAND_DISPLAY
# Sound plays (SDL's dummy driver): SDL's audio start must leave SIGTERM to the program.
export SDL_AUDIODRIVER=dummy
report="$run/demo-report.txt"
data="$run/data/Velmora"

DEMO_MEDIA=$media DEMO_HEADLESS=1 DEMO_TIME_LIMIT=240 bash "$root/scripts/demo-run" "$build" "$run" --demo-road live \
  >"$run/out" 2>&1 &
runner=$!
# The recording runs once its file holds a few seconds of the first camera's clip.
demo_wait_recording $runner $((240 * ${VELMORA_TIME_FACTOR:-1})) "$media/501-0.h264"
pid=$(cat "$run/program.pid" 2>/dev/null)
if [ -z "$mp4" ] || [ -z "$pid" ] || ! kill -0 "$pid" 2>/dev/null; then
  fail "no recording ran while the program played (${mp4:-no file})"
else
  say "SIGTERM to velmora (pid $pid) while it records $mp4"
  cp "$data/config.ini" "$run/config.before"
  kill -TERM "$pid"
  end=$((SECONDS + 60))
  while kill -0 "$pid" 2>/dev/null && [ $SECONDS -lt $end ]; do sleep 0.1; done
  kill -0 "$pid" 2>/dev/null && fail "velmora still runs 60 s after SIGTERM"
fi
wait $runner
grep -q "^velmora: SIGTERM: closing" "$run/out" || fail "the program did not say it closes"
grep -q "^result: failed: ended by SIGTERM" "$report" 2>/dev/null || fail "the report does not say how it ended"
grep -q "SIGTERM: closing" "$data/velmora.log" 2>/dev/null || fail "the log does not say it closed"

[ -n "$mp4" ] && [ -f "$mp4" ] && demo_check_recording "$mp4"
if [ -f "$run/config.before" ]; then
  cmp -s "$run/config.before" "$data/config.ini" || fail "the settings changed: $(diff "$run/config.before" "$data/config.ini")"
fi
flock -n "$data/velmora.lock" true || fail "the data folder is still locked"
demo_check_all_ended
demo_test_end
