// The date picker of the whole window speaks the window's language (--lang), whatever the system's locale:
// opened through its button in SD-card playback, its year and month, weekday names, month menu and date
// editor are in English or in Chinese. ctest runs this program in the test's environment and under a Chinese
// and a German system locale (LC_ALL=zh_CN.UTF-8, de_DE.UTF-8). VELMORA_SHOT_DIR set: the window with the
// open picker.
#include <gtest/gtest.h>

#include <QAbstractItemModel>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QRegularExpression>
#include <QTableView>
#include <QTest>
#include <QToolButton>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "app/app_state.h"
#include "app/gui/date_picker.h"
#include "app/main_window.h"
#include "app/play_mode.h"
#include "app/settings.h"
#include "app/ui/strings.h"
#include "app/ui/style.h"
#include "sdk/cloud/orvel_server.h"
#include "tests/app/app_test_util.h"
#include "tests/common/temp_dir.h"

namespace {

using apptest::PumpUntil;

QPoint ButtonCentre(const CVelmoraDlg& w, int id) {
  SkinRect r;
  EXPECT_TRUE(w.GetButtonRect(w.IndexFromId(id), &r, nullptr)) << id;
  return QPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2);
}

// What the picker writes in one language.
struct Words {
  UiLanguage language;
  const char* tag;
  const char* months[12];
  const char* weekdays[7];  // Monday first
  const char* year_sign;    // after the year's digits
  bool year_first;          // the year button left of the month button
  const char* date;         // the date editor's text, as a pattern
};

const Words kWords[] = {
    {kLangEnglish,
     "en",
     {"January", "February", "March", "April", "May", "June", "July", "August", "September", "October",
      "November", "December"},
     {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"},
     "",
     false,
     R"(^\d{1,2}/\d{1,2}/\d{2,4}$)"},
    {kLangChinese,
     "zh",
     {"一月", "二月", "三月", "四月", "五月", "六月", "七月", "八月", "九月", "十月", "十一月", "十二月"},
     {"周一", "周二", "周三", "周四", "周五", "周六", "周日"},
     "年",
     true,
     R"(^\d{4}/\d{1,2}/\d{1,2}$)"},
};

class DatePickerWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ApplyAppStyle(apptest::App()); }
  void SetUp() override {
    SetAppDataFolder(data_.path());
    SetCacheRoot((data_ / "media").c_str());
    SetMainWindowSkinPath(std::string(VELMORA_SKIN_DIR) + "/gui.desc");
    SetCurrentUser("ann@example.test");
    SetDeviceListSource(
        {[](DeviceNodeList*) { return 0; }, [](const std::string&, const std::string&) { return -1; }});
  }
  void TearDown() override {
    SetDeviceListSource({});
    SetMainWindowSkinPath("");
    ClearUiLanguageOverride();
    SetAppDataFolder(".");
  }

  TempDir data_{"velmora_date_picker"};
};

TEST_F(DatePickerWindowTest, ThePickerSpeaksTheLanguageOfTheWindowNotOfTheSystem) {
  const QLocale system = QLocale::system();
  SCOPED_TRACE("system locale " + system.name().toStdString());
  // A run under another system locale must have it, or it shows nothing.
  if (const char* all = std::getenv("LC_ALL"); all && *all) {
    ASSERT_EQ(system.language(), QLocale(QString::fromLatin1(all).section('.', 0, 0)).language());
  }
  const char* shots = std::getenv("VELMORA_SHOT_DIR");
  for (const Words& words : kWords) {
    SCOPED_TRACE(words.tag);
    SetUiLanguageOverride(words.language);
    CVelmoraDlg w;
    w.show();
    w.resize(1280, 800);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    // The window takes input once its (empty) device list is in.
    PumpUntil([&] { return !w.DeviceListThreadRunning() && w.isEnabled(); });
    ASSERT_TRUE(w.isEnabled());

    // SD-card playback (1008) shows the date button; a click on it (1010) opens the picker.
    QTest::mouseClick(w.windowHandle(), Qt::LeftButton, {}, ButtonCentre(w, 1008));
    PumpUntil([&] { return w.play_mode() == kPlaySd; });
    ASSERT_EQ(w.play_mode(), kPlaySd);
    QCalendarWidget* picker = w.date_picker();
    QTest::mouseClick(w.windowHandle(), Qt::LeftButton, {}, ButtonCentre(w, 1010));
    PumpUntil([&] { return picker->isVisible(); });
    ASSERT_TRUE(picker->isVisible());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(picker));

    auto* month = picker->findChild<QToolButton*>(QStringLiteral("qt_calendar_monthbutton"));
    auto* year = picker->findChild<QToolButton*>(QStringLiteral("qt_calendar_yearbutton"));
    auto* view = picker->findChild<QTableView*>();
    ASSERT_TRUE(month && year && view);
    auto header = [&] {
      return (year->x() < month->x() ? year : month)->text() + ' ' +
             (year->x() < month->x() ? month : year)->text();
    };
    auto expected_header = [&] {
      const QString y = QString::number(picker->yearShown()) + QString::fromUtf8(words.year_sign);
      const QString m = QString::fromUtf8(words.months[picker->monthShown() - 1]);
      return words.year_first ? y + ' ' + m : m + ' ' + y;
    };
    EXPECT_EQ(header().toStdString(), expected_header().toStdString());
    QStringList weekdays, expected_weekdays;
    for (int c = 0; c < 7; ++c) {
      weekdays << view->model()->data(view->model()->index(0, c)).toString();
      expected_weekdays << QString::fromUtf8(words.weekdays[c]);
    }
    EXPECT_EQ(weekdays.join(' ').toStdString(), expected_weekdays.join(' ').toStdString());
    QStringList menu, expected_menu;
    if (QMenu* m = month->menu())
      for (QAction* a : m->actions()) menu << a->text();
    for (const char* name : words.months) expected_menu << QString::fromUtf8(name);
    EXPECT_EQ(menu.join(' ').toStdString(), expected_menu.join(' ').toStdString());
    // The next month's page too.
    picker->showNextMonth();
    EXPECT_EQ(header().toStdString(), expected_header().toStdString());
    picker->showPreviousMonth();

    if (shots) {
      // The picker is a window of its own over the main window: both in one picture.
      QImage shot = w.grab().toImage();
      QPainter p(&shot);
      p.drawPixmap(w.mapFromGlobal(picker->mapToGlobal(QPoint(0, 0))), picker->grab());
      p.end();
      shot.save(QStringLiteral("%1/date-picker-%2-system-%3.png").arg(shots, words.tag, system.name()));
    }

    // A digit typed on the days opens the date editor, which writes a date in the language's short form.
    view->setFocus();
    QTest::keyClick(view, Qt::Key_1);
    QString date;
    for (QLabel* label : picker->findChildren<QLabel*>())
      if (label->isVisible()) date = label->text().remove(QRegularExpression(QStringLiteral("<[^>]*>")));
    EXPECT_TRUE(QRegularExpression(QString::fromLatin1(words.date)).match(date).hasMatch())
        << date.toStdString();
    QTest::keyClick(view, Qt::Key_Escape);
  }
}

}  // namespace
