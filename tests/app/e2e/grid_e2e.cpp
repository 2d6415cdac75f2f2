// The grid with real cameras: camsim cameras through rdvsim, run by grid_e2e.sh inside a network namespace
// under Xvfb. VLM_INIT names the rendezvous servers; cameras VLM-000031-CAM .. VLM-000039-CAM (password
// VLM_PW) stream a moving test picture and keep SD-card recordings; VLM-000040-CAM has no SD card and is
// killed and started again by the script when the test asks (VLM_SIGNAL_DIR/kill, then .../restarted).
#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QThread>
#include <QWidget>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/device_open.h"
#include "app/ui/message_box.h"
#include "app/ui/strings.h"
#include "sdk/node/device_node.h"
#include "sdk/device/p2p_client.h"
#include "sdk/device/rvs_transport.h"

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Runs the event loop until done() or ms have passed.
bool Pump(const std::function<bool()>& done, int ms) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(5);
  }
  return true;
}

void PumpFor(int ms) {
  Pump([] { return false; }, ms);
}

void SetCamera(DeviceNode* n, int number, const char* type = "ipc") {
  char did[32];
  std::snprintf(did, sizeof did, "VLM-%06d-CAM", number);
  DeviceInfo& i = n->Info();
  i.id = std::to_string(900 + number);
  i.name = "Cam " + std::to_string(number);
  i.uuid = did;
  i.p2p_id = did;
  i.password = Env("VLM_PW");
  i.des_key = std::string("k");
  i.device_type = type;
  i.p2p_platform = std::string("rvs:");
  i.transport_flags = kTransportP2p;
  i.is_online = 1;
}

class TimelineUi : public DeviceOpenUi {
 public:
  CP2pClient* session = nullptr;
  size_t records = 0;
  int64_t day_start = 0;
  void TimelineSetRecordList(CP2pClient* s, CCsPlayerFw*, const std::vector<PlaybackSegment>* list,
                             int64_t day, RenderTarget*) override {
    session = s;
    records = list ? list->size() : 0;
    day_start = day;
  }
};

class GridE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(Env("VLM_INIT").empty()) << "run through grid_e2e.sh";
    SetUiLanguageOverride(kLangEnglish);
    SetMessageBoxHook([this](QWidget*, const QString& text, const QString&, UiBoxIcon) {
      boxes.push_back(text);
      return IDOK;
    });
    window = std::make_unique<QWidget>();
    window->setWindowTitle("grid");
    window->setGeometry(0, 0, 962, 722);
    opener = std::make_unique<CDeviceOpener>(window.get(), &ui);
    opener->grid()->setGeometry(0, 0, 962, 722);
    window->show();
    PumpFor(100);
  }
  void TearDown() override {
    opener->StopAllPanes(kStopClose);
    for (auto& n : nodes) n.Disconnect();
    opener.reset();
    window.reset();
    SetMessageBoxHook(nullptr);
  }
  bool WaitPlaying(CVideoWnd* pane, int ms = 60000) {
    return Pump([pane] { return pane->GetState() == kPanePlaying; }, ms);
  }

  TimelineUi ui;
  std::unique_ptr<QWidget> window;
  std::unique_ptr<CDeviceOpener> opener;
  DeviceNode nodes[10];
  std::vector<QString> boxes;
};

// Fraction of pixels of r that differ between a and b, and the spread of r's grey levels in a.
double Changed(const QImage& a, const QImage& b, const QRect& r) {
  int changed = 0, total = 0;
  for (int y = r.top(); y <= r.bottom(); y += 2)
    for (int x = r.left(); x <= r.right(); x += 2) {
      ++total;
      if (a.pixel(x, y) != b.pixel(x, y)) ++changed;
    }
  return total ? static_cast<double>(changed) / total : 0;
}

int GreyLevels(const QImage& a, const QRect& r) {
  std::vector<bool> seen(256);
  int n = 0;
  for (int y = r.top(); y <= r.bottom(); y += 3)
    for (int x = r.left(); x <= r.right(); x += 3) {
      const int g = qGray(a.pixel(x, y));
      if (!seen[g]) {
        seen[g] = true;
        ++n;
      }
    }
  return n;
}

TEST_F(GridE2e, NineCamerasLiveInA3x3Grid) {
  opener->set_grid_size(3);
  ASSERT_EQ(opener->grid()->GetPaneCount(), 9);
  for (int i = 0; i < 9; ++i) {
    SetCamera(&nodes[i], 31 + i);
    ASSERT_EQ(opener->OpenDeviceInPane(&nodes[i], i), 0) << i;
  }
  for (int i = 0; i < 9; ++i) EXPECT_TRUE(WaitPlaying(opener->grid()->Pane(i))) << i;
  QScreen* screen = window->screen();
  ASSERT_NE(screen, nullptr);
  std::vector<QRect> rects;
  for (int i = 0; i < 9; ++i) {
    CVideoWnd* pane = opener->grid()->Pane(i);
    rects.emplace_back(pane->mapToGlobal(QPoint(0, 0)), pane->size());
  }
  const auto shot = [screen] {
    return screen->grabWindow(0).toImage().convertToFormat(QImage::Format_RGB32);
  };
  // The first picture is reported when it arrives; drawing may lag on a loaded machine. A picture, not the
  // empty pane, has many grey levels.
  QImage a;
  std::vector<int> levels(9);
  const bool all_pictures = Pump(
      [&] {
        a = shot();
        bool all = true;
        for (int i = 0; i < 9; ++i) {
          levels[i] = a.rect().contains(rects[i]) ? GreyLevels(a, rects[i]) : 0;
          all = all && levels[i] > 40;
        }
        if (!all) PumpFor(200);
        return all;
      },
      60000);
  if (!Env("VLM_SHOT_DIR").empty()) a.save(QString::fromStdString(Env("VLM_SHOT_DIR") + "/grid.png"));
  EXPECT_TRUE(all_pictures) << ::testing::PrintToString(levels);
  // Moving: a fair share of every pane changes within a few seconds.
  std::vector<double> changed(9);
  const bool all_moving = Pump(
      [&] {
        PumpFor(300);
        const QImage b = shot();
        bool all = true;
        for (int i = 0; i < 9; ++i) {
          changed[i] = std::max(changed[i], Changed(a, b, rects[i]));
          all = all && changed[i] > 0.02;
        }
        return all;
      },
      60000);
  EXPECT_TRUE(all_moving) << ::testing::PrintToString(changed);
  EXPECT_TRUE(boxes.empty());
  EXPECT_EQ(opener->StopAllPanes(kStopClose), 9);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(opener->grid()->Pane(i)->GetDevice(), nullptr);
}

TEST_F(GridE2e, OpenCloseKeepConnectionMoveAndReconnect) {
  opener->set_grid_size(2);
  DeviceNode& cam = nodes[0];
  SetCamera(&cam, 31);
  CP2pClient* client = cam.GetP2pClient();
  ASSERT_EQ(opener->OpenDeviceInPane(&cam, 2), 0);
  CVideoWnd* pane = opener->grid()->Pane(2);
  EXPECT_EQ(pane->GetState(), kPaneWaitingStream);
  ASSERT_TRUE(WaitPlaying(pane));
  EXPECT_NE(client->GetState() & kP2pStateLiveVideo, 0);

  // Opening it onto pane 0 moves the pane there; the session is the same.
  ASSERT_EQ(opener->OpenDeviceInPane(&cam, 0), 0);
  EXPECT_EQ(opener->grid()->Pane(0), pane);
  EXPECT_EQ(pane->GetState(), kPanePlaying);

  // Closed with keep_connection: the session stays, streams stop; a new open skips the connect.
  opener->CloseSession(&cam, pane);
  EXPECT_EQ(pane->GetDevice(), nullptr);
  EXPECT_TRUE(client->HasSession());
  EXPECT_EQ(client->GetState(), 0);
  ASSERT_EQ(opener->OpenDeviceInPane(&cam, 1), 0);
  ASSERT_TRUE(WaitPlaying(opener->grid()->Pane(1)));
  opener->set_keep_connection(false);
  opener->CloseSession(&cam, opener->grid()->Pane(1));
  EXPECT_FALSE(client->HasSession());

  // Reconnect: closed and opened again; the pane starts afresh and plays.
  opener->set_keep_connection(true);
  ASSERT_EQ(opener->OpenDeviceInPane(&cam, 0), 0);
  ASSERT_TRUE(WaitPlaying(opener->grid()->Pane(0)));
  opener->ReconnectPane(0);
  EXPECT_FALSE(opener->grid()->Pane(0)->Reconnecting());
  EXPECT_TRUE(WaitPlaying(opener->grid()->Pane(0)));
  EXPECT_TRUE(boxes.empty());
}

TEST_F(GridE2e, IdleCloseOnlySimDevices) {
  opener->set_grid_size(2);
  SetCamera(&nodes[0], 32, "ipcsim");
  SetCamera(&nodes[1], 33, "ipc");
  ASSERT_EQ(opener->OpenDeviceInPane(&nodes[0], 0), 0);
  ASSERT_EQ(opener->OpenDeviceInPane(&nodes[1], 1), 0);
  ASSERT_TRUE(WaitPlaying(opener->grid()->Pane(0)));
  ASSERT_TRUE(WaitPlaying(opener->grid()->Pane(1)));
  EXPECT_EQ(opener->StopAllPanes(kStopIdle), 2);
  CVideoWnd* sim = opener->grid()->Pane(0);
  EXPECT_EQ(sim->GetDevice(), &nodes[0]);
  EXPECT_EQ(sim->GetState(), kPaneIdleClosed);
  EXPECT_EQ(sim->StatusText(), "Disonnected due to be idle too long. Double click to connect again.");
  EXPECT_EQ(nodes[0].GetP2pClient()->GetState(), 0);
  EXPECT_EQ(opener->grid()->Pane(1)->GetState(), kPanePlaying);
  EXPECT_NE(nodes[1].GetP2pClient()->GetState(), 0);
  // The idle pane reconnects (as by a double-click).
  opener->ReconnectPane(0);
  EXPECT_TRUE(WaitPlaying(sim));
}

TEST_F(GridE2e, SdCardDayQuery) {
  SetCamera(&nodes[0], 34);
  ASSERT_EQ(opener->OpenDeviceInPane(&nodes[0], 0, kPlaySd), 0);
  EXPECT_EQ(opener->grid()->GetPaneCount(), 1);
  EXPECT_EQ(ui.session, nodes[0].GetP2pClient());
  EXPECT_EQ(ui.records, 24u);
  EXPECT_EQ(ui.day_start, LocalDayStart(time(nullptr)));
  EXPECT_EQ(opener->grid()->Pane(0)->ChannelCount(), 4);

  // A camera without an SD card: the box in English, no list.
  ui.session = nullptr;
  SetCamera(&nodes[1], 40);
  ASSERT_EQ(opener->OpenDeviceInPane(&nodes[1], 0), 0);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0], "The device has no SD card.");
  EXPECT_EQ(ui.session, nullptr);
  opener->SwitchPlayMode(kPlayLive);
}

// The camera dies while it streams: the pane counts down, then reconnects once the camera is back.
TEST_F(GridE2e, CameraKilledCountdownThenReconnect) {
  const std::string dir = Env("VLM_SIGNAL_DIR");
  if (dir.empty()) GTEST_SKIP() << "no signal folder";
  opener->set_grid_size(2);
  SetCamera(&nodes[0], 40);
  ASSERT_EQ(opener->OpenDeviceInPane(&nodes[0], 3), 0);
  CVideoWnd* pane = opener->grid()->Pane(3);
  ASSERT_TRUE(WaitPlaying(pane));
  if (FILE* f = std::fopen((dir + "/kill").c_str(), "w")) std::fclose(f);
  ASSERT_TRUE(Pump([pane] { return pane->Countdown() > 0; }, 60000)) << "no countdown";
  // The state stays; the countdown names the broken link in a notice over the last picture.
  EXPECT_EQ(pane->GetState(), kPanePlaying);
  EXPECT_TRUE(pane->StatusText().contains("seconds later.")) << pane->StatusText().toStdString();
  EXPECT_TRUE(pane->CountdownNotice()->isVisible());
  ASSERT_TRUE(Pump([&] { return access((dir + "/restarted").c_str(), F_OK) == 0; }, 60000));
  EXPECT_TRUE(Pump(
      [pane] { return pane->GetState() == kPanePlaying && pane->Countdown() == 0 && !pane->Reconnecting(); },
      60000))
      << "state " << pane->GetState();
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  rvsSetInitString(Env("VLM_INIT").c_str());
  KivoP2pInit();
  InstallMediaSinks();
  return RUN_ALL_TESTS();
}
