#!/usr/bin/env bash
# The sound of SD-card playback in the whole window, end to end: rdvsim and camsim
# (its recordings with a steady tone) as processes in a network namespace of their
# own with only loopback up, and the test program against them, its output device
# SDL's disk driver writing what it plays into a file the test listens to.
#
#   sd_sound_e2e.sh RDVSIM CAMSIM TESTBIN SKIN
# Exit 0 passed, 1 failed, 77 skipped (no namespace or no ffmpeg here).
set -u

rdvsim=${1:-} camsim=${2:-} testbin=${3:-} skin=${4:-}
if [ ! -x "$rdvsim" ] || [ ! -x "$camsim" ] || [ ! -x "$testbin" ]; then
  echo "usage: sd_sound_e2e.sh RDVSIM CAMSIM TESTBIN SKIN" >&2
  exit 2
fi

readonly LIMIT_SEC=300
readonly CAM=VLM-000065-CAM PW=sound-pass-65
source "$(dirname "$0")/../sdk/device/e2e/e2e_lib.sh"
e2e_begin sdsound vsnd

media -f lavfi -i testsrc=size=160x120:rate=25 -t 2 -pix_fmt yuv420p -c:v libx264 -preset ultrafast -g 25 -f h264 "$work/v.h264" &&
  media -f lavfi -i sine=frequency=440:sample_rate=8000 -t 2 -f alaw "$work/tone.alaw" ||
  { say "ffmpeg could not make the test media"; exit 1; }

e2e_start_rdvsim "$rdvsim"
ip netns exec "$ns" "$camsim" --init "$init" --did $CAM --password $PW --video "$work/v.h264" \
  --audio "$work/tone.alaw" --login-mode 2 >"$work/camsim.out" 2>&1 </dev/null &
pids+=($!)
wait_line "$work/camsim.out" "camsim ready" 60 || { fail "camsim did not get ready: $(cat "$work/camsim.out")"; exit 1; }

say "the whole window against camsim, listening to its output device"
VLM_INIT=$init VLM_DID=$CAM VLM_PW=$PW VLM_SKIN=$skin VLM_SOUND=$work/sound.raw QT_QPA_PLATFORM=offscreen \
  SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=$work/sound.raw \
  timeout $((240 * ${VELMORA_TIME_FACTOR:-1})) ip netns exec "$ns" "$testbin" --gtest_color=no \
  >"$work/client.out" 2>&1 </dev/null
status=$?
sed 's/^/    /' "$work/client.out"
[ $status = 0 ] || fail "the test program ended with $status"
for step in 0 1 2; do
  grep -q "camsim playback speed step=$step rate=$((1 << step))x did=$CAM" "$work/camsim.out" ||
    fail "camsim did not play step $step"
done

e2e_finish "$work/camsim.out"
