// The sound of SD-card playback in the whole window, against camsim through rdvsim, run by sd_sound_e2e.sh
// inside a network namespace (TZ=UTC). The camera plays a steady tone with its recordings; SDL's disk driver
// writes what the output device plays into VLM_SOUND, so the test hears what a user would. At 1x the tone is
// heard and the sound button (1103) shows it; a faster step silences it and checks the button, also on
// another day picked at that step; back at 1x the tone is heard again within a second. With VELMORA_SHOT_DIR
// set, each state is saved as a screenshot, in English and in Chinese.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDate>
#include <QDateTime>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/gui/date_picker.h"
#include "app/gui/device_row.h"
#include "app/gui/play_controls.h"
#include "app/gui/skin_file.h"
#include "app/gui/timeline.h"
#include "app/gui/toolbar.h"
#include "app/gui/video_grid.h"
#include "app/main_window.h"
#include "app/media_sinks.h"
#include "app/ui/strings.h"
#include "sdk/device/kivo_p2p.h"
#include "sdk/device/rvs_transport.h"
#include "sdk/node/device_node.h"
#include "tests/app/e2e_window.h"

namespace {

using e2e_window::App;
using e2e_window::Env;
using e2e_window::ListOneCamera;
using e2e_window::WindowSetting;

// The window's SD-card mode and date buttons.
constexpr int kSdModeButton = 1008;
constexpr int kDateButton = 1010;

int TimeFactor() { return std::max(1, std::atoi(Env("VELMORA_TIME_FACTOR").c_str())); }

// Pumps the GUI thread until done; false when the fail-safe (scaled by the build's time factor) passed first.
bool Pump(const std::function<bool()>& done, int ms = 30000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms) * TimeFactor();
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// What the output device plays, as SDL's disk driver writes it: 16-bit mono samples at 8000 Hz (the
// player's rate for the camera's G.711), cut into blocks of 100 ms. A device opened anew starts the file
// again.
class DeviceSound {
 public:
  static constexpr int kRate = 8000;
  static constexpr size_t kBlock = kRate / 10;
  // A block is sound when its RMS is above this; the camera's tone (an eighth of full scale) has about 2900,
  // silence 0.
  static constexpr double kSoundRms = 500;

  explicit DeviceSound(std::string path) : path_(std::move(path)) {}

  // Reads what the device wrote since the last call and returns the RMS of each new whole block.
  std::vector<double> NewBlocks() {
    std::ifstream in(path_, std::ios::binary | std::ios::ate);
    std::vector<double> out;
    if (!in) return out;
    const std::streamoff size = in.tellg();
    if (size < read_) {
      read_ = 0;  // a new device
      pending_.clear();
    }
    if (size <= read_) return out;
    std::vector<char> bytes(static_cast<size_t>(size - read_));
    in.seekg(read_);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    read_ += in.gcount();
    for (std::streamsize i = 0; i + 1 < in.gcount(); i += 2)
      pending_.push_back(
          static_cast<int16_t>(static_cast<uint8_t>(bytes[i]) | (static_cast<uint8_t>(bytes[i + 1]) << 8)));
    size_t at = 0;
    for (; at + kBlock <= pending_.size(); at += kBlock) {
      double sum = 0;
      for (size_t k = at; k < at + kBlock; ++k) sum += double(pending_[k]) * pending_[k];
      out.push_back(std::sqrt(sum / kBlock));
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
    return out;
  }

  // Forgets what the device wrote so far: what comes next is what follows an action.
  void Skip() { NewBlocks(); }

  // How much device output (ms) came before the first block of sound; -1 when none came within the
  // fail-safe.
  int HeardAfterMs(int fail_safe_ms = 30000) {
    int blocks = 0, heard = -1;
    Pump(
        [&] {
          for (double rms : NewBlocks()) {
            if (rms > kSoundRms) {
              heard = blocks * 100;
              return true;
            }
            ++blocks;
          }
          return false;
        },
        fail_safe_ms);
    return heard;
  }

  // Waits for half a second of silence (what was queued before plays out; a busy machine may leave a gap
  // in it, but not one so long), then listens to ms of device output: true when none of it was sound. *why
  // says what went wrong.
  bool SilentFor(int ms, std::string* why) {
    int quiet = 0;
    if (!Pump([&] {
          for (double rms : NewBlocks()) quiet = rms <= kSoundRms ? quiet + 1 : 0;
          return quiet >= 5;
        })) {
      *why = "the sound did not stop";
      return false;
    }
    int blocks = 0;
    double loudest = 0;
    if (!Pump([&] {
          for (double rms : NewBlocks()) {
            loudest = std::max(loudest, rms);
            ++blocks;
          }
          return blocks * 100 >= ms;
        })) {
      *why = "the device stopped playing";
      return false;
    }
    if (loudest > kSoundRms) {
      *why = "sound came back (RMS " + std::to_string(static_cast<int>(loudest)) + ")";
      return false;
    }
    return true;
  }

 private:
  std::string path_;
  std::streamoff read_ = 0;
  std::vector<int16_t> pending_;
};

TEST(SdSoundWindow, FastStepsSilenceTheSoundOnEveryDayAndNormalSpeedBringsItBack) {
  ASSERT_FALSE(Env("VLM_DID").empty()) << "run through sd_sound_e2e.sh";
  ASSERT_FALSE(Env("VLM_SOUND").empty()) << "run through sd_sound_e2e.sh";
  App("sd_sound_e2e");
  WindowSetting setting("sound@velmora.test");
  ListOneCamera("965", "Front door");
  InstallMediaSinks();
  const std::string shots = Env("VELMORA_SHOT_DIR");
  DeviceSound sound(Env("VLM_SOUND"));

  for (UiLanguage lang : {kLangEnglish, kLangChinese}) {
    const char* tag = lang == kLangChinese ? "zh" : "en";
    SCOPED_TRACE(tag);
    SetUiLanguageOverride(lang);
    CVelmoraDlg w;
    w.show();
    w.resize(1280, 800);
    ASSERT_TRUE(Pump([&] { return w.device_list()->count() > 0 && !w.DeviceListThreadRunning(); }));
    auto click = [&w](int id) { w.OnButtonEvent(w.IndexFromId(id), kBtnEventClick); };
    auto state = [&w](int id) {
      w.UpdateToolbarState();
      return w.GetButtonState(w.IndexFromId(id));
    };
    // The lit speed button: 0, 1, 2 for 1107, 1108, 1109; -1 for none or more than one.
    auto lit = [&]() {
      int on = -1, count = 0;
      for (int k = 0; k < 3; ++k)
        if (state(kBtnSpeed0 + k) & kBtnChecked) on = k, ++count;
      return count == 1 ? on : -1;
    };
    auto shot = [&](const char* name) {
      if (!shots.empty())
        w.grab().save(QString::fromStdString(shots + "/sound-" + tag + "-" + name + ".png"));
    };
    CTimelineWnd* timeline = w.timeline();
    // Picks a day in the date picker and waits until the timeline follows its playback.
    auto pick_day = [&](const QDate& day) {
      click(kDateButton);
      EXPECT_TRUE(w.date_picker()->isVisible());
      static_cast<CmyMonthCalCtrl*>(w.date_picker())->Select(day);
      const int64_t start = LocalDayStart(QDateTime(day, QTime(12, 0)).toSecsSinceEpoch());
      return Pump(
          [&] {
            const int64_t c = timeline->cursor_time();
            return c > start && c < start + 86400;
          },
          60000);
    };

    click(kSdModeButton);
    ASSERT_EQ(w.play_mode(), kPlaySd);
    // Opened in SD mode, today's recordings play from the first, with their sound.
    sound.Skip();
    emit w.device_list()->itemDoubleClicked(w.device_list()->item(0));
    ASSERT_EQ(w.grid()->Pane(0)->GetDevice(), ProcessDeviceNodes()[0]);
    EXPECT_EQ(lit(), 0);
    ASSERT_GE(sound.HeardAfterMs(60000), 0) << "1x: no sound";
    EXPECT_FALSE(state(kBtnAudio) & kBtnChecked) << "1x: the sound button says silent";
    shot("1-1x");

    QDate day = QDate::currentDate();
    for (int fast : {1, 2}) {
      const std::string x = std::to_string(1 << fast) + "x";
      SCOPED_TRACE(x);
      click(kBtnSpeed0 + fast);
      EXPECT_EQ(lit(), fast);
      EXPECT_TRUE(state(kBtnAudio) & kBtnChecked) << x << ": the sound button says heard";
      std::string why;
      EXPECT_TRUE(sound.SilentFor(2000, &why)) << x << ": " << why;
      shot(("2-" + x).c_str());

      // Another day, picked at the fast step: it plays at that step, silent, and the button says so.
      day = day.addDays(-1);
      ASSERT_TRUE(pick_day(day)) << "the other day did not play";
      EXPECT_EQ(lit(), fast);
      EXPECT_TRUE(state(kBtnAudio) & kBtnChecked) << x << ", new day: the sound button says heard";
      EXPECT_TRUE(sound.SilentFor(2000, &why)) << x << ", new day: " << why;
      shot(("3-new-day-" + x).c_str());

      // Back at 1x the sound is heard within a second of what the device plays.
      sound.Skip();
      click(kBtnSpeed0);
      EXPECT_EQ(lit(), 0);
      const int after = sound.HeardAfterMs();
      std::printf("%s %s: back at 1x, heard after %d ms\n", tag, x.c_str(), after);
      EXPECT_GE(after, 0) << x << ", back at 1x: no sound";
      EXPECT_LE(after, 1000 * TimeFactor()) << x << ", back at 1x: the sound came late";
      EXPECT_FALSE(state(kBtnAudio) & kBtnChecked) << x << ", back at 1x: the sound button says silent";
      shot(("4-back-1x-after-" + x).c_str());
    }
  }
  EXPECT_EQ(setting.boxes.size(), 0u) << (setting.boxes.empty() ? "" : setting.boxes.front().toStdString());
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  rvsSetInitString(std::getenv("VLM_INIT") ? std::getenv("VLM_INIT") : "");
  KivoP2pInit();
  const int r = RUN_ALL_TESTS();
  KivoP2pDeinit();
  return r;
}
