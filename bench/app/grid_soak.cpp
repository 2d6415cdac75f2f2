// The live grid with sound, left to play: a 2x2 grid of camsim cameras with video and G.711 sound for a given
// time. Reports the memory (RSS and heap in use) at the start and the end and its growth per hour after the
// warm-up, the threads, the size of every pane's SDL output queue (the most per row; the least, the most and
// the last after the warm-up) and pacer ring over time, the sound ahead of a frame that arrives (ring plus
// output queue: the delay from a frame's arrival to its sound, less the device's own buffer), and the
// pictures presented per pane.
//
// Run by grid_soak.sh (namespace, rdvsim, camsim, Xvfb, the SDL driver). Usage: grid_soak SECONDS
// [ROW_SECONDS] Environment: VLM_INIT, VLM_PW; SDL_AUDIODRIVER and the driver's own settings.
#include <SDL2/SDL.h>
#include <malloc.h>

#include <QApplication>
#include <QWidget>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "bench/app/grid_harness.h"
#include "media/audio/sdl_audio_player.h"
#include "media/sink/av_render.h"

namespace {

using namespace gridbench;
using Clock = std::chrono::steady_clock;
constexpr int kGrid = 2;
constexpr int kPanes = kGrid * kGrid;

long HeapKb() {
  const struct mallinfo2 m = mallinfo2();
  return static_cast<long>((m.uordblks + m.hblkhd) / 1024);
}

struct MemRow {
  double t;
  long rss_kb, heap_kb;
};

// Least-squares slope of y over t, per hour.
double PerHour(const std::vector<MemRow>& rows, double from, long MemRow::*y) {
  double n = 0, st = 0, sy = 0, stt = 0, sty = 0;
  for (const MemRow& r : rows) {
    if (r.t < from) continue;
    const double v = static_cast<double>(r.*y);
    n++;
    st += r.t;
    sy += v;
    stt += r.t * r.t;
    sty += r.t * v;
  }
  const double d = n * stt - st * st;
  return n < 2 || d == 0 ? 0 : (n * sty - st * sy) / d * 3600;
}

void PrintThreads(const char* when) {
  std::map<std::string, int> by_name;
  const auto threads = ReadThreads();
  for (const auto& [tid, t] : threads) by_name[t.name]++;
  std::printf("  threads %s: %zu:", when, threads.size());
  for (const auto& [name, count] : by_name) std::printf(" %s x%d", name.c_str(), count);
  std::printf("\n");
}

struct PaneAudio {
  uint32_t byte_rate = 0;
  uint32_t queue_max = 0, ring_max = 0;          // over the row
  uint32_t queue_max_all = 0, ring_max_all = 0;  // after the warm-up
  uint32_t queue_min_all = UINT32_MAX, queue_last = 0;
  LatencyHistogram ahead{2000, 60000000};  // ring + queue, as a time, after the warm-up
};

double Ms(uint64_t bytes, uint32_t rate) { return rate ? bytes * 1000.0 / rate : 0; }

// A time in ms, or "-" for a pane without sound.
std::string Cell(uint32_t rate, uint64_t bytes, int width = 7) {
  char b[32];
  if (rate)
    std::snprintf(b, sizeof b, "%*.0f", width, Ms(bytes, rate));
  else
    std::snprintf(b, sizeof b, "%*s", width, "-");
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 600;
  const int row_s = argc > 2 ? std::max(1, std::atoi(argv[2])) : std::max(5, seconds / 20);
  const double warm_s = std::min(60.0, std::max(10.0, seconds / 5.0));
  if (Env("VLM_INIT").empty()) {
    std::fprintf(stderr, "grid_soak: run through grid_soak.sh (VLM_INIT is not set)\n");
    return 2;
  }
  QWidget window;
  window.setGeometry(0, 0, 1282, 722);
  Grid grid(&window, kGrid);
  window.show();
  std::string why;
  if (!grid.Open(&why)) {
    std::fprintf(stderr, "grid_soak: %s\n", why.c_str());
    return 1;
  }
  // SDL's dummy and disk drivers open one output device only: the first pane to play sound takes it and
  // the others play nothing.
  std::array<uint32_t, kPanes> rates{};
  if (!Pump(
          [&] {
            int playing = 0;
            for (int i = 0; i < kPanes; ++i) {
              CAvRender* sink = grid.Sink(i);
              SdlAudioPlayer* player = sink ? sink->AudioPlayer() : nullptr;
              if (!player) return false;
              rates[i] = player->ByteRate();
              playing += rates[i] != 0;
            }
            return playing > 0;
          },
          30000)) {
    std::fprintf(stderr, "grid_soak: no pane plays sound\n");
    return 1;
  }
  const char* driver = SDL_GetCurrentAudioDriver();
  std::printf("grid_soak: 2x2 grid, 4 cameras with H.264 and G.711 sound, %d s, SDL driver %s%s%s\n", seconds,
              driver ? driver : "?", Env("SDL_DISKAUDIODELAY").empty() ? "" : ", device delay ms ",
              Env("SDL_DISKAUDIODELAY").c_str());
  std::array<PaneAudio, kPanes> audio;
  for (int i = 0; i < kPanes; ++i) audio[i].byte_rate = rates[i];
  std::array<int64_t, kPanes> f0{}, p0{};
  for (int i = 0; i < kPanes; ++i) {
    f0[i] = g_stats[i].frames;
    p0[i] = g_stats[i].paints;
  }
  const long rss0 = StatusKb("VmRSS:"), heap0 = HeapKb();
  std::printf("  start: RSS %.2f MB, heap in use %.2f MB\n", rss0 / 1024.0, heap0 / 1024.0);
  PrintThreads("at the start");
  std::printf("  %6s %8s %8s %7s   %-31s %-31s\n", "t s", "RSS MB", "heap MB", "threads",
              "output queue ms, max per pane", "pacer ring ms, max per pane");

  std::vector<MemRow> rows;
  const auto w0 = Clock::now();
  double next_row = row_s;
  const auto elapsed = [&] { return std::chrono::duration<double>(Clock::now() - w0).count(); };
  RunFor(seconds * 1000, 20, [&] {
    const double t = elapsed();
    for (int i = 0; i < kPanes; ++i) {
      PaneAudio& a = audio[i];
      // Fetched again each time: a pane whose sound stopped and started has a new player.
      CAvRender* sink = grid.Sink(i);
      SdlAudioPlayer* player = sink ? sink->AudioPlayer() : nullptr;
      if (!player || !a.byte_rate) continue;
      const uint32_t q = player->DeviceQueuedBytes(), r = player->QueuedBytes();
      a.queue_max = std::max(a.queue_max, q);
      a.ring_max = std::max(a.ring_max, r);
      if (t >= warm_s) {
        a.queue_max_all = std::max(a.queue_max_all, q);
        a.queue_min_all = std::min(a.queue_min_all, q);
        a.queue_last = q;
        a.ring_max_all = std::max(a.ring_max_all, r);
        a.ahead.Add(static_cast<int64_t>(Ms(uint64_t(q) + r, a.byte_rate) * 1000));
      }
    }
    if (t < next_row) return;
    next_row += row_s;
    rows.push_back({t, StatusKb("VmRSS:"), HeapKb()});
    std::string qs, rs;
    for (PaneAudio& a : audio) {
      qs += Cell(a.byte_rate, a.queue_max);
      rs += Cell(a.byte_rate, a.ring_max);
      a.queue_max = a.ring_max = 0;
    }
    std::printf("  %6.0f %8.2f %8.2f %7zu   %-31s %-31s\n", t, rows.back().rss_kb / 1024.0,
                rows.back().heap_kb / 1024.0, ReadThreads().size(), qs.c_str(), rs.c_str());
    std::fflush(stdout);
  });
  const double wall = elapsed();
  const long rss1 = StatusKb("VmRSS:"), heap1 = HeapKb();
  std::printf("  end: RSS %.2f MB, heap in use %.2f MB (%.1f s)\n", rss1 / 1024.0, heap1 / 1024.0, wall);
  std::printf("  growth per hour after the %.0f s warm-up (fit over the rows): RSS %+.2f MB, heap %+.2f MB\n",
              warm_s, PerHour(rows, warm_s, &MemRow::rss_kb) / 1024.0,
              PerHour(rows, warm_s, &MemRow::heap_kb) / 1024.0);
  PrintThreads("at the end");
  std::printf(
      "  pane  received/s  presented/s  output queue ms min/max/last  ring max ms  sound ahead of a frame "
      "ms\n");
  std::printf("  %4s  %10s  %11s  %7s %7s %7s  %11s  %8s %8s %8s\n", "", "", "", "min", "max", "last", "",
              "p50", "p95", "max");
  for (int i = 0; i < kPanes; ++i) {
    const PaneAudio& a = audio[i];
    std::printf("  %4d  %10.1f  %11.1f  %s %s %s  %s", i, (g_stats[i].frames - f0[i]) / wall,
                (g_stats[i].paints - p0[i]) / wall,
                Cell(a.byte_rate, a.queue_min_all == UINT32_MAX ? 0 : a.queue_min_all).c_str(),
                Cell(a.byte_rate, a.queue_max_all).c_str(), Cell(a.byte_rate, a.queue_last).c_str(),
                Cell(a.byte_rate, a.ring_max_all, 11).c_str());
    if (a.byte_rate)
      std::printf("  %8.0f %8.0f %8.0f\n", a.ahead.QuantileMs(0.5), a.ahead.QuantileMs(0.95),
                  a.ahead.MaxMs());
    else
      std::printf("  no sound device\n");
  }
  grid.Close();
  return 0;
}
