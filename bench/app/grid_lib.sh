# Shared by the grid benchmarks: checks the programs, then (grid_begin) a network namespace with only
# loopback up, a time limit and Xvfb at hand, and (grid_cameras) rdvsim and camsim in it, the cameras
# VLM-0000NN-CAM (NN from 31) streaming H.264 made by ffmpeg and, when asked, G.711 A-law sound. Sourced
# after the script has set build, secs and bench (the benchmark's path under the build); sets init, PW,
# work, ns.
rdvsim=$build/tools/rdvsim/rdvsim camsim=$build/tools/camsim/camsim bench=$build/$bench
for f in "$rdvsim" "$camsim" "$bench"; do [ -x "$f" ] || { echo "missing $f" >&2; exit 2; }; done
readonly LIMIT_SEC=$((secs + 120))
readonly PW=bench-pw
source "$(dirname "${BASH_SOURCE[0]}")/../../tests/sdk/device/e2e/e2e_lib.sh"

grid_begin() {  # TAG NS_PREFIX
  e2e_begin "$1" "$2"
  command -v xvfb-run >/dev/null || { say "no xvfb-run"; exit 77; }
}

grid_cameras() {  # COUNT SIZE BITRATE [sound]
  local args=() n
  say "making $2 H.264 at 25 fps${4:+ and G.711 A-law sound} (10 s, GOP 50)"
  media -f lavfi -i "testsrc2=size=$2:rate=25" -t 10 -c:v libx264 -preset veryfast -b:v "$3" -g 50 -bf 0 \
    -f h264 "$work/v.h264" || { say "ffmpeg could not make the video"; exit 1; }
  if [ -n "${4:-}" ]; then
    media -f lavfi -i "sine=frequency=440:sample_rate=8000" -t 10 -c:a pcm_alaw -f alaw "$work/a.alaw" ||
      { say "ffmpeg could not make the sound"; exit 1; }
    args+=(--audio "$work/a.alaw")
  fi
  e2e_start_rdvsim "$rdvsim"
  for n in $(seq 31 $((30 + $1))); do args+=(--did "VLM-0000$n-CAM"); done
  ip netns exec "$ns" "$camsim" --init "$init" --password $PW --video "$work/v.h264" --login-mode 2 "${args[@]}" \
    >"$work/camsim.out" 2>&1 </dev/null &
  pids+=($!)
  wait_line "$work/camsim.out" "camsim ready" 30 || { say "camsim did not start"; cat "$work/camsim.out"; exit 1; }
}
