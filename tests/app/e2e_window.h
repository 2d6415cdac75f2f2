// What the whole-window tests against a simulated camera share: their environment, the application object,
// and a device list of that one camera.
#pragma once

#include <QApplication>
#include <QString>
#include <QTemporaryDir>
#include <string>
#include <vector>

namespace e2e_window {

// The variable's value, "" when unset.
std::string Env(const char* name);
// The process's QApplication (offscreen unless the environment names a platform), made on first call.
QApplication* App(const char* name);
// The window's device list: one online P2P camera with this id and name, at the address and password the
// test script gives (VLM_DID, VLM_PW). SetDeviceListSource({}) undoes it.
void ListOneCamera(const char* id, const char* name);

// The window's surroundings for one test: a data folder of its own, the test's skin (VLM_SKIN), the signed-in
// user, message boxes answered OK and kept in boxes. All of it, the device list and the language included,
// is given back when it goes, however the test ends.
class WindowSetting {
 public:
  explicit WindowSetting(const char* user);
  ~WindowSetting();
  WindowSetting(const WindowSetting&) = delete;
  WindowSetting& operator=(const WindowSetting&) = delete;
  std::vector<QString> boxes;

 private:
  QTemporaryDir data_;
};

}  // namespace e2e_window
