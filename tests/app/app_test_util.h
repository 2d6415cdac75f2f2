// Helpers of the application tests: a QApplication on the offscreen platform, files, environment.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace apptest {

// The one QApplication of the test process (offscreen unless QT_QPA_PLATFORM says otherwise).
inline QApplication* App() {
  static int argc = 1;
  static char name[] = "app_test";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    return new QApplication(argc, argv);
  }();
  return app;
}

// Runs the event loop until done() or ms have passed (a fail-safe for what must happen); done()'s last word.
inline bool PumpUntil(const std::function<bool()>& done, int ms = 30000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done() && std::chrono::steady_clock::now() < end) {
    QApplication::processEvents(QEventLoop::AllEvents, 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return done();
}

inline void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Sets an environment variable for one scope and restores it after.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old, had_ = true;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (had_)
      setenv(name_, old_.c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

// A folder made at construction and kept (it lives inside a TempDir).
class Folder {
 public:
  explicit Folder(std::string path) : path_(std::move(path)) { mkdir(path_.c_str(), 0700); }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// For one scope the current folder is folder, which gets an app.conf with title when one is given (start-up
// needs one: the data folder is then XDG_DATA_HOME/title); the previous folder comes back after.
class StartFolder {
 public:
  StartFolder(const std::string& folder, const char* title) {
    if (title) WriteFile(folder + "/app.conf", std::string("[ui]\ntitle=") + title + "\n");
    char old[4096];
    if (!getcwd(old, sizeof old) || chdir(folder.c_str()) != 0) throw std::runtime_error("chdir failed");
    old_ = old;
  }
  ~StartFolder() {
    if (chdir(old_.c_str()) != 0) std::abort();
  }
  StartFolder(const StartFolder&) = delete;
  StartFolder& operator=(const StartFolder&) = delete;

 private:
  std::string old_;
};

}  // namespace apptest
