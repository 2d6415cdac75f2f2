/*
 * Shared setup for whole-window tests: environment lookup, one process-wide QApplication, a device
 * list holding one camera, and a per-test setting that points the data folder, cache, skin and
 * user at a temporary folder and records message boxes. The setting's destructor undoes the device
 * list, box hook, skin and language.
 */
#include "tests/app/e2e_window.h"

#include <cstdlib>

#include "app/app_state.h"
#include "app/main_window.h"
#include "app/settings.h"
#include "app/ui/message_box.h"
#include "app/ui/strings.h"
#include "sdk/cloud/orvel_server.h"
#include "sdk/device/rvs_transport.h"
#include "sdk/node/device_node.h"

namespace e2e_window {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

QApplication* App(const char* name) {
  // Statics, because QApplication keeps argc and argv for its whole lifetime; name is used only on
  // the first call.
  static int argc = 1;
  static std::string arg0 = name;
  static char* argv[] = {arg0.data(), nullptr};
  static QApplication* app = [] {
    // Overwrite flag 0 keeps any platform already set in the environment.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    return new QApplication(argc, argv);
  }();
  return app;
}

void ListOneCamera(const char* id, const char* name) {
  // The lambda captures nothing, so it reads these statics when the list loads; a later call
  // replaces them.
  static std::string s_id, s_name;
  s_id = id;
  s_name = name;
  SetDeviceListSource({[](DeviceNodeList* nodes) {
                         auto* n = new DeviceNode();
                         DeviceInfo& i = n->Info();
                         i.id = s_id;
                         i.name = s_name;
                         i.uuid = i.p2p_id = Env("VLM_DID");
                         i.password = Env("VLM_PW");
                         i.des_key = "k";
                         i.device_type = "ipc";
                         i.p2p_platform = "rvs:";
                         i.transport_flags = kTransportP2p;
                         i.is_online = 1;
                         nodes->push_back(n);
                         return 0;
                       },
                       [](const std::string&, const std::string&) { return -1; }});
}

WindowSetting::WindowSetting(const char* user) {
  // data_ is built before this body runs, so its path already exists.
  SetAppDataFolder(data_.path().toStdString());
  SetCacheRoot((data_.path() + "/media").toUtf8().constData());
  SetMainWindowSkinPath(Env("VLM_SKIN"));
  SetCurrentUser(user);
  SetMessageBoxHook([this](QWidget*, const QString& text, const QString&, UiBoxIcon) {
    boxes.push_back(text);
    return IDOK;
  });
}

WindowSetting::~WindowSetting() {
  SetDeviceListSource({});
  SetMessageBoxHook(nullptr);
  SetMainWindowSkinPath("");
  ClearUiLanguageOverride();
}

}  // namespace e2e_window
