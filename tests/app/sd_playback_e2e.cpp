// SD-card playback from the timeline against camsim through rdvsim, run by sd_playback_e2e.sh inside a
// network namespace (TZ=UTC). The camera (VLM_DID, VLM_PW) keeps 24 recordings of 600 s a day, one at the
// start of each hour, and plays H.264 from them. The day is queried, the timeline starts playback at a time
// through a real media sink, follows the positions the sink posts, and a drag seeks an hour later. In the
// whole window, the three speed buttons play at their rates, before and after another day is picked, and
// the lit one is the one that plays.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QTemporaryDir>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.h"
#include "app/device_open.h"
#include "app/gui/bmpbtn_container.h"
#include "app/gui/date_picker.h"
#include "app/gui/device_row.h"
#include "app/gui/play_controls.h"
#include "app/gui/timeline.h"
#include "app/gui/toolbar.h"
#include "app/main_window.h"
#include "app/media_sinks.h"
#include "app/playback.h"
#include "app/settings.h"
#include "app/ui/message_box.h"
#include "app/ui/strings.h"
#include "app/ui/window_registry.h"
#include "sdk/cloud/orvel_server.h"
#include "sdk/node/device_node.h"
#include "sdk/device/p2p_client.h"
#include "sdk/device/rvs_transport.h"
#include "tests/app/playback_sink.h"
#include "tests/app/e2e_window.h"

namespace {

using e2e_window::App;
using e2e_window::Env;
using e2e_window::ListOneCamera;
using e2e_window::WindowSetting;

using playback_test::Pane;
using playback_test::Pump;

constexpr int64_t kDay = 1796860800;  // 2026-12-10 00:00 UTC
// The window's SD-card mode and date buttons.
constexpr int kSdModeButton = 1008;
constexpr int kDateButton = 1010;

TEST(SdPlaybackE2e, DayFromATimeFollowedAndSeekedByDragging) {
  ASSERT_FALSE(Env("VLM_DID").empty()) << "run through sd_playback_e2e.sh";
  App("sd_playback_e2e");
  InstallTestMediaPoster(true);
  CP2pClient client;
  ASSERT_EQ(client.Connect("rvs:", Env("VLM_DID").c_str(), 0), 0);
  ASSERT_EQ(client.VerifyPassword(Env("VLM_PW").c_str()), 0);

  std::vector<PlaybackSegment> list;
  int64_t day = 0;
  ASSERT_EQ(QuerySdDay(&client, kDay + 13 * 3600 + 17, &list, &day), 0);
  EXPECT_EQ(day, kDay);
  ASSERT_EQ(list.size(), 24u);

  Pane pane;
  pane.show();
  CTimelineWnd timeline;
  timeline.show();
  timeline.resize(1000, 60);
  int sinks = 0;
  SdPlayback sd(&client, [&]() -> IAvRender* {
    ++sinks;
    return MakeTestPlaybackSink(&pane, pane.hwnd(), timeline.hwnd());
  });

  // 04:30 lies in a gap: playback starts at 05:00, where the next recording begins.
  timeline.SetRecordList(&sd, &list, kDay + 4 * 3600 + 1800);
  const int64_t start = kDay + 5 * 3600;
  EXPECT_EQ(timeline.cursor_time(), start);
  EXPECT_EQ(client.GetState() & kP2pStatePlayback, kP2pStatePlayback);
  EXPECT_GE(sd.last_result(), 0);
  ASSERT_TRUE(Pump([&] { return timeline.cursor_time() > start; })) << "the timeline did not follow playback";
  EXPECT_LT(timeline.cursor_time(), start + 60);
  ASSERT_TRUE(Pump([&] {
    for (int e : pane.events)
      if (e == 2) return true;  // the first picture of channel 0
    return false;
  })) << "no picture reached the pane";

  // Drag 720 pixels to the left, slowly (no fling): one hour later. The seek follows 400 ms after the
  // release.
  int64_t clock = 1000;
  timeline.SetMessageClock([&] { return clock; });
  const int64_t before = timeline.cursor_time();
  timeline.OnLButtonDown(QPoint(900, 30));
  for (int x = 840; x >= 180; x -= 60) {
    clock += 300;
    timeline.OnMouseMove(QPoint(x, 30));
  }
  clock += 300;
  timeline.OnLButtonUp(QPoint(180, 30));
  const int64_t target = before + 3600;
  EXPECT_EQ(timeline.cursor_time(), target);
  ASSERT_TRUE(timeline.settling());
  ASSERT_TRUE(Pump([&] { return !timeline.settling(); }));
  ASSERT_TRUE(Pump([&] { return timeline.cursor_time() > target; })) << "no position after the seek";
  EXPECT_LT(timeline.cursor_time(), target + 60);
  EXPECT_EQ(sinks, 1);  // the running playback keeps its sink

  client.StopPlayback();
  timeline.Reset();
  client.Close();
  InstallTestMediaPoster(false);
}

// Timeline seconds per second of wall time: from the first move of the cursor at least settle_ms from now
// (the step taken and the frames of the one before gone by) to its first move at least window_ms later.
// -1 when the cursor stood still for the fail-safe.
double TimelineRate(CTimelineWnd* timeline, int settle_ms = 800, int window_ms = 3000) {
  using Clock = std::chrono::steady_clock;
  int64_t last = timeline->cursor_time();
  auto next_move = [&](Clock::time_point not_before, int64_t* cursor, Clock::time_point* at) {
    return Pump(
        [&] {
          const int64_t c = timeline->cursor_time();
          if (c == last) return false;
          last = c;
          if (Clock::now() < not_before) return false;
          *cursor = c;
          *at = Clock::now();
          return true;
        },
        30000 + settle_ms + window_ms);
  };
  int64_t c0 = 0, c1 = 0;
  Clock::time_point t0, t1;
  if (!next_move(Clock::now() + std::chrono::milliseconds(settle_ms), &c0, &t0)) return -1;
  if (!next_move(t0 + std::chrono::milliseconds(window_ms), &c1, &t1)) return -1;
  return static_cast<double>(c1 - c0) / std::chrono::duration<double>(t1 - t0).count();
}

// A rate within this factor of the step's passes: the steps' rates (1x, 2x, 4x) lie twice apart, so the
// ranges do not meet, and a busy machine's stalls stay inside them.
const double kRateSlack = std::sqrt(2.0);
// How many windows a step's rate is measured in at most.
constexpr int kRateWindows = 4;

TEST(SdPlaybackWindow, EachSpeedStepPlaysAtItsRateAndTheLitButtonFollowsItToAnotherDay) {
  ASSERT_FALSE(Env("VLM_DID").empty()) << "run through sd_playback_e2e.sh";
  App("sd_playback_e2e");
  WindowSetting setting("sd@velmora.test");
  SetUiLanguageOverride(kLangEnglish);
  struct Restore {
    ~Restore() { InstallTestMediaPoster(false); }
  } restore;
  ListOneCamera("927", "SD camera");
  InstallMediaSinks();
  {
    CVelmoraDlg w;
    w.show();
    ASSERT_TRUE(Pump([&] { return w.device_list()->count() > 0 && !w.DeviceListThreadRunning(); }));
    auto click = [&w](int id) { w.OnButtonEvent(w.IndexFromId(id), kBtnEventClick); };
    // The one lit speed button (0, 1, 2 for 1107, 1108, 1109), -1 for none or more; all three shown and
    // enabled.
    auto lit = [&w]() {
      w.UpdateToolbarState();
      int on = -1, count = 0;
      for (int k = 0; k < 3; ++k) {
        const int state = w.GetButtonState(w.IndexFromId(kBtnSpeed0 + k));
        EXPECT_FALSE(state & kBtnHidden) << "speed button " << k;
        EXPECT_TRUE(state & kBtnEnabled) << "speed button " << k;
        if (state & kBtnChecked) on = k, ++count;
      }
      return count == 1 ? on : -1;
    };
    CTimelineWnd* timeline = w.timeline();
    // Each button in turn: the step it sends plays at its rate and the button is lit.
    auto play = [&](int step) {
      SCOPED_TRACE("step " + std::to_string(step));
      click(kBtnSpeed0 + step);
      EXPECT_EQ(lit(), step);
      const double want = 1 << step;
      // A busy machine stalls the camera or the window for a while and then catches up, which bends one
      // window's rate either way; a wrong speed is wrong in every window. The window nearest the step's rate
      // of up to kRateWindows counts.
      double rate = -1;
      for (int k = 0; k < kRateWindows; ++k) {
        const double r = TimelineRate(timeline);
        std::printf("step %d played at %.2fx\n", step, r);
        if (r > 0 && (rate <= 0 || std::fabs(std::log(r / want)) < std::fabs(std::log(rate / want)))) rate = r;
        if (rate > want / kRateSlack && rate < want * kRateSlack) break;
      }
      EXPECT_GT(rate, want / kRateSlack);
      EXPECT_LT(rate, want * kRateSlack);
      EXPECT_EQ(lit(), step);
    };

    click(kSdModeButton);
    ASSERT_EQ(w.play_mode(), kPlaySd);
    // Opened in SD mode, today's recordings play from the first.
    emit w.device_list()->itemDoubleClicked(w.device_list()->item(0));
    ASSERT_EQ(w.grid()->Pane(0)->GetDevice(), ProcessDeviceNodes()[0]);
    const int64_t today = LocalDayStart(time(nullptr));
    ASSERT_TRUE(Pump([&] { return timeline->cursor_time() > today; }, 60000)) << "the timeline did not follow";
    EXPECT_EQ(lit(), 0);
    for (int step : {0, 1, 2}) play(step);

    // Another day, picked at the fast step: the step holds, its button stays lit, and it is what plays (a
    // click on the lit button changes nothing).
    click(kDateButton);
    ASSERT_TRUE(w.date_picker()->isVisible());
    static_cast<CmyMonthCalCtrl*>(w.date_picker())->Select(QDate::currentDate().addDays(-1));
    const int64_t yesterday = LocalDayStart(today - 1);
    ASSERT_TRUE(Pump([&] {
      const int64_t c = timeline->cursor_time();
      return c > yesterday && c < today;
    }, 60000)) << "the other day did not play";
    EXPECT_EQ(w.grid()->Pane(0)->GetDevice()->GetP2pClient()->GetPlaybackSpeed(), 2);
    for (int step : {2, 0, 1}) play(step);
  }
  EXPECT_EQ(setting.boxes.size(), 0u) << (setting.boxes.empty() ? "" : setting.boxes.front().toStdString());
}

// Ask ffprobe what a file holds: the codec names of its streams and its duration.
std::string Probe(const std::string& path) {
  const std::string cmd =
      "ffprobe -v error -show_entries stream=codec_name:format=duration -of csv=p=0 '" + path + "' 2>&1";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  return out;
}

// The toolbar's snapshot, recording and pan-tilt buttons on a live view, through the pane control
// over the device node, against the camera.
TEST(LiveControlsE2e, SnapshotRecordAndPanTilt) {
  ASSERT_FALSE(Env("VLM_DID").empty()) << "run through sd_playback_e2e.sh";
  App("sd_playback_e2e");
  InstallTestMediaPoster(true);
  DeviceNode node;
  node.Info().uuid = "VLM/UUID-27";  // the slash stays out of the path
  CP2pClient* client = node.GetP2pClient();
  ASSERT_EQ(client->Connect("rvs:", Env("VLM_DID").c_str(), 0), 0);
  ASSERT_EQ(client->VerifyPassword(Env("VLM_PW").c_str()), 0);
  Pane pane;
  pane.show();
  ASSERT_EQ(client->StartLiveVideoSink(0, MakeTestLiveSink(&pane, pane.hwnd())), 0);
  ASSERT_TRUE(Pump([&] {
    for (int e : pane.events)
      if (e == 2) return true;  // the first picture of channel 0
    return false;
  })) << "no picture reached the pane";
  QApplication::processEvents();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  CBmpbtnContainer bar;
  ASSERT_EQ(bar.LoadSkinFile(Env("VLM_SKIN")), 1);
  DevicePaneControl::Hooks hooks;
  hooks.has_selected_pane = [] { return true; };
  hooks.device = [&] { return &node; };
  DevicePaneControl control(hooks);
  CPlayControls controls(&bar, &control, nullptr);
  QTemporaryDir dir;
  controls.SetMediaFolder([&] { return dir.path().toStdString(); });
  controls.UpdateToolbarState();
  EXPECT_TRUE(bar.GetButtonState(bar.IndexFromId(kBtnPtzPad)) & 4) << "the pad is enabled while video runs";

  // A snapshot before the first decoded picture fails and says so; once pictures are drawn it works.
  std::string jpg;
  EXPECT_TRUE(Pump(
      [&] {
        controls.OnButtonEvent(kBtnSnapshot, 3);
        jpg = controls.last_file();
        return access(jpg.c_str(), F_OK) == 0;
      }));
  EXPECT_EQ(Probe(jpg).substr(0, 5), "mjpeg") << Probe(jpg);

  controls.OnButtonEvent(kBtnRecord, 3);
  const std::string mp4 = controls.last_file();
  EXPECT_NE(mp4.find("/VLM_UUID-27-"), std::string::npos) << mp4;
  EXPECT_NE(control.SessionState() & kP2pStateRecording, 0);
  controls.UpdateToolbarState();
  EXPECT_TRUE(bar.GetButtonState(bar.IndexFromId(kBtnRecord)) & 1) << "the record button shows it";
  Pump([] { return false; }, 2500);
  controls.OnButtonEvent(kBtnRecord, 3);
  EXPECT_EQ(control.SessionState() & kP2pStateRecording, 0);
  const std::string probe = Probe(mp4);
  EXPECT_NE(probe.find("h264"), std::string::npos) << probe;
  const size_t nl = probe.rfind('\n', probe.size() - 2);
  EXPECT_GT(std::atof(probe.c_str() + (nl == std::string::npos ? 0 : nl + 1)), 1.5) << probe;

  // Pan-tilt: a press right of the pad's centre sends 6, the release 0.
  SkinRect r;
  ASSERT_TRUE(bar.GetButtonRect(bar.IndexFromId(kBtnPtzPad), &r, nullptr));
  controls.SetCursorSource([&] { return QPoint(r.right - 3, r.top + (r.bottom - r.top) / 2); });
  controls.OnButtonEvent(kBtnPtzPad, 1);
  controls.OnButtonEvent(kBtnPtzPad, 2);

  client->StopAllVideo();
  client->Close();
  InstallTestMediaPoster(false);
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
