// Picture-in-picture of a two-lens camera in the whole window, against camsim through rdvsim, run by
// pip_e2e.sh inside a network namespace. Lens 0 streams a red picture and lens 1 a blue one, so the pixels
// of the pane and of its first PiP window tell which channel each shows. Turning PiP off, after the toolbar's
// exchange or a double-click exchange on the PiP window, leaves channel 0 in the pane; turning it on again
// shows both; hovered, PiP and the exchange show their hover look. With VELMORA_SHOT_DIR set, each state is
// saved as a screenshot, in English and in Chinese.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <QApplication>
#include <QCursor>
#include <QImage>
#include <QMouseEvent>
#include <QTemporaryDir>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.h"
#include "app/gui/bmpbtn_container.h"
#include "app/gui/device_row.h"
#include "app/gui/play_controls.h"
#include "app/gui/toolbar.h"
#include "app/gui/video_grid.h"
#include "app/main_window.h"
#include "app/media_sinks.h"
#include "app/settings.h"
#include "app/ui/message_box.h"
#include "app/ui/strings.h"
#include "sdk/cloud/orvel_server.h"
#include "sdk/device/kivo_p2p.h"
#include "sdk/device/rvs_transport.h"
#include "sdk/node/device_node.h"
#include "tests/app/e2e_window.h"

namespace {

using e2e_window::App;
using e2e_window::Env;
using e2e_window::ListOneCamera;
using e2e_window::WindowSetting;

// Pumps the GUI thread until done; false when the fail-safe passed first.
bool Pump(const std::function<bool()>& done, int ms = 30000) {
  const int factor = std::max(1, std::atoi(Env("VELMORA_TIME_FACTOR").c_str()));
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms) * factor;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// What a window shows at its centre: 'r' lens 0's red, 'b' lens 1's blue, '-' anything else (the pane's
// grey, a hidden window).
char Shows(QWidget* w) {
  if (!w->isVisible()) return '-';
  const QColor c = w->grab().toImage().pixelColor(w->width() / 2, w->height() / 2);
  if (c.red() > 160 && c.green() < 90 && c.blue() < 90) return 'r';
  if (c.blue() > 160 && c.red() < 90 && c.green() < 90) return 'b';
  return '-';
}

TEST(PipWindow, PipOffAfterAnExchangeLeavesChannelZeroInThePane) {
  ASSERT_FALSE(Env("VLM_DID").empty()) << "run through pip_e2e.sh";
  App("pip_e2e");
  WindowSetting setting("pip@velmora.test");
  ListOneCamera("506", "Backyard");
  InstallMediaSinks();
  const std::string shots = Env("VELMORA_SHOT_DIR");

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
    emit w.device_list()->itemDoubleClicked(w.device_list()->item(0));
    CVideoWnd* pane = w.grid()->Pane(0);
    ASSERT_EQ(pane->GetDevice(), ProcessDeviceNodes()[0]);
    ASSERT_EQ(w.grid()->GetSelectedPane(), pane);
    QWidget* pip = pane->PipWindow(0);
    // The pane and PiP window 1 as "pane pip", e.g. "r b": channel 0 in the pane, channel 1 in the PiP.
    auto shown = [&] { return std::string{Shows(pane), ' ', Shows(pip)}; };
    auto expect_shown = [&](const std::string& want, const char* step) {
      std::string last;
      const bool ok = Pump([&] { return (last = shown()) == want; });
      EXPECT_TRUE(ok) << step << ": the pane and the PiP window show \"" << last << "\", not \"" << want << "\"";
      if (!shots.empty())
        w.grab().save(QString::fromStdString(shots + "/pip-" + tag + "-" + step + ".png"));
      return ok;
    };

    // Live with both lenses: PiP on (lit) and the exchange enabled.
    ASSERT_TRUE(expect_shown("r b", "1-live"));
    EXPECT_FALSE(state(kBtnPip) & kBtnHidden);
    EXPECT_TRUE(state(kBtnPip) & kBtnChecked);
    EXPECT_TRUE(state(kBtnExchange) & kBtnEnabled);

    // The toolbar's exchange, then PiP off: channel 0 comes back to the pane.
    click(kBtnExchange);
    expect_shown("b r", "2-exchanged");
    click(kBtnPip);
    expect_shown("r -", "3-pip-off-after-exchange");
    EXPECT_FALSE(state(kBtnPip) & kBtnChecked);
    EXPECT_EQ(pane->ChannelMap(), (std::array<int, 4>{0, 1, 2, 3}));
    // PiP on again shows both, each where it was at first.
    click(kBtnPip);
    expect_shown("r b", "4-pip-on-again");
    EXPECT_TRUE(state(kBtnPip) & kBtnChecked);

    // A double-click on the PiP window exchanges the two; PiP off leaves channel 0 in the pane again.
    QMouseEvent dbl(QEvent::MouseButtonDblClick, QPointF(pip->rect().center()),
                    QPointF(pip->mapToGlobal(pip->rect().center())), Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
    QApplication::sendEvent(pip, &dbl);
    expect_shown("b r", "5-double-click-exchanged");
    click(kBtnPip);
    expect_shown("r -", "6-pip-off-after-double-click");
    click(kBtnPip);
    expect_shown("r b", "7-pip-on-after-double-click");

    // Exchanged twice by the two ways (toolbar, then double-click back): PiP off keeps channel 0.
    click(kBtnExchange);
    expect_shown("b r", "8-exchanged");
    QApplication::sendEvent(pip, &dbl);
    expect_shown("r b", "9-exchanged-back");
    click(kBtnPip);
    expect_shown("r -", "10-pip-off");

    // Hovered, PiP (enabled, off) and the exchange (enabled while PiP is on) show their hover look and keep it
    // while the toolbar follows the session (every 200 ms: the tooltip's 400 ms see it run); PiP on keeps its
    // lit look when hovered.
    auto hover = [&](int id, int look, const char* step) {
      const int index = w.IndexFromId(id);
      QCursor::setPos(w.mapToGlobal(w.grid()->geometry().center()));
      EXPECT_TRUE(Pump([&] { return w.current_button() < 0; })) << step;
      SkinRect r;
      w.GetButtonRect(index, &r, nullptr);
      QCursor::setPos(w.mapToGlobal(QPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2)));
      EXPECT_TRUE(Pump([&] { return w.current_button() == index && w.tooltip()->isVisible(); })) << step;
      EXPECT_EQ(w.ShownState(index), look) << step;
      if (!shots.empty()) w.grab().save(QString::fromStdString(shots + "/pip-" + tag + "-" + step + ".png"));
    };
    hover(kBtnPip, kDrawHover, "11-pip-off-hovered");
    click(kBtnPip);
    expect_shown("r b", "12-pip-on");
    hover(kBtnExchange, kDrawHover, "13-exchange-hovered");
    hover(kBtnPip, kDrawPressed, "14-pip-on-hovered");
    QCursor::setPos(w.mapToGlobal(w.grid()->geometry().center()));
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
