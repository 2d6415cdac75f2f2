#include "media/audio/playout_pacer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// A tick source driven by hand.
class HandTimer : public media::PacerTimer {
 public:
  explicit HandTimer(int* starts) : starts_(starts) {}
  bool Start(uint32_t period_ms, Callback cb) override {
    ++*starts_;
    period = period_ms;
    cb_ = std::move(cb);
    return true;
  }
  void Kill() override { cb_ = nullptr; }
  uint32_t period = 0;
  Callback cb_;

 private:
  int* starts_;
};

struct Sink {
  std::vector<std::vector<uint8_t>> chunks;
  static void Out(const uint8_t* data, uint32_t bytes, void* user) {
    static_cast<Sink*>(user)->chunks.emplace_back(data, data + bytes);
  }
  size_t Total() const {
    size_t n = 0;
    for (auto& c : chunks) n += c.size();
    return n;
  }
};

struct PacerFixture {
  int starts = 0;
  HandTimer* timer;
  Sink sink;
  std::unique_ptr<PlayoutPacer> pacer;
  explicit PacerFixture(uint32_t rate = 8000, uint32_t channels = 1) {
    auto t = std::make_unique<HandTimer>(&starts);
    timer = t.get();
    pacer = std::make_unique<PlayoutPacer>(rate, 16, channels, &Sink::Out, &sink, std::move(t));
  }
  void Tick() { pacer->OnTick(); }
};

// 16-bit mono tone, little-endian.
std::vector<uint8_t> Tone(size_t samples, double hz = 440, int rate = 8000, size_t phase = 0) {
  std::vector<uint8_t> out(samples * 2);
  for (size_t i = 0; i < samples; ++i) {
    auto s = static_cast<int16_t>(8000 * std::sin(2 * M_PI * hz * double(i + phase) / rate));
    out[2 * i] = static_cast<uint8_t>(s);
    out[2 * i + 1] = static_cast<uint8_t>(static_cast<uint16_t>(s) >> 8);
  }
  return out;
}

TEST(PlayoutPacer, SizesFollowTheRate) {
  struct Case {
    uint32_t rate, channels, chunk, threshold, ring;
  } cases[] = {
      {8000, 1, 640, 1600, 160000}, {16000, 1, 1280, 3200, 320000}, {48000, 2, 7680, 19200, 1920000}};
  for (auto& c : cases) {
    PacerFixture f(c.rate, c.channels);
    EXPECT_EQ(f.pacer->ChunkSize(), c.chunk) << c.rate;
    EXPECT_EQ(f.pacer->StartThreshold(), c.threshold) << c.rate;
    EXPECT_EQ(f.pacer->RingCapacity(), c.ring) << c.rate;
  }
}

TEST(PlayoutPacer, StartsAtThresholdWithTwoChunksThenWaitsForAWholeChunk) {
  PacerFixture f;
  auto pcm = Tone(800);  // 1600 bytes
  f.Tick();              // before any Push: nothing
  f.pacer->Push(pcm.data(), 1000);
  EXPECT_EQ(f.starts, 1);
  EXPECT_EQ(f.timer->period, 40u);
  f.Tick();
  EXPECT_TRUE(f.sink.chunks.empty()) << "below the start threshold";
  EXPECT_EQ(f.pacer->PlayStateNow(), PlayoutPacer::kWaiting);
  f.pacer->Push(pcm.data() + 1000, 600);
  EXPECT_EQ(f.starts, 1) << "one timer for the pacer's life";
  EXPECT_EQ(f.pacer->PlayStateNow(), PlayoutPacer::kReady);
  f.Tick();
  ASSERT_EQ(f.sink.chunks.size(), 2u);
  EXPECT_EQ(std::vector<uint8_t>(pcm.begin(), pcm.begin() + 640), f.sink.chunks[0]);
  EXPECT_EQ(std::vector<uint8_t>(pcm.begin() + 640, pcm.begin() + 1280), f.sink.chunks[1]);
  EXPECT_EQ(f.pacer->PlayStateNow(), PlayoutPacer::kPlaying);
  f.Tick();
  EXPECT_EQ(f.sink.chunks.size(), 2u) << "320 bytes are less than a chunk";
  EXPECT_EQ(f.pacer->Buffered(), 320u);
}

TEST(PlayoutPacer, BacklogOf600msDrainsFasterThenPlaysNormally) {
  PacerFixture f;
  auto pcm = Tone(4800);  // 600 ms
  f.pacer->Push(pcm.data(), static_cast<uint32_t>(pcm.size()));
  EXPECT_EQ(f.pacer->CatchUpMode(), PlayoutPacer::kCatchUpOn);
  int ticks = 0;
  while (f.pacer->CatchUpMode() == PlayoutPacer::kCatchUpOn && ticks < 100) {
    f.Tick();
    ++ticks;
  }
  // 600 ms at 1.25x take 480 ms, twelve ticks (a normal pace would take fifteen).
  EXPECT_GE(ticks, 11);
  EXPECT_LE(ticks, 13);
  EXPECT_LT(f.pacer->Buffered(), f.pacer->ChunkSize());
  for (auto& c : f.sink.chunks) ASSERT_EQ(c.size(), 640u);
  // Sped-up sound is still sound: every chunk but the last carries the tone.
  for (size_t i = 0; i + 1 < f.sink.chunks.size(); ++i) {
    double energy = 0;
    for (size_t k = 0; k < 640; k += 2) {
      auto s = static_cast<int16_t>(f.sink.chunks[i][k] | (f.sink.chunks[i][k + 1] << 8));
      energy += double(s) * s;
    }
    EXPECT_GT(std::sqrt(energy / 320), 3000) << "chunk " << i;
  }
  EXPECT_EQ(f.pacer->CatchUpMode(), PlayoutPacer::kCatchUpLeaving);
  // The next tick that finds a chunk leaves catch-up and plays at the normal pace.
  size_t before = f.sink.chunks.size();
  auto more = Tone(1600, 440, 8000, 4800);  // 200 ms
  f.pacer->Push(more.data(), static_cast<uint32_t>(more.size()));
  EXPECT_EQ(f.pacer->CatchUpMode(), PlayoutPacer::kCatchUpLeaving);
  int normalTicks = 0;
  while (f.pacer->Buffered() >= f.pacer->ChunkSize() && normalTicks < 100) {
    f.Tick();
    ++normalTicks;
  }
  EXPECT_EQ(f.pacer->CatchUpMode(), PlayoutPacer::kCatchUpOff);
  EXPECT_EQ(f.sink.chunks.size() - before, size_t(normalTicks));
  EXPECT_GE(normalTicks, 5);  // 200 ms plus what Sonic still held
  // The last normal chunk is the input's own bytes.
  auto& last = f.sink.chunks.back();
  size_t tail = more.size() - f.pacer->Buffered() - 640;
  EXPECT_EQ(std::vector<uint8_t>(more.begin() + tail, more.begin() + tail + 640), last);
}

TEST(PlayoutPacer, FullRingDropsTheExcessInWholeSamples) {
  PacerFixture f;
  std::vector<uint8_t> big(200000, 0x11);
  f.pacer->Push(big.data(), static_cast<uint32_t>(big.size()));
  EXPECT_EQ(f.pacer->Buffered(), 159998u);  // capacity minus the free byte, rounded to a sample
  f.pacer->Push(big.data(), 1000);
  EXPECT_EQ(f.pacer->Buffered(), 159998u);
}

// An output that plays like a sound device: every period it takes one buffer from its queue and plays
// silence for what it does not find.
struct SimDevice {
  uint32_t buffer = 1920;  // 960 samples at 8000 Hz: 120 ms
  std::deque<uint8_t> queue;
  std::vector<uint8_t> played;
  uint64_t silence = 0;  // bytes of silence played after the first whole buffer of sound
  size_t maxQueue = 0;
  int fullPulls = 0;
  static void Out(const uint8_t* data, uint32_t bytes, void* user) {
    auto* d = static_cast<SimDevice*>(user);
    d->queue.insert(d->queue.end(), data, data + bytes);
    d->maxQueue = std::max(d->maxQueue, d->queue.size());
  }
  static uint32_t Level(void* user) {
    return static_cast<uint32_t>(static_cast<SimDevice*>(user)->queue.size());
  }
  void Pull() {
    const auto n = static_cast<uint32_t>(std::min<size_t>(buffer, queue.size()));
    played.insert(played.end(), queue.begin(), queue.begin() + n);
    queue.erase(queue.begin(), queue.begin() + n);
    if (fullPulls > 0) silence += buffer - n;
    if (n == buffer) ++fullPulls;
  }
};

// Ten minutes of live sound in simulated time: a 40 ms frame every 40 ms, a tick every 40 ms, and a device
// whose clock runs slower or faster than the ticks. Its queue stays within the bound; the ring never drops
// sound; playback starts at 100 ms and catches up only from 500 ms. A busy timer thread misses ticks (its
// next tick comes a period later): the output that ran dry for it is refilled, so the sound it missed does
// not pile up in the ring.
TEST(PlayoutPacer, OutputLevelKeepsTheDeviceQueueBoundedWhateverItsClock) {
  struct Case {
    const char* name;
    double period;  // the device's 120 ms buffer takes this long to play
    bool catchesUp;
    int missEvery = 0;  // the timer misses every n-th tick
  } cases[] = {{"slower", 1.05, true},
               {"same", 1.0, false},
               {"faster", 0.95, false},
               {"same, the timer missing one tick in 50", 1.0, false, 50},
               {"faster, the timer missing one tick in 50", 0.95, false, 50}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimDevice dev;
    int starts = 0;
    PlayoutPacer pacer(8000, 16, 1, &SimDevice::Out, &dev, std::make_unique<HandTimer>(&starts));
    pacer.SetOutputLevel(&SimDevice::Level, 1920);
    const int64_t end = 600'000'000;  // microseconds
    const auto devicePeriod = static_cast<int64_t>(120'000 * c.period);
    int64_t nextFrame = 0, nextTick = 17'000, nextPull = 5'000;
    std::vector<uint8_t> pushed;
    size_t pushedAtFirstSound = 0, queueAtFirstSound = 0;
    uint32_t maxRing = 0, ringAtCatchUp = 0;
    bool caughtUp = false;
    int ticks = 0, missed = 0;
    while (std::min({nextFrame, nextTick, nextPull}) < end) {
      if (nextFrame <= nextTick && nextFrame <= nextPull) {
        auto pcm = Tone(320, 440, 8000, pushed.size() / 2);
        pushed.insert(pushed.end(), pcm.begin(), pcm.end());
        pacer.Push(pcm.data(), static_cast<uint32_t>(pcm.size()));
        if (!caughtUp && pacer.CatchUpMode() == PlayoutPacer::kCatchUpOn) {
          caughtUp = true;
          ringAtCatchUp = pacer.Buffered();
        }
        nextFrame += 40'000;
      } else if (nextTick <= nextPull) {
        const bool silent = dev.queue.empty() && dev.played.empty();
        if (c.missEvery && ++ticks % c.missEvery == 0) {
          ++missed;
          nextTick += 40'000;
          continue;
        }
        pacer.OnTick();
        if (silent && !dev.queue.empty()) {
          pushedAtFirstSound = pushed.size();
          queueAtFirstSound = dev.queue.size();
        }
        nextTick += 40'000;
      } else {
        dev.Pull();
        nextPull += devicePeriod;
      }
      maxRing = std::max(maxRing, pacer.Buffered());
    }
    EXPECT_EQ(pushedAtFirstSound, 1920u) << "starts at the first tick that finds 100 ms";
    EXPECT_EQ(queueAtFirstSound, 1280u) << "with two chunks";
    EXPECT_LE(dev.maxQueue, 1920u + 640u);
    EXPECT_EQ(caughtUp, c.catchesUp);
    if (caughtUp) {
      EXPECT_GE(ringAtCatchUp, 8000u);
    }
    EXPECT_LE(maxRing, 8000u + 2 * 640u) << "the catch-up holds the backlog, nothing is dropped";
    const uint64_t total = dev.played.size() + dev.silence;
    if (c.period >= 1.0 && !c.missEvery) {
      EXPECT_EQ(dev.silence, 0u) << "a device that is not faster never runs dry";
    } else if (c.period >= 1.0) {
      EXPECT_LE(dev.silence, uint64_t(missed) * 640) << "no more than the missed ticks";
    } else {
      EXPECT_LT(double(dev.silence), 0.06 * double(total)) << "a faster device is short by its speed only";
    }
    if (!c.catchesUp) {
      ASSERT_LE(dev.played.size(), pushed.size());
      EXPECT_TRUE(std::equal(dev.played.begin(), dev.played.end(), pushed.begin()))
          << "the sound played whole and in order";
      EXPECT_GT(dev.played.size(), pushed.size() - 8000);
    }
  }
}

// What one tick delivers, by what the output still holds (bound 120 ms: 1920 bytes at 8000 Hz).
TEST(PlayoutPacer, TickDeliversByWhatTheOutputHolds) {
  struct Case {
    const char* name;
    bool playing;      // else the first tick after the start threshold
    uint32_t backlog;  // ring bytes before the tick
    uint32_t held;     // what the output holds
    size_t chunks;     // chunks delivered
    bool faster;       // catching up: the chunks use more of the ring than their own size
  } cases[] = {
      {"output above the bound", true, 6400, 1921, 0, false},
      {"output at the bound", true, 6400, 1920, 1, false},
      {"output holding a little", true, 6400, 1, 1, false},
      {"output dry: refilled to the bound", true, 6400, 0, 3, false},
      {"output dry, ring short: what the ring has", true, 1400, 0, 2, false},
      {"first tick: two chunks", false, 6400, 0, 2, false},
      {"first tick, output above the bound: waits", false, 6400, 5000, 0, false},
      {"output dry while catching up: three faster chunks", true, 9600, 0, 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct Level {
      uint32_t held;
      Sink sink;
    } out{0, {}};
    int starts = 0;
    PlayoutPacer pacer(
        8000, 16, 1,
        [](const uint8_t* d, uint32_t n, void* u) { Sink::Out(d, n, &static_cast<Level*>(u)->sink); }, &out,
        std::make_unique<HandTimer>(&starts));
    pacer.SetOutputLevel([](void* u) { return static_cast<Level*>(u)->held; }, 1920);
    auto pcm = Tone(c.backlog / 2 + 800);
    if (c.playing) {
      pacer.Push(pcm.data(), 1600);
      pacer.OnTick();  // the first tick
      pcm.erase(pcm.begin(), pcm.begin() + 1280);
      ASSERT_EQ(pacer.Buffered(), 320u);
      pacer.Push(pcm.data() + 320, c.backlog - 320);
      out.sink.chunks.clear();
    } else {
      pacer.Push(pcm.data(), c.backlog);
    }
    ASSERT_EQ(pacer.Buffered(), c.backlog);
    out.held = c.held;
    pacer.OnTick();
    EXPECT_EQ(out.sink.chunks.size(), c.chunks);
    for (auto& chunk : out.sink.chunks) EXPECT_EQ(chunk.size(), 640u);
    const uint32_t used = c.backlog - pacer.Buffered();
    if (c.faster) {
      EXPECT_GT(used, 640 * c.chunks);
    } else {
      EXPECT_EQ(used, 640 * c.chunks);
    }
    if (!c.faster && c.chunks) {
      EXPECT_EQ(std::vector<uint8_t>(pcm.begin(), pcm.begin() + 640), out.sink.chunks[0])
          << "the ring's oldest sound first";
    }
  }
}

TEST(PlayoutPacer, PlatformTimerDeliversChunksAndPushRacesTicks) {
  Sink sink;
  std::mutex mu;
  std::condition_variable cv;
  struct Ctx {
    Sink* sink;
    std::mutex* mu;
    std::condition_variable* cv;
  } ctx{&sink, &mu, &cv};
  auto out = [](const uint8_t* d, uint32_t n, void* u) {
    auto* c = static_cast<Ctx*>(u);
    std::lock_guard<std::mutex> lk(*c->mu);
    c->sink->chunks.emplace_back(d, d + n);
    c->cv->notify_all();
  };
  {
    PlayoutPacer pacer(8000, 16, 1, out, &ctx);
    auto pcm = Tone(80);  // 10 ms frames pushed while the timer ticks
    for (int i = 0; i < 30; ++i) {
      pacer.Push(pcm.data(), static_cast<uint32_t>(pcm.size()));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::unique_lock<std::mutex> lk(mu);
    EXPECT_TRUE(cv.wait_for(lk, std::chrono::seconds(30), [&] { return sink.chunks.size() >= 2; }));
  }
  for (auto& c : sink.chunks) EXPECT_EQ(c.size(), 640u);
}

}  // namespace
