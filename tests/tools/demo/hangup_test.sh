#!/usr/bin/env bash
# A hang-up ends the run as SIGTERM does, and leaves nothing running. scripts/demo-run runs as the foreground
# job of a pseudo-terminal (terminal.py, whose session leader stands in for the terminal's shell), taking the
# live road with a recording of an hour (DEMO_RECORD_SECONDS), so that the hang-up comes during it however slow
# the machine; once the program's log says the recording runs and its file holds a few seconds of pictures:
#   closed  the terminal's master side is closed, as closing the window does (SIGHUP through the shell to
#           the whole job, every write to the terminal fails), with a display of the test's own Xvfb;
#   hup     the job's process group gets SIGHUP with the terminal still open, without a display (the run's
#           own Xvfb).
# Every process the run starts inherits a mark in its environment; once the run has ended none may be left
# (nginx, which takes SIGHUP as "reload", among them). The program was asked to close, not killed: its
# recording reads whole and its report says how it ended. The cameras stream small pictures (160x90) in every
# build: what is tested is the hang-up, on two busy cores too.
#
#   hangup_test.sh BUILD MEDIA     (BUILD: the build folder; MEDIA: a folder to keep the clips in)
# Exit 0 passed, 1 failed, 77 skipped (no network namespace, Xvfb, python3, node packages or ffmpeg here).
set -u
. "$(dirname "$0")/demo_test_lib.sh"
export DEMO_CLIP_SIZE=160x90
demo_test_begin hangup-test "$0" "$@"
command -v python3 >/dev/null || { say "SKIP: no python3"; exit 77; }
here=$(cd "$(dirname "$0")" && pwd)
unset DISPLAY WAYLAND_DISPLAY
export SDL_AUDIODRIVER=dummy
# The road's recording outlasts every wait of this test: the hang-up ends it.
export DEMO_RECORD_SECONDS=3600
factor=${VELMORA_TIME_FACTOR:-1}
top=$run
xvfb=""
trap '[ -z "$xvfb" ] || kill "$xvfb" 2>/dev/null; [ -n "${DEMO_KEEP:-}" ] || rm -rf "$top"' EXIT

# The processes whose environment holds MARK, their pids. The test shares two busy cores with the run: what it
# does between the recording's start and the hang-up, and in each look after it, starts few processes.
marked() {  # MARK
  local f
  for f in $(grep -laF -- "VELMORA_RUN_MARK=$1" /proc/[0-9]*/environ 2>/dev/null); do
    f=${f#/proc/}
    echo "${f%/environ}"
  done
}
# Whether PID's environment holds MARK.
carries_mark() {  # PID MARK
  local v
  while IFS= read -r -d '' v; do [ "$v" = "VELMORA_RUN_MARK=$2" ] && return 0; done 2>/dev/null <"/proc/$1/environ"
  return 1
}
# "PID COMMAND" a line.
named() {  # PID...
  local pid
  for pid; do echo "$pid $(tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline" | cut -c1-80)"; done
}

run_case() {  # NAME HOW [PROGRAM-ARG...]
  local name=$1 how=$2 mark helper pid job nginx left end status
  shift 2
  run=$top/$name
  report=$run/demo-report.txt
  mkdir -p "$run"
  mark="$$-$name-$RANDOM"
  say "$name: starting the run in a terminal"
  VELMORA_RUN_MARK=$mark DEMO_MEDIA=$media python3 "$here/terminal.py" "$run/out" "$run/job" -- \
    bash "$root/scripts/demo-run" "$build" "$run" "$@" &
  helper=$!
  demo_wait_recording "$helper" $((240 * factor)) "$media/501-0.h264"
  # Whether or not a recording runs, the hang-up ends the run.
  if kill -0 "$helper" 2>/dev/null; then
    pid="" job="" nginx=""
    read -r pid 2>/dev/null <"$run/program.pid"
    read -r job <"$run/job"
    # The scan sees nginx only if its environment keeps the mark (nginx rebuilds the environment it passes on).
    read -r nginx 2>/dev/null <"$run/world/nginx/nginx.pid"
    if [ -z "$nginx" ]; then
      say "$name: no nginx runs in the world"
    elif ! carries_mark "$nginx" "$mark"; then
      fail "$name: nginx (pid $nginx) does not carry the mark"
    fi
    case $how in
      closed)
        say "$name: closing the terminal while velmora (pid $pid) records $mp4"
        kill -USR1 "$helper"
        ;;
      hup)
        say "$name: SIGHUP to the run's process group ($job) while velmora (pid $pid) records $mp4"
        kill -HUP -- "-$job"
        ;;
    esac
  fi
  # The program may take 30 s to close before the world ends.
  end=$((SECONDS + 150 * factor))
  while left=$(marked "$mark") && [ -n "$left" ] && [ $SECONDS -lt $end ]; do sleep 0.5; done
  if [ -n "$left" ]; then
    # shellcheck disable=SC2086  # one pid a word
    fail "$name: still running after the hang-up:"$'\n'"$(named $left | sed 's/^/      /')"
    for p in $left; do kill -KILL "$p" 2>/dev/null; done
  fi
  wait "$helper"
  status=$?
  say "$name: the terminal's leader ended with $status"
  [ -z "$mp4" ] || [ ! -f "$mp4" ] || demo_check_recording "$mp4"
  grep -q "SIGTERM: closing" "$run/data/Velmora/velmora.log" 2>/dev/null || fail "$name: the program was not asked to close"
  # A road that ended before the hang-up came tested no hang-up.
  grep -q "^result: failed: ended by SIGTERM" "$report" 2>/dev/null ||
    fail "$name: the report does not say the hang-up ended the road: $(grep -m1 '^result:' "$report" 2>/dev/null || echo no report)"
  flock -n "$run/data/Velmora/velmora.lock" true || fail "$name: the data folder is still locked"
  demo_check_all_ended
  if [ "$how" = hup ]; then
    # The terminal is still there: the run says what it ended.
    [ $status = 129 ] || fail "$name: scripts/demo-run ended with $status, not 129 (SIGHUP)"
    grep -q "^run: SIGHUP: asking velmora (pid [0-9]*) to close" "$run/out" || fail "$name: the run did not say it asks velmora to close"
    grep -q "^run: ended velmora (pid [0-9]*)" "$run/out" || fail "$name: the run did not say it ended velmora"
    grep -q "^run: ended Xvfb (pid [0-9]*)" "$run/out" || fail "$name: the run did not say it ended its Xvfb"
    grep -q "^demo-world: ended .*nginx(" "$run/out" || fail "$name: the world did not say it ended nginx"
  fi
  if [ $failures != 0 ]; then
    say "$name: the terminal showed:"
    tr -d '\r' <"$run/out" | tail -40 | sed 's/^/    /'
    tail -20 "$run/data/Velmora/velmora.log" 2>/dev/null | sed 's/^/    log: /'
  fi
}

# 1. The terminal closed, with a display: an Xvfb of the test's own, as a desktop would be (without GLX, as
# the run's own: its software GL takes long to start on a busy machine).
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp -extension GLX 3>"$top/xvfb.display" >"$top/xvfb.log" 2>&1 </dev/null &
xvfb=$!
end=$((SECONDS + 60 * factor))
until [ -s "$top/xvfb.display" ] || [ $SECONDS -ge $end ] || ! kill -0 $xvfb 2>/dev/null; do sleep 0.1; done
if [ -s "$top/xvfb.display" ]; then
  DISPLAY=":$(head -1 "$top/xvfb.display")" run_case closed closed --demo-report "$top/closed/demo-report.txt" --demo-road live
else
  fail "Xvfb did not start: $(tail -3 "$top/xvfb.log")"
fi
kill $xvfb 2>/dev/null
wait $xvfb 2>/dev/null
xvfb=""

# 2. SIGHUP to the run's process group, the terminal still open, without a display.
DEMO_HEADLESS=1 DEMO_TIME_LIMIT=$((240 * factor)) run_case hup hup --demo-road live

[ $failures = 0 ] || exit 1
say "passed"
