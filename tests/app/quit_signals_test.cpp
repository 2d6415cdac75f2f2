// SIGTERM, SIGINT and SIGHUP reach the GUI thread once, as a quit; a second one while that quit runs ends the
// process at once; sound started later (SDL) leaves them to the program.
#include "app/quit_signals.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QThread>
#include <chrono>
#include <csignal>
#include <thread>
#include <vector>

#include "media/audio/sdl_audio_player.h"
#include "tests/app/app_test_util.h"

namespace {

using apptest::PumpUntil;

bool DefaultHandling(int sig) {
  struct sigaction now {};
  sigaction(sig, nullptr, &now);
  return now.sa_handler == SIG_DFL;
}

TEST(QuitSignals, EachSignalQuitsOnceOnTheGuiThread) {
  apptest::App();
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(QuitSignalName(sig));
    std::vector<int> quits;
    QThread* thread = nullptr;
    {
      QuitSignals watcher([&](int s) {
        quits.push_back(s);
        thread = QThread::currentThread();
      });
      ASSERT_TRUE(watcher.installed());
      EXPECT_FALSE(DefaultHandling(sig));
      // Sent from another thread, as a signal may arrive on any.
      std::thread([sig] { kill(getpid(), sig); }).join();
      PumpUntil([&] { return !quits.empty(); });
      EXPECT_EQ(quits, std::vector<int>{sig});
      EXPECT_EQ(thread, QApplication::instance()->thread());
      EXPECT_EQ(watcher.received(), sig);
    }
    EXPECT_TRUE(DefaultHandling(sig)) << "the default handling comes back";
  }
  EXPECT_STREQ(QuitSignalName(SIGTERM), "SIGTERM");
  EXPECT_STREQ(QuitSignalName(SIGUSR1), "signal 10");
}

// A signal after the first, while the quit it started runs (or before it ran): the process ends by it at once.
TEST(QuitSignalsDeathTest, ASecondSignalDuringTheQuitEndsAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    EXPECT_EXIT(
        {
          apptest::App();
          int quits = 0;
          QuitSignals watcher([&](int) { ++quits; });
          kill(getpid(), SIGTERM);
          PumpUntil([&] { return quits == 1; });
          // The quit runs (a close that takes its time): the second signal comes.
          kill(getpid(), sig);
          std::this_thread::sleep_for(std::chrono::seconds(30));
          std::exit(quits + 10);
        },
        testing::KilledBySignal(sig), "");
  }
}

// Sound started after the handlers (SDL's dummy driver here) does not take the signals over.
TEST(QuitSignals, SoundStartedLaterLeavesThemToTheProgram) {
  apptest::App();
  apptest::ScopedEnv driver("SDL_AUDIODRIVER", "dummy");
  int quit = 0;
  QuitSignals watcher([&](int s) { quit = s; });
  SdlAudioPlayer player;
  ASSERT_EQ(SdlAudioPlayer::SdlState(), 1);
  kill(getpid(), SIGTERM);
  PumpUntil([&] { return quit != 0; });
  EXPECT_EQ(quit, SIGTERM);
}

}  // namespace
