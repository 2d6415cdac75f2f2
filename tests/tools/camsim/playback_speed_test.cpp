// camsim's SD-card playback speed steps, in process over a link of the test's own: step 0 plays at normal
// speed, 1 twice and 2 four times as fast, a step beyond is refused with an error reply and a line naming
// it, and the step holds across a new start time and a stop until the session ends. Rates are the
// recording's milliseconds per millisecond of wall time, over windows of a few seconds with bounds that
// tell 1x, 2x and 4x apart on a busy machine.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/byte_order.h"
#include "sdk/device/kivo_wire.h"
#include "tests/common/temp_dir.h"
#include "tools/camsim/camsim.h"
#include "tools/camsim/link.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr char kDid[] = "VLM-000001-CAM";
constexpr char kPassword[] = "speed-pw";
constexpr int kPlaybackAv = 3;
// A rate within this factor of the step's passes; the steps' rates lie twice apart, so the ranges do not meet.
const double kSlack = std::sqrt(2.0);
// Fail-safes for what must happen.
constexpr milliseconds kWait{30000};

// Both ends of one session: what the test sends the camera on channel 0, and every write of the camera with
// the time it was made.
struct Pipe {
  struct Write {
    int channel;
    Clock::time_point at;
    std::vector<uint8_t> bytes;  // a command reply whole; of a media frame its header
  };
  std::mutex mu;
  std::condition_variable cv;
  std::deque<uint8_t> to_camera;
  std::vector<Write> writes;
  bool closed = false;

  // Waits until done() holds (with mu held); false after the fail-safe.
  template <typename F>
  bool WaitFor(std::unique_lock<std::mutex>& g, F done, milliseconds limit = kWait) {
    return cv.wait_for(g, limit, done);
  }
};

class PipeLink : public camsim::Link {
 public:
  explicit PipeLink(std::shared_ptr<Pipe> p) : p_(std::move(p)) {}
  int Read(int ch, char* dst, int* size, int timeout_ms) override {
    std::unique_lock<std::mutex> g(p_->mu);
    const bool some = p_->cv.wait_for(g, milliseconds(timeout_ms),
                                      [&] { return p_->closed || (ch == 0 && !p_->to_camera.empty()); });
    if (p_->closed) return -1;
    if (!some) {
      *size = 0;
      return camsim::kLinkTimeout;
    }
    const int n = std::min(*size, static_cast<int>(p_->to_camera.size()));
    for (int i = 0; i < n; ++i) {
      dst[i] = static_cast<char>(p_->to_camera.front());
      p_->to_camera.pop_front();
    }
    *size = n;
    return 0;
  }
  int Write(int ch, const char* p, int n) override {
    const auto at = Clock::now();
    std::lock_guard<std::mutex> g(p_->mu);
    if (p_->closed) return -1;
    const int keep = ch == 0 ? n : std::min(n, 16);
    p_->writes.push_back({ch, at, std::vector<uint8_t>(p, p + keep)});
    p_->cv.notify_all();
    return n;
  }
  int Pending(int, int* pending) override {
    *pending = 0;
    return 0;
  }
  void Close(bool) override {
    std::lock_guard<std::mutex> g(p_->mu);
    p_->closed = true;
    p_->cv.notify_all();
  }

 private:
  std::shared_ptr<Pipe> p_;
};

// Local time of 2026-12-10 at h:m:s (camsim keeps a recording at the start of every hour).
time_t At(int h, int m, int s) {
  struct tm tm {};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 11;
  tm.tm_mday = 10;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return mktime(&tm);
}

class CamsimPlaybackSpeed : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string video = dir_ / "v.h264";
    if (std::system(("ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=size=160x120:rate=25 -t 2 "
                     "-c:v libx264 -preset ultrafast -g 25 -f h264 " + video + " </dev/null").c_str()) != 0)
      GTEST_SKIP() << "ffmpeg cannot make the test video";
    camsim::Config cfg;
    cfg.cameras = {{kDid, kPassword}};
    cfg.video = {video};
    cfg.p2p = false;
    sim_ = std::make_unique<camsim::Simulator>(cfg, [this](const std::string& line) {
      std::lock_guard<std::mutex> g(lines_mu_);
      lines_.push_back(line);
    });
    std::string why;
    ASSERT_TRUE(sim_->Start(&why)) << why;
  }
  void TearDown() override {
    if (sim_) sim_->Stop();
  }

  // A new session, logged in.
  std::shared_ptr<Pipe> Open() {
    auto p = std::make_shared<Pipe>();
    EXPECT_TRUE(sim_->Adopt(kDid, std::make_unique<PipeLink>(p), "via=test"));
    kivo::CmdFields f;
    f.blob = reinterpret_cast<const uint8_t*>(kPassword);
    f.blob_len = static_cast<int>(std::strlen(kPassword));
    Send(*p, CMD_PASSWORD, f);
    EXPECT_TRUE(WaitLine("camsim auth did=" + std::string(kDid) + " ok"));
    return p;
  }
  void Send(Pipe& p, uint32_t command, const kivo::CmdFields& f) {
    uint8_t packet[8 + 64];
    const int n = kivo::BuildPayload(command, f, packet + 8, 64);
    ASSERT_GE(n, 0);
    kivo::PutCmdHeader(packet, command, static_cast<uint32_t>(n));
    std::lock_guard<std::mutex> g(p.mu);
    p.to_camera.insert(p.to_camera.end(), packet, packet + 8 + n);
    p.cv.notify_all();
  }
  void Playback(Pipe& p, uint32_t sub, uint32_t step = 0, time_t t = 0) {
    kivo::CmdFields f;
    f.word[0] = sub == PLAYBACK_START_AT ? kPlaybackAv : 0;
    f.word[1] = sub;
    f.word[2] = step;
    if (t) f.time[0] = TimeToDeviceTime(t);
    Send(p, CMD_PLAYBACK_CONTROL, f);
  }
  // Lines camsim said so far that hold text.
  int CountLines(const std::string& text) {
    std::lock_guard<std::mutex> g(lines_mu_);
    int n = 0;
    for (const std::string& l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }
  // Waits until camsim has said `count` lines holding text.
  bool WaitLine(const std::string& text, int count = 1) {
    const auto end = Clock::now() + kWait;
    while (CountLines(text) < count) {
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(milliseconds(5));
    }
    return true;
  }
  // Replies of the camera to `command` so far.
  int Replies(Pipe& p, uint32_t command) {
    std::lock_guard<std::mutex> g(p.mu);
    int n = 0;
    for (const Pipe::Write& w : p.writes)
      n += w.channel == 0 && w.bytes.size() >= 8 && kivo::GetCmdHeader(w.bytes.data()).command == (command ^ 1u);
    return n;
  }
  // Sends a speed step and waits until the camera has handled it: commands are handled in order, and the
  // one after it gets a reply.
  bool Step(Pipe& p, uint32_t step) {
    const int before = Replies(p, CMD_POST_CONNECT);
    Playback(p, PLAYBACK_SPEED, step);
    Send(p, CMD_POST_CONNECT, kivo::CmdFields{});
    const auto end = Clock::now() + kWait;
    while (Replies(p, CMD_POST_CONNECT) == before) {
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(milliseconds(5));
    }
    return true;
  }
  bool StartAt(Pipe& p, time_t t) {
    const int before = CountLines("camsim playback start did=");
    Playback(p, PLAYBACK_START_AT, 0, t);
    return WaitLine("camsim playback start did=", before + 1);
  }
  // The rate of the playback video the camera writes from now on: the recording's milliseconds per
  // millisecond of wall time between the first frame written and the first written `window` after it.
  double Rate(Pipe& p, milliseconds window = milliseconds(2500)) {
    std::unique_lock<std::mutex> g(p.mu);
    size_t i = p.writes.size();
    auto frame = [&](size_t k) {
      const Pipe::Write& w = p.writes[k];
      return w.channel == kPlaybackAv && w.bytes.size() >= 16 && kivo::GetFrameHeader(w.bytes.data()).codec != 0;
    };
    auto next_frame = [&](Clock::time_point not_before) {
      return p.WaitFor(g, [&] {
        for (; i < p.writes.size(); ++i)
          if (frame(i) && p.writes[i].at >= not_before) return true;
        return false;
      }, kWait + window);
    };
    if (!next_frame(Clock::time_point())) return -1;
    const Pipe::Write first = p.writes[i];
    if (!next_frame(first.at + window)) return -1;
    const Pipe::Write& last = p.writes[i];
    const double played = kivo::GetFrameHeader(last.bytes.data()).timestamp -
                          kivo::GetFrameHeader(first.bytes.data()).timestamp;
    const double wall = std::chrono::duration<double, std::milli>(last.at - first.at).count();
    return played / wall;
  }
  // The camera's error replies to the playback command so far.
  int Refusals(Pipe& p) {
    std::lock_guard<std::mutex> g(p.mu);
    int n = 0;
    for (const Pipe::Write& w : p.writes) {
      if (w.channel != 0 || w.bytes.size() != 16) continue;
      const kivo::CmdHeader h = kivo::GetCmdHeader(w.bytes.data());
      n += h.command == CMD_ERROR_REPLY && platform::GetLe32(w.bytes.data() + 8) == CMD_PLAYBACK_CONTROL &&
           platform::GetLe32(w.bytes.data() + 12) == 4;
    }
    return n;
  }
  void Close(Pipe& p) {
    Send(p, CMD_CLOSE_NOTICE, kivo::CmdFields{});
    std::unique_lock<std::mutex> g(p.mu);
    EXPECT_TRUE(p.WaitFor(g, [&] { return p.closed; }));
  }

  TempDir dir_{"camsim_speed"};
  std::unique_ptr<camsim::Simulator> sim_;
  std::mutex lines_mu_;
  std::vector<std::string> lines_;
};

// A measured rate is about the one wanted: within the slack.
::testing::AssertionResult RateIs(double rate, double want) {
  if (rate > want / kSlack && rate < want * kSlack) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "played at " << rate << "x, not about " << want << "x";
}

TEST_F(CamsimPlaybackSpeed, EachStepPlaysAtItsRateAndOthersAreRefused) {
  auto p = Open();
  ASSERT_TRUE(StartAt(*p, At(5, 0, 1)));
  EXPECT_TRUE(RateIs(Rate(*p), 1.0)) << "a new playback plays at normal speed";
  const struct {
    uint32_t step;
    double rate;
  } steps[] = {{1, 2.0}, {2, 4.0}, {0, 1.0}, {2, 4.0}};
  for (const auto& s : steps) {
    SCOPED_TRACE("step " + std::to_string(s.step));
    ASSERT_TRUE(Step(*p, s.step));
    EXPECT_TRUE(RateIs(Rate(*p), s.rate));
  }
  for (const auto& s : steps) {
    const std::string says = "camsim playback speed step=" + std::to_string(s.step) + " rate=" +
                             std::to_string(static_cast<int>(s.rate)) + "x did=" + kDid;
    EXPECT_GE(CountLines(says), 1) << says;
  }
  // Steps beyond 2: an error reply (bad parameter) and a line that names the step; the speed stays.
  const uint32_t bad[] = {3, 16, 0x80000000u};
  for (uint32_t step : bad) {
    SCOPED_TRACE("step " + std::to_string(step));
    const int before = Refusals(*p);
    ASSERT_TRUE(Step(*p, step));
    EXPECT_EQ(Refusals(*p), before + 1);
    EXPECT_EQ(CountLines("camsim playback speed refused step=" + std::to_string(step) + " did=" + kDid +
                         ": the steps are 0 (normal), 1 (2x) and 2 (4x)"),
              1);
  }
  EXPECT_TRUE(RateIs(Rate(*p), 4.0));
  Close(*p);
}

TEST_F(CamsimPlaybackSpeed, TheStepHoldsAcrossNewStartTimesUntilTheSessionEnds) {
  auto p = Open();
  ASSERT_TRUE(StartAt(*p, At(5, 0, 1)));
  ASSERT_TRUE(Step(*p, 2));
  EXPECT_TRUE(RateIs(Rate(*p), 4.0));
  // A new start time, as a seek sends it (no speed with it).
  ASSERT_TRUE(StartAt(*p, At(7, 3, 0)));
  EXPECT_TRUE(RateIs(Rate(*p), 4.0)) << "the start time reset the speed";
  // A stop and a start, as a new day sends them.
  Playback(*p, PLAYBACK_STOP);
  ASSERT_TRUE(WaitLine("camsim playback stop did="));
  ASSERT_TRUE(StartAt(*p, At(9, 0, 0)));
  EXPECT_TRUE(RateIs(Rate(*p), 4.0)) << "the stop reset the speed";
  Close(*p);

  // The next session begins at normal speed.
  auto q = Open();
  ASSERT_TRUE(StartAt(*q, At(5, 0, 1)));
  EXPECT_TRUE(RateIs(Rate(*q), 1.0));
  Close(*q);
}

}  // namespace
