// The 3x3 grid end to end: nine camsim cameras (1080p25 H.264) through rdvsim, the device sessions, the
// media sinks (decode, convert) and the panes (paint). Reports per pane the pictures presented per second,
// the CPU by thread kind (receive, decode and convert, paint on the GUI thread), the memory, and the time
// from a frame's arrival to the pane's next paint; beside it ffmpeg decoding the same stream with one
// thread, in the same run.
//
// Run by grid_bench.sh (namespace, rdvsim, camsim, Xvfb). Usage: grid_bench SECONDS
// Environment: VLM_INIT, VLM_PW, VLM_MEDIA (the camera's stream file, for ffmpeg).
#include <unistd.h>

#include <QApplication>
#include <QWidget>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "bench/app/grid_harness.h"
#include "tools/common/shell.h"

namespace {

using namespace gridbench;
using Clock = std::chrono::steady_clock;
constexpr int kPanes = 9;

// ffmpeg decoding the stream with one thread: CPU seconds per frame, or -1.
double FfmpegDecodeCpuPerFrame(const std::string& media, int* frames) {
  const std::string cmd =
      "ffmpeg -hide_banner -nostdin -benchmark -threads 1 -stream_loop 4 -i '" + media + "' -f null - 2>&1";
  const std::string out = tools::ShellOutput(cmd);
  const size_t b = out.find("bench: utime=");
  const size_t fr = out.rfind("frame=");
  if (b == std::string::npos || fr == std::string::npos) return -1;
  const double utime = std::atof(out.c_str() + b + 13);
  const size_t st = out.find("stime=", b);
  const double stime = st == std::string::npos ? 0 : std::atof(out.c_str() + st + 6);
  *frames = std::atoi(out.c_str() + fr + 6);
  return *frames > 0 ? (utime + stime) / *frames : -1;
}

std::string Kind(const std::string& name, bool gui) {
  if (gui) return "GUI (paint)";
  return name;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  if (Env("VLM_INIT").empty()) {
    std::fprintf(stderr, "grid_bench: run through grid_bench.sh (VLM_INIT is not set)\n");
    return 2;
  }
  QWidget window;
  window.setGeometry(0, 0, 1922, 1082);
  Grid grid(&window, 3);
  window.show();
  std::string why;
  if (!grid.Open(&why)) {
    std::fprintf(stderr, "grid_bench: %s\n", why.c_str());
    return 1;
  }
  Pump([] { return false; }, 2000);  // warm-up

  const int gui_tid = static_cast<int>(gettid());
  std::array<int64_t, kPanes> f0{}, p0{};
  for (int i = 0; i < kPanes; ++i) {
    f0[i] = g_stats[i].frames;
    p0[i] = g_stats[i].paints;
  }
  const auto t0 = ReadThreads();
  const auto w0 = Clock::now();
  g_measuring = true;
  Pump([] { return false; }, seconds * 1000);
  g_measuring = false;
  const double wall = std::chrono::duration<double>(Clock::now() - w0).count();
  const auto t1 = ReadThreads();

  std::printf("grid_bench: 3x3 grid, 9 cameras of 1080p25 H.264 through rdvsim and camsim, %.1f s measured\n",
              wall);
  std::printf("  pane  received/s  presented/s\n");
  double min_fps = 1e9;
  for (int i = 0; i < kPanes; ++i) {
    const double rx = (g_stats[i].frames - f0[i]) / wall, px = (g_stats[i].paints - p0[i]) / wall;
    min_fps = std::min(min_fps, px);
    std::printf("  %4d  %10.1f  %11.1f\n", i, rx, px);
  }
  std::map<std::string, double> by_kind;
  double total = 0;
  for (const auto& [tid, end] : t1) {
    auto it = t0.find(tid);
    const double used = end.seconds - (it == t0.end() ? 0 : it->second.seconds);
    if (used <= 0) continue;
    by_kind[Kind(end.name, tid == gui_tid)] += used;
    total += used;
  }
  std::printf("  CPU by thread (cores; per pane = / 9):\n");
  for (const auto& [kind, used] : by_kind)
    std::printf("    %-18s %.3f cores  (%.3f per pane)\n", kind.c_str(), used / wall, used / wall / kPanes);
  std::printf("    %-18s %.3f cores  (%.3f per pane)\n", "total", total / wall, total / wall / kPanes);
  std::printf("  memory: VmRSS %ld kB, VmHWM %ld kB\n", StatusKb("VmRSS:"), StatusKb("VmHWM:"));
  if (g_latency.Count() > 0)
    std::printf("  frame received -> pane painted: p50 %.1f ms, p95 %.1f ms, max %.1f ms (%llu samples)\n",
                g_latency.QuantileMs(0.5), g_latency.QuantileMs(0.95), g_latency.MaxMs(),
                static_cast<unsigned long long>(g_latency.Count()));
  int frames = 0;
  const double ff = Env("VLM_MEDIA").empty() ? -1 : FfmpegDecodeCpuPerFrame(Env("VLM_MEDIA"), &frames);
  if (ff > 0) {
    const double ff_core = ff * 25;
    std::printf(
        "  ffmpeg (1 thread) decoding the same 1080p stream: %.3f cores per 25 fps stream (%d frames)\n",
        ff_core, frames);
    std::printf("  ratio: our whole road per pane / ffmpeg decode per stream = %.2f\n",
                total / wall / kPanes / ff_core);
  } else {
    std::printf("  ffmpeg not measured\n");
  }
  std::printf("  slowest pane presents %.1f of 25 pictures per second\n", min_fps);
  grid.Close();
  return 0;
}
