// The headless demo on the main window with a fake device list and fake connects: its end and its road's input
// while a device operation is waited for (a pane's reconnect), whose loop takes neither a close nor input.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "app/app_state.h"
#include "app/demo/demo_driver.h"
#include "app/demo/demo_road.h"
#include "app/device_open.h"
#include "app/gui/device_row.h"
#include "app/gui/video_grid.h"
#include "app/main_window.h"
#include "app/settings.h"
#include "app/ui/blocking_runner.h"
#include "app/ui/message_box.h"
#include "app/ui/strings.h"
#include "sdk/cloud/orvel_server.h"
#include "sdk/node/device_node.h"
#include "tests/app/app_test_util.h"
#include "tests/common/temp_dir.h"

namespace {

using apptest::PumpUntil;

bool Exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

// Connects and live starts that succeed without a device.
class FakeOpener : public CDeviceOpener {
 public:
  FakeOpener(QWidget* parent, DeviceOpenUi* ui) : CDeviceOpener(parent, ui) {}
  int ConnectDevice(DeviceNode*, CVideoWnd*) override { return 0; }

 protected:
  int StartLiveChannels(CP2pClient*, IAvRender* sink, int) override {
    ReleaseSink(sink);
    return 0;
  }
};

class DemoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    apptest::App();
    SetUiLanguageOverride(kLangEnglish);
    SetAppDataFolder(data_.path());
    SetCacheRoot((data_ / "media").c_str());
    SetMainWindowSkinPath(std::string(VELMORA_SKIN_DIR) + "/gui.desc");
    SetCurrentUser("ann@example.test");
    DeviceNodeSetLanOnly(true);
    WriteConfigInt("config", "view", 2);
    SetDeviceOpenerFactory([](QWidget* parent, DeviceOpenUi* ui) { return new FakeOpener(parent, ui); });
    SetDeviceListSource({[this](DeviceNodeList* nodes) {
                           for (int i = 0; i < cameras_; ++i) {
                             auto* n = new DeviceNode();
                             n->Info().id = std::to_string(11 + i);
                             n->Info().uuid = "CAM-" + std::to_string(i);
                             n->Info().name = "Cam " + std::to_string(i);
                             n->Info().device_type = "ipc";
                             n->Info().is_online = 1;
                             nodes->push_back(n);
                           }
                           return 0;
                         },
                         [](const std::string&, const std::string&) { return -1; }});
  }
  void TearDown() override {
    SetDeviceListSource({});
    SetDeviceOpenerFactory(nullptr);
    SetMainWindowSkinPath("");
    DeviceNodeSetLanOnly(false);
    ClearUiLanguageOverride();
    SetAppDataFolder(".");
  }
  void WaitLoaded(CVelmoraDlg* w) {
    PumpUntil([&] { return w->device_list()->count() == cameras_ && !w->DeviceListThreadRunning(); });
    QApplication::processEvents();
  }

  TempDir data_{"velmora_demo"};
  int cameras_ = 0;
};

// The demo ends (here: no device listed) on a tick inside a device operation's wait, as a road ended inside a
// pane's reconnect. The report is written there; the window closes once the wait is over, also when the
// operation's error box shows first (the close cancels it, as a quit signal's close does).
TEST_F(DemoTest, TheEndInsideADeviceWaitClosesTheWindowWhenTheWaitIsOver) {
  for (bool box_after : {false, true}) {
    SCOPED_TRACE(box_after ? "an error box after the wait" : "nothing after the wait");
    CVelmoraDlg w;
    w.show();
    WaitLoaded(&w);
    DemoOptions options;
    options.report_path = data_ / (box_after ? "box.txt" : "plain.txt");
    options.list_timeout_ms = 0;
    DemoDriver demo(options);
    demo.Attach(&w);
    std::atomic<bool> written{false};
    RunBlocking([&] {
      // Until the demo's tick, inside this wait, has written its report (a fail-safe of 30 s).
      for (int i = 0; i < 6000 && !Exists(options.report_path); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      written = Exists(options.report_path);
      return 0;
    });
    ASSERT_TRUE(written);
    EXPECT_NE(apptest::ReadFile(options.report_path).find("result: failed: no devices were listed"),
              std::string::npos);
    // The wait took no close.
    EXPECT_TRUE(w.isVisible());
    if (box_after) {
      // A fail-safe for the box, so that a close that never comes fails the test instead of hanging it.
      std::unique_ptr<QMessageBox> box = MakeMessageBox(&w, "Connection is breaked", "ERROR", kBoxError);
      QTimer::singleShot(30000, box.get(), [&box] { box->reject(); });
      box->exec();
    }
    EXPECT_TRUE(PumpUntil([&] { return !w.isVisible(); })) << "the window did not close after the wait";
  }
}

// The live road clicks the first pane while a device operation is waited for: the click reaches the pane
// once the wait is over (a click in the wait's loop is dropped, as the user's is).
TEST_F(DemoTest, ARoadsClickWaitsUntilTheWindowTakesInput) {
  cameras_ = 2;
  CVelmoraDlg w;
  w.show();
  WaitLoaded(&w);
  ASSERT_EQ(w.OpenDeviceInPane(ProcessDeviceNodes()[0], 0), 0);
  ASSERT_EQ(w.OpenDeviceInPane(ProcessDeviceNodes()[1], 1), 0);
  w.grid()->SelectPane(1);
  ASSERT_EQ(w.grid()->SelectedIndex(), 1);
  std::unique_ptr<DemoRoad> road = MakeDemoRoad("live", &w, data_ / "report.txt");
  ASSERT_NE(road, nullptr);
  std::atomic<bool> ticked{false};
  // The road's tick inside the wait; then a call queued behind whatever the tick queued.
  QTimer::singleShot(0, &w, [&] {
    EXPECT_FALSE(road->Tick());
    QMetaObject::invokeMethod(&w, [&] { ticked = true; }, Qt::QueuedConnection);
  });
  RunBlocking([&] {
    for (int i = 0; i < 6000 && !ticked; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return 0;
  });
  ASSERT_TRUE(ticked);
  EXPECT_EQ(w.grid()->SelectedIndex(), 1) << "the click came inside the wait";
  EXPECT_TRUE(PumpUntil([&] { return w.grid()->SelectedIndex() == 0; })) << "the click never reached the pane";
  w.close();
}

}  // namespace
