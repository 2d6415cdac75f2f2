// The main window with a fake device list: loading in the background, preload connects, menus, the two
// device views, the split commands, drags onto panes and within the tree, the hit test with moving and
// sizing, the idle close and closing during the thumbnail pass; against cloudsim: the account's list, and
// log-out to another account and to the end.
#include "app/main_window.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCalendarWidget>
#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QEnterEvent>
#include <QFileInfo>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <atomic>
#include <chrono>
#include <source_location>
#include <thread>

#include "app/app_state.h"
#include "app/device_list.h"
#include "app/dialogs/login_dlg.h"
#include "app/dialogs/small_dialogs.h"
#include "app/gui/date_picker.h"
#include "app/gui/device_group_tree.h"
#include "app/gui/device_row.h"
#include "app/gui/play_controls.h"
#include "app/gui/timeline.h"
#include "app/gui/toolbar.h"
#include "app/gui/video_grid.h"
#include "app/settings.h"
#include "app/ui/blocking_runner.h"
#include "app/ui/message_box.h"
#include "app/ui/strings.h"
#include "app/velmora_app.h"
#include "sdk/cloud/orvel_server.h"
#include "util/json_holder.h"
#include "tests/app/app_test_util.h"
#include "tests/app/login_driver.h"
#include "tests/sdk/cloud/cloudsim_harness.h"

namespace {

using apptest::PumpUntil;

DeviceNode* FakeNode(const std::string& id, const std::string& uuid, const char* type, int online) {
  auto* n = new DeviceNode();
  n->Info().id = id;
  n->Info().uuid = uuid;
  n->Info().name = "Cam " + uuid;
  n->Info().device_type = type;
  n->Info().is_online = online;
  n->Info().current_version = "01020304";
  n->Info().image_path = "http://127.0.0.1:1/thumbs/" + uuid + ".jpg";
  return n;
}

// The window's opener with connects and live starts that succeed without a device.
std::atomic<int> g_connects{0};
std::atomic<int> g_starts{0};
class FakeOpener : public CDeviceOpener {
 public:
  FakeOpener(QWidget* parent, DeviceOpenUi* ui) : CDeviceOpener(parent, ui) {}
  int ConnectDevice(DeviceNode*, CVideoWnd*) override {
    ++g_connects;
    return 0;
  }

 protected:
  int StartLiveChannels(CP2pClient*, IAvRender* sink, int) override {
    ++g_starts;
    ReleaseSink(sink);
    return 0;
  }
};

// Records the panes' stops instead of reaching sessions.
class TestDlg : public CVelmoraDlg {
 public:
  int StopAllPanes(int kind) override {
    stops.push_back(kind);
    return CVelmoraDlg::StopAllPanes(kind);
  }
  std::vector<int> stops;
};

class MainWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    apptest::App();
    SetUiLanguageOverride(kLangEnglish);
    SetAppDataFolder(data_.path());
    SetCacheRoot((data_ / "media").c_str());
    SetMainWindowSkinPath(std::string(VELMORA_SKIN_DIR) + "/gui.desc");
    SetCurrentUser("ann@example.test");
    SetMaxIdleTime(300);
    DeviceNodeSetLanOnly(true);  // preload connects fail at once
    g_connects = 0;
    g_starts = 0;
    SetDeviceOpenerFactory([](QWidget* parent, DeviceOpenUi* ui) { return new FakeOpener(parent, ui); });
    SetDeviceListSource({[this](DeviceNodeList* nodes) { return Load(nodes); },
                         [this](const std::string& url, const std::string&) { return Download(url); }});
  }
  void TearDown() override {
    SetDeviceListSource({});
    SetDeviceOpenerFactory(nullptr);
    SetMessageBoxHook(nullptr);
    SetMenuHook(nullptr);
    SetMainWindowSkinPath("");
    CloudSetDeployment(CloudDeployment());
    DeviceNodeSetLanOnly(false);
    ClearUiLanguageOverride();
    SetAppDataFolder(".");
  }
  virtual int Load(DeviceNodeList* nodes) {
    std::this_thread::sleep_for(std::chrono::milliseconds(load_ms_));
    nodes->push_back(FakeNode("11", "CAM-A", "ipc", 1));
    nodes->push_back(FakeNode("12", "CAM-LP", "lpsim", 1));
    nodes->push_back(FakeNode("13", "CAM-OFF", "ipc", 0));
    nodes->push_back(FakeNode("14", "CAM-B", "wifi", 1));
    return 0;
  }
  int Download(const std::string& url) {
    downloads_.fetch_add(1);
    // A download in flight until the window stops the pass (a fail-safe of 60 s).
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (hold_until_stopped_ && ThumbnailPassRunning() && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return -1;
  }
  void WaitLoaded(CVelmoraDlg* w) {
    PumpUntil([&] { return w->device_list()->count() > 0 && !w->DeviceListThreadRunning(); });
    QApplication::processEvents();
  }
  QMouseEvent Mouse(QEvent::Type type, QWidget* w, const QPoint& local, Qt::MouseButtons buttons) {
    const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
    return QMouseEvent(type, QPointF(local), QPointF(w->mapToGlobal(local)), button, buttons, Qt::NoModifier);
  }

  TempDir data_{"velmora_main"};
  int load_ms_ = 50;
  bool hold_until_stopped_ = false;
  std::atomic<int> downloads_{0};
};

TEST_F(MainWindowTest, TheListLoadsInTheBackgroundWithPreloadsGroupsAndThePass) {
  apptest::WriteFile(data_ / "config.ini", "[config]\nenable_preload=1\n");
  apptest::WriteFile(data_ / "ann@example.test-group.txt", "+Home\n\tCAM-B\n");
  load_ms_ = 300;
  TestDlg w;
  ASSERT_TRUE(w.skin_loaded());
  // Loading: the window is disabled and the toast says so.
  EXPECT_FALSE(w.isEnabled());
  EXPECT_TRUE(w.toast()->isVisible());
  EXPECT_EQ(w.toast()->text(), "Loading device list ...");
  EXPECT_EQ(w.device_list()->count(), 0);
  WaitLoaded(&w);
  EXPECT_TRUE(w.isEnabled());
  EXPECT_FALSE(w.toast()->isVisible());
  ASSERT_EQ(w.device_list()->count(), 4);
  EXPECT_EQ(w.device_list()->item(2)->text(), "CAM-OFF");
  EXPECT_EQ(w.device_list()->RowDeviceIndex(2), 2);
  EXPECT_EQ(w.device_list()->rect().height() > 0, true);
  // The pass went over every device and the refresh button is back.
  EXPECT_EQ(downloads_.load(), 4);
  EXPECT_TRUE(w.GetButtonState(w.IndexFromId(1001)) & kBtnEnabled);
  // Preload: only online devices that are not low power got a connect (and a session object).
  const DeviceNodeList& nodes = ProcessDeviceNodes();
  ASSERT_EQ(nodes.size(), 4u);
  for (DeviceNode* n : nodes) n->JoinConnectThread();
  EXPECT_NE(nodes[0]->PeekP2pClient(), nullptr);
  EXPECT_EQ(nodes[1]->PeekP2pClient(), nullptr) << "low power";
  EXPECT_EQ(nodes[2]->PeekP2pClient(), nullptr) << "offline";
  EXPECT_NE(nodes[3]->PeekP2pClient(), nullptr);
  // The groups file filled the tree: Home with CAM-B, the rest at the root.
  QTreeWidget* tree = w.tree();
  EXPECT_FALSE(tree->isVisible());
  QStringList top;
  for (int i = 0; i < tree->topLevelItemCount(); ++i) top << tree->topLevelItem(i)->text(0);
  EXPECT_TRUE(top.contains("Home")) << top.join(",").toStdString();
  EXPECT_EQ(tree->topLevelItemCount(), 4);
  // No thumbnail came (the downloads failed): the rows hold their text lines without a gap below them.
  EXPECT_EQ(w.device_list()->visualItemRect(w.device_list()->item(1)).height(),
            DeviceRowHeight(w.device_list()->RowView(1)));
  EXPECT_LT(w.device_list()->visualItemRect(w.device_list()->item(1)).height(), kDeviceRowHeight);
}

TEST_F(MainWindowTest, AccountsOf24DevicesGetNoPreloadAndNoThumbnails) {
  apptest::WriteFile(data_ / "config.ini", "[config]\nenable_preload=1\n");
  SetDeviceListSource({[](DeviceNodeList* nodes) {
                         for (int i = 0; i < 24; ++i)
                           nodes->push_back(FakeNode(std::to_string(i), "C" + std::to_string(i), "ipc", 1));
                         return 0;
                       },
                       [this](const std::string& url, const std::string&) { return Download(url); }});
  CVelmoraDlg w;
  WaitLoaded(&w);
  EXPECT_EQ(w.device_list()->count(), 24);
  EXPECT_EQ(downloads_.load(), 0);
  for (DeviceNode* n : ProcessDeviceNodes()) EXPECT_EQ(n->PeekP2pClient(), nullptr);
}

TEST_F(MainWindowTest, ClosingDuringTheThumbnailPassStopsItAfterTheCurrentDevice) {
  hold_until_stopped_ = true;
  CVelmoraDlg w;
  w.show();
  PumpUntil([&] { return downloads_.load() >= 1; });
  ASSERT_TRUE(w.DeviceListThreadRunning());
  w.close();
  EXPECT_FALSE(w.DeviceListThreadRunning());
  EXPECT_EQ(downloads_.load(), 1);
  EXPECT_TRUE(ProcessDeviceNodes().empty());
  EXPECT_EQ(w.device_list()->count(), 0);
}

TEST_F(MainWindowTest, SettingsMenuShowsTheTestItemsInEnglishToo) {
  CVelmoraDlg w;
  WaitLoaded(&w);
  QMenu menu;
  w.FillSettingsMenu(&menu);
  std::vector<int> ids;
  QMenu* test = nullptr;
  for (QAction* a : menu.actions()) {
    if (a->menu()) test = a->menu();
    ids.push_back(a->isSeparator() ? 0 : a->data().toInt());
  }
  EXPECT_EQ(ids, (std::vector<int>{ID_SET_IDLE, 0, ID_VIEW_LIST, ID_VIEW_TREE, 0, ID_APP_ABOUT, 0}));
  EXPECT_EQ(menu.actions()[0]->text(), "&Interval to auto-close for 4G camera ...");
  EXPECT_TRUE(menu.actions()[2]->isChecked());
  EXPECT_FALSE(menu.actions()[3]->isChecked());
  ASSERT_NE(test, nullptr);
  EXPECT_EQ(test->title(), "For Test Only");
  ASSERT_EQ(test->actions().size(), 1);
  EXPECT_EQ(test->actions()[0]->data().toInt(), ID_TEST_MAIN_STREAM);
  EXPECT_FALSE(test->actions()[0]->isChecked());

  // The test flag toggles; the tree view is chosen through the menu.
  SetMenuHook([](QMenu*) { return int(ID_TEST_MAIN_STREAM); });
  w.OnCommand(1012);
  EXPECT_TRUE(MainStreamForSubPictures());
  w.OnCommand(ID_TEST_MAIN_STREAM);
  EXPECT_FALSE(MainStreamForSubPictures());
  w.show();
  w.OnCommand(ID_VIEW_TREE);
  EXPECT_EQ(w.device_view(), 1);
  EXPECT_TRUE(w.tree()->isVisible());
  EXPECT_FALSE(w.device_list()->isVisible());
  EXPECT_EQ(ReadConfigInt("config", "devview", -1), 1);
  QMenu again;
  w.FillSettingsMenu(&again);
  EXPECT_TRUE(again.actions()[3]->isChecked());
  w.OnCommand(ID_VIEW_LIST);
  EXPECT_TRUE(w.device_list()->isVisible());
  EXPECT_EQ(ReadConfigInt("config", "devview", -1), 0);

  // Chinese keeps the same items.
  SetUiLanguageOverride(kLangChinese);
  QMenu zh;
  w.FillSettingsMenu(&zh);
  EXPECT_EQ(zh.actions().size(), menu.actions().size());
  EXPECT_EQ(zh.actions().back()->menu()->actions()[0]->data().toInt(), ID_TEST_MAIN_STREAM);
}

// What the window shows at a size, by mode: every visible button, text and child control, as rectangles.
std::vector<std::pair<QString, QRect>> VisibleParts(CVelmoraDlg& w) {
  std::vector<std::pair<QString, QRect>> parts;
  auto qrect = [](const SkinRect& r) {
    return QRect(QPoint(r.left, r.top), QPoint(r.right - 1, r.bottom - 1));
  };
  for (int i = 0; i < w.GetButtonCount(); ++i) {
    if (w.GetButtonState(i) & kBtnHidden) continue;
    SkinRect r;
    uint32_t flags = 0;
    w.GetButtonRect(i, &r, &flags);
    parts.emplace_back(QStringLiteral("button %1").arg(w.IdFromIndex(i)), qrect(r));
  }
  for (int i = 0; i < static_cast<int>(w.skin().statics.size()); ++i) {
    if (w.skin().statics[i].kind != kStaticText) continue;
    SkinRect r;
    uint32_t flags = 0;
    w.GetStaticRect(i, &r, &flags);
    parts.emplace_back(QStringLiteral("text %1").arg(QString::fromStdString(w.skin().statics[i].text.text)),
                       qrect(r));
  }
  for (QWidget* c : {static_cast<QWidget*>(w.device_list()), static_cast<QWidget*>(w.tree()),
                     static_cast<QWidget*>(w.grid()), static_cast<QWidget*>(w.timeline())})
    if (c->isVisibleTo(&w)) parts.emplace_back(c->objectName(), c->geometry());
  return parts;
}

// The window cannot be made smaller than its minimum, and there, in live mode with every button of a
// multi-lens camera and in playback with the date and speed buttons, no two parts overlap and none is cut.
TEST_F(MainWindowTest, AtItsMinimumSizeNothingOverlapsOrIsCut) {
  for (UiLanguage lang : {kLangEnglish, kLangChinese}) {
    SCOPED_TRACE(lang);
    SetUiLanguageOverride(lang);
    CVelmoraDlg w;
    WaitLoaded(&w);
    w.show();
    w.resize(500, 350);
    QApplication::processEvents();
    EXPECT_EQ(w.size(), QSize(kMinWindowWidth, kMinWindowHeight));
    for (int mode : {kPlayLive, kPlaySd}) {
      SCOPED_TRACE(mode);
      w.SwitchPlayMode(mode);
      if (mode == kPlayLive)
        for (int id : {1110, 1111, 1113}) w.SetButtonVisible(w.IndexFromId(id), true);
      QApplication::processEvents();
      const auto parts = VisibleParts(w);
      ASSERT_GT(parts.size(), 15u);
      if (const char* dir = getenv("VELMORA_SHOT_DIR"))
        w.grab().save(QStringLiteral("%1/minimum-size-%2-%3.png")
                          .arg(dir, mode == kPlayLive ? "live" : "sd", lang == kLangChinese ? "zh" : "en"));
      for (size_t i = 0; i < parts.size(); ++i) {
        EXPECT_TRUE(w.rect().contains(parts[i].second)) << parts[i].first.toStdString() << " is cut";
        for (size_t j = i + 1; j < parts.size(); ++j)
          EXPECT_FALSE(parts[i].second.intersects(parts[j].second))
              << parts[i].first.toStdString() << " overlaps " << parts[j].first.toStdString();
      }
    }
  }
}

TEST_F(MainWindowTest, TooltipsAndTheSplitCommands) {
  {
    CVelmoraDlg w;
    WaitLoaded(&w);
    EXPECT_EQ(w.GetTooltipText(w.IndexFromId(1002)), "Split 2x2");
    EXPECT_EQ(w.GetTooltipText(w.IndexFromId(1001)), "Device List");
    // The caption's buttons: settings, data folder, pictures, log-out and the window's own.
    for (int id : {1012, 1000, 1011, 1006, 1005, 1004, 1003})
      EXPECT_FALSE(w.GetTooltipText(w.IndexFromId(id)).isEmpty()) << id;
    EXPECT_EQ(w.GetTooltipText(w.IndexFromId(1012)), "Settings");
    // view defaults to 1.
    EXPECT_EQ(w.grid_size(), 1);
    EXPECT_EQ(w.grid()->GetPaneCount(), 1);
    EXPECT_FALSE(w.GetButtonState(w.IndexFromId(1002)) & kBtnChecked);
    w.OnCommand(ID_VIEW_2X2);
    EXPECT_EQ(w.grid()->GetPaneCount(), 4);
    EXPECT_TRUE(w.GetButtonState(w.IndexFromId(1002)) & kBtnChecked);
    EXPECT_EQ(ReadConfigInt("config", "view", 0), 2);
    // Devices in panes 0 and 2; back to 1 × 1 only the first stays.
    w.OpenDeviceInPane(ProcessDeviceNodes()[0], 0);
    w.OpenDeviceInPane(ProcessDeviceNodes()[3], 2);
    w.OnCommand(ID_VIEW_1X1);
    EXPECT_EQ(w.grid()->GetPaneCount(), 1);
    EXPECT_EQ(w.grid()->Pane(0)->GetDevice(), ProcessDeviceNodes()[0]);
    EXPECT_EQ(w.grid()->Pane(2)->GetDevice(), nullptr);
    EXPECT_EQ(ReadConfigInt("config", "view", 0), 1);
    // The button: checked after the click means 2 × 2.
    w.SetButtonChecked(w.IndexFromId(1002), true);
    w.OnCommand(1002);
    EXPECT_EQ(w.grid_size(), 2);
  }
  // A new window takes the saved size.
  CVelmoraDlg second;
  EXPECT_EQ(second.grid()->GetPaneCount(), 4);
}

// The window's own bar: the pointer hovers the split button, then jumps to the gear and clicks there with no
// motion in between. The gear's menu opens; the grid and its playing panes stay as they were.
TEST_F(MainWindowTest, AClickActsOnTheButtonUnderThePointerNotTheOneHoveredBefore) {
  for (UiLanguage lang : {kLangEnglish, kLangChinese}) {
    SCOPED_TRACE(lang == kLangEnglish ? "English" : "Chinese");
    SetUiLanguageOverride(lang);
    WriteConfigInt("config", "view", 2);
    CVelmoraDlg w;
    w.show();
    WaitLoaded(&w);
    for (int i = 0; i < 3; ++i) w.OpenDeviceInPane(ProcessDeviceNodes()[i == 2 ? 3 : i], i);
    ASSERT_EQ(w.grid()->GetPaneCount(), 4);
    auto centre = [&w](int id) {
      SkinRect r;
      uint32_t flags = 0;
      EXPECT_TRUE(w.GetButtonRect(w.IndexFromId(id), &r, &flags)) << id;
      return QPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2);
    };
    auto send = [&w](QEvent::Type type, QPoint p, Qt::MouseButton button, Qt::MouseButtons held) {
      QMouseEvent e(type, p, w.mapToGlobal(p), button, held, {});
      QApplication::sendEvent(&w, &e);
    };
    int menus = 0;
    SetMenuHook([&menus](QMenu*) {
      ++menus;
      return 0;
    });
    send(QEvent::MouseMove, centre(1002), Qt::NoButton, Qt::NoButton);
    EXPECT_EQ(w.current_button(), w.IndexFromId(1002));
    send(QEvent::MouseButtonPress, centre(1012), Qt::LeftButton, Qt::LeftButton);
    send(QEvent::MouseButtonRelease, centre(1012), Qt::LeftButton, Qt::NoButton);
    PumpUntil([&] { return menus > 0; });
    EXPECT_EQ(menus, 1) << "the gear's menu did not open";
    EXPECT_EQ(w.grid()->GetPaneCount(), 4);
    EXPECT_TRUE(w.GetButtonState(w.IndexFromId(1002)) & kBtnChecked);
    for (int i = 0; i < 3; ++i) EXPECT_NE(w.grid()->Pane(i)->GetDevice(), nullptr) << i;
    // Pressed on the split button and let go beside it: no toggle either.
    send(QEvent::MouseButtonPress, centre(1002), Qt::LeftButton, Qt::LeftButton);
    send(QEvent::MouseButtonRelease, centre(1012), Qt::LeftButton, Qt::NoButton);
    QApplication::processEvents();
    EXPECT_EQ(w.grid()->GetPaneCount(), 4);
    EXPECT_EQ(menus, 1);
    SetMenuHook(nullptr);
  }
}

// The states a user reads in the whole window, in both languages: cameras whose uuids differ only in a few
// characters, offline ones over bright thumbnails, the selected row of each state, and a pane whose reconnect
// failed, with its words and a play bar that acts on nothing but the close. VELMORA_SHOT_DIR set: pictures of
// the window are saved there (under Xvfb they are as shown).
TEST_F(MainWindowTest, TheStatesAUserReadsInTheWholeWindow) {
  const char* kNames[] = {"Front door", "Garden", "Driveway", "Living room", "Garage"};
  SetDeviceListSource({[&kNames](DeviceNodeList* nodes) {
                         for (int i = 0; i < 5; ++i) {
                           const std::string uuid = "VLM-00050" + std::to_string(i + 1) + "-CAM";
                           nodes->push_back(FakeNode(std::to_string(501 + i), uuid, "ipc", i == 2 || i == 4 ? 0 : 1));
                           nodes->back()->Info().name = kNames[i];
                         }
                         return 0;
                       },
                       [](const std::string&, const std::string& path) {
                         // A bright scene: a pale sky over a sunlit wall.
                         QImage img(384, 216, QImage::Format_RGB32);
                         img.fill(QColor(0xF4, 0xF6, 0xF8));
                         QPainter p(&img);
                         p.fillRect(0, 120, 384, 96, QColor(0xE8, 0xE0, 0xC8));
                         p.end();
                         QDir().mkpath(QFileInfo(QString::fromStdString(path)).path());
                         return img.save(QString::fromStdString(path), "JPG", 90) ? 0 : -1;
                       }});
  const char* shots = getenv("VELMORA_SHOT_DIR");
  for (UiLanguage lang : {kLangEnglish, kLangChinese}) {
    const char* tag = lang == kLangChinese ? "zh" : "en";
    SCOPED_TRACE(tag);
    SetUiLanguageOverride(lang);
    WriteConfigInt("config", "view", 2);
    CVelmoraDlg w;
    w.show();
    w.resize(1280, 800);
    WaitLoaded(&w);
    CDeviceListCtrl* list = w.device_list();
    ASSERT_EQ(list->count(), 5);
    PumpUntil([&] {
      for (int r = 0; r < list->count(); ++r)
        if (list->RowView(r).thumbnail.isNull()) return false;
      return true;
    });
    // Every row's uuid line tells its camera apart, and the tooltip holds it whole.
    const QFontMetrics fm(DeviceRowFont());
    QStringList shown;
    for (int r = 0; r < list->count(); ++r) {
      shown << DeviceRowUuidText(list->RowView(r), fm, kThumbLeft - kRowTextInset - 2);
      EXPECT_TRUE(list->item(r)->toolTip().endsWith(list->item(r)->text())) << r;
    }
    shown.removeDuplicates();
    EXPECT_EQ(shown.size(), 5) << shown.join(' ').toStdString();

    // A pane whose reconnect failed: its device stays, its words say the camera was out of reach, and the
    // play bar acts on nothing but the close.
    DeviceNode* gone = ProcessDeviceNodes()[0];
    ASSERT_EQ(w.OpenDeviceInPane(gone, 0), 0);
    w.OpenDeviceInPane(ProcessDeviceNodes()[1], 1);
    CVideoWnd* pane = w.grid()->Pane(0);
    pane->SetState(kPaneReconnectFailed, -24);
    w.grid()->SelectPane(0);
    w.UpdateToolbarState();
    QApplication::processEvents();
    EXPECT_EQ(pane->GetDevice(), gone);
    EXPECT_TRUE(pane->StatusText().startsWith(UiText("The camera could not be reached.", "无法连接到摄像机。")))
        << pane->StatusText().toStdString();
    for (int id : {1103, 1104, 1105, 1112, 1101})
      EXPECT_FALSE(w.GetButtonState(w.IndexFromId(id)) & kBtnEnabled) << "button " << id;
    EXPECT_TRUE(w.GetButtonState(w.IndexFromId(1106)) & kBtnEnabled) << "the close";
    EXPECT_FALSE(w.GetButtonState(w.IndexFromId(1104)) & kBtnChecked) << "the speaker is lit";

    // The selected row of each state, online and offline: its text colour is drawn on the selected fill.
    for (int r : {1, 2}) {
      list->setCurrentRow(r);
      QApplication::processEvents();
      const DeviceRowView v = list->RowView(r);
      ASSERT_TRUE(v.selected);
      const QImage img = w.grab().toImage();
      const QRect row = list->visualItemRect(list->item(r)).translated(list->mapTo(&w, QPoint(0, 0)));
      int text = 0, fill = 0;
      for (int y = row.top(); y <= row.bottom(); ++y)
        for (int x = row.left(); x < row.left() + kThumbLeft; ++x) {
          const QRgb c = img.pixel(x, y) & 0xFFFFFF;
          text += c == DeviceRowTextColour(v);
          fill += c == kRowSelectedFill;
        }
      EXPECT_GT(text, 20) << "row " << r;
      EXPECT_GT(fill, 500) << "row " << r;
      if (shots)
        img.save(QStringLiteral("%1/window-%2-selected-%3.png").arg(shots, tag, v.online ? "online" : "offline"));
    }
    if (shots) {
      const QRect at = list->geometry().united(w.grid()->geometry());
      w.grab(at).save(QStringLiteral("%1/window-%2-list-and-panes.png").arg(shots, tag));
    }
  }
  ClearUiLanguageOverride();
}

TEST_F(MainWindowTest, ListRowsOpenByDoubleClickAndByDragOntoAPane) {
  CVelmoraDlg w;
  w.show();
  WaitLoaded(&w);
  w.OnCommand(ID_VIEW_2X2);
  QApplication::processEvents();
  // Drag row 3 onto pane 2.
  w.BeginListDrag(3);
  ASSERT_TRUE(w.grid()->Capturing());
  CVideoWnd* pane2 = w.grid()->Pane(2);
  w.grid()->CaptureMove(pane2->mapToGlobal(pane2->rect().center()));
  EXPECT_EQ(w.grid()->DropTarget(), pane2);
  w.grid()->CaptureRelease();
  EXPECT_EQ(pane2->GetDevice(), ProcessDeviceNodes()[3]);
  EXPECT_FALSE(pane2->DropHighlight());
  // A double-click opens row 0 in the first free pane.
  QListWidgetItem* item = w.device_list()->item(0);
  emit w.device_list()->itemDoubleClicked(item);
  EXPECT_EQ(w.grid()->Pane(0)->GetDevice(), ProcessDeviceNodes()[0]);
  // Both went through the opener: connected and started live.
  EXPECT_EQ(g_connects.load(), 2);
  EXPECT_EQ(g_starts.load(), 2);
  EXPECT_EQ(w.grid()->GetSelectedPane(), w.grid()->Pane(0));
}

// Panes whose frame the window draws in the selected colour all round: a pane's frame shares its sides with
// its neighbours', so only a lit frame is lit on all four.
std::vector<int> LitPanes(CVelmoraDlg& w) {
  CVideoListPane* grid = w.grid();
  const QImage img = grid->grab().toImage();
  std::vector<int> lit;
  for (int i = 0; i < grid->GetPaneCount(); ++i) {
    const QRect r = grid->Pane(i)->GridRect();
    const QPoint sides[] = {{r.left() - 1, r.center().y()}, {r.right() + 1, r.center().y()},
                            {r.center().x(), r.top() - 1}, {r.center().x(), r.bottom() + 1}};
    int on = 0;
    for (const QPoint& p : sides) on += (img.pixel(p) & 0xFFFFFF) == kGridFrameSelected;
    if (on == 4) lit.push_back(i);
  }
  return lit;
}

// The device list's lit rows and the tree's lit device items (by device uuid).
std::vector<int> LitRows(CVelmoraDlg& w) {
  std::vector<int> rows;
  for (int r = 0; r < w.device_list()->count(); ++r)
    if (w.device_list()->item(r)->isSelected()) rows.push_back(r);
  return rows;
}
std::vector<std::string> LitTreeItems(CVelmoraDlg& w) {
  std::vector<std::string> items;
  for (QTreeWidgetItem* it : w.tree()->selectedItems()) {
    const CDeviceGroupTree::ItemData* d = CDeviceGroupTree::DataOf(it);
    items.push_back(d && d->device ? d->device->uuid : it->text(0).toStdString());
  }
  return items;
}

TEST_F(MainWindowTest, OnePaneIsSelectedWithItsDevicesRowAlsoAfterPlayback) {
  apptest::WriteFile(data_ / "ann@example.test-group.txt", "+Home\n\tCAM-B\n");
  const char* shots = getenv("VELMORA_SHOT_DIR");
  for (UiLanguage lang : {kLangEnglish, kLangChinese}) {
    const char* tag = lang == kLangChinese ? "zh" : "en";
    SetUiLanguageOverride(lang);
    CVelmoraDlg w;
    w.show();
    w.resize(1280, 800);
    WaitLoaded(&w);
    w.OnCommand(ID_VIEW_2X2);
    auto click = [&w](int id) { w.OnButtonEvent(w.IndexFromId(id), kBtnEventClick); };
    // A user's click on a pane: press and release inside it.
    auto click_pane = [&](int i) {
      CVideoWnd* pane = w.grid()->Pane(i);
      const QPoint at = pane->rect().center();
      QMouseEvent press = Mouse(QEvent::MouseButtonPress, pane, at, Qt::LeftButton);
      QMouseEvent release = Mouse(QEvent::MouseButtonRelease, pane, at, Qt::NoButton);
      QApplication::sendEvent(pane, &press);
      QApplication::sendEvent(pane, &release);
      QApplication::processEvents();
    };
    auto shot = [&](const char* state) {
      if (shots) w.grab().save(QStringLiteral("%1/select-%2-%3.png").arg(shots, tag, state));
    };
    // CAM-A (row 0) in pane 0, CAM-B (row 3, in group Home) in pane 1.
    auto open_two = [&] {
      emit w.device_list()->itemDoubleClicked(w.device_list()->item(0));
      emit w.device_list()->itemDoubleClicked(w.device_list()->item(3));
      QApplication::processEvents();
      ASSERT_EQ(w.grid()->Pane(0)->GetDevice(), ProcessDeviceNodes()[0]);
      ASSERT_EQ(w.grid()->Pane(1)->GetDevice(), ProcessDeviceNodes()[3]);
    };
    open_two();

    // Each pane selected in turn: its frame alone is lit, with its device's row and tree item; an empty
    // pane lights none.
    const struct {
      int pane;
      std::vector<int> rows;
      std::vector<std::string> tree;
    } kSelect[] = {{1, {3}, {"CAM-B"}}, {0, {0}, {"CAM-A"}}, {3, {}, {}}, {1, {3}, {"CAM-B"}}};
    for (const auto& c : kSelect) {
      SCOPED_TRACE(std::string(tag) + " pane " + std::to_string(c.pane));
      click_pane(c.pane);
      EXPECT_EQ(LitPanes(w), std::vector<int>{c.pane});
      EXPECT_EQ(LitRows(w), c.rows);
      EXPECT_EQ(LitTreeItems(w), c.tree);
    }
    shot("live");
    // Its device closed (1106), the selected pane lights no row; opened again, the row is back.
    click(1106);
    EXPECT_EQ(w.grid()->Pane(1)->GetDevice(), nullptr);
    EXPECT_EQ(LitRows(w), std::vector<int>{});
    emit w.device_list()->itemDoubleClicked(w.device_list()->item(3));
    QApplication::processEvents();
    ASSERT_EQ(w.grid()->Pane(1)->GetDevice(), ProcessDeviceNodes()[3]);
    EXPECT_EQ(LitRows(w), std::vector<int>{3});

    // From SD-card and from cloud playback back to live, pane 1 selected before: one pane is lit.
    for (int mode : {1008, 1009}) {
      SCOPED_TRACE(std::string(tag) + " mode button " + std::to_string(mode));
      click_pane(1);
      EXPECT_EQ(LitRows(w), std::vector<int>{3});
      click(mode);
      QApplication::processEvents();
      EXPECT_EQ(LitPanes(w), std::vector<int>{0});
      EXPECT_EQ(LitRows(w), std::vector<int>{}) << "the panes are empty in playback";
      click(1007);
      QApplication::processEvents();
      ASSERT_EQ(w.grid()->GetPaneCount(), 4);
      EXPECT_EQ(LitPanes(w), std::vector<int>{0});
      EXPECT_EQ(LitRows(w), std::vector<int>{});
      if (mode == 1008) shot("back-from-sd");
      // Opened again, selection and rows follow each other as before.
      open_two();
      click_pane(0);
      EXPECT_EQ(LitPanes(w), std::vector<int>{0});
      EXPECT_EQ(LitRows(w), std::vector<int>{0});
      click_pane(1);
      EXPECT_EQ(LitPanes(w), std::vector<int>{1});
      EXPECT_EQ(LitRows(w), std::vector<int>{3});
      if (mode == 1009) shot("back-from-cloud-reopened");
    }
  }
  ClearUiLanguageOverride();
}

TEST_F(MainWindowTest, ToolbarClicksReachTheOpenerTheTimelineAndTheSelectedPane) {
  CVelmoraDlg w;
  w.show();
  WaitLoaded(&w);
  auto click = [&w](int id) { w.OnButtonEvent(w.IndexFromId(id), kBtnEventClick); };
  auto visible = [&w](int id) { return !(w.GetButtonState(w.IndexFromId(id)) & kBtnHidden); };
  ASSERT_NE(w.timeline(), nullptr);
  EXPECT_FALSE(w.timeline()->isVisible());
  EXPECT_TRUE(visible(1101));
  EXPECT_FALSE(visible(1010));

  // Opened live: the toolbar follows the selected pane (close enabled).
  emit w.device_list()->itemDoubleClicked(w.device_list()->item(0));
  EXPECT_EQ(g_connects.load(), 1);
  ASSERT_EQ(w.grid()->GetSelectedPane(), w.grid()->Pane(0));
  w.UpdateToolbarState();
  EXPECT_TRUE(w.GetButtonState(w.IndexFromId(1106)) & kBtnEnabled);
  // Close video (1106) goes through the play controls and the pane control to the opener.
  click(1106);
  EXPECT_EQ(w.grid()->Pane(0)->GetDevice(), nullptr);
  EXPECT_FALSE(w.GetButtonState(w.IndexFromId(1106)) & kBtnEnabled);

  // SD-card mode (1008): one pane, the timeline, date and speed buttons; no pan-tilt pad.
  w.OnCommand(ID_VIEW_2X2);
  click(1008);
  EXPECT_EQ(w.play_mode(), kPlaySd);
  EXPECT_EQ(w.play_controls()->play_mode(), kPlaySd);
  EXPECT_EQ(w.grid()->GetPaneCount(), 1);
  EXPECT_TRUE(w.timeline()->isVisible());
  EXPECT_TRUE(visible(1010));
  EXPECT_TRUE(visible(1107));
  EXPECT_FALSE(visible(1101));
  EXPECT_TRUE(w.GetButtonState(w.IndexFromId(1008)) & kBtnChecked);
  // Opened in SD mode the device's day is queried at once; a day picked in the picker (button 1010) is
  // queried again on the first pane (both end in the box of a device without SD card here).
  std::vector<QString> boxes;
  SetMessageBoxHook([&boxes](QWidget*, const QString& text, const QString&, UiBoxIcon) {
    boxes.push_back(text);
    return IDOK;
  });
  emit w.device_list()->itemDoubleClicked(w.device_list()->item(0));
  EXPECT_EQ(w.grid()->Pane(0)->GetDevice(), ProcessDeviceNodes()[0]);
  EXPECT_EQ(boxes.size(), 1u);
  click(1010);
  EXPECT_TRUE(w.date_picker()->isVisible());
  static_cast<CmyMonthCalCtrl*>(w.date_picker())->Select(QDate::currentDate().addDays(-1));
  EXPECT_FALSE(w.date_picker()->isVisible());
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[1], NoSdCardText());
  SetMessageBoxHook(nullptr);
  // Back to live hides timeline and picker, and the grid is 2 x 2 again.
  click(1010);
  click(1007);
  EXPECT_EQ(w.play_mode(), kPlayLive);
  EXPECT_FALSE(w.timeline()->isVisible());
  EXPECT_FALSE(w.date_picker()->isVisible());
  EXPECT_EQ(w.grid()->GetPaneCount(), 4);
  EXPECT_TRUE(visible(1101));
  EXPECT_FALSE(visible(1010));
}

TEST_F(MainWindowTest, ContextMenusOfTheListAndTheTree) {
  apptest::WriteFile(data_ / "ann@example.test-group.txt", "+Home\n\tCAM-B\n+Empty\n");
  CVelmoraDlg w;
  w.show();
  WaitLoaded(&w);
  // A device of the service: copy only; one added by hand: copy and modify.
  QMenu service;
  ASSERT_TRUE(w.FillListMenu(&service, 0));
  ASSERT_EQ(service.actions().size(), 1);
  EXPECT_EQ(service.actions()[0]->data().toInt(), ID_COPY_UUID);
  ProcessDeviceNodes()[1]->Info().id.clear();
  QMenu by_hand;
  ASSERT_TRUE(w.FillListMenu(&by_hand, 1));
  ASSERT_EQ(by_hand.actions().size(), 2);
  EXPECT_EQ(by_hand.actions()[1]->data().toInt(), ID_MODIFY_DEVICE);
  EXPECT_FALSE(w.FillListMenu(&by_hand, 17)) << "no row, no menu";
  SetMenuHook([](QMenu*) { return int(ID_COPY_UUID); });
  w.ShowListContextMenu(w.device_list()->visualItemRect(w.device_list()->item(2)).center());
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "CAM-OFF");

  // The tree: a device item has no menu; empty space has one with delete and rename disabled.
  w.OnCommand(ID_VIEW_TREE);
  QApplication::processEvents();
  QTreeWidget* tree = w.tree();
  QTreeWidgetItem* home = nullptr;
  QTreeWidgetItem* empty = nullptr;
  for (int i = 0; i < tree->topLevelItemCount(); ++i) {
    if (tree->topLevelItem(i)->text(0) == "Home") home = tree->topLevelItem(i);
    if (tree->topLevelItem(i)->text(0) == "Empty") empty = tree->topLevelItem(i);
  }
  ASSERT_TRUE(home && empty);
  home->setExpanded(true);
  QApplication::processEvents();
  ASSERT_GT(home->childCount(), 0);
  QMenu none;
  EXPECT_FALSE(w.FillTreeMenu(&none, tree->visualItemRect(home->child(0)).center()));
  QMenu space;
  ASSERT_TRUE(w.FillTreeMenu(&space, QPoint(10, tree->viewport()->height() - 3)));
  ASSERT_EQ(space.actions().size(), 3);
  EXPECT_TRUE(space.actions()[0]->isEnabled());
  EXPECT_FALSE(space.actions()[1]->isEnabled());
  EXPECT_FALSE(space.actions()[2]->isEnabled());
  QRect label = tree->visualItemRect(empty);
  QMenu group;
  ASSERT_TRUE(w.FillTreeMenu(&group, QPoint(label.left() + 24, label.center().y())));
  EXPECT_TRUE(group.actions()[1]->isEnabled());
  // Delete the group through its menu: the file no longer names it.
  SetMenuHook([](QMenu*) { return int(ID_DELETE_GROUP); });
  w.ShowTreeContextMenu(QPoint(label.left() + 24, label.center().y()));
  EXPECT_EQ(apptest::ReadFile(data_ / "ann@example.test-group.txt").find("Empty"), std::string::npos);
}

TEST_F(MainWindowTest, ATreeDragMovesADeviceIntoAGroup) {
  apptest::WriteFile(data_ / "ann@example.test-group.txt", "+Home\n");
  CVelmoraDlg w;
  w.OnCommand(ID_VIEW_TREE);
  w.show();
  WaitLoaded(&w);
  QTreeWidget* tree = w.tree();
  QTreeWidgetItem* home = nullptr;
  QTreeWidgetItem* cam = nullptr;
  for (int i = 0; i < tree->topLevelItemCount(); ++i) {
    QTreeWidgetItem* it = tree->topLevelItem(i);
    if (it->text(0) == "Home") home = it;
    if (it->text(0).contains("CAM-A")) cam = it;
  }
  ASSERT_TRUE(home && cam);
  EXPECT_FALSE(w.BeginTreeDrag(home)) << "groups are not dragged";
  ASSERT_TRUE(w.BeginTreeDrag(cam));
  // Over another device: no target; over the group: the target.
  QTreeWidgetItem* other = tree->topLevelItem(tree->indexOfTopLevelItem(cam) == 1 ? 2 : 1);
  w.TreeDragMove(tree->viewport()->mapToGlobal(tree->visualItemRect(other).center()));
  if (CDeviceGroupTree::DataOf(other)->kind == 1) {
    EXPECT_EQ(w.TreeDropTarget(), nullptr);
  }
  w.TreeDragMove(tree->viewport()->mapToGlobal(tree->visualItemRect(home).center()));
  EXPECT_EQ(w.TreeDropTarget(), home);
  w.EndTreeDrag(true);
  EXPECT_FALSE(w.TreeDragging());
  // The item is made anew under the group.
  ASSERT_EQ(home->childCount(), 1);
  EXPECT_TRUE(home->child(0)->text(0).contains("CAM-A"));
  EXPECT_NE(apptest::ReadFile(data_ / "ann@example.test-group.txt").find("\tCAM-A"), std::string::npos);
}

TEST_F(MainWindowTest, HitTestTable) {
  const int w = 1280, h = 800;
  const struct {
    int x, y;
    bool button;
    int hit;
  } kCases[] = {
      {0, 0, false, HTTOPLEFT},          {4, 4, false, HTTOPLEFT},     {5, 4, false, HTTOP},
      {1275, 2, false, HTTOP},           {1276, 2, false, HTTOPRIGHT}, {600, 5, false, HTCAPTION},
      {600, 31, false, HTCAPTION},       {600, 20, true, HTCLIENT},    {600, 32, false, HTCLIENT},
      {1265, 785, false, HTBOTTOMRIGHT}, {1264, 796, false, HTBOTTOM}, {3, 796, false, HTBOTTOMLEFT},
      {4, 796, false, HTBOTTOM},         {4, 400, false, HTLEFT},      {5, 400, false, HTCLIENT},
      {1276, 400, false, HTRIGHT},       {1275, 400, false, HTCLIENT}, {2, 2, true, HTTOPLEFT},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(MainWindowHitTest(QPoint(c.x, c.y), w, h, c.button), c.hit) << c.x << "," << c.y;
}

TEST_F(MainWindowTest, TheCaptionMovesTheWindowAndTheCornerSizesIt) {
  CVelmoraDlg w;
  w.setGeometry(100, 100, 1000, 700);
  w.show();
  WaitLoaded(&w);
  QApplication::processEvents();
  const QRect start = w.geometry();
  // On the caption strip, away from the buttons.
  const QPoint grip(400, 16);
  ASSERT_LT(w.ButtonFromPoint(grip), 0);
  QMouseEvent press = Mouse(QEvent::MouseButtonPress, &w, grip, Qt::LeftButton);
  QApplication::sendEvent(&w, &press);
  QMouseEvent move = Mouse(QEvent::MouseMove, &w, grip + QPoint(50, 40), Qt::LeftButton);
  QApplication::sendEvent(&w, &move);
  QMouseEvent release = Mouse(QEvent::MouseButtonRelease, &w, grip + QPoint(50, 40), Qt::NoButton);
  QApplication::sendEvent(&w, &release);
  EXPECT_EQ(w.geometry().topLeft(), start.topLeft() + QPoint(50, 40));
  EXPECT_EQ(w.geometry().size(), start.size());

  // The bottom-right corner.
  const QRect moved = w.geometry();
  const QPoint corner(w.width() - 6, w.height() - 6);
  QMouseEvent p2 = Mouse(QEvent::MouseButtonPress, &w, corner, Qt::LeftButton);
  QApplication::sendEvent(&w, &p2);
  QMouseEvent m2 = Mouse(QEvent::MouseMove, &w, corner + QPoint(30, 20), Qt::LeftButton);
  QApplication::sendEvent(&w, &m2);
  QMouseEvent r2 = Mouse(QEvent::MouseButtonRelease, &w, corner + QPoint(30, 20), Qt::NoButton);
  QApplication::sendEvent(&w, &r2);
  EXPECT_EQ(w.geometry().topLeft(), moved.topLeft());
  EXPECT_EQ(w.geometry().size(), moved.size() + QSize(30, 20));
  // The skin follows: the grid grew with the window.
  QApplication::processEvents();
  EXPECT_GT(w.grid()->width(), 0);

  // The left edge: the right side stays.
  const QRect sized = w.geometry();
  QMouseEvent p3 = Mouse(QEvent::MouseButtonPress, &w, QPoint(2, 300), Qt::LeftButton);
  QApplication::sendEvent(&w, &p3);
  QMouseEvent m3 = Mouse(QEvent::MouseMove, &w, QPoint(-18, 300), Qt::LeftButton);
  QApplication::sendEvent(&w, &m3);
  QMouseEvent r3 = Mouse(QEvent::MouseButtonRelease, &w, QPoint(-18, 300), Qt::NoButton);
  QApplication::sendEvent(&w, &r3);
  EXPECT_EQ(w.geometry().right(), sized.right());
  EXPECT_EQ(w.geometry().width(), sized.width() + 20);

  // A press in the client area is no drag.
  const QRect before = w.geometry();
  QMouseEvent p4 = Mouse(QEvent::MouseButtonPress, &w, QPoint(600, 400), Qt::LeftButton);
  QApplication::sendEvent(&w, &p4);
  QMouseEvent m4 = Mouse(QEvent::MouseMove, &w, QPoint(650, 450), Qt::LeftButton);
  QApplication::sendEvent(&w, &m4);
  QMouseEvent r4 = Mouse(QEvent::MouseButtonRelease, &w, QPoint(650, 450), Qt::NoButton);
  QApplication::sendEvent(&w, &r4);
  EXPECT_EQ(w.geometry(), before);
}

TEST_F(MainWindowTest, TheIdleCloseComesAtTheSixtyFirstTickAfterTheLastInput) {
  TestDlg w;
  WaitLoaded(&w);
  w.stops.clear();
  // Ticks of timer 21 are the clock here.
  for (int i = 0; i < 30; ++i) w.OnIdleTimer();
  w.ResetIdleCounter();  // some input
  for (int i = 0; i < 60; ++i) w.OnIdleTimer();
  EXPECT_EQ(w.idle_counter(), 300);
  EXPECT_TRUE(w.stops.empty());
  w.OnIdleTimer();
  EXPECT_EQ(w.stops, (std::vector<int>{4}));
  EXPECT_EQ(w.idle_counter(), 0);
  // The counter restarts: the next close is 61 ticks later.
  for (int i = 0; i < 60; ++i) w.OnIdleTimer();
  EXPECT_EQ(w.stops.size(), 1u);
  w.OnIdleTimer();
  EXPECT_EQ(w.stops.size(), 2u);

  // The idle close leaves a device without a running session where it is.
  w.OpenDeviceInPane(ProcessDeviceNodes()[0], 0);
  w.OnIdleTimer();
  EXPECT_EQ(w.StopAllPanes(4), 0);
  EXPECT_EQ(w.grid()->Pane(0)->GetDevice(), ProcessDeviceNodes()[0]);
  // Closing detaches it.
  w.StopAllPanes(3);
  EXPECT_EQ(w.grid()->Pane(0)->GetDevice(), nullptr);
}

TEST_F(MainWindowTest, ARefreshDetachesThePanesBeforeTheDevicesGo) {
  CVelmoraDlg w;
  WaitLoaded(&w);
  w.OpenDeviceInPane(ProcessDeviceNodes()[0], 0);
  w.OnCommand(1001);
  EXPECT_EQ(w.grid()->Pane(0)->GetDevice(), nullptr);
  WaitLoaded(&w);
  EXPECT_EQ(w.device_list()->count(), 4);
}

TEST_F(MainWindowTest, TheHotkeyAddsADeviceByUuid) {
  CVelmoraDlg w;
  WaitLoaded(&w);
  // Both timers go with the window: a fail-safe left behind would cancel the next test's dialog.
  QTimer::singleShot(50, &w, [] {
    auto* dlg = dynamic_cast<CAccessByUuidDlg*>(QApplication::activeModalWidget());
    ASSERT_NE(dlg, nullptr);
    dlg->uuid_edit()->setText("HAND-000001");
    dlg->ok_button()->click();
  });
  QTimer::singleShot(3000, &w, [] {
    if (QWidget* still = QApplication::activeModalWidget()) static_cast<QDialog*>(still)->reject();
  });
  w.OnHotKey();
  ASSERT_EQ(w.device_list()->count(), 5);
  DeviceNode* node = ProcessDeviceNodes().back();
  EXPECT_EQ(w.device_list()->item(4)->text(), "HAND-000001");
  EXPECT_EQ(w.device_list()->RowDeviceIndex(4), 4);
  EXPECT_TRUE(node->Info().id.empty());
  EXPECT_EQ(node->Info().device_type, "lpwifi");
  EXPECT_EQ(node->Info().name, "lpwifi | rvs");
  EXPECT_EQ(node->Info().current_version, "00000000");
  EXPECT_EQ(node->Info().transport_flags, kTransportP2p);
  QMenu menu;
  ASSERT_TRUE(w.FillListMenu(&menu, 4));
  EXPECT_EQ(menu.actions().size(), 2) << "a device added by hand can be modified";
}

TEST(AccessByUuid, FillsTheRecordFromTheChoices) {
  apptest::App();
  TempDir data("velmora_uuid");
  SetAppDataFolder(data.path());
  apptest::WriteFile(
      data / "config.ini",
      "[servers]\nturn_servers=turn1.example.test, turn2.example.test\nstun_server=stun.example.test\n"
      "turn_user=u\nturn_password=p\nwebrtc2_id=TOKEN\n");
  DeviceInfo info;
  ApplyAccessByUuid(&info, {"U-1", true, true, false, true, true, false});
  EXPECT_EQ(info.device_type, "lpsim");
  EXPECT_EQ(info.name, "lpsim | webrtc webrtc2");
  EXPECT_EQ(info.transport_flags, kTransportWebrtc | kTransportWebrtc2);
  ASSERT_EQ(info.relay_list.size(), 3u);
  EXPECT_EQ(info.relay_list[1].host, "turn2.example.test");
  EXPECT_EQ(info.relay_list[1].is_turn, 1);
  EXPECT_EQ(info.relay_list[2].is_turn, 0);
  EXPECT_EQ(info.relay_list[2].port, 3478);
  EXPECT_EQ(info.ovwebrtc2_id, "TOKEN");
  EXPECT_EQ(info.is_online, 1);
  EXPECT_EQ(info.bind_type, 1);
  SetAppDataFolder(".");
}

// ---- against cloudsim ----

LoginDriver::Step SignIn(const char* user, const char* password) {
  return [=](CLoginDlg* dlg) {
    dlg->user_combo()->setEditText(user);
    dlg->password_edit()->setText(password);
    dlg->login_button()->click();
  };
}

class MainWindowCloudTest : public ::testing::Test {
 protected:
  void SetUp() override {
    apptest::App();
    SetUiLanguageOverride(kLangEnglish);
    SetCurrentUser("");
    AccountStore().clear();
    SetMainWindowSkinPath(std::string(VELMORA_SKIN_DIR) + "/gui.desc");
    SetMessageBoxHook([](QWidget*, const QString&, const QString&, UiBoxIcon) { return IDOK; });
  }
  void TearDown() override {
    SetMessageBoxHook(nullptr);
    SetMainWindowSkinPath("");
    ClearUiLanguageOverride();
    SetAppDataFolder(".");
  }
  void WriteConfig(const std::string& rest) {
    const std::string base = sim_.HttpBase();
    apptest::WriteFile(data_ / "config.ini", "[servers]\nproduction=" + base + "\ntest=" + base +
                                                 "\npre_release=" + base + "\n" + rest);
  }
  QStringList Rows(CVelmoraDlg* w) {
    QStringList rows;
    for (int i = 0; i < w->device_list()->count(); ++i) rows << w->device_list()->item(i)->text();
    return rows;
  }

  TempDir root_{"velmora_main_cloud"};
  apptest::ScopedEnv xdg_{"XDG_DATA_HOME", root_.path().c_str()};
  // Started from a folder whose app.conf names the data folder.
  apptest::Folder data_{root_ / "Velmora"};
  TempDir cwd_{"velmora_main_cwd"};
  apptest::StartFolder here_{cwd_.path(), "Velmora"};
  CloudSim sim_;
};

TEST_F(MainWindowCloudTest, TheAccountsDevicesAreListedAndLogOutSwitchesAccountsOrEnds) {
  ASSERT_TRUE(sim_.Start(std::string(APP_TEST_DATA) + "/devlist"));
  WriteConfig("[login]\nuser=ann@example.test\n[accounts]\nann@example.test=ann-pass-1\n");
  CVelmoraApp app;
  ASSERT_TRUE(app.InitInstance());
  CVelmoraDlg* w = app.main_window();
  PumpUntil([&] { return w->device_list()->count() == 3 && !w->DeviceListThreadRunning(); });
  EXPECT_EQ(Rows(w), (QStringList{"ANN-IPC-801", "ANN-LP-802", "ANN-DB-803"}));
  DeviceRowView porch = w->device_list()->RowView(0);
  EXPECT_EQ(porch.name, "Porch");
  EXPECT_EQ(porch.version, "Ver 1.2.3.4");
  EXPECT_TRUE(porch.online);
  DeviceRowView barn = w->device_list()->RowView(1);
  EXPECT_EQ(barn.version, "Ver 3.1.0.0") << "a short version text";
  EXPECT_EQ(barn.tags, "[4G,LP]");
  EXPECT_FALSE(barn.online);
  EXPECT_EQ(w->device_list()->RowView(2).tags, "");
  EXPECT_NE(apptest::ReadFile(GetAppDataFolder() + "/velmora.log")
                .find("[GetDeviceListThread] GetDeviceList: 3 devices. takes "),
            std::string::npos);

  // Log-out, then bob signs in: his devices, his groups file.
  {
    LoginDriver driver({SignIn("bob@example.test", "bob-pass-2")});
    w->OnLogout();
    EXPECT_EQ(driver.shown(), 1);
  }
  EXPECT_EQ(GetCurrentUser(), "bob@example.test");
  PumpUntil([&] { return w->device_list()->count() == 1 && !w->DeviceListThreadRunning(); });
  EXPECT_EQ(Rows(w), (QStringList{"BOB-IPC-901"}));
  EXPECT_NE(w->group_tree()->file_name().find("bob@example.test-group.txt"), std::string::npos);
  EXPECT_TRUE(w->isVisible());

  // Log-out and cancel: the window closes.
  {
    LoginDriver driver({});
    w->OnLogout();
    EXPECT_EQ(driver.shown(), 1);
  }
  EXPECT_EQ(w->device_list()->count(), 0);
  EXPECT_EQ(GetCurrentUser(), "") << "the title bar no longer names bob";
  PumpUntil([&] { return !w->isVisible(); });
  EXPECT_FALSE(w->isVisible());
  EXPECT_TRUE(ProcessDeviceNodes().empty());
  app.ExitInstance();
}

// A thumbnail picture of a scene, its colours by n.
QImage DemoThumbnail(int n) {
  QImage img(384, 216, QImage::Format_RGB32);
  QPainter p(&img);
  QLinearGradient sky(0, 0, 0, 130);
  sky.setColorAt(0, QColor::fromHsv((200 + 37 * n) % 360, 90, 230));
  sky.setColorAt(1, QColor::fromHsv((210 + 37 * n) % 360, 40, 250));
  p.fillRect(0, 0, 384, 130, sky);
  p.fillRect(0, 130, 384, 86, QColor::fromHsv((100 + 23 * n) % 360, 110, 120));
  p.setBrush(QColor(0x8A, 0x5A, 0x3C));
  p.setPen(Qt::NoPen);
  p.drawRect(60 + 40 * n, 80, 120, 90);
  p.setBrush(QColor(0x5A, 0x3A, 0x2A));
  p.drawPolygon(QPolygon{{50 + 40 * n, 82}, {120 + 40 * n, 40}, {190 + 40 * n, 82}});
  p.setPen(Qt::white);
  p.drawText(8, 204, QStringLiteral("2026-12-11 08:0%1:12").arg(n));
  return img;
}

// The demo account of scripts/run, its thumbnails served by nginx; VELMORA_MAIN_WINDOW_PNG names a file for
// a picture of the window.
TEST_F(MainWindowCloudTest, TheDemoAccountsDevicesAreListedWithThumbnails) {
  ASSERT_TRUE(sim_.Start(VELMORA_DEMO_DIR));
  nettest::TempDir web;
  QDir().mkpath(QString::fromStdString(web.path() + "/www/thumbs"));
  nettest::Nginx nginx;
  ASSERT_TRUE(nginx.Start(web.path(), "server { listen 127.0.0.1:%PORT%; root %DIR%/www; }"))
      << nginx.ErrorLog();
  JsonHolder fixture(cJSON_Parse(apptest::ReadFile(std::string(VELMORA_DEMO_DIR) + "/devices.json").c_str()),
                     false);
  cJSON* list = cJSON_Duplicate(cJSON_GetObjectItem(fixture.Item(), "1001"), 1);
  const int expected = cJSON_GetArraySize(list);
  ASSERT_GT(expected, 0);
  for (int i = 0; i < expected; ++i) {
    cJSON* dev = cJSON_GetArrayItem(list, i);
    const std::string uuid = cJSON_GetObjectItem(dev, "uuid")->valuestring;
    ASSERT_TRUE(DemoThumbnail(i).save(QString::fromStdString(web.path() + "/www/thumbs/" + uuid + ".jpg"),
                                      "JPG", 90));
    const std::string url =
        "http://127.0.0.1:" + std::to_string(nginx.port()) + "/thumbs/" + uuid + ".jpg?x=1";
    // In place of the demo world's thumbnail address.
    cJSON_DeleteItemFromObject(dev, "image_path");
    cJSON_AddStringToObject(dev, "image_path", url.c_str());
  }
  JsonHolder failure = JsonHolder::Create(JsonHolder::kObject);
  cJSON_AddStringToObject(failure.Item(), "mode", "patch");
  cJSON* patch = cJSON_AddObjectToObject(failure.Item(), "patch");
  cJSON_AddItemToObject(patch, "list", list);
  char* text = cJSON_PrintUnformatted(failure.Item());
  sim_.Fail("/api/app/v1/device/list", text);
  cJSON_free(text);

  WriteConfig("[login]\nuser=demo@velmora.test\n[accounts]\ndemo@velmora.test=demo-pass\n");
  CVelmoraApp app;
  ASSERT_TRUE(app.InitInstance());
  CVelmoraDlg* w = app.main_window();
  PumpUntil([&] { return w->device_list()->count() > 0 && !w->DeviceListThreadRunning(); });
  QApplication::processEvents();
  ASSERT_EQ(w->device_list()->count(), expected);
  for (int i = 0; i < expected; ++i) {
    EXPECT_FALSE(w->device_list()->RowView(i).thumbnail.isNull()) << "row " << i << " has its thumbnail";
    // The row grew to hold the thumbnail when it arrived.
    EXPECT_EQ(w->device_list()->visualItemRect(w->device_list()->item(i)).height(), kDeviceRowHeight) << i;
  }
  if (const char* shot = getenv("VELMORA_MAIN_WINDOW_PNG")) {
    w->showNormal();
    w->resize(1280, 800);
    PumpUntil([] { return false; }, 300);
    EXPECT_TRUE(w->grab().save(QString::fromUtf8(shot)));
  }
  app.ExitInstance();
}

}  // namespace


namespace {

// The centre of a button of the window's bar.
QPoint ButtonCentre(const CVelmoraDlg& w, int id) {
  SkinRect r;
  EXPECT_TRUE(w.GetButtonRect(w.IndexFromId(id), &r, nullptr)) << id;
  return QPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2);
}

// The pointer moved to a point of the window in one motion, as the platform reports it.
void PointerTo(QWidget* w, const QPoint& local) {
  QCursor::setPos(w->mapToGlobal(local));
  QApplication::processEvents();
}

// The same, and the events it brings are awaited until seen (a real display sends them later), with a
// fail-safe; a wait that runs out fails the test with what it waited for.
void PointerTo(QWidget* w, const QPoint& local, const char* what, const std::function<bool()>& seen,
               const std::source_location& at = std::source_location::current()) {
  PointerTo(w, local);
  PumpUntil(seen);
  if (!seen())
    ADD_FAILURE_AT(at.file_name(), static_cast<int>(at.line()))
        << "the pointer moved to (" << local.x() << ", " << local.y() << ") and then never: " << what;
}

// A window whose split button opens an error box from its click, as a talkback without microphone does.
class BoxOnSplitDlg : public CVelmoraDlg {
 public:
  void OnButtonEvent(int index, int event) override {
    if (IdFromIndex(index) == 1002) {
      ++boxes;
      ShowMessage(this, UiText("No microphone could be opened.", "无法打开麦克风。"), LoadUiString(IDS_ERROR),
                  kBoxError);
      return;
    }
    CVelmoraDlg::OnButtonEvent(index, event);
  }
  int boxes = 0;
};

// After a modal box that a button's click opened closes, one motion onto a button of the caption or of the
// play bar shows its hover and then its tooltip; so does a pointer resting on a button when the box goes.
TEST_F(MainWindowTest, AfterAModalBoxClosesTheButtonsHoverAndShowTheirTips) {
  const char* shots = getenv("VELMORA_SHOT_DIR");
  for (UiLanguage lang : {kLangEnglish, kLangChinese}) {
    const char* tag = lang == kLangChinese ? "zh" : "en";
    SCOPED_TRACE(tag);
    SetUiLanguageOverride(lang);
    BoxOnSplitDlg w;
    w.show();
    w.resize(1280, 800);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    WaitLoaded(&w);
    // The box is closed by its OK button once it shows.
    QTimer closer;
    QObject::connect(&closer, &QTimer::timeout, [&] {
      QWidget* box = QApplication::activeModalWidget();
      if (!box) return;
      if (shots) w.grab().save(QStringLiteral("%1/modal-%2-box-over-window.png").arg(shots, tag));
      for (QPushButton* ok : box->findChildren<QPushButton*>())
        QTest::mouseClick(ok, Qt::LeftButton, {}, ok->rect().center());
    });
    closer.start(50);
    const struct {
      int id;  // a button of the caption, one of the play bar
    } kTargets[] = {{1012}, {1104}};
    for (const auto& t : kTargets) {
      SCOPED_TRACE(t.id);
      const int target = w.IndexFromId(t.id);
      PointerTo(&w, ButtonCentre(w, 1002), "the split button hovers",
                [&] { return w.current_button() == w.IndexFromId(1002); });
      const int boxes = w.boxes;
      QTest::mouseClick(w.windowHandle(), Qt::LeftButton, {}, ButtonCentre(w, 1002));
      PumpUntil([&] { return w.boxes > boxes && !QApplication::activeModalWidget(); });
      ASSERT_EQ(w.boxes, boxes + 1);
      PointerTo(&w, ButtonCentre(w, t.id), "the button hovers", [&] { return w.current_button() == target; });
      if (w.GetButtonState(target) & kBtnEnabled) {
        EXPECT_EQ(w.ShownState(target), kDrawHover);
      }
      PumpUntil([&] { return w.tooltip()->isVisible(); });
      ASSERT_TRUE(w.tooltip()->isVisible());
      EXPECT_EQ(w.tooltip()->text(), w.GetTooltipText(target));
      if (shots)
        w.grab().save(QStringLiteral("%1/modal-%2-after-box-hover-%3.png").arg(shots, tag).arg(t.id));
      PointerTo(&w, QPoint(640, 400), "the hover ends", [&] { return w.current_button() < 0; });
    }
    // Resting on the gear while the box goes: it hovers without a motion.
    PointerTo(&w, ButtonCentre(w, 1002), "the split button hovers",
              [&] { return w.current_button() == w.IndexFromId(1002); });
    QTimer::singleShot(0, [&] { QCursor::setPos(w.mapToGlobal(ButtonCentre(w, 1012))); });
    QTest::mouseClick(w.windowHandle(), Qt::LeftButton, {}, ButtonCentre(w, 1002));
    PumpUntil([&] { return !QApplication::activeModalWidget() && w.current_button() >= 0; });
    EXPECT_EQ(w.current_button(), w.IndexFromId(1012));
    EXPECT_EQ(w.ShownState(w.IndexFromId(1012)), kDrawHover);
    closer.stop();
  }
  ClearUiLanguageOverride();
}

// Resting on a button until its tooltip shows, then one motion into a video pane or out of the window: the
// tooltip and the hover look go at once. The snapshot button (disabled: tooltip only) and the sound button
// (enabled: hover look and tooltip).
TEST_F(MainWindowTest, AJumpAwayFromAButtonEndsItsHoverAndTooltip) {
  const char* shots = getenv("VELMORA_SHOT_DIR");
  for (UiLanguage lang : {kLangEnglish, kLangChinese}) {
    const char* tag = lang == kLangChinese ? "zh" : "en";
    SCOPED_TRACE(tag);
    SetUiLanguageOverride(lang);
    CVelmoraDlg w;
    w.show();
    w.resize(1280, 800);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    WaitLoaded(&w);
    // The sound button as while a camera plays (the toolbar's timer would follow the empty pane).
    w.KillTimer(kToolbarTimerId);
    const int sound = w.IndexFromId(1103), snapshot = w.IndexFromId(1104);
    w.SetButtonEnabled(sound, true);
    w.SetButtonEnabled(snapshot, false);
    const QPoint pane = w.grid()->mapTo(&w, w.grid()->Pane(0)->geometry().center());
    const struct {
      const char* where;
      QPoint to;
    } kJumps[] = {{"into a video pane", pane}, {"out of the window", QPoint(w.width() + 50, w.height() / 2)}};
    for (const auto& j : kJumps) {
      SCOPED_TRACE(j.where);
      for (int index : {snapshot, sound}) {
        SCOPED_TRACE(w.IdFromIndex(index));
        PointerTo(&w, QPoint(640, 400), "the hover ends", [&] { return w.current_button() < 0; });
        PointerTo(&w, ButtonCentre(w, w.IdFromIndex(index)), "the button hovers",
                  [&] { return w.current_button() == index; });
        PumpUntil([&] { return w.tooltip()->isVisible(); });
        ASSERT_TRUE(w.tooltip()->isVisible());
        if (index == sound) {
          EXPECT_EQ(w.ShownState(index), kDrawHover);
        }
        if (shots && j.to == pane)
          w.grab().save(QStringLiteral("%1/jump-%2-resting-on-%3.png").arg(shots, tag).arg(w.IdFromIndex(index)));
        PointerTo(&w, j.to, "the tooltip hides", [&] { return !w.tooltip()->isVisible(); });
        EXPECT_EQ(w.current_button(), -1);
        EXPECT_EQ(w.ShownState(index), index == sound ? kDrawNormal : kDrawDisabled);
        // However the pointer then moves there.
        PointerTo(&w, j.to + QPoint(3, 2));
        QTest::qWait(kTooltipDelayMs + 200);
        EXPECT_FALSE(w.tooltip()->isVisible());
        if (shots && j.to == pane)
          w.grab().save(QStringLiteral("%1/jump-%2-into-pane-from-%3.png").arg(shots, tag).arg(w.IdFromIndex(index)));
      }
    }
  }
  ClearUiLanguageOverride();
}

}  // namespace

namespace {

// The first click and the second press of a double-click at a point of the window, as the platform sends
// them; the second release is the caller's (it may come while the window waits, or under a box).
void DoubleClickHeld(QWindow* w, const QPoint& p) {
  const QPointF g = w->mapToGlobal(QPointF(p));
  const int t = QTest::lastMouseTimestamp += 1000;
  qt_handleMouseEvent(w, p, g, Qt::LeftButton, Qt::LeftButton, QEvent::MouseButtonPress, {}, t);
  qt_handleMouseEvent(w, p, g, Qt::NoButton, Qt::LeftButton, QEvent::MouseButtonRelease, {}, t + 1);
  QTestPrivate::qtestMouseButtons = Qt::LeftButton;
  qt_handleMouseEvent(w, p, g, Qt::LeftButton, Qt::LeftButton, QEvent::MouseButtonPress, {}, t + 2);
}
void ReleaseHeld(QWindow* w, const QPoint& p) {
  QTestPrivate::qtestMouseButtons = Qt::NoButton;
  const int t = QTest::lastMouseTimestamp += 1000;
  qt_handleMouseEvent(w, p, w->mapToGlobal(QPointF(p)), Qt::NoButton, Qt::LeftButton,
                      QEvent::MouseButtonRelease, {}, t);
}

// Connects that wait, as a camera's do, until the test has let go of the double-click that started them (a
// fail-safe of 30 s); or fail at once.
std::atomic<bool> g_let_go{false};
class WaitingOpener : public FakeOpener {
 public:
  WaitingOpener(QWidget* parent, DeviceOpenUi* ui, bool fail) : FakeOpener(parent, ui), fail_(fail) {}
  int ConnectDevice(DeviceNode* device, CVideoWnd* pane) override {
    if (fail_) return KIVO_ERR_OFFLINE;
    RunDeviceOp([] {
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!g_let_go && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return 0;
    });
    return FakeOpener::ConnectDevice(device, pane);
  }

 private:
  bool fail_;
};

// A motion into a video pane ends the hover and the tooltip of the button before; a motion from there onto a
// button shows its hover (enabled, not checked) and then its tooltip.
void ExpectHoverAndTip(CVelmoraDlg& w, int id, const QString& shot) {
  SCOPED_TRACE(id);
  const int target = w.IndexFromId(id);
  const int before = w.current_button();
  PointerTo(&w, w.grid()->mapTo(&w, w.grid()->rect().center()), "the hover ends in the pane",
            [&] { return w.current_button() < 0; });
  EXPECT_FALSE(w.tooltip()->isVisible());
  if (before >= 0) {
    EXPECT_NE(w.ShownState(before), kDrawHover) << w.IdFromIndex(before);
  }
  PointerTo(&w, ButtonCentre(w, id), "the button hovers", [&] { return w.current_button() == target; });
  const int state = w.GetButtonState(target);
  if ((state & kBtnEnabled) && !(state & kBtnChecked)) {
    EXPECT_EQ(w.ShownState(target), kDrawHover);
  }
  PumpUntil([&] { return w.tooltip()->isVisible(); });
  EXPECT_TRUE(w.tooltip()->isVisible());
  EXPECT_EQ(w.tooltip()->text(), w.GetTooltipText(target));
  if (!shot.isEmpty()) {
    // The screen where the platform has one (the tooltip is a window of its own), else the window.
    const QRect at = w.frameGeometry().united(w.tooltip()->geometry());
    QPixmap screen = w.screen()->grabWindow(0, at.x(), at.y(), at.width(), at.height());
    (screen.isNull() ? w.grab() : screen).save(shot);
  }
}

// Each road that takes the pointer from the window's buttons and gives it back: a device row's double-click
// whose connect waits (its release comes during the wait) in SD-card and in live mode, one in cloud mode whose
// fetch of the day's record list cloudsim holds until the release has come, one whose connect fails with a
// box (its release comes under the box), and the settings menu closed with Escape. After each, one motion
// into a video pane ends the hover before, and one motion from there onto a button of the caption, of the play
// modes and of the play bar shows its hover and then its tooltip; the gear the menu was closed on hovers
// where the pointer rests, with its tooltip.
TEST_F(MainWindowTest, AfterARoadThatTookThePointerTheButtonsHoverAndShowTheirTips) {
  const char* shots = getenv("VELMORA_SHOT_DIR");
  const struct {
    const char* road;
    int mode;
    bool fail;  // the connect fails with a box
  } kRoads[] = {{"row double-click, SD card", kPlaySd, false},
                {"row double-click, live", kPlayLive, false},
                {"row double-click, cloud", kPlayCloud, false},
                {"row double-click, connect fails", kPlayLive, true},
                {"settings menu, Escape", kPlayLive, false}};
  // The service of the cloud road: the first row's camera becomes one of the account's.
  CloudSim sim;
  ASSERT_TRUE(sim.Start(std::string(APP_TEST_DATA) + "/devlist"));
  CloudSetDeployment(sim.Deployment());
  COrvelServer cloud;
  ASSERT_EQ(cloud.Init("", kEnvTest), 0);
  ASSERT_EQ(cloud.Login("ann@example.test", "ann-pass-1"), 0);
  const std::string record_list = "/api/device/record_info";
  for (UiLanguage lang : {kLangEnglish, kLangChinese}) {
    const char* tag = lang == kLangChinese ? "zh" : "en";
    SCOPED_TRACE(tag);
    SetUiLanguageOverride(lang);
    for (const auto& r : kRoads) {
      SCOPED_TRACE(r.road);
      const bool menu = std::string(r.road).find("menu") != std::string::npos;
      SetDeviceOpenerFactory(
          [&](QWidget* parent, DeviceOpenUi* ui) { return new WaitingOpener(parent, ui, r.fail); });
      // A box the opener shows without failing (no SD card) is answered at once; a failed connect's is real.
      if (r.fail) {
        SetMessageBoxHook(nullptr);
      } else {
        SetMessageBoxHook([](QWidget*, const QString&, const QString&, UiBoxIcon) { return IDOK; });
      }
      CVelmoraDlg w;
      w.show();
      w.resize(1280, 800);
      ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
      WaitLoaded(&w);
      if (r.mode != kPlayLive) w.SwitchPlayMode(r.mode);
      const bool cloud_road = r.mode == kPlayCloud;
      if (cloud_road) {
        DeviceNode* cam = ProcessDeviceNodes()[0];
        cam->SetServer(&cloud);
        cam->Info().id = "801";
        sim.Fail(record_list, R"({"mode": "hold"})");
      }
      g_let_go = false;
      const QPoint row =
          w.device_list()->mapTo(&w, w.device_list()->visualItemRect(w.device_list()->item(0)).center());
      const QPoint gear = ButtonCentre(w, 1012);
      // The double-click's release, or the menu's Escape, comes while the window waits, under the box, or to
      // the menu; a box is then closed by its OK button.
      bool gone = false;
      QTimer road;
      QObject::connect(&road, &QTimer::timeout, [&] {
        if (menu) {
          if (QWidget* popup = QApplication::activePopupWidget()) {
            if (shots) w.grab().save(QStringLiteral("%1/road-%2-menu.png").arg(shots, tag));
            QTest::keyClick(popup, Qt::Key_Escape);
            gone = true;
          }
          return;
        }
        // In cloud mode the wait is the record list's fetch, which ends once the service has its release.
        const bool fetching = w.grid()->Pane(0)->GetState() == kPaneFetchingPlaylist;
        if (!g_let_go && (IsBlocking() || QApplication::activeModalWidget()) && (!cloud_road || fetching)) {
          ReleaseHeld(w.windowHandle(), row);
          g_let_go = true;
          if (cloud_road) sim.Control("/release", R"({"path": ")" + record_list + R"("})");
        }
        if (QWidget* box = QApplication::activeModalWidget(); box && g_let_go) {
          for (QPushButton* ok : box->findChildren<QPushButton*>())
            QTest::mouseClick(ok, Qt::LeftButton, {}, ok->rect().center());
          gone = true;
        }
      });
      road.start(1);
      if (menu) {
        PointerTo(&w, gear, "the gear hovers", [&] { return w.current_button() == w.IndexFromId(1012); });
        QTest::mouseClick(w.windowHandle(), Qt::LeftButton, {}, gear);
        PumpUntil([&] { return gone && !QApplication::activePopupWidget(); });
        // Resting on the gear: it hovers without a motion, and its tip shows.
        PumpUntil([&] { return w.current_button() == w.IndexFromId(1012); });
        EXPECT_EQ(w.current_button(), w.IndexFromId(1012));
        EXPECT_EQ(w.ShownState(w.IndexFromId(1012)), kDrawHover);
        PumpUntil([&] { return w.tooltip()->isVisible(); });
        EXPECT_TRUE(w.tooltip()->isVisible());
        if (shots) w.grab().save(QStringLiteral("%1/road-%2-menu-closed-gear.png").arg(shots, tag));
        // A display gives the window the pointer back when the menu's grab ends (an X server sends it an
        // Enter); the offscreen platform takes it when a popup shows and never gives it back, so Qt would
        // not know the pointer is in the window and a motion into a pane would enter nothing. The test
        // sends the Enter a display would.
        if (QGuiApplication::platformName() == QLatin1String("offscreen")) {
          QEnterEvent back{QPointF(gear), QPointF(gear), QPointF(w.mapToGlobal(gear))};
          QCoreApplication::sendEvent(w.windowHandle(), &back);
        }
      } else {
        PointerTo(&w, row);
        DoubleClickHeld(w.windowHandle(), row);
        PumpUntil([&] { return g_let_go && (!r.fail || gone) && !QApplication::activeModalWidget(); });
        ASSERT_TRUE(g_let_go.load());
        // It opened, or failed and left the pane empty.
        EXPECT_EQ(w.grid()->Pane(0)->GetDevice(), r.fail ? nullptr : ProcessDeviceNodes()[0]);
        // The service's list came: the camera has no recording that day.
        if (cloud_road) {
          EXPECT_EQ(w.grid()->Pane(0)->GetState(), kPaneNoPlaybackList);
        }
      }
      road.stop();
      for (int id : {1012, r.mode == kPlayCloud ? 1008 : 1009, 1002}) {
        const QString shot =
            shots ? QStringLiteral("%1/road-%2-%3-hover-%4.png").arg(shots, tag).arg(&r - kRoads).arg(id)
                  : QString();
        ExpectHoverAndTip(w, id, shot);
      }
    }
  }
  SetDeviceOpenerFactory([](QWidget* parent, DeviceOpenUi* ui) { return new FakeOpener(parent, ui); });
  SetMessageBoxHook(nullptr);
  ClearUiLanguageOverride();
}

}  // namespace
