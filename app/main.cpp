// velmora: the desktop client.
#include <unistd.h>

#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "app/demo/demo_driver.h"
#include "app/demo/demo_road.h"
#include "app/quit_signals.h"
#include "app/settings.h"
#include "app/ui/strings.h"
#include "app/ui/style.h"
#include "app/velmora_app.h"

namespace {

void PrintHelp() {
  std::printf(
      "Usage: velmora [--lang LANG] [--demo-report PATH [--demo-road NAME]]\n"
      "       velmora --help | --version\n"
      "\n"
      "The desktop client of the Velmora cloud camera service. It signs in with a saved account or shows "
      "the\n"
      "log-in dialog, then opens the main window.\n"
      "\n"
      "Options:\n"
      "  --lang LANG    language of the user interface: en (English) or zh (Simplified Chinese);\n"
      "                 default: that of the system locale (Chinese for zh_*, English otherwise)\n"
      "  --demo-report PATH\n"
      "                 once signed in, open the first four devices in the grid, let them play, save a\n"
      "                 screenshot of the window (PATH with the extension .png), write a short report of\n"
      "                 what it showed to PATH and end (exit 0 when every opened pane played)\n"
      "  --demo-road NAME\n"
      "                 with --demo-report: once the panes play, work the window's controls along a road\n"
      "                 (live: snapshot, recording, talkback and pan-tilt on the first pane) and report\n"
      "                 each step; playback: instead of the panes, SD-card playback from times picked on\n"
      "                 the timeline, cloud playback of a day picked in the date picker and a live pane's\n"
      "                 reconnect\n"
      "  -h, --help     this text\n"
      "  --version      the version\n"
      "\n"
      "Files:\n"
      "  ./app.conf                        section [ui]: title (needed: the window's title and the data\n"
      "                                    sub-folder), oem\n"
      "  $XDG_DATA_HOME/TITLE/config.ini   settings and saved accounts; section [servers] names the service\n"
      "                                    (production=, test=, pre_release= entry points)\n"
      "  $XDG_DATA_HOME/TITLE/velmora.log  the log, new at each start\n"
      "  $XDG_DATA_HOME/TITLE/velmora.lock held while the program runs; a second start on the same\n"
      "                                    folder is refused with a message\n"
      "  $XDG_DATA_HOME/TITLE/Velmora_exception.dmp   the crash report (text)\n"
      "  $XDG_DATA_HOME/VelmoraData        snapshots, recordings, cloud cache\n"
      "\n"
      "Example:\n"
      "  velmora --lang zh\n");
}

// While the application object is made, the display platform's complaints are held back: when no display
// can be opened Qt ends the process with a hint about reinstalling; one line naming the display says it
// instead, and the program ends with 1.
bool g_making_app = false;
// The handler Qt had before StartupMessageHandler was installed; every message that is not held or
// fatal is passed on to it, and none is passed when it is null.
QtMessageHandler g_default_handler = nullptr;
// Platform lines collected while QApplication is being constructed; main prints them to stderr
// once construction has returned, then empties the vector.
std::vector<std::string> g_held;

// Holding back applies only while g_making_app is set. A fatal message in that window replaces
// Qt's own text with one line built from the platform and display variables. Messages whose
// category starts with "qt.qpa." (7 characters compared) are kept in g_held. Anything else, and
// everything after construction, goes to the previous handler.
void StartupMessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (g_making_app) {
    if (type == QtFatalMsg) {
      std::fprintf(stderr, "velmora: %s\n",
                   NoDisplayText(std::getenv("QT_QPA_PLATFORM"), std::getenv("DISPLAY"),
                                 std::getenv("WAYLAND_DISPLAY"))
                       .c_str());
      // _exit does not flush stdio buffers, so stderr is flushed first.
      std::fflush(stderr);
      // _exit ends the process here, before Qt's fatal-message path continues, and skips atexit
      // handlers and static destructors; the exit status is 1.
      _exit(1);
    }
    if (context.category && std::strncmp(context.category, "qt.qpa.", 7) == 0) {
      g_held.push_back(std::string(context.category) + ": " + message.toStdString());
      return;
    }
  }
  if (g_default_handler) g_default_handler(type, context, message);
}

// fmt must carry exactly one %s, which takes arg. The returned 2 is what main returns for any bad
// command line.
int Usage(const char* fmt, const char* arg) {
  std::fprintf(stderr, "velmora: ");
  std::fprintf(stderr, fmt, arg);
  std::fprintf(stderr, "\nTry 'velmora --help'.\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // The service client comes first and goes last.
  OrvelServer();
  // Both stay null unless their options are given; main checks only for null, not for content.
  const char* demo_report = nullptr;
  const char* demo_road = nullptr;
  // Options are handled left to right and help or version end at once, so "velmora --lang zh
  // --help" prints the help, while "velmora --lang xx --help" stops at the bad language with exit
  // 2.
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (std::strcmp(a, "-h") == 0 || std::strcmp(a, "--help") == 0) {
      PrintHelp();
      return 0;
    }
    if (std::strcmp(a, "--version") == 0) {
      std::printf("velmora %s\n", GetFileVersionText().c_str());
      return 0;
    }
    if (std::strcmp(a, "--lang") == 0 || std::strncmp(a, "--lang=", 7) == 0) {
      // For "--lang=zh" the '=' sits at index 6 and the value starts at index 7; for "--lang zh"
      // the next argument is taken and skipped by ++i. With "--lang" last, value is null. An empty
      // value after '=' is not rejected here but handed to ParseUiLanguage.
      const char* value = a[6] == '=' ? a + 7 : (i + 1 < argc ? argv[++i] : nullptr);
      if (!value) return Usage("option '%s' needs a value (en or zh)", "--lang");
      UiLanguage lang;
      if (!ParseUiLanguage(value, &lang)) return Usage("unknown language '%s' for --lang (en or zh)", value);
      SetUiLanguageOverride(lang);
      continue;
    }
    if (std::strcmp(a, "--demo-report") == 0 || std::strncmp(a, "--demo-report=", 14) == 0) {
      // The same two forms with '=' at index 13; here an empty value such as "--demo-report=" is
      // refused as well as a missing one.
      const char* value = a[13] == '=' ? a + 14 : (i + 1 < argc ? argv[++i] : nullptr);
      if (!value || !*value) return Usage("option '%s' needs a file name", "--demo-report");
      demo_report = value;
      continue;
    }
    if (std::strcmp(a, "--demo-road") == 0 || std::strncmp(a, "--demo-road=", 12) == 0) {
      const char* value = a[11] == '=' ? a + 12 : (i + 1 < argc ? argv[++i] : nullptr);
      if (!value || !*value) return Usage("option '%s' needs a road name", "--demo-road");
      // The road name is checked before any window exists, and the message lists the accepted
      // names from DemoRoadNames.
      if (!IsDemoRoad(value)) {
        std::fprintf(stderr,
                     "velmora: unknown road '%s' for --demo-road (roads: %s)\nTry 'velmora --help'.\n", value,
                     DemoRoadNames().c_str());
        return 2;
      }
      demo_road = value;
      continue;
    }
    // No positional arguments are accepted: anything not matched above ends the program with 2.
    if (a[0] == '-') return Usage("unknown option '%s'", a);
    return Usage("unexpected argument '%s'", a);
  }

  // Checked after the loop so option order does not matter: "--demo-road NAME --demo-report r.txt"
  // is accepted.
  if (demo_road && !demo_report) return Usage("option '%s' needs --demo-report", "--demo-road");

  // Qt sees only the program name, so none of the options above reach QApplication's own parsing.
  // qt_argc is a local of main and so outlives app, which keeps a reference to it.
  int qt_argc = 1;
  char* qt_argv[] = {argv[0], nullptr};
  // Installed before the QApplication constructor runs, since that is where the platform plugin
  // and display are opened.
  g_default_handler = qInstallMessageHandler(StartupMessageHandler);
  g_making_app = true;
  QApplication app(qt_argc, qt_argv);
  g_making_app = false;
  // Reached only when construction returned, that is when a display was opened.
  for (const std::string& line : g_held) std::fprintf(stderr, "%s\n", line.c_str());
  g_held.clear();
  QApplication::setApplicationName(QStringLiteral("Velmora"));
  ApplyAppStyle(&app);
  CVelmoraApp the_app;
  // Before anything can start SDL's audio: SIGTERM, SIGINT and SIGHUP close the window as its close button.
  QuitSignals quit_signals([&the_app](int signal) { the_app.Quit(signal); });
  std::unique_ptr<DemoDriver> demo;
  if (demo_report) {
    DemoOptions options;
    options.report_path = demo_report;
    if (demo_road) options.road = demo_road;
    // The driver is made and armed before sign-in starts; it receives the main window only after
    // InitInstance succeeds.
    demo = MakeDemoDriver(options);
    demo->Arm();
    // Ended by a signal, the demo still reports what it saw.
    the_app.SetQuitAction([&demo](int signal) { demo->Quit(signal); });
  }
  // A failed start still runs ExitInstance; in demo mode the driver records the failure and the
  // exit code is 1 instead of the application's own.
  if (!the_app.InitInstance()) {
    the_app.ExitInstance();
    if (demo) {
      demo->StartUpFailed();
      return 1;
    }
    return the_app.exit_code();
  }
  if (demo) demo->Attach(the_app.main_window());
  app.exec();
  const int code = the_app.ExitInstance();
  // In demo mode a driver that did not succeed overrides the application's exit code with 1;
  // otherwise ExitInstance's code is returned.
  return demo && !demo->succeeded() ? 1 : code;
}
