// The application object: start-up (crash report, settings, log, service, sign-in, main window), the idle
// reset on every key and mouse input, and the end.
#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <string>

class CVelmoraDlg;

class CVelmoraApp : public QObject {
 public:
  CVelmoraApp();
  ~CVelmoraApp() override;

  // Start-up in order; true when the main window exists. On false, exit_code() says how the program ends:
  // 1 after a failed initialisation (one message shown), 0 when the log-in dialog was cancelled.
  bool InitInstance();
  int ExitInstance();
  int exit_code() const { return exit_code_; }
  CVelmoraDlg* main_window() const { return main_.get(); }

  // A quit signal (SIGTERM, SIGINT, SIGHUP): dialogs and menus that wait are cancelled, a device operation
  // in progress finishes, then the main window closes as its close button closes it and the program ends
  // with 0. Before the main window exists, start-up ends quietly with 0 once its current step is done.
  void Quit(int signal);
  bool quit_requested() const { return quit_signal_ != 0; }
  // What closes the main window for a quit (the demo writes its report first); empty: the window's close.
  void SetQuitAction(std::function<void(int signal)> action) { quit_action_ = std::move(action); }

 protected:
  // Every key and mouse input resets the main window's idle counter.
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // Closes the main window for a quit once nothing waits in a dialog, a menu or a device operation.
  void CloseForQuit();
  // True (start-up then ends with 0) once a quit was asked for.
  bool QuitDuringStartUp();

  std::unique_ptr<CVelmoraDlg> main_;
  int exit_code_ = 0;
  int quit_signal_ = 0;
  std::function<void(int signal)> quit_action_;
  // The application-data folder's lock, held while the program runs.
  int lock_fd_ = -1;
};

// Locks "velmora.lock" in folder for this process: the descriptor holding it, -1 when another running
// instance holds it. A folder where no lock can be made (no such folder, no locks there) is not refused: -2.
int LockDataFolder(const std::string& folder);

// Start-up needs the title of ./app.conf (it names the window and the data folder). Without it, what is
// missing and where it was looked for (cwd: the current folder; conf_exists: app.conf is there but has no
// title): the line on standard error, and the box's text in the language of the user interface.
std::string MissingTitleLine(const std::string& cwd, bool conf_exists);
QString MissingTitleMessage(const std::string& cwd, bool conf_exists);

// True for the key and mouse inputs that count as activity.
bool IsActivityEvent(int qt_event_type);

// The one line said when no display can be opened, from the platform asked for (QT_QPA_PLATFORM; null or
// empty: X11) and the displays named by DISPLAY and WAYLAND_DISPLAY (null when unset).
std::string NoDisplayText(const char* platform, const char* x_display, const char* wayland_display);
