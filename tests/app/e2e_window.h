// What the whole-window tests against a simulated camera share: their environment, the application object,
// and a device list of that one camera.
#pragma once

#include <QApplication>
#include <string>

namespace e2e_window {

// The variable's value, "" when unset.
std::string Env(const char* name);
// The process's QApplication (offscreen unless the environment names a platform), made on first call.
QApplication* App(const char* name);
// The window's device list: one online P2P camera with this id and name, at the address and password the
// test script gives (VLM_DID, VLM_PW). SetDeviceListSource({}) undoes it.
void ListOneCamera(const char* id, const char* name);

}  // namespace e2e_window
