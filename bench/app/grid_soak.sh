#!/usr/bin/env bash
# The live grid with sound, left to play: rdvsim and camsim (four cameras
# streaming 640x360 H.264 at 25 fps and G.711 A-law sound) in a network
# namespace of their own with only loopback up, and grid_soak in a window under
# Xvfb in the same namespace, its sound going to the SDL driver the device
# names:
#   dummy  SDL's dummy driver
#   slow   SDL's disk driver, the device 5 % slower than its 120 ms buffer plays
#   fast   SDL's disk driver, the device 5 % faster
#
#   grid_soak.sh BUILD_DIR [SECONDS] [DEVICE]     e.g. grid_soak.sh build/release 600 slow
set -u
build=${1:?usage: grid_soak.sh BUILD_DIR [SECONDS] [DEVICE]}
secs=${2:-600}
device=${3:-dummy}
rdvsim=$build/tools/rdvsim/rdvsim camsim=$build/tools/camsim/camsim soak=$build/bench/app/grid_soak
for f in "$rdvsim" "$camsim" "$soak"; do [ -x "$f" ] || { echo "missing $f" >&2; exit 2; }; done
# The player opens 960-sample buffers at 8000 Hz: the disk device writes one every 120 ms plus this delay.
case "$device" in
  dummy) sdl=(SDL_AUDIODRIVER=dummy) ;;
  slow) sdl=(SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=/dev/null SDL_DISKAUDIODELAY=126) ;;
  fast) sdl=(SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=/dev/null SDL_DISKAUDIODELAY=114) ;;
  *) echo "unknown device $device (dummy, slow or fast)" >&2; exit 2 ;;
esac

readonly LIMIT_SEC=$((secs + 120))
readonly PW=bench-pw
source "$(dirname "$0")/../../tests/sdk/device/e2e/e2e_lib.sh"
e2e_begin grid_soak vgs
command -v xvfb-run >/dev/null || { say "no xvfb-run"; exit 77; }

say "making 640x360 H.264 and G.711 A-law sound (10 s)"
media -f lavfi -i testsrc2=size=640x360:rate=25 -t 10 -c:v libx264 -preset veryfast -b:v 1M -g 50 -bf 0 \
  -f h264 "$work/v.h264" || { say "ffmpeg could not make the video"; exit 1; }
media -f lavfi -i "sine=frequency=440:sample_rate=8000" -t 10 -c:a pcm_alaw -f alaw "$work/a.alaw" ||
  { say "ffmpeg could not make the sound"; exit 1; }
e2e_start_rdvsim "$rdvsim"
dids=()
for n in 31 32 33 34; do dids+=(--did "VLM-0000$n-CAM"); done
ip netns exec "$ns" "$camsim" --init "$init" --password $PW --video "$work/v.h264" --audio "$work/a.alaw" \
  --login-mode 2 "${dids[@]}" >"$work/camsim.out" 2>&1 </dev/null &
pids+=($!)
wait_line "$work/camsim.out" "camsim ready" 30 || { say "camsim did not start"; cat "$work/camsim.out"; exit 1; }

env VLM_INIT="$init" VLM_PW=$PW QT_QPA_PLATFORM=xcb "${sdl[@]}" \
  ip netns exec "$ns" xvfb-run -a -s "-screen 0 1280x720x24 -nolisten tcp" "$soak" "$secs" </dev/null
status=$?
[ $status = 0 ] || fail "grid_soak ended with $status"
e2e_finish "$work/camsim.out"
