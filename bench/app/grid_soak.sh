#!/usr/bin/env bash
# The live grid with sound, left to play: rdvsim and camsim (four cameras
# streaming 640x360 H.264 at 25 fps and G.711 A-law sound) in a network
# namespace of their own with only loopback up, and grid_soak in a window under
# Xvfb in the same namespace, its sound going to the SDL driver the device
# names:
#   dummy  SDL's dummy driver (one device: the first pane to play takes it)
#   slow   SDL's disk driver, the device 5 % slower than its 120 ms buffer plays
#   fast   SDL's disk driver, the device 5 % faster
#
#   grid_soak.sh BUILD_DIR [SECONDS] [DEVICE]     e.g. grid_soak.sh build/release 600 slow
set -u
build=${1:?usage: grid_soak.sh BUILD_DIR [SECONDS] [DEVICE]}
secs=${2:-600}
device=${3:-dummy}
# The player opens 960-sample buffers at 8000 Hz: the disk device writes one, then waits this long.
case "$device" in
  dummy) sdl=(SDL_AUDIODRIVER=dummy) ;;
  slow) sdl=(SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=/dev/null SDL_DISKAUDIODELAY=126) ;;
  fast) sdl=(SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=/dev/null SDL_DISKAUDIODELAY=114) ;;
  *) echo "unknown device $device (dummy, slow or fast)" >&2; exit 2 ;;
esac
bench=bench/app/grid_soak
source "$(dirname "$0")/grid_lib.sh"
grid_begin grid_soak vgs
grid_cameras 4 640x360 1M sound

env VLM_INIT="$init" VLM_PW=$PW QT_QPA_PLATFORM=xcb "${sdl[@]}" \
  ip netns exec "$ns" xvfb-run -a -s "-screen 0 1280x720x24 -nolisten tcp -extension GLX" "$bench" "$secs" </dev/null
status=$?
[ $status = 0 ] || fail "grid_soak ended with $status"
e2e_finish "$work/camsim.out"
