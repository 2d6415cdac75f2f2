// The application's one look: with its style applied, message boxes, menus, tooltips and every dialog are
// dark like the main window, with light text and buttons without icons; in both languages. With
// VELMORA_SHOT_DIR set, each is also saved there as a picture (run under Xvfb to see them as shown).
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QToolTip>
#include <QVBoxLayout>
#include <algorithm>
#include <functional>
#include <memory>

#include "app/app_state.h"
#include "app/dialogs/login_dlg.h"
#include "app/dialogs/small_dialogs.h"
#include "app/settings.h"
#include "app/ui/message_box.h"
#include "app/ui/strings.h"
#include "app/ui/style.h"
#include "tests/app/app_test_util.h"
#include "tests/common/temp_dir.h"

namespace {

bool Dark(QRgb c) { return qGray(c) < 0x50; }

// Pixels light enough to be text on the dark ground.
int LightPixels(const QImage& img) {
  int n = 0;
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x)
      if (qGray(img.pixel(x, y)) > 0xB0) ++n;
  return n;
}

// Pixels of w in the accent colour, which says "press me".
int AccentPixels(QWidget* w) {
  const QImage img = w->grab().toImage();
  int n = 0;
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x)
      if ((img.pixel(x, y) & 0xFFFFFF) == kAccentColour) ++n;
  return n;
}

class LookTest : public ::testing::TestWithParam<UiLanguage> {
 protected:
  static void SetUpTestSuite() { ApplyAppStyle(apptest::App()); }
  void SetUp() override {
    SetAppDataFolder(dir_.path());
    SetUiLanguageOverride(GetParam());
  }
  void TearDown() override {
    ClearUiLanguageOverride();
    SetAppDataFolder(".");
  }
  // Shows w, checks its ground is dark with light text on it, and saves it when asked.
  void Check(QWidget* w, const char* name, bool shown_by_qt = false) {
    SCOPED_TRACE(name);
    if (!shown_by_qt) {
      w->show();
      ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
    }
    const QImage img = w->grab().toImage();
    ASSERT_FALSE(img.isNull());
    EXPECT_TRUE(Dark(img.pixel(4, img.height() / 2))) << std::hex << img.pixel(4, img.height() / 2);
    EXPECT_TRUE(Dark(img.pixel(img.width() - 5, 4))) << std::hex << img.pixel(img.width() - 5, 4);
    EXPECT_GT(LightPixels(img), 20) << "light text";
    if (const char* dir = getenv("VELMORA_SHOT_DIR"))
      img.save(QStringLiteral("%1/%2-%3.png").arg(dir, name, GetParam() == kLangChinese ? "zh" : "en"));
  }
  TempDir dir_{"velmora_look"};
};

TEST_P(LookTest, MessageBoxesAreDarkWithAPlainOkButton) {
  std::unique_ptr<QMessageBox> box =
      MakeMessageBox(nullptr, QStringLiteral("Error: -24\nThe connection through the TCP relay failed"),
                     QStringLiteral("ERROR"), kBoxError);
  QAbstractButton* ok = box->button(QMessageBox::Ok);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->icon().isNull()) << "no icon on the OK button";
  EXPECT_EQ(ok->text(), UiText("OK", "确定"));
  Check(box.get(), "message-box");
}

TEST_P(LookTest, MenusAreDark) {
  QMenu menu;
  menu.addAction(UiText("&Interval to auto-close for 4G camera ...", "4G摄像头自动关闭时间(&I)..."));
  menu.addSeparator();
  QAction* list = menu.addAction(UiText("&Vertical List with Thumbnail", "带缩略图的竖直列表(&V)"));
  list->setCheckable(true);
  list->setChecked(true);
  menu.addAction(UiText("&Tree view", "树形视图(&T)"))->setCheckable(true);
  menu.addSeparator();
  menu.addAction(UiText("&About...", "关于(&A)..."));
  menu.popup(QPoint(100, 100));
  Check(&menu, "menu");
  menu.hide();
}

TEST_P(LookTest, TooltipsAreDarkAndSans) {
  QWidget owner;
  owner.resize(200, 100);
  owner.show();
  QToolTip::showText(owner.mapToGlobal(QPoint(20, 20)), UiText("Snapshot", "抓图"), &owner);
  QWidget* tip = nullptr;
  ASSERT_TRUE(QTest::qWaitFor([&] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->inherits("QTipLabel") && w->isVisible()) tip = w;
    return tip != nullptr;
  }, 30000));
  Check(tip, "tooltip", true);
  EXPECT_EQ(QToolTip::font().family(), QApplication::font().family());
  QToolTip::hideText();
}

TEST_P(LookTest, DialogsAreDark) {
  CLoginDlg login(nullptr);
  Check(&login, "login");
  CSetIdleDlg idle(nullptr);
  Check(&idle, "idle-time");
  CAboutDlg about(nullptr);
  Check(&about, "about");
  CAccessByUuidDlg uuid(nullptr);
  Check(&uuid, "access-by-uuid");
}

// Every kind of control the dialogs use looks different disabled: a dimmer text, and a default or primary
// button loses its accent (the add-by-UUID OK button kept it, 47,111,235, while disabled).
TEST_P(LookTest, DisabledControlsLookDisabled) {
  QDialog dlg;
  auto* layout = new QVBoxLayout(&dlg);
  auto* primary = new QPushButton(UiText("OK", "确定"), &dlg);
  primary->setDefault(true);
  primary->setProperty("primary", true);
  auto* default_only = new QPushButton(UiText("Login", "登  录"), &dlg);
  default_only->setDefault(true);
  auto* plain = new QPushButton(UiText("Cancel", "取消"), &dlg);
  auto* edit = new QLineEdit(QStringLiteral("VLM-000501-CAM"), &dlg);
  auto* combo = new QComboBox(&dlg);
  combo->addItem(QStringLiteral("10"));
  auto* check = new QCheckBox(UiText("Force relay", "强制转发"), &dlg);
  auto* checked = new QCheckBox(QStringLiteral("RVS"), &dlg);
  checked->setChecked(true);
  auto* label = new QLabel(UiText("Minutes", "分钟"), &dlg);
  const std::vector<std::pair<const char*, QWidget*>> controls = {
      {"primary button", primary}, {"default button", default_only}, {"button", plain},
      {"edit", edit},              {"combo box", combo},             {"check box", check},
      {"checked box", checked},    {"label", label}};
  for (const auto& c : controls) layout->addWidget(c.second);
  dlg.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
  // The brightest and the mean grey of a control's picture.
  auto measure = [](QWidget* w, int* brightest, double* mean) {
    const QImage img = w->grab().toImage();
    *brightest = 0;
    double sum = 0;
    for (int y = 0; y < img.height(); ++y)
      for (int x = 0; x < img.width(); ++x) {
        const int g = qGray(img.pixel(x, y));
        *brightest = std::max(*brightest, g);
        sum += g;
      }
    *mean = sum / (img.width() * img.height());
  };
  for (const auto& c : controls) {
    SCOPED_TRACE(c.first);
    int on_max = 0, off_max = 0;
    double on_mean = 0, off_mean = 0;
    measure(c.second, &on_max, &on_mean);
    const QImage on = c.second->grab().toImage();
    c.second->setEnabled(false);
    QApplication::processEvents();
    measure(c.second, &off_max, &off_mean);
    EXPECT_NE(c.second->grab().toImage(), on) << "the same picture disabled";
    EXPECT_LT(off_max, on_max - 40) << "the text is not dimmed";
    c.second->setEnabled(true);
  }
  // The primary button: the accent fills it while enabled, nowhere once disabled.
  EXPECT_GT(AccentPixels(primary), 100);
  primary->setEnabled(false);
  QApplication::processEvents();
  EXPECT_EQ(AccentPixels(primary), 0);
  if (const char* dir = getenv("VELMORA_SHOT_DIR")) {
    for (const auto& c : controls) c.second->setEnabled(false);
    dlg.grab().save(QStringLiteral("%1/disabled-%2.png").arg(dir, GetParam() == kLangChinese ? "zh" : "en"));
  }
}

// Add by UUID: OK is disabled (and looks it) until the UUID is long enough; Enter on a short one says why.
TEST_P(LookTest, AddByUuidSaysWhyOkWaits) {
  CAccessByUuidDlg dlg(nullptr);
  dlg.OnInitDialog();
  dlg.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
  EXPECT_FALSE(dlg.ok_button()->isEnabled());
  EXPECT_EQ(AccentPixels(dlg.ok_button()), 0) << "OK looks as if it could be pressed";
  EXPECT_FALSE(dlg.hint_label()->isVisible());
  dlg.uuid_edit()->setFocus();
  QTest::keyClicks(dlg.uuid_edit(), QStringLiteral("VLM-0005"));
  QTest::keyClick(dlg.uuid_edit(), Qt::Key_Return);
  EXPECT_TRUE(dlg.isVisible());
  ASSERT_TRUE(dlg.hint_label()->isVisible());
  EXPECT_EQ(dlg.hint_label()->text(),
            UiText("A UUID has at least 10 characters; this one has 8.", "UUID 至少 10 个字符，现在只有 8 个。"));
  Check(&dlg, "access-by-uuid-hint");
  QTest::keyClicks(dlg.uuid_edit(), QStringLiteral("01-CAM"));
  EXPECT_TRUE(dlg.ok_button()->isEnabled());
  EXPECT_FALSE(dlg.hint_label()->isVisible());
  EXPECT_GT(AccentPixels(dlg.ok_button()), 100);
  QApplication::processEvents();  // the dialog shrinks back once the hint's line is gone
  Check(&dlg, "access-by-uuid-ok");
  QTest::keyClick(dlg.uuid_edit(), Qt::Key_Return);
  EXPECT_EQ(dlg.result(), QDialog::Accepted);
  EXPECT_EQ(dlg.m_uuid, "VLM-000501-CAM");
}

INSTANTIATE_TEST_SUITE_P(Languages, LookTest, ::testing::Values(kLangEnglish, kLangChinese),
                         [](const auto& info) { return info.param == kLangChinese ? "Chinese" : "English"; });

}  // namespace
