// The sound a sink plays, heard as SDL's disk driver writes it (one process, so one driver): sound that
// arrived faster than real time leaves nothing behind that holds back the sound that follows at normal speed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "av/media_codec.h"
#include "media/audio/g711.h"
#include "media/audio/sdl_audio_player.h"
#include "media/sink/av_render.h"

namespace {

const std::string& DiskFile() {
  static const std::string path =
      (std::filesystem::temp_directory_path() / ("velmora_sink_sound_" + std::to_string(getpid()) + ".raw"))
          .string();
  return path;
}

int TimeFactor() {
  const char* f = std::getenv("VELMORA_TIME_FACTOR");
  return std::max(1, f ? std::atoi(f) : 1);
}

std::uintmax_t DiskSize() {
  std::error_code e;
  const std::uintmax_t n = std::filesystem::file_size(DiskFile(), e);
  return e ? 0 : n;
}

// 40 ms of a tone as G.711 A-law at 8000 Hz; n counts the frames of the tone so far.
std::vector<uint8_t> ToneFrame(double hz, int n) {
  std::vector<uint8_t> a(320);
  for (int i = 0; i < 320; ++i)
    a[i] = G711LinearToAlaw(static_cast<int16_t>(6000 * std::sin(2 * M_PI * hz * (n * 320 + i) / 8000.0)));
  return a;
}

// A 100 ms block of what the device played, from the byte at: 'l' the low tone, 'h' the high one, '-' silence
// or anything else; 0 when the device has not written it yet.
char Block(std::ifstream& in, std::uintmax_t at) {
  constexpr int kSamples = 800;
  std::vector<char> b(2 * kSamples);
  in.clear();
  in.seekg(static_cast<std::streamoff>(at));
  if (!in.read(b.data(), static_cast<std::streamsize>(b.size()))) return 0;
  double sum = 0;
  int crossings = 0;
  int16_t prev = 0;
  for (int i = 0; i < kSamples; ++i) {
    const auto s =
        static_cast<int16_t>(static_cast<uint8_t>(b[2 * i]) | (static_cast<uint8_t>(b[2 * i + 1]) << 8));
    sum += double(s) * s;
    if (i > 0 && (s >= 0) != (prev >= 0)) ++crossings;
    prev = s;
  }
  if (std::sqrt(sum / kSamples) < 1000) return '-';
  // 300 Hz crosses zero 60 times in 100 ms, 1000 Hz 200 times.
  if (crossings < 100) return 'l';
  if (crossings > 150) return 'h';
  return '-';
}

// A sink gets a low tone at four times real time for seconds (a camera may send sound so; here, unmuted, or
// muted as a fast playback step does, before its first sound, and unmuted at normal speed), then a high tone
// in real time: the high tone is heard after at most a second of the low one from the change on, and a
// muted sink plays none of the fast tone.
TEST(SinkSound, NormalSpeedAfterFasterThanRealTimeIsHeardWithinASecond) {
  struct Case {
    const char* name;
    bool muted_while_fast;
  } cases[] = {{"unmuted", false}, {"muted while fast", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CAvRender sink(nullptr, 0, 0, 0, 0);
    const AvRenderOps& ops = AvRenderOpsTable();
    if (c.muted_while_fast) ops.Mute(&sink);
    uint32_t ts = 100000;
    const uint8_t video[5] = {0, 0, 0, 1, 0x65};
    ops.OnFrame(kVideoCodecH264, ts, video, sizeof video, 1, &sink);  // sound plays after the first picture
    int n = 0;
    auto audio = [&](double hz) {
      const std::vector<uint8_t> f = ToneFrame(hz, n++);
      ops.OnFrame(kAudioCodecAlaw, ts, f.data(), static_cast<int32_t>(f.size()), 0, &sink);
      ts += 40;
    };
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < 300; ++i) {  // 12 s of sound in 3 s
      audio(300);
      next += std::chrono::milliseconds(10);
      std::this_thread::sleep_until(next);
    }
    ASSERT_NE(sink.AudioPlayer(), nullptr);
    ASSERT_TRUE(sink.AudioPlayer()->IsOpen()) << SDL_GetError();
    if (c.muted_while_fast) ops.Unmute(&sink);
    // From here the device's output is read 100 ms at a time until the high tone is heard.
    const std::uintmax_t change = DiskSize() & ~std::uintmax_t{1};
    std::ifstream in(DiskFile(), std::ios::binary);
    ASSERT_TRUE(in.good());
    if (c.muted_while_fast) {
      std::string fast;
      for (std::uintmax_t at = 0; at + 1600 <= change; at += 1600) fast += Block(in, at);
      EXPECT_EQ(fast.find('l'), std::string::npos) << "the muted sink played the fast tone: " << fast;
    }
    std::string heard;
    const auto fail_safe = std::chrono::steady_clock::now() + std::chrono::seconds(30 * TimeFactor());
    while (heard.find('h') == std::string::npos && std::chrono::steady_clock::now() < fail_safe) {
      audio(1000);
      next += std::chrono::milliseconds(40);
      std::this_thread::sleep_until(next);
      for (char b; (b = Block(in, change + 1600 * heard.size())) != 0;) heard += b;
    }
    const size_t first_high = heard.find('h');
    ASSERT_NE(first_high, std::string::npos) << "the high tone was not heard; the device played " << heard;
    // Silence in between is a busy machine's (the device plays it while nothing feeds it); the low tone
    // played after the change is what the sink held back.
    const size_t stale = std::count(heard.begin(), heard.begin() + first_high, 'l');
    std::printf("%s: the high tone after %zu ms, %zu ms of them the low tone: %s\n", c.name, first_high * 100,
                stale * 100, heard.c_str());
    EXPECT_LE(stale * 100, 1000u) << "the high tone came after " << stale * 100
                                  << " ms of the low tone: " << heard;
  }
}

}  // namespace

int main(int argc, char** argv) {
  setenv("SDL_AUDIODRIVER", "disk", 1);
  setenv("SDL_DISKAUDIOFILE", DiskFile().c_str(), 1);
  ::testing::InitGoogleTest(&argc, argv);
  const int r = RUN_ALL_TESTS();
  std::filesystem::remove(DiskFile());
  return r;
}
