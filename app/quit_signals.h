// SIGTERM, SIGINT and SIGHUP (kill, a desktop log-out, a service stop, Ctrl+C) ask the program to end the way
// its close button does. The handlers only note the signal; the GUI thread hears of it through a pipe and
// runs the quit there. A second signal while that quit runs ends the program at once, by the signal's
// default action. One QuitSignals at a time; it is made before anything that could start SDL's audio, which
// otherwise takes SIGINT and SIGTERM for itself.
#pragma once

#include <QObject>
#include <functional>

class QSocketNotifier;

class QuitSignals : public QObject {
 public:
  // Installs the handlers; on_quit runs on the GUI thread once, with the first signal.
  explicit QuitSignals(std::function<void(int signal)> on_quit);
  // The signals' default handling again.
  ~QuitSignals() override;
  QuitSignals(const QuitSignals&) = delete;
  QuitSignals& operator=(const QuitSignals&) = delete;

  // False when the handlers could not be installed (the signals then keep their default handling).
  bool installed() const { return notifier_ != nullptr; }
  // The first signal received, 0 none.
  int received() const { return received_; }

 private:
  void OnPipe();

  std::function<void(int)> on_quit_;
  QSocketNotifier* notifier_ = nullptr;
  int received_ = 0;
};

// The first quit signal received, 0 none; any thread, also before the GUI thread has heard of it (work that
// goes step by step stops starting new steps).
int QuitSignalPending();

// "SIGTERM", "SIGINT", "SIGHUP", else "signal N".
const char* QuitSignalName(int signal);
