#!/usr/bin/env bash
# The live road while another pane reconnects to a camera that does not answer, in the demo world under Xvfb,
# once in English and once in Chinese. As the fourth pane starts its video, the camera of the second pane is
# stopped (SIGSTOP): that pane's session times out (the program's RVS_SESS_ALIVE_SEC is 6 here, the least, so
# that this comes during the road), its five-second countdown reconnects, and the reconnect waits on the
# stopped camera while the road clicks, snapshots, records, talks and turns the first camera. The window takes
# no input while it waits: each press of the road waits until it does, and the road's end closes the window
# once the wait is over. So the road goes through (its pictures, recording, talk and pan-tilt checked from
# outside), and the program ends with its report's result within seconds of its report, or of the reconnect's
# wait when that ends later. Whether the wait fell during the road is said: on a machine so slow that the road
# ends first there is nothing to wait for, and the run is an ordinary one.
#
#   road_reconnect_test.sh BUILD MEDIA     (BUILD: the build folder; MEDIA: a folder to keep the clips in)
# Exit 0 passed, 1 failed, 77 skipped (no network namespace, Xvfb, node packages or ffmpeg here).
set -u
. "$(dirname "$0")/demo_test_lib.sh"
demo_test_begin road-reconnect-test "$0" "$@"
factor=${VELMORA_TIME_FACTOR:-1}
top=$run
unset DISPLAY WAYLAND_DISPLAY

# The microphone: a hum whose pitch moves, 16-bit mono at 8000 Hz.
ffmpeg -v error -f lavfi -t 60 -i "aevalsrc=0.3*sin(2*PI*(150+30*sin(2*PI*0.7*t))*t):s=8000" -f s16le -ac 1 \
  "$top/mic.raw" || { fail "ffmpeg could not make the microphone's sound"; exit 1; }
export SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILEIN="$top/mic.raw" SDL_DISKAUDIOFILE=/dev/null
export RVS_SESS_ALIVE_SEC=6

# The time of a log line ("[MM-DD hh:mm:ss.ffff] ..."), in seconds since the epoch.
log_time() { date -d "$(date +%Y)-$(cut -c2-6 <<<"$1") $(cut -c8-20 <<<"$1")" +%s.%N; }
# The time in a media file's name ("UUID-YYYYMMDDhhmmss.EXT"), in seconds since the epoch.
file_time() {
  local stamp
  stamp=$(sed -n 's/.*-\([0-9]\{14\}\)\.[a-z0-9]*$/\1/p' <<<"$1")
  [ -n "$stamp" ] && date -d "${stamp:0:8} ${stamp:8:2}:${stamp:10:2}:${stamp:12:2}" +%s
}
# The value of a report line "  STEP: ok VALUE ..." (its first word).
step_value() { sed -n "s/^  $1: ok \([^ ]*\).*/\1/p" "$report"; }

run_case() {  # NAME LANG
  local name=$1 lang=$2 runner pid prog stopped="" end status ended_at from what waited log id did rest line
  run=$top/$name
  mkdir -p "$run"
  report=$run/demo-report.txt
  log=$run/data/Velmora/velmora.log
  say "$name: the live road in --lang $lang"
  DEMO_MEDIA=$media DEMO_HEADLESS=1 DEMO_TIME_LIMIT=$((240 * factor)) bash "$root/scripts/demo-run" "$build" "$run" \
    --lang "$lang" --demo-road live >"$run/out" 2>&1 &
  runner=$!
  # The fourth pane starts its video: the second pane's camera has played for a while; it stops.
  end=$((SECONDS + 180 * factor))
  until [ "$(grep -c '\[CP2pClient::StartLiveVideo\]' "$log" 2>/dev/null)" -ge 4 ]; do
    kill -0 $runner 2>/dev/null && [ $SECONDS -lt $end ] || break
    sleep 0.05
  done
  read -r _ id did rest < <(awk '$1 == "device" { if (++n == 2) print }' "$run/world/fixture.txt" 2>/dev/null)
  pid=$(awk -v n="camsim-$id" '$2 == n { print $1 }' "$run/world/pids" 2>/dev/null)
  if [ "$(grep -c '\[CP2pClient::StartLiveVideo\]' "$log" 2>/dev/null)" -ge 4 ] && [ -n "$pid" ] &&
    kill -STOP "$pid" 2>/dev/null; then
    stopped=$pid
    say "$name: camsim of camera $id ($did) stopped as the fourth pane starts its video"
  else
    fail "$name: the fourth pane did not start its video (or no camera $id to stop)"
  fi
  # The program ends (a fail-safe: the run's own time limit). It must end within seconds of its report, or of
  # the end of the reconnect's wait on the stopped camera (its connect gives up) when that comes later.
  prog=$(cat "$run/program.pid" 2>/dev/null)
  end=$((SECONDS + 300 * factor))
  while [ -n "$prog" ] && kill -0 "$prog" 2>/dev/null && [ $SECONDS -lt $end ]; do sleep 0.05; done
  ended_at=$(date +%s.%N)
  [ -n "$stopped" ] && kill -CONT "$stopped" 2>/dev/null
  wait $runner
  status=$?
  line=$(grep "\[_KivoP2pConnectRaw\] connect to $did\.\.\." "$log" 2>/dev/null | sed -n 2p)
  if [ -f "$report" ]; then
    from=$(date -r "$report" +%s.%N)
    what="its report"
    if [ -n "$line" ] && awk -v a="$(log_time "$line")" -v b="$from" 'BEGIN { exit !(a > b) }'; then
      from=$(log_time "$line")
      what="the reconnect's wait"
    fi
    waited=$(awk -v a="$from" -v b="$ended_at" 'BEGIN { printf "%.1f", b - a }')
    say "$name: velmora ended $waited s after $what"
    awk -v w="$waited" -v f="$factor" 'BEGIN { exit !(w <= 30 * f) }' ||
      fail "$name: velmora ended $waited s after $what, not within $((30 * factor)) s"
  fi
  # The road went through and the run ended with the report's result.
  [ $status = 0 ] || fail "$name: scripts/demo-run ended with $status"
  if [ ! -f "$report" ]; then
    fail "$name: no report"
    report=/dev/null
  fi
  grep -q "^velmora: demo report $report" "$run/out" || fail "$name: the report's path was not printed"
  grep -q "^road: live" "$report" || fail "$name: the live road did not run"
  grep -q "^result: ok" "$report" || fail "$name: the road did not go through: $(grep '^result' "$report")"
  grep -q "time limit" "$run/out" && fail "$name: the run reached its time limit"

  # Whether the reconnect waited during the road (from its click on the first pane, a second or so before the
  # snapshot's file, to the end of its recording): so it does on a machine that keeps up; said, as a machine
  # slow enough to end the road first leaves nothing to wait for.
  local mp4 seconds from to wait_end wait_ms
  mp4=$(step_value record)
  seconds=$(sed -n 's/^  record: ok .* for \([0-9.]*\) s$/\1/p' "$report")
  from=$(file_time "$(step_value snapshot)")
  to=$(file_time "$mp4")
  if [ -n "$line" ] && [ -n "$from" ] && [ -n "$to" ] && [ -n "$seconds" ]; then
    wait_end=$(log_time "$line")
    wait_ms=$(sed -n 's/.*takes \([0-9]*\) ms.*/\1/p' <<<"$line")
    if awk -v a="$wait_end" -v ms="${wait_ms:-0}" -v f="$((from - 2))" -v t="$to" -v s="$seconds" \
      'BEGIN { exit !(a - ms / 1000 < t + s + 1 && a > f) }'; then
      say "$name: the reconnect waited during the road (${line#*] })"
    else
      say "$name: the reconnect did not wait during the road (${line#*] })"
    fi
  else
    say "$name: no reconnect waited during the road"
  fi

  # The first pane's camera got the road's talk and pan-tilt; the recording reads whole.
  local uuid camlog bytes talk_s
  uuid=$(sed -n 's/^  select: ok pane 0: .*(\([^)]*\))$/\1/p' "$report")
  read -r _ id did _ < <(awk -v u="$uuid" '$1 == "device" && $5 == u' "$run/world/fixture.txt" 2>/dev/null)
  camlog="$run/world/log/camsim-$id.log"
  bytes=$(sed -n "s/^camsim talk stop did=$did frames=[0-9]* bytes=\([0-9]*\).*/\1/p" "$camlog" 2>/dev/null | tail -1)
  talk_s=$(sed -n 's/^  talk: ok for \([0-9.]*\) s.*/\1/p' "$report")
  # A-law, 8000 bytes a second, for as long as the talk button was on and no longer. SDL's disk driver sleeps
  # a buffer's length after reading each one: on a loaded machine the microphone ran 0.55 of the clock over a
  # talk the reconnect's wait drew out to 15 s.
  awk -v b="${bytes:-0}" -v s="${talk_s:-0}" 'BEGIN { exit !(s >= 1 && b >= 0.4 * 8000 * s && b <= 8000 * (s + 1)) }' ||
    fail "$name: the camera received ${bytes:-no} talkback bytes for ${talk_s:-no} s of talk"
  grep -q "^camsim ptz did=$did dir=6 pan=1 tilt=0" "$camlog" 2>/dev/null || fail "$name: the camera did not turn right"
  grep -q "^camsim ptz did=$did dir=0 pan=1 tilt=0" "$camlog" 2>/dev/null || fail "$name: the camera did not get the stop"
  if [ -n "$mp4" ] && [ -f "$mp4" ]; then
    demo_check_recording "$mp4"
  else
    fail "$name: no recording file (${mp4:-none})"
  fi
  demo_check_picture "$(step_value snapshot)" "$name: the snapshot"
  demo_check_picture "$run/demo-report.png" "$name: the screenshot"
  demo_check_all_ended
  if [ $failures != 0 ]; then
    say "$name: scripts/demo-run said:"
    tail -40 "$run/out" | sed 's/^/    /'
    grep -v "_init_mc_curl" "$log" 2>/dev/null | tail -30 | sed 's/^/    log: /'
  fi
}

run_case english en
run_case chinese zh
run=$top
if [ $failures -ne 0 ]; then
  say "$failures failure(s)"
  exit 1
fi
for name in english chinese; do sed "s/^/$name: /" "$top/$name/demo-report.txt"; done
say "passed"
