// Start-up against cloudsim: a saved account signs in, the log-in dialog signs in (then the main window
// placeholder), a wrong password, the service unreachable, the log-in dialog cancelled, the legacy password.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPaintEvent>
#include <QPushButton>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.h"
#include "app/dialogs/login_dlg.h"
#include "app/main_window.h"
#include "app/quit_signals.h"
#include "app/settings.h"
#include "app/ui/blocking_runner.h"
#include "app/ui/message_box.h"
#include "app/ui/strings.h"
#include "app/velmora_app.h"
#include "tests/app/app_test_util.h"
#include "tests/app/login_driver.h"
#include "tests/sdk/cloud/cloudsim_harness.h"
#include "tests/sdk/net/net_test_util.h"
#include "sdk/cloud/orvel_server.h"
#include "sdk/storage/oss_cacher.h"
#include "sdk/node/device_node.h"
#include "sdk/device/kivo_p2p.h"
#include "sdk/webrtc/ov_transport.h"

namespace {

struct Box {
  std::string text;
  std::string caption;
  UiBoxIcon icon;
};

LoginDriver::Step SignIn(const char* user, const char* password, bool save = true) {
  return [=](CLoginDlg* dlg) {
    dlg->user_combo()->setEditText(user);
    dlg->password_edit()->setText(password);
    dlg->save_check()->setChecked(save);
    dlg->login_button()->click();
  };
}

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    apptest::App();
    SetUiLanguageOverride(kLangEnglish);
    SetCurrentUser("");
    AccountStore().clear();
    SetMessageBoxHook([this](QWidget*, const QString& text, const QString& caption, UiBoxIcon icon) {
      boxes_.push_back({text.toStdString(), caption.toStdString(), icon});
      return IDOK;
    });
  }
  void TearDown() override {
    SetMessageBoxHook(nullptr);
    ClearUiLanguageOverride();
    SetAppDataFolder(".");
  }
  // config.ini in the data folder, its section "servers" pointing at base.
  void WriteConfig(const std::string& base, const std::string& rest) {
    apptest::WriteFile(data_ / "config.ini",
                       "[servers]\nproduction=" + base + "\ntest=" + base + "\npre_release=" + base +
                           "\nconnect_timeout_ms=2000\nrequest_timeout_ms=8000\n" + rest);
  }
  std::string ConfigText() { return apptest::ReadFile(data_ / "config.ini"); }
  bool StartSim() {
    if (!sim_.Start(std::string(APP_TEST_DATA) + "/account")) return false;
    return true;
  }
  bool AnyWindowVisible() {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->isVisible()) return true;
    return false;
  }

  TempDir root_{"velmora_start"};
  apptest::ScopedEnv xdg_{"XDG_DATA_HOME", root_.path().c_str()};
  // Started from a folder whose app.conf names the data folder.
  apptest::Folder data_{root_ / "Velmora"};
  TempDir cwd_{"velmora_cwd"};
  apptest::StartFolder here_{cwd_.path(), "Velmora"};
  CloudSim sim_;
  std::vector<Box> boxes_;
};

TEST_F(StartupTest, SavedAccountSignsInWithoutTheDialog) {
  ASSERT_TRUE(StartSim());
  WriteConfig(sim_.HttpBase(), "[login]\nuser=ann@example.test\n[accounts]\nann@example.test=ann-pass-1\n");
  LoginDriver driver({});
  CVelmoraApp app;
  ASSERT_TRUE(app.InitInstance());
  EXPECT_EQ(driver.shown(), 0);
  EXPECT_TRUE(boxes_.empty());
  EXPECT_EQ(GetCurrentUser(), "ann@example.test");
  ASSERT_NE(app.main_window(), nullptr);
  EXPECT_TRUE(app.main_window()->isVisible());
  EXPECT_EQ(app.main_window()->objectName().toStdString(), kMainWindowClassName);
  // The service client drives the device link and hands push events on to devices and WebRTC.
  CloudSdkHooks hooks = CloudGetHooks();
  EXPECT_EQ(hooks.p2p_init, &KivoP2pInit);
  EXPECT_EQ(hooks.device_online, &NotifyDeviceOnline);
  EXPECT_EQ(hooks.webrtc_signaling, &WebrtcOnSignaling);
  EXPECT_EQ(hooks.signaling_setup, &WebrtcSignalingSetup);
  EXPECT_EQ(hooks.signaling_reset, &WebrtcSignalingReset);
  // The start-up's traces in the log, which sits in the data folder beside config.ini.
  std::string log = apptest::ReadFile(data_ / "velmora.log");
  for (const char* line : {"Orvel server inited.", "Logged in", "Main window created and shown"})
    EXPECT_NE(log.find(std::string("[CVelmoraApp::InitInstance] ") + line), std::string::npos) << line;
  EXPECT_EQ(log.find("ann-pass-1"), std::string::npos) << "the password reached the log";
  // The main window takes window messages from workers.
  static std::atomic<int> ran{0};
  std::thread worker([h = app.main_window()->hwnd()] {
    EXPECT_TRUE(PostMessage(h, WM_PANE_SELECTED, 3, 0));
    EXPECT_TRUE(PostUiInvoke(
        h,
        [](void* arg) {
          ran += *static_cast<int*>(arg);
          delete static_cast<int*>(arg);
        },
        new int(7), [](void* arg) { delete static_cast<int*>(arg); }));
  });
  worker.join();
  QCoreApplication::sendPostedEvents();
  EXPECT_EQ(app.main_window()->selected_pane(), 3);
  EXPECT_EQ(ran, 7);
  HWND h = app.main_window()->hwnd();
  app.ExitInstance();
  EXPECT_FALSE(UiIsWindow(h));
}

// config.ini's lan_only reaches the device node at start-up: every connect is then refused with -10008
// before any transport is tried; without it the connect goes on to the transports.
TEST_F(StartupTest, LanOnlySettingReachesTheDeviceNode) {
  ASSERT_TRUE(StartSim());
  for (const int lan_only : {1, 0}) {
    WriteConfig(sim_.HttpBase(), "[login]\nuser=ann@example.test\n[accounts]\nann@example.test=ann-pass-1\n"
                                 "[config]\nlan_only=" + std::to_string(lan_only) + "\n");
    DeviceNodeSetLanOnly(lan_only == 0);
    LoginDriver driver({});
    CVelmoraApp app;
    ASSERT_TRUE(app.InitInstance()) << lan_only;
    EXPECT_EQ(IsLanOnly(), lan_only != 0);
    EXPECT_EQ(DeviceNodeLanOnly(), lan_only != 0);
    DeviceNode node;
    node.Info().uuid = "VLM-LAN-ONLY";
    node.Info().transport_flags = 0;  // nothing to try: -10020 unless refused first
    EXPECT_EQ(node.ConnectOnly(node.GetP2pClient()), lan_only ? KIVO_ERR_OFFLINE : KIVO_ERR_NO_CONN_TOKEN);
    app.ExitInstance();
  }
  DeviceNodeSetLanOnly(false);
  SetLanOnly(false);
}

// The service over https: trusted through tls_ca_file of config.ini; without it the start-up fails.
TEST_F(StartupTest, HttpsServiceIsCheckedWithTheConfiguredCa) {
  CloudSim::Options https;
  https.https = true;
  ASSERT_TRUE(sim_.Start(std::string(APP_TEST_DATA) + "/account", https));
  const std::string accounts = "[login]\nuser=ann@example.test\n[accounts]\nann@example.test=ann-pass-1\n";
  WriteConfig(sim_.HttpsBase(), accounts);
  {
    CVelmoraApp app;
    EXPECT_FALSE(app.InitInstance());
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0].text, "Can not connect to server !");
  }
  WriteConfig(sim_.HttpsBase(), accounts + "[config]\ntls_ca_file=" + sim_.ca_file() + "\n");
  CVelmoraApp app;
  ASSERT_TRUE(app.InitInstance());
  EXPECT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(GetCurrentUser(), "ann@example.test");
  app.ExitInstance();
}

// With a title in app.conf the data folder is a sub-folder named after it.
TEST_F(StartupTest, TitleNamesTheDataFolder) {
  ASSERT_TRUE(StartSim());
  TempDir cwd("velmora_cwd");
  apptest::WriteFile(cwd / "app.conf", "[ui]\ntitle=Velmora Test\noem=com.example.velmora\n");
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(cwd.path().c_str()), 0);
  std::string folder = root_ / "Velmora Test";
  mkdir(folder.c_str(), 0700);
  apptest::WriteFile(folder + "/config.ini",
                     "[servers]\ntest=" + sim_.HttpBase() +
                         "\n[config]\nenv=1\n"
                         "[login]\nuser=bob@example.test\n[accounts.1]\nbob@example.test=bob-pass-2\n");
  LoginDriver driver({});
  CVelmoraApp app;
  bool ok = app.InitInstance();
  ASSERT_EQ(chdir(old), 0);
  ASSERT_TRUE(ok);
  EXPECT_EQ(GetAppDataFolder(), folder);
  EXPECT_EQ(GetWindowTitle(), "Velmora Test");
  EXPECT_EQ(GetCurrentUser(), "bob@example.test");
  EXPECT_EQ(app.main_window()->windowTitle(), "Velmora Test");
  EXPECT_TRUE(apptest::ReadFile(folder + "/velmora.log").size() > 0);
  // The package name of app.conf goes with the requests.
  JsonHolder requests = sim_.Requests();
  char* text = cJSON_PrintUnformatted(requests.Item());
  EXPECT_NE(std::string(text).find("com.example.velmora"), std::string::npos);
  cJSON_free(text);
  app.ExitInstance();
}

TEST_F(StartupTest, WithoutASavedAccountTheDialogSignsInAndSavesIt) {
  ASSERT_TRUE(StartSim());
  WriteConfig(sim_.HttpBase(), "");
  LoginDriver driver({SignIn("ann@example.test", "ann-pass-1")});
  CVelmoraApp app;
  ASSERT_TRUE(app.InitInstance());
  EXPECT_EQ(driver.shown(), 1);
  EXPECT_TRUE(boxes_.empty());
  EXPECT_EQ(GetCurrentUser(), "ann@example.test");
  ASSERT_NE(app.main_window(), nullptr);
  EXPECT_TRUE(app.main_window()->isVisible());
  std::string config = ConfigText();
  EXPECT_NE(config.find("[accounts]\nann@example.test=ann-pass-1\n"), std::string::npos) << config;
  EXPECT_NE(config.find("[login]\nuser=ann@example.test\n"), std::string::npos) << config;
  EXPECT_NE(config.find("env=0"), std::string::npos) << config;
  app.ExitInstance();
}

TEST_F(StartupTest, WrongPasswordKeepsTheDialogOpen) {
  ASSERT_TRUE(StartSim());
  WriteConfig(sim_.HttpBase(), "");
  LoginDriver driver({SignIn("ann@example.test", "wrong"), SignIn("ann@example.test", "ann-pass-1")});
  CVelmoraApp app;
  ASSERT_TRUE(app.InitInstance());
  EXPECT_EQ(driver.shown(), 2);
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0].text, "Invalid user name or password !");
  EXPECT_EQ(boxes_[0].caption, "ERROR !");
  EXPECT_EQ(boxes_[0].icon, kBoxError);
  EXPECT_EQ(GetCurrentUser(), "ann@example.test");
  app.ExitInstance();
}

TEST_F(StartupTest, SavedAccountWithAStalePasswordFallsBackToTheDialogQuietly) {
  ASSERT_TRUE(StartSim());
  WriteConfig(sim_.HttpBase(), "[login]\nuser=ann@example.test\n[accounts]\nann@example.test=old-pass\n");
  LoginDriver driver({[](CLoginDlg* dlg) {
    // The saved account is offered as it was.
    EXPECT_EQ(dlg->user_combo()->currentText(), "ann@example.test");
    EXPECT_EQ(dlg->password_edit()->text(), "old-pass");
    SignIn("ann@example.test", "ann-pass-1")(dlg);
  }});
  CVelmoraApp app;
  ASSERT_TRUE(app.InitInstance());
  EXPECT_EQ(driver.shown(), 1);
  EXPECT_TRUE(boxes_.empty());
  // The new password replaces the stored one.
  EXPECT_NE(ConfigText().find("ann@example.test=ann-pass-1"), std::string::npos);
  app.ExitInstance();
}

// Unchecked "Save password": the user's stored account and the saved user name go, the environment stays.
TEST_F(StartupTest, SignInWithoutSavingForgetsTheAccount) {
  ASSERT_TRUE(StartSim());
  WriteConfig(sim_.HttpBase(),
              "[config]\nenv=0\n[login]\nuser=bob@example.test\n[accounts]\n"
              "ann@example.test=stale\nbob@example.test=bob-pass-2\n");
  // Bob's stored password no longer works, so the dialog shows.
  sim_.Control("/password", R"({"user_id": "2002", "password": "changed"})");
  LoginDriver driver({SignIn("ann@example.test", "ann-pass-1", false)});
  CVelmoraApp app;
  ASSERT_TRUE(app.InitInstance());
  EXPECT_EQ(driver.shown(), 1);
  EXPECT_EQ(GetCurrentUser(), "ann@example.test");
  std::string config = ConfigText();
  EXPECT_EQ(config.find("ann@example.test="), std::string::npos) << config;
  EXPECT_NE(config.find("bob@example.test=bob-pass-2"), std::string::npos) << config;
  EXPECT_EQ(config.find("user="), std::string::npos) << config;
  EXPECT_NE(config.find("env=0"), std::string::npos) << config;
  app.ExitInstance();
}

TEST_F(StartupTest, ServiceUnreachableShowsOneMessageAndNoWindow) {
  // A port where nothing listens.
  int port = nettest::FreePort();
  WriteConfig("http://127.0.0.1:" + std::to_string(port), "[accounts]\nann@example.test=ann-pass-1\n");
  LoginDriver driver({});
  CVelmoraApp app;
  EXPECT_FALSE(app.InitInstance());
  EXPECT_EQ(app.exit_code(), 1);
  EXPECT_EQ(driver.shown(), 0);
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0].text, "Can not connect to server !");
  EXPECT_EQ(boxes_[0].caption, "ERROR !");
  EXPECT_EQ(boxes_[0].icon, kBoxError);
  EXPECT_EQ(app.main_window(), nullptr);
  EXPECT_FALSE(AnyWindowVisible());
}

TEST_F(StartupTest, NoServiceConfiguredIsAFailedInitialisation) {
  apptest::WriteFile(data_ / "config.ini", "");
  CVelmoraApp app;
  EXPECT_FALSE(app.InitInstance());
  EXPECT_EQ(app.exit_code(), 1);
  EXPECT_EQ(boxes_.size(), 1u);
  EXPECT_FALSE(AnyWindowVisible());
}

TEST_F(StartupTest, CancellingTheDialogEndsQuietly) {
  ASSERT_TRUE(StartSim());
  WriteConfig(sim_.HttpBase(), "");
  LoginDriver driver({[](CLoginDlg* dlg) { dlg->reject(); }});
  CVelmoraApp app;
  EXPECT_FALSE(app.InitInstance());
  EXPECT_EQ(app.exit_code(), 0);
  EXPECT_EQ(driver.shown(), 1);
  EXPECT_TRUE(boxes_.empty());
  EXPECT_EQ(app.main_window(), nullptr);
  EXPECT_FALSE(AnyWindowVisible());
}

TEST_F(StartupTest, DialogReportsAServiceThatFailsTheSignIn) {
  ASSERT_TRUE(StartSim());
  WriteConfig(sim_.HttpBase(), "");
  LoginDriver driver({[this](CLoginDlg* dlg) {
                        sim_.Fail("/api/app/auth/login", R"({"mode": "drop"})");
                        SignIn("ann@example.test", "ann-pass-1")(dlg);
                      },
                      [this](CLoginDlg* dlg) {
                        sim_.Fail("/service", R"({"mode": "status", "status": 503, "body": "busy"})");
                        SignIn("ann@example.test", "ann-pass-1")(dlg);
                      },
                      SignIn("ann@example.test", "ann-pass-1")});
  CVelmoraApp app;
  ASSERT_TRUE(app.InitInstance());
  EXPECT_EQ(driver.shown(), 3);
  ASSERT_EQ(boxes_.size(), 2u);
  EXPECT_EQ(boxes_[0].text.rfind("Login failed(-", 0), 0u) << boxes_[0].text;
  EXPECT_EQ(boxes_[0].caption, "Failed");
  EXPECT_EQ(boxes_[1].text, "Can not connect to server !");
  EXPECT_EQ(boxes_[1].caption, "ERROR !");
  app.ExitInstance();
}

TEST_F(StartupTest, LegacySavedPasswordSignsInAndIsConverted) {
  ASSERT_TRUE(StartSim());
  WriteConfig(sim_.HttpBase(), "[login]\nuser=ann@example.test\npassword=ann-pass-1\n[accounts]\nbob=x\n");
  LoginDriver driver({});
  CVelmoraApp app;
  ASSERT_TRUE(app.InitInstance());
  EXPECT_EQ(driver.shown(), 0);
  EXPECT_EQ(GetCurrentUser(), "ann@example.test");
  std::string config = ConfigText();
  EXPECT_NE(config.find("[login]\nuser=ann@example.test\n"), std::string::npos) << config;
  EXPECT_EQ(config.find("password="), std::string::npos) << config;
  EXPECT_NE(config.find("[accounts]\nann@example.test=ann-pass-1\n"), std::string::npos) << config;
  EXPECT_EQ(config.find("bob=x"), std::string::npos) << config;
  app.ExitInstance();
}

TEST_F(StartupTest, KeyAndMouseInputResetTheIdleCounter) {
  ASSERT_TRUE(StartSim());
  WriteConfig(sim_.HttpBase(), "[login]\nuser=ann@example.test\n[accounts]\nann@example.test=ann-pass-1\n");
  CVelmoraApp app;
  ASSERT_TRUE(app.InitInstance());
  CVelmoraDlg* w = app.main_window();
  struct {
    QEvent::Type type;
    bool resets;
  } cases[] = {{QEvent::KeyPress, true}, {QEvent::MouseButtonPress, true}, {QEvent::MouseMove, true},
               {QEvent::Wheel, true},    {QEvent::Timer, false},           {QEvent::Paint, false}};
  for (const auto& c : cases) EXPECT_EQ(IsActivityEvent(c.type), c.resets) << c.type;
  w->OnIdleTimer();
  w->OnIdleTimer();
  EXPECT_EQ(w->idle_counter(), 10);
  w->OnIdleTimer();
  QKeyEvent key(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, "a");
  QApplication::sendEvent(w, &key);
  EXPECT_EQ(w->idle_counter(), 0);
  w->OnIdleTimer();
  QPaintEvent paint(QRect(0, 0, 1, 1));
  QApplication::sendEvent(w, &paint);
  EXPECT_EQ(w->idle_counter(), 5);
  app.ExitInstance();
}

// A media folder that cannot be made is logged at start, and the cloud cache still lives only there (where
// nothing can then be written), never in the filesystem's root.
TEST_F(StartupTest, AMediaFolderThatCannotBeMadeIsLoggedAndTheCacheStaysInIt) {
  ASSERT_TRUE(StartSim());
  WriteConfig(sim_.HttpBase(), "[login]\nuser=ann@example.test\n[accounts]\nann@example.test=ann-pass-1\n");
  apptest::WriteFile(root_ / "VelmoraData", "not a folder");
  CVelmoraApp app;
  ASSERT_TRUE(app.InitInstance());
  EXPECT_EQ(GetMediaFolder(), "");
  const std::string folder = root_ / "VelmoraData";
  EXPECT_NE(apptest::ReadFile(data_ / "velmora.log").find("media folder " + folder + " cannot be created"),
            std::string::npos);
  EXPECT_EQ(CacheRoot(), folder);
  std::string path;
  ASSERT_TRUE(UrlToCachePath("http://thumbs.test/t/CAM-A.jpg", &path));
  EXPECT_EQ(path, folder + "/t/CAM-A.jpg");
  // Without any root nothing gets a cache path.
  SetCacheRoot("");
  EXPECT_FALSE(UrlToCachePath("http://thumbs.test/t/CAM-A.jpg", &path));
  EXPECT_FALSE(COssCacher("CAM-A", "key").LocalPath("/CAM-A/2024/05/06/12/00-05.data", &path));
  app.ExitInstance();
}

// A second instance on the same data folder is refused before it touches the first's files: the first
// (the program itself, waiting in its "Can not connect" box) keeps its log and settings as they were.
TEST_F(StartupTest, ASecondInstanceIsRefusedWithAMessageAndLeavesTheFirstsFiles) {
  WriteConfig("http://127.0.0.1:" + std::to_string(nettest::FreePort()),
              "[accounts]\nann@example.test=ann-pass-1\n");
  TempDir cwd("velmora_cwd");
  apptest::WriteFile(cwd / "app.conf", "[ui]\ntitle=Velmora\n");  // the same data folder
  nettest::PeerProcess first;
  ASSERT_TRUE(first.Start({VELMORA_BIN}, cwd.path()));
  std::string first_log;
  for (int i = 0; i < 3000 && first_log.find("Init(0) failed") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    first_log = apptest::ReadFile(data_ / "velmora.log");
  }
  ASSERT_NE(first_log.find("Init(0) failed"), std::string::npos) << first.Output();
  const std::string config = ConfigText();
  // A mode the second instance would set back to 0600.
  chmod((data_ / "config.ini").c_str(), 0640);

  CVelmoraApp second;
  EXPECT_FALSE(second.InitInstance());
  EXPECT_EQ(second.exit_code(), 1);
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0].text,
            "Velmora is already running. Use the open window, or close it before starting again.");
  EXPECT_EQ(boxes_[0].icon, kBoxInformation);
  EXPECT_EQ(apptest::ReadFile(data_ / "velmora.log"), first_log);
  EXPECT_EQ(ConfigText(), config);
  struct stat st {};
  ASSERT_EQ(stat((data_ / "config.ini").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u) << "the second instance changed the settings file";
  EXPECT_FALSE(AnyWindowVisible());

  // Once the first has ended, the next start goes on (to its own "Can not connect" box).
  first.Stop();
  boxes_.clear();
  CVelmoraApp third;
  EXPECT_FALSE(third.InitInstance());
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0].text, "Can not connect to server !");
}

// The program itself, started in cwd with this process's environment and its output into out; its pid.
pid_t StartProgram(const std::string& cwd, const std::string& out) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || chdir(cwd.c_str()) != 0) _exit(126);
    dup2(fd, 1);
    dup2(fd, 2);
    execl(VELMORA_BIN, VELMORA_BIN, static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

// ms, times the build's time factor (ThreadSanitizer's builds run several times slower): a fail-safe.
int Scaled(int ms) {
  const char* factor = std::getenv("VELMORA_TIME_FACTOR");
  const int n = factor ? std::atoi(factor) : 1;
  return n > 1 ? ms * n : ms;
}

// The stacks of every thread of the running pid, by gdb where there is one: what a process that does not end
// is waiting for.
std::string ThreadStacks(pid_t pid) {
  if (std::system("command -v gdb >/dev/null 2>&1") != 0) return "(no gdb here to show the threads)\n";
  const std::string cmd = "timeout 120 gdb -nx -batch -p " + std::to_string(pid) +
                          " -ex 'set pagination off' -ex 'thread apply all bt' 2>&1";
  std::string text;
  if (FILE* f = popen(cmd.c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    pclose(f);
  }
  return text;
}

// The wait status of pid once it ended, within ms (a fail-safe); -1 when it did not end: its threads' stacks
// then go to standard output and it is killed.
int WaitForEnd(pid_t pid, int ms) {
  int status = 0;
  for (int waited = 0; waited < ms; waited += 10) {
    if (waitpid(pid, &status, WNOHANG) == pid) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::printf("pid %d still runs after %d ms; its threads:\n%s\n", static_cast<int>(pid), ms,
              ThreadStacks(pid).c_str());
  std::fflush(stdout);
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

// Started where app.conf is missing, or has no title: nothing is written (no settings, log or lock in the
// user's data folder), one line on standard error and one box say what is missing and where it was looked
// for, and the program ends with 1.
TEST_F(StartupTest, WithoutATitleInAppConfNothingIsWrittenAndTheProgramSaysWhatIsMissing) {
  const std::string empty_root = root_ / "empty";
  apptest::ScopedEnv xdg("XDG_DATA_HOME", apptest::Folder(empty_root).path().c_str());
  TempDir bare("velmora_bare");
  TempDir untitled("velmora_untitled");
  apptest::WriteFile(untitled / "app.conf", "[ui]\noem=com.example.velmora\n");
  const struct {
    const TempDir& cwd;
    std::string line, box;
  } kCases[] = {
      {bare,
       "velmora: cannot start: no app.conf in the current folder (looked for " + bare.path() +
           "/app.conf); its [ui] title names the window and the data folder\n",
       "Velmora cannot start: the file app.conf is missing from the current folder.\nLooked for: " +
           bare.path() + "/app.conf\nIts [ui] title names the window and the data folder."},
      {untitled,
       "velmora: cannot start: " + untitled.path() +
           "/app.conf has no title in section [ui]; the title names the window and the data folder\n",
       "Velmora cannot start: " + untitled.path() +
           "/app.conf has no title in section [ui].\nThe title names the window and the data folder."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.cwd.path());
    boxes_.clear();
    {
      apptest::StartFolder here(c.cwd.path(), nullptr);
      CVelmoraApp app;
      EXPECT_FALSE(app.InitInstance());
      EXPECT_EQ(app.exit_code(), 1);
    }
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0].text, c.box);
    EXPECT_EQ(boxes_[0].caption, "ERROR !");
    EXPECT_EQ(boxes_[0].icon, kBoxError);
    EXPECT_FALSE(AnyWindowVisible());
    EXPECT_TRUE(std::filesystem::is_empty(empty_root)) << "something was written to the user's data folder";

    // The program itself: the line on standard error while its box waits (a signal closes it), exit 1.
    // A file of this case's own: the last case's lines must not pass for this program's.
    const std::string out = root_ / ("out-" + std::to_string(&c - kCases) + ".txt");
    const pid_t pid = StartProgram(c.cwd.path(), out);
    // Its lines (the platform's own warnings aside).
    auto ours = [&out] {
      std::string lines, text = apptest::ReadFile(out);
      for (size_t at = 0; at < text.size();) {
        const size_t end = text.find('\n', at);
        if (end == std::string::npos) break;
        if (text.compare(at, 9, "velmora: ") == 0) lines += text.substr(at, end + 1 - at);
        at = end + 1;
      }
      return lines;
    };
    std::string said;
    for (int i = 0; i < 3000 && said.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      said = ours();
    }
    kill(pid, SIGTERM);
    const int status = WaitForEnd(pid, 30000);
    ASSERT_NE(status, -1) << said;
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(said, c.line);
    EXPECT_TRUE(std::filesystem::is_empty(empty_root)) << "the program wrote to the user's data folder";
  }
  // Chinese: the box says the same in Chinese.
  SetUiLanguageOverride(kLangChinese);
  EXPECT_EQ(MissingTitleMessage("/x", false).toStdString(),
            "Velmora 无法启动：当前文件夹中没有 app.conf 文件。\n查找位置：/x/app.conf\n"
            "其中 [ui] 的 title 决定窗口标题和数据文件夹。");
}

// kill, a log-out or a service stop while the main window is up: the window closes as by its close button,
// the settings stay, the lock is free again and the program ends with 0. During the log-in dialog start-up
// ends quietly with 0.
TEST_F(StartupTest, QuitSignalsCloseTheProgramAsItsCloseButton) {
  ASSERT_TRUE(StartSim());
  const std::string saved = "[login]\nuser=ann@example.test\n[accounts]\nann@example.test=ann-pass-1\n";
  const struct {
    int sig;
    bool signed_in;  // false: no saved account, the log-in dialog waits
  } kCases[] = {{SIGTERM, true}, {SIGINT, true}, {SIGHUP, true}, {SIGTERM, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(QuitSignalName(c.sig)) +
                 (c.signed_in ? " in the main window" : " in the log-in"));
    WriteConfig(sim_.HttpBase(), c.signed_in ? saved + "[config]\nview=2\n" : "");
    const std::string config = ConfigText();
    const std::string out = cwd_ / "out.txt";
    unlink((data_ / "velmora.log").c_str());  // the last case's
    const pid_t pid = StartProgram(cwd_.path(), out);
    ASSERT_GT(pid, 0);
    const std::string ready = c.signed_in ? "Main window created and shown" : "Orvel server inited.";
    std::string log;
    const auto started = std::chrono::steady_clock::now();
    while (log.find(ready) == std::string::npos &&
           std::chrono::steady_clock::now() - started < std::chrono::milliseconds(Scaled(30000))) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      log = apptest::ReadFile(data_ / "velmora.log");
    }
    ASSERT_NE(log.find(ready), std::string::npos) << apptest::ReadFile(out);
    // Under ThreadSanitizer a close takes under a second alone and up to 10 s on two loaded cores, most of it
    // the process's end after main returns and the signal's delivery: the limit is a fail-safe, and a program
    // still running then has its threads shown.
    const int limit_ms = Scaled(30000);
    const auto signalled = std::chrono::steady_clock::now();
    kill(pid, c.sig);
    const int status = WaitForEnd(pid, limit_ms);
    ASSERT_NE(status, -1) << "still running " << limit_ms / 1000
                          << " s after the signal: " << apptest::ReadFile(out) << "\nits log:\n"
                          << apptest::ReadFile(data_ / "velmora.log");
    std::printf("closed %lld ms after the signal\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - signalled)
                                           .count()));
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0) << apptest::ReadFile(out);
    EXPECT_NE(apptest::ReadFile(out).find(std::string("velmora: ") + QuitSignalName(c.sig) + ": closing"),
              std::string::npos)
        << apptest::ReadFile(out);
    EXPECT_NE(apptest::ReadFile(data_ / "velmora.log").find(std::string(QuitSignalName(c.sig)) + ": closing"),
              std::string::npos);
    EXPECT_EQ(ConfigText(), config) << "the settings changed";
    const int lock = LockDataFolder(data_.path());
    EXPECT_GE(lock, 0) << "the data folder is still locked";
    if (lock >= 0) close(lock);
  }
}

// The lock of the data folder: held by one descriptor at a time, free again once closed; a folder where no
// lock file can be made does not stop the program.
TEST_F(StartupTest, TheDataFolderLock) {
  const int held = LockDataFolder(data_.path());
  ASSERT_GE(held, 0);
  EXPECT_EQ(LockDataFolder(data_.path()), -1);
  close(held);
  const int again = LockDataFolder(data_.path());
  EXPECT_GE(again, 0);
  close(again);
  EXPECT_EQ(LockDataFolder(data_ / "no-such-folder"), -2);
}

// Without a display the program says so in one line and ends with 1, before it touches any file.
TEST_F(StartupTest, WithoutADisplayOneLineNamesItAndTheProgramEnds) {
  struct {
    const char *platform, *x, *wayland, *text;
  } cases[] = {
      {nullptr, nullptr, nullptr, "no display to open: DISPLAY is not set"},
      {"", "", "wayland-0", "no display to open: DISPLAY is not set"},
      {"xcb", ":77", nullptr, "cannot open the display \":77\" (DISPLAY)"},
      {"xcb:nograb", ":1.0", nullptr, "cannot open the display \":1.0\" (DISPLAY)"},
      {"wayland;xcb", ":0", "wayland-1", "cannot open the Wayland display \"wayland-1\" (WAYLAND_DISPLAY)"},
      {"wayland-egl", ":0", nullptr, "no display to open: WAYLAND_DISPLAY is not set"},
      {"eglfs", ":0", nullptr, "cannot start the display platform \"eglfs\" (QT_QPA_PLATFORM)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(NoDisplayText(c.platform, c.x, c.wayland), c.text) << (c.platform ? c.platform : "(unset)");

  struct {
    const char* display;  // the environment's part
    const char* line;
  } runs[] = {{"-u DISPLAY", "velmora: no display to open: DISPLAY is not set\n"},
              {"DISPLAY=:77", "velmora: cannot open the display \":77\" (DISPLAY)\n"}};
  TempDir out("velmora_nodisplay");
  for (const auto& run : runs) {
    const std::string cmd = std::string("env -u QT_QPA_PLATFORM -u WAYLAND_DISPLAY ") + run.display + " " +
                            VELMORA_BIN + " >" + (out / "stdout") + " 2>" + (out / "stderr");
    const int status = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(status)) << run.display;
    EXPECT_EQ(WEXITSTATUS(status), 1) << run.display;
    EXPECT_EQ(apptest::ReadFile(out / "stderr"), run.line);
    EXPECT_EQ(apptest::ReadFile(out / "stdout"), "");
    EXPECT_FALSE(nettest::FileExists(data_ / "velmora.log"));
  }
}

}  // namespace
