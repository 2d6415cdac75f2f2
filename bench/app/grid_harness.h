// What the grid benchmarks share: a grid of camsim cameras opened in the panes of the live view, the sink
// table wrapped to count frames per pane, paints counted per pane, the time from a frame's arrival to the
// pane's next paint in a bounded histogram, and the process's threads and memory from /proc.
//
// Environment: VLM_INIT (the rendezvous init string), VLM_PW (the cameras' password).
#pragma once

#include <QObject>
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

class CAvRender;
class CDeviceOpener;
class DeviceNode;
class QWidget;

namespace gridbench {

constexpr int kMaxPanes = 9;

int64_t NowUs();
std::string Env(const char* name);

// Times in a fixed set of buckets (by default 0.1 ms wide up to 2 s) and one above them; memory does not grow
// with the number of samples.
class LatencyHistogram {
 public:
  explicit LatencyHistogram(int64_t bucket_us = 100, int64_t range_us = 2000000)
      : bucket_us_(bucket_us), buckets_(static_cast<size_t>(range_us / bucket_us) + 1, 0) {}
  void Add(int64_t us);
  uint64_t Count() const { return count_; }
  // The q-quantile in ms, to the bucket's upper edge (the largest sample for the last bucket).
  double QuantileMs(double q) const;
  double MaxMs() const { return max_us_ / 1000.0; }

 private:
  int64_t bucket_us_;
  std::vector<uint64_t> buckets_;  // the last one holds everything beyond the range
  uint64_t count_ = 0;
  int64_t max_us_ = 0;
};

struct PaneStats {
  std::atomic<int64_t> frames{0};
  std::atomic<int64_t> paints{0};
  std::atomic<bool> pending{false};
  std::atomic<int64_t> first_unpainted_us{0};
};
extern std::array<PaneStats, kMaxPanes> g_stats;
// Frame received -> pane painted, while g_measuring (GUI thread only).
extern LatencyHistogram g_latency;
extern std::atomic<bool> g_measuring;

// Runs the Qt event loop until done() or ms have passed; false on the time limit.
bool Pump(const std::function<bool()>& done, int ms);
// Runs the Qt event loop for ms, calling tick every tick_ms (0: never).
void RunFor(int ms, int tick_ms = 0, const std::function<void()>& tick = nullptr);

// The cameras VLM-0000NN-CAM (NN from 31) in the panes of an n x n grid.
class Grid {
 public:
  // Wraps the sink table; window is the grid's parent.
  Grid(QWidget* window, int n);
  ~Grid();
  int Panes() const { return panes_; }
  // Opens every camera and waits (bounded) until every pane shows a picture; false with why.
  bool Open(std::string* why);
  // The sink of a pane, once its first picture was seen; null before.
  CAvRender* Sink(int pane);
  // Stops every pane and disconnects the cameras.
  void Close();

 private:
  class PaintCounter;
  int panes_;
  std::unique_ptr<CDeviceOpener> opener_;
  std::unique_ptr<PaintCounter> counter_;
  std::vector<std::unique_ptr<DeviceNode>> nodes_;
};

struct ThreadCpu {
  std::string name;
  double seconds;
};
// The process's threads by id: name and CPU seconds.
std::map<int, ThreadCpu> ReadThreads();
// A "Key:" line of /proc/self/status in kB, or -1.
long StatusKb(const char* key);

}  // namespace gridbench
