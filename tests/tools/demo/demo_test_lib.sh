# Sourced by the demo tests: demo_test_begin NAME SCRIPT BUILD MEDIA checks the arguments (BUILD: the build
# folder; MEDIA: a folder to keep the clips in), re-runs SCRIPT in a network namespace of its own, skips
# (exit 77) where node packages, ffmpeg or Xvfb are missing, and makes the run folder $run (removed at exit
# unless DEMO_KEEP is set). It sets build, media (the clips' folder to pass as DEMO_MEDIA), root, run and
# failures; say and fail print as NAME.
demo_test_begin() {
  demo_test_name=$1
  shift
  build=${2:-} media=${3:-}
  if [ ! -x "$build/app/velmora" ] || [ -z "$media" ]; then
    echo "usage: $(basename "$1") BUILD MEDIA" >&2
    exit 2
  fi
  root=$(cd "$(dirname "$1")/../../.." && pwd)
  . "$root/tests/lib/own_netns_or_skip.sh"
  own_netns_or_skip "$@"
  # ThreadSanitizer runs code several times slower (VELMORA_TIME_FACTOR above 1): four panes of 640x360 take it
  # almost three cores to decode, and on a busy machine its sessions starve and end. There the cameras stream
  # 160x90 pictures. A test may ask for a size itself (DEMO_CLIP_SIZE); the clips of a size other than the
  # world's own are kept in a folder of MEDIA named after it.
  [ "${VELMORA_TIME_FACTOR:-1}" = 1 ] || export DEMO_CLIP_SIZE=${DEMO_CLIP_SIZE:-160x90}
  if [ -n "${DEMO_CLIP_SIZE:-}" ]; then
    media=$media/$DEMO_CLIP_SIZE
    mkdir -p "$media"
  fi
  local c d
  for c in node ffmpeg ffprobe Xvfb; do command -v $c >/dev/null || { say "SKIP: no $c"; exit 77; }; done
  for d in cloudsim s3peer; do
    [ -d "$root/tools/$d/node_modules" ] || { say "SKIP: no packages in tools/$d (scripts/deps)"; exit 77; }
  done
  # The X keyboard library (xkbcommon-x11) copies the keymap's names with strndup past their end (not ours):
  # AddressSanitizer's strict string checks would end the program at start-up now and then.
  [ -n "${ASAN_OPTIONS:-}" ] && export ASAN_OPTIONS=${ASAN_OPTIONS//strict_string_checks=1/strict_string_checks=0}
  run=$(mktemp -d)
  trap '[ -n "${DEMO_KEEP:-}" ] || rm -rf "$run"' EXIT
  [ -n "${DEMO_KEEP:-}" ] && say "kept: $run"
  failures=0
}
say() { echo "$demo_test_name: [${SECONDS}s] $*"; }
fail() {
  say "FAIL: $*"
  failures=$((failures + 1))
}

# Fails unless FILE is a picture ffprobe reads; WHAT names it in the failure.
demo_check_picture() {
  local size
  size=$(ffprobe -v error -show_entries stream=width,height -of csv=p=0 "$1" 2>&1)
  case "$size" in [0-9]*,[0-9]*) ;; *) fail "$2 is no picture: $size" ;; esac
}

# Waits until a recording runs in the run's data folder: until the program's log says the live road's recording
# began (sets mp4 to its file), then until the file holds about three seconds of CLIP's pictures and sound (half
# the six-second clip's size and 24,000 bytes of A-law), while PID runs; fails after SECONDS. The road's recording
# must outlast this wait (DEMO_RECORD_SECONDS). The shell reads the log itself, each line once as it comes: on two
# busy cores every process started here waits seconds for its turn, and the log read again from its start at
# every look was found a minute after the line came.
demo_wait_recording() {  # PID SECONDS CLIP
  local end=$((SECONDS + $2)) log="$run/data/Velmora/velmora.log" line part="" size fd="" seen="" bytes=""
  mp4=""
  while [ $SECONDS -lt $end ] && kill -0 "$1" 2>/dev/null; do
    [ -n "$fd" ] || [ ! -f "$log" ] || exec {fd}<"$log"
    while [ -z "$seen" ] && [ -n "$fd" ]; do
      # A line the program has not ended yet waits in part for the rest.
      if ! IFS= read -r -u "$fd" line; then
        part=$part$line
        break
      fi
      line=$part$line
      part=""
      case $line in *"[DemoRoadLive] recording "*" for "*) ;; *) continue ;; esac
      line=${line#*"[DemoRoadLive] recording "}
      seen=${line% for *}
    done
    if [ -n "$seen" ] && [ -z "$mp4" ]; then
      mp4=$seen
      # Its file was not there at once.
      case $mp4 in *.mp4) ;; *) mp4=$(ls "$run/data/VelmoraData"/*.mp4 2>/dev/null | head -1) ;; esac
      [ -z "$mp4" ] || say "the program's log says it records $mp4"
    fi
    if [ -n "$mp4" ]; then
      # The world made the clip before the program started.
      [ -n "$bytes" ] || bytes=$(($(stat -c %s "$3" 2>/dev/null || echo 0) / 2 + 24000))
      size=$(stat -c %s "$mp4" 2>/dev/null)
      if [ "${size:-0}" -gt "$bytes" ]; then
        exec {fd}<&-
        return 0
      fi
    fi
    sleep 0.1
  done
  [ -z "$fd" ] || exec {fd}<&-
  if [ -z "$mp4" ]; then
    fail "the program's log does not say a recording began"
  else
    fail "the recording $mp4 did not grow past $bytes bytes ($(stat -c %s "$mp4" 2>/dev/null) bytes)"
  fi
  return 1
}

# Fails unless the recording MP4 reads whole: mp4dump without --recover, pictures and sound in it, ffmpeg
# decodes it without an error and ffprobe gives it a second or more.
demo_check_recording() {  # MP4
  local dump video audio errors duration
  dump=$("$build/tools/mp4dump/mp4dump" "$1" 2>&1)
  [ $? = 0 ] || fail "mp4dump does not read the recording without --recover: $(echo "$dump" | tail -3)"
  video=$(grep -c "^track 0:1[3]* " <<<"$dump")
  audio=$(grep -c "^track 0:2 " <<<"$dump")
  [ "$video" -ge 25 ] || fail "the recording holds $video pictures"
  [ "$audio" -ge 10 ] || fail "the recording holds $audio sound samples"
  errors=$(ffmpeg -v error -i "$1" -f null - 2>&1) || fail "ffmpeg could not decode the recording"
  [ -z "$errors" ] || fail "decoding the recording: $(echo "$errors" | head -5)"
  duration=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$1" 2>&1)
  say "the recording holds $video pictures and $audio sound samples, $duration s"
  awk -v d="$duration" 'BEGIN { exit !(d >= 1) }' || fail "the recording lasts '$duration' s"
}

# Fails when a program of the world, or any process naming the run folder, still runs.
demo_check_all_ended() {
  local left="" pid name p
  while read -r pid name; do kill -0 "$pid" 2>/dev/null && left+=" $name($pid)"; done <"$run/world/pids"
  for p in /proc/[0-9]*; do
    grep -qa -- "$run" "$p/cmdline" 2>/dev/null && left+=" $(tr '\0' ' ' <"$p/cmdline" | cut -c1-60)(${p#/proc/})"
  done
  [ -z "$left" ] || fail "still running after the program ended:$left"
}

# The end of a demo test: with failures, what scripts/demo-run said, the report ($report), EXTRA (a command
# printing more) and the program log's tail, exit 1; else the report and "passed".
demo_test_end() {
  if [ $failures -ne 0 ]; then
    say "$failures failure(s); scripts/demo-run said:"
    sed 's/^/    /' "$run/out" | tail -60
    [ -f "$report" ] && sed 's/^/    report: /' "$report"
    [ -n "${1:-}" ] && "$@"
    tail -30 "$run/data/Velmora/velmora.log" 2>/dev/null | sed 's/^/    log: /'
    exit 1
  fi
  cat "$report"
  say "passed"
}
