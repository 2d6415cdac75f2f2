#!/usr/bin/env bash
# The 3x3 grid end to end: rdvsim and camsim (nine cameras streaming 1080p25
# H.264) in a network namespace of their own with only loopback up, and
# grid_bench in a window under Xvfb in the same namespace.
#
#   grid_bench.sh BUILD_DIR [SECONDS]     e.g. grid_bench.sh build/release 15
set -u
build=${1:?usage: grid_bench.sh BUILD_DIR [SECONDS]}
secs=${2:-10}
bench=bench/app/grid_bench
source "$(dirname "$0")/grid_lib.sh"
grid_begin grid_bench vgb
grid_cameras 9 1920x1080 4M

VLM_INIT=$init VLM_PW=$PW VLM_MEDIA=$work/v.h264 QT_QPA_PLATFORM=xcb \
  ip netns exec "$ns" xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp -extension GLX" "$bench" "$secs" </dev/null
status=$?
[ $status = 0 ] || fail "grid_bench ended with $status"
e2e_finish "$work/camsim.out"
