/*
 * Instruments the device grid for benchmarks. Grid installs a copy of the process's render-ops
 * table whose event and frame callbacks note per pane what arrives and then forward to the
 * previous table, and an application event filter counts each pane's paints. They meet in g_stats:
 * a video frame marks its pane pending with the time, and the pane's next paint clears it and,
 * while g_measuring is set, records the wait in g_latency. Open maps each session to its pane, and
 * the event with code 2 then maps that session's sink to the pane. Helpers pump the Qt event loop
 * and read per-thread CPU and memory from /proc.
 */
#include "bench/app/grid_harness.h"

#include <dirent.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QEventLoop>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "app/device_open.h"
#include "app/media_sinks.h"
#include "av/media_codec.h"
#include "media/sink/av_render.h"
#include "sdk/device/p2p_client.h"
#include "sdk/device/rvs_transport.h"
#include "sdk/node/device_node.h"

namespace gridbench {

std::array<PaneStats, kMaxPanes> g_stats;
LatencyHistogram g_latency;
std::atomic<bool> g_measuring{false};

namespace {

// Guards both maps, which Open, Sink and the wrapped callbacks all reach.
std::mutex g_map_mu;
std::map<IAvRender*, int> g_sink_pane;  // sink -> pane, learnt from the first-picture event
std::map<int32_t, int> g_session_pane;  // session event value -> pane
// The table in effect before the wrap; each wrapped callback forwards to it, so the sinks still do
// their work.
const AvRenderOps* g_base = nullptr;
AvRenderOps g_table;

int PaneOfSink(IAvRender* sink) {
  std::lock_guard<std::mutex> lk(g_map_mu);
  auto it = g_sink_pane.find(sink);
  return it == g_sink_pane.end() ? -1 : it->second;
}

void WrappedEvent(int32_t event, int32_t value, IAvRender* sink) {
  // An event value with no registered session maps nothing, and that sink's frames are then never
  // counted.
  if (event == 2) {
    std::lock_guard<std::mutex> lk(g_map_mu);
    auto it = g_session_pane.find(value);
    if (it != g_session_pane.end()) g_sink_pane[sink] = it->second;
  }
  g_base->OnEvent(event, value, sink);
}

int32_t WrappedFrame(AvStreamType type, uint32_t ts, const void* data, int32_t length, int32_t param,
                     IAvRender* sink) {
  // Only types whose high 16 bits are zero and whose low 16 bits IsVideoCodec accepts are counted;
  // all others pass through uncounted.
  if ((type >> 16) == 0 && IsVideoCodec(type & 0xFFFF)) {
    const int p = PaneOfSink(sink);
    if (p >= 0) {
      g_stats[p].frames++;
      // Only the first frame since the last paint stamps the time, so latency runs from the oldest
      // unpainted frame: frames at 0 and 40 ms with a paint at 50 ms give 50 ms.
      if (!g_stats[p].pending.exchange(true)) g_stats[p].first_unpainted_us = NowUs();
    }
  }
  return g_base->OnFrame(type, ts, data, length, param, sink);
}

}  // namespace

int64_t NowUs() {
  using Clock = std::chrono::steady_clock;
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

void LatencyHistogram::Add(int64_t us) {
  // Negative durations count as 0; values past the last bucket land in it, while max_us_ keeps the
  // exact value.
  us = std::max<int64_t>(us, 0);
  buckets_[std::min(static_cast<size_t>(us / bucket_us_), buckets_.size() - 1)]++;
  count_++;
  max_us_ = std::max(max_us_, us);
}

double LatencyHistogram::QuantileMs(double q) const {
  if (count_ == 0) return 0;
  // The rank is floor(q * (count - 1)): 11 samples at q = 0.5 give rank 5.
  const auto rank = static_cast<uint64_t>(q * static_cast<double>(count_ - 1));
  uint64_t seen = 0;
  for (size_t i = 0; i + 1 < buckets_.size(); ++i) {
    seen += buckets_[i];
    // Returns the upper edge of the bucket holding that rank, capped at the maximum; a rank only
    // in the last, overflow bucket falls through to MaxMs.
    if (seen > rank) return static_cast<double>(std::min<int64_t>((i + 1) * bucket_us_, max_us_)) / 1000.0;
  }
  return MaxMs();
}

class Grid::PaintCounter : public QObject {
 public:
  std::map<QObject*, int> panes;

 protected:
  bool eventFilter(QObject* o, QEvent* e) override {
    if (e->type() == QEvent::Paint) {
      auto it = panes.find(o);
      if (it != panes.end()) {
        PaneStats& s = g_stats[it->second];
        s.paints++;
        // A paint with no frame since the previous one adds no sample; during warm-up pending is
        // still cleared but nothing is recorded.
        if (s.pending.exchange(false) && g_measuring) g_latency.Add(NowUs() - s.first_unpainted_us);
      }
    }
    return QObject::eventFilter(o, e);
  }
};

// n is clamped to 1..3 and squared: 3 and 5 give 9 panes, 0 gives 1.
Grid::Grid(QWidget* window, int n) : panes_(std::clamp(n, 1, 3) * std::clamp(n, 1, 3)) {
  rvsSetInitString(Env("VLM_INIT").c_str());
  KivoP2pInit();
  InstallMediaSinks();
  g_base = AvRenderOpsProcessTable();
  // The wrap is a copy of the table in effect after InstallMediaSinks, so every callback other
  // than the two replaced stays as it was.
  g_table = *g_base;
  g_table.OnEvent = WrappedEvent;
  g_table.OnFrame = WrappedFrame;
  AvRenderOpsInstall(&g_table);

  opener_ = std::make_unique<CDeviceOpener>(window, nullptr);
  opener_->grid()->setGeometry(window->rect());
  opener_->set_grid_size(std::clamp(n, 1, 3));
  counter_ = std::make_unique<PaintCounter>();
  // The filter is application-wide and sees every widget's paints; only widgets listed in panes
  // are counted.
  QCoreApplication::instance()->installEventFilter(counter_.get());
}

Grid::~Grid() { QCoreApplication::instance()->removeEventFilter(counter_.get()); }

bool Grid::Open(std::string* why) {
  for (int i = 0; i < panes_; ++i) {
    auto n = std::make_unique<DeviceNode>();
    char did[32];
    // Pane i gets the camera numbered 31 + i: pane 0 is VLM-000031-CAM, pane 8 VLM-000039-CAM.
    std::snprintf(did, sizeof did, "VLM-%06d-CAM", 31 + i);
    DeviceInfo& info = n->Info();
    info.uuid = info.p2p_id = did;
    info.password = Env("VLM_PW");
    info.des_key = std::string("k");
    info.device_type = std::string("ipc");
    info.p2p_platform = std::string("rvs:");
    info.transport_flags = kTransportP2p;
    info.is_online = 1;
    {
      std::lock_guard<std::mutex> lk(g_map_mu);
      // Registered before the pane opens, so the mapping event raised while opening finds it.
      g_session_pane[SessionEventValue(n->GetP2pClient())] = i;
    }
    if (opener_->OpenDeviceInPane(n.get(), i) != 0) {
      *why = std::string("camera ") + did + " did not open";
      // Stops at the first camera that fails; nodes already opened stay in nodes_ for Close.
      return false;
    }
    nodes_.push_back(std::move(n));
  }
  for (int i = 0; i < panes_; ++i) counter_->panes[opener_->grid()->Pane(i)] = i;
  // Waits up to 30 s for every pane to reach the playing state.
  if (!Pump(
          [&] {
            for (int i = 0; i < panes_; ++i)
              if (opener_->grid()->Pane(i)->GetState() != kPanePlaying) return false;
            return true;
          },
          30000)) {
    *why = "not every pane got a picture";
    return false;
  }
  return true;
}

CAvRender* Grid::Sink(int pane) {
  std::lock_guard<std::mutex> lk(g_map_mu);
  for (const auto& [sink, p] : g_sink_pane)
    if (p == pane) return dynamic_cast<CAvRender*>(sink);
  return nullptr;
}

void Grid::Close() {
  // Panes are stopped before their nodes disconnect.
  opener_->StopAllPanes(kStopClose);
  for (auto& n : nodes_) n->Disconnect();
}

bool Pump(const std::function<bool()>& done, int ms) {
  QElapsedTimer t;
  t.start();
  // done is checked before each round, and each round processes events for at most 20 ms, so the
  // limit can be overrun by one round; an always-false done just runs events for ms.
  while (!done()) {
    if (t.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

void RunFor(int ms, int tick_ms, const std::function<void()>& tick) {
  QEventLoop loop;
  QTimer end;
  end.setSingleShot(true);
  QObject::connect(&end, &QTimer::timeout, &loop, &QEventLoop::quit);
  QTimer every;
  // A zero interval or an empty function runs the loop for ms with no ticks.
  if (tick_ms > 0 && tick) {
    every.setTimerType(Qt::PreciseTimer);
    QObject::connect(&every, &QTimer::timeout, tick);
    every.start(tick_ms);
  }
  end.start(ms);
  loop.exec();
}

std::map<int, ThreadCpu> ReadThreads() {
  std::map<int, ThreadCpu> out;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  DIR* d = opendir("/proc/self/task");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    const int tid = std::atoi(e->d_name);
    if (tid <= 0) continue;
    std::ifstream f("/proc/self/task/" + std::string(e->d_name) + "/stat");
    std::string line;
    std::getline(f, line);
    // The name lies between the first '(' and the last ')', since a thread name may itself hold
    // ')' or spaces.
    const size_t open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    std::vector<std::string> fields;
    while (rest >> field) fields.push_back(field);
    if (fields.size() < 13) continue;
    // Fields after the name start at the state, so indexes 11 and 12 are utime and stime in clock
    // ticks, divided by ticks per second into seconds.
    out[tid] = {line.substr(open + 1, close - open - 1),
                (std::stod(fields[11]) + std::stod(fields[12])) / tick};
  }
  closedir(d);
  return out;
}

long StatusKb(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  return -1;
}

}  // namespace gridbench
