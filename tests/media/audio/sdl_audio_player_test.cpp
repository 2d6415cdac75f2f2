#include "media/audio/sdl_audio_player.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "media/audio/g711.h"
#include "tests/media/media_test_util.h"

namespace {

// SDL writes what it plays into a file of this process.
const std::string& DiskFile() {
  static const std::string path = [] {
    std::string p =
        (std::filesystem::temp_directory_path() / ("velmora_sdl_disk_" + std::to_string(getpid()) + ".raw"))
            .string();
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", p.c_str(), 1);
    return p;
  }();
  return path;
}
const bool kDiskReady = !DiskFile().empty();

class HandTimer : public media::PacerTimer {
 public:
  explicit HandTimer(Callback* slot) : slot_(slot) {}
  bool Start(uint32_t, Callback cb) override {
    *slot_ = std::move(cb);
    return true;
  }
  void Kill() override {}

 private:
  Callback* slot_;
};

// What the pacer lets the device hold (120 ms at 8000 Hz, also the disk device's 960-sample buffer) and one
// chunk.
constexpr uint32_t kBound8k = 1920, kChunk8k = 640;

struct Played {
  SdlAudioPlayer player;
  media::PacerTimer::Callback tick;
  ~Played() {
    player.Close();
    std::filesystem::remove(DiskFile());
  }
  bool Open(int rate) { return player.Open(rate, 16, 1, std::make_unique<HandTimer>(&tick)); }
  void Tick() {
    if (tick) tick();
  }
  // A tick once the device has played down to the bound, so the tick delivers; false when the device did not
  // play down within the fail-safe.
  bool TickWhenRoom(uint32_t bound) {
    if (!WaitUntil([&] { return player.DeviceQueuedBytes() <= bound; }, kDeviceFailSafe)) return false;
    Tick();
    return true;
  }
  // Waits until the device has played all it was given; false when it did not within the fail-safe.
  bool WaitDeviceEmpty() {
    return WaitUntil([&] { return player.DeviceQueuedBytes() == 0; }, kDeviceFailSafe);
  }

  // SDL's disk driver plays in real time, slower on a busy machine: a fail-safe far beyond its 120 ms buffer.
  static constexpr std::chrono::seconds kDeviceFailSafe{30};

  template <class Done>
  static bool WaitUntil(Done done, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
};

// The samples of 16-bit PCM that are not silence. When the thread feeding the device falls behind by more
// than its buffer, SDL plays (and writes) zero samples in between: those gaps are the scheduler's, not the
// player's, so played sound is compared with them left out.
std::vector<int16_t> Sounding(const std::vector<uint8_t>& pcm) {
  std::vector<int16_t> out;
  for (size_t i = 0; i + 1 < pcm.size(); i += 2) {
    auto s = static_cast<int16_t>(pcm[i] | (pcm[i + 1] << 8));
    if (s != 0) out.push_back(s);
  }
  return out;
}

// What the disk file holds once the device, after playing all it was given, has written on well past it
// (its last buffer, and what stdio still held back; it writes silence meanwhile). Empty when the file stopped
// growing before the fail-safe.
std::vector<uint8_t> DiskAfterPlayout() {
  struct stat st {};
  if (stat(DiskFile().c_str(), &st) != 0) return {};
  const uintmax_t start = static_cast<uintmax_t>(st.st_size);
  // Two device buffers and two of stdio's (a file's block size), and at least 1 s at 8000 Hz.
  const uintmax_t written_past = std::max<uintmax_t>(16000, 2 * 1920 + 2 * static_cast<uintmax_t>(st.st_blksize));
  bool grew = Played::WaitUntil(
      [&] {
        std::error_code e;
        return std::filesystem::file_size(DiskFile(), e) >= start + written_past;
      },
      std::chrono::seconds(60));
  return grew ? tools::ReadFile(DiskFile()) : std::vector<uint8_t>{};
}

TEST(SdlAudioPlayer, ApplyVolumeTruncatesAndClamps) {
  struct Case {
    int16_t in;
    float volume;
    int16_t out;
  } cases[] = {{1000, 0.5f, 500},    {-1001, 0.5f, -500},    {32767, 1.0f, 32767},
               {20000, 2.0f, 32767}, {-20000, 2.0f, -32768}, {-32768, 4.0f, -32768},
               {12345, 0.0f, 0},     {300, -1.0f, -300},     {-32768, -1.0f, 32767}};
  for (auto& c : cases) {
    uint8_t b[2] = {static_cast<uint8_t>(c.in), static_cast<uint8_t>(static_cast<uint16_t>(c.in) >> 8)};
    SdlAudioPlayer::ApplyVolume(b, 2, c.volume);
    EXPECT_EQ(static_cast<int16_t>(b[0] | (b[1] << 8)), c.out) << c.in << " x " << c.volume;
  }
}

// G.711 frames larger than the classic 2048-byte decode buffer play whole, at the volume set, through SDL's
// disk driver; the file holds exactly the decoded samples, apart from silence.
TEST(SdlAudioPlayer, LargeG711FramesPlayWholeThroughSdl) {
  ASSERT_TRUE(kDiskReady);
  for (float volume : {1.0f, 0.5f}) {
    Played p;
    ASSERT_TRUE(p.Open(8000)) << SDL_GetError();
    p.player.SetCodec(kAudioCodecUlaw, nullptr, 0);
    p.player.SetVolume(volume);
    std::vector<uint8_t> expect;
    const int frameBytes = 1500;  // 3000 bytes of PCM each
    for (int f = 0; f < 6; ++f) {
      std::vector<uint8_t> ulaw(frameBytes);
      for (int i = 0; i < frameBytes; ++i) {
        double t = double(f * frameBytes + i) / 8000;
        ulaw[i] = G711LinearToUlaw(static_cast<int16_t>(9000 * std::sin(2 * M_PI * 300 * t) + 50));
      }
      p.player.Play(ulaw.data(), frameBytes);
      for (uint8_t u : ulaw) {
        int16_t s = static_cast<int16_t>(float(G711UlawToLinear(u)) * volume);
        expect.push_back(static_cast<uint8_t>(s));
        expect.push_back(static_cast<uint8_t>(static_cast<uint16_t>(s) >> 8));
      }
      for (int t = 0; t < 4; ++t) ASSERT_TRUE(p.TickWhenRoom(kBound8k)) << "the device stopped playing";
    }
    for (int t = 0; t < 20; ++t) ASSERT_TRUE(p.TickWhenRoom(kBound8k)) << "the device stopped playing";
    uint32_t left = p.player.QueuedBytes();
    EXPECT_LT(left, 640u);
    ASSERT_LE(left, expect.size());
    expect.erase(expect.end() - left, expect.end());
    ASSERT_TRUE(p.WaitDeviceEmpty()) << "the device stopped playing";
    std::vector<uint8_t> disk = DiskAfterPlayout();
    ASSERT_FALSE(disk.empty()) << "the disk driver stopped writing";
    std::vector<int16_t> want = Sounding(expect), got = Sounding(disk);
    ASSERT_GT(want.size(), expect.size() / 4);
    auto differ = std::mismatch(want.begin(), want.end(), got.begin(), got.end());
    EXPECT_TRUE(got == want) << "volume " << volume << ": " << got.size() << " samples played, " << want.size()
                             << " decoded; first difference at " << (differ.first - want.begin());
  }
}

// Ticks far faster than the device plays never queue more than the bound and a chunk in SDL: the rest waits
// in the pacer.
TEST(SdlAudioPlayer, TicksFasterThanTheDeviceKeepItsQueueWithinTheBound) {
  ASSERT_TRUE(kDiskReady);
  Played p;
  ASSERT_TRUE(p.Open(8000)) << SDL_GetError();
  p.player.SetCodec(kAudioCodecUlaw, nullptr, 0);
  std::vector<uint8_t> ulaw(320);
  for (size_t i = 0; i < ulaw.size(); ++i)
    ulaw[i] = G711LinearToUlaw(static_cast<int16_t>(6000 * std::sin(2 * M_PI * 440 * double(i) / 8000)));
  uint32_t most = 0;
  for (int f = 0; f < 60; ++f) {  // 1.6 s of sound, two ticks a frame
    p.player.Play(ulaw.data(), static_cast<uint32_t>(ulaw.size()));
    for (int t = 0; t < 2; ++t) {
      p.Tick();
      most = std::max(most, p.player.DeviceQueuedBytes());
    }
  }
  EXPECT_GT(most, 0u);
  EXPECT_LE(most, kBound8k + kChunk8k);
  EXPECT_GT(p.player.QueuedBytes(), 0u) << "what the device cannot take yet waits in the pacer";
}

// Sound pushed far faster than it plays (three seconds at once) keeps only its newest 100 to 200 ms; once two
// seconds of it have come at the pace it plays, nothing more is cut: a later burst below two seconds stays
// whole.
TEST(SdlAudioPlayer, SoundFasterThanRealTimeKeepsTheNewestUntilItComesAtItsPace) {
  ASSERT_TRUE(kDiskReady);
  Played p;
  ASSERT_TRUE(p.Open(8000)) << SDL_GetError();
  p.player.SetCodec(kAudioCodecUlaw, nullptr, 0);
  std::vector<uint8_t> ulaw(320);  // 40 ms
  for (size_t i = 0; i < ulaw.size(); ++i)
    ulaw[i] = G711LinearToUlaw(static_cast<int16_t>(6000 * std::sin(2 * M_PI * 440 * double(i) / 8000)));
  auto push = [&](int frames) {
    for (int f = 0; f < frames; ++f) p.player.Play(ulaw.data(), static_cast<uint32_t>(ulaw.size()));
  };
  const uint32_t keep = 8000 * 2 * SdlAudioPlayer::kOutrunKeepMs / 1000;
  push(75);
  EXPECT_LE(p.player.QueuedBytes(), 2 * keep) << "three seconds at once";
  EXPECT_GE(p.player.QueuedBytes(), keep);
  // A frame per tick: the pacer catches up on what is left and the sound comes no faster than it plays.
  for (int f = 0; f < 60; ++f) {
    push(1);
    ASSERT_TRUE(p.TickWhenRoom(kBound8k)) << "the device stopped playing";
  }
  ASSERT_LE(p.player.QueuedBytes(), 2 * keep) << "at its pace the sound does not pile up";
  push(37);  // 1.48 s
  EXPECT_GE(p.player.QueuedBytes(), 37u * 640);
}

TEST(SdlAudioPlayer, UndecodableFramesAndClosedPlayerPlayNothing) {
  ASSERT_TRUE(kDiskReady);
  Played p;
  uint8_t frame[320] = {1, 2, 3};
  p.player.Play(frame, sizeof(frame));  // not open: nothing, no crash
  ASSERT_TRUE(p.Open(8000));
  p.player.SetCodec(kAudioCodecPcm, nullptr, 0);
  for (int i = 0; i < 10; ++i) p.player.Play(frame, sizeof(frame));
  EXPECT_EQ(p.player.QueuedBytes(), 0u);
  EXPECT_FALSE(p.tick) << "no sound, no timer";
  p.player.Close();
  EXPECT_FALSE(p.player.IsOpen());
  p.player.Play(frame, sizeof(frame));
}

// A stereo AAC stream on the mono device is mixed down: one second of sound is one second of PCM.
TEST(SdlAudioPlayer, StereoAacOnMonoDeviceKeepsItsLength) {
  ASSERT_TRUE(kDiskReady);
  std::string aac =
      mt::Cached("aac_stereo.aac",
                 "ffmpeg -v error -f lavfi -i 'aevalsrc=0.4*sin(440*2*PI*t)|0.3*sin(660*2*PI*t):s=16000' "
                 "-t 1 -c:a aac -b:a 48k -f adts {}");
  std::vector<uint8_t> stream = tools::ReadFile(aac);
  ASSERT_FALSE(stream.empty());
  Played p;
  ASSERT_TRUE(p.Open(16000));
  p.player.SetCodec(kAudioCodecAac, nullptr, 0);
  int frames = 0;
  for (size_t at = 0; at + 7 <= stream.size(); ++frames) {
    size_t len = ((stream[at + 3] & 3u) << 11) | (stream[at + 4] << 3) | (stream[at + 5] >> 5);
    ASSERT_GE(len, 7u);
    p.player.Play(&stream[at], static_cast<uint32_t>(len));
    at += len;
  }
  ASSERT_GT(frames, 10);
  // FAAD2 holds back the first frame: frames - 1 frames of 1024 mono samples.
  EXPECT_EQ(p.player.QueuedBytes(), uint32_t(frames - 1) * 2048);
}

}  // namespace
