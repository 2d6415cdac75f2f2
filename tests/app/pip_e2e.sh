#!/usr/bin/env bash
# Picture-in-picture of a two-lens camera in the whole window, end to end: rdvsim
# and camsim (lens 0 red, lens 1 blue) as processes in a network namespace of
# their own with only loopback up, and the test program against them.
#
#   pip_e2e.sh RDVSIM CAMSIM TESTBIN SKIN
# Exit 0 passed, 1 failed, 77 skipped (no namespace or no ffmpeg here).
set -u

rdvsim=${1:-} camsim=${2:-} testbin=${3:-} skin=${4:-}
if [ ! -x "$rdvsim" ] || [ ! -x "$camsim" ] || [ ! -x "$testbin" ]; then
  echo "usage: pip_e2e.sh RDVSIM CAMSIM TESTBIN SKIN" >&2
  exit 2
fi

readonly LIMIT_SEC=300
readonly CAM=VLM-000506-CAM PW=pip-pass-506
source "$(dirname "$0")/../sdk/device/e2e/e2e_lib.sh"
e2e_begin pip vpip

for lens in 0:red 1:blue; do
  media -f lavfi -i "color=c=${lens#*:}:size=160x120:rate=25" -t 2 -pix_fmt yuv420p -c:v libx264 \
    -preset ultrafast -g 25 -f h264 "$work/lens${lens%%:*}.h264" ||
    { say "ffmpeg could not make the test media"; exit 1; }
done

e2e_start_rdvsim "$rdvsim"
ip netns exec "$ns" "$camsim" --init "$init" --did $CAM --password $PW \
  --video "$work/lens0.h264" --video "$work/lens1.h264" --login-mode 2 >"$work/camsim.out" 2>&1 </dev/null &
pids+=($!)
wait_line "$work/camsim.out" "camsim ready" 30 || { fail "camsim did not get ready: $(cat "$work/camsim.out")"; exit 1; }

say "the whole window against camsim"
VLM_INIT=$init VLM_DID=$CAM VLM_PW=$PW VLM_SKIN=$skin QT_QPA_PLATFORM=offscreen \
  timeout $((240 * ${VELMORA_TIME_FACTOR:-1})) ip netns exec "$ns" "$testbin" --gtest_color=no \
  >"$work/client.out" 2>&1 </dev/null
status=$?
sed 's/^/    /' "$work/client.out"
[ $status = 0 ] || fail "the test program ended with $status"

e2e_finish "$work/camsim.out"
