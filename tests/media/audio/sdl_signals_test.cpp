// Starting SDL's audio, by the player or by the talk capture, leaves SIGINT and SIGTERM to the program: SDL
// would otherwise turn them into quit events that nothing reads, and kill or Ctrl+C would do nothing.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <functional>

#include "media/audio/aec_capture.h"
#include "media/audio/sdl_audio_player.h"

namespace {

bool DefaultHandling(int sig) {
  struct sigaction now {};
  sigaction(sig, nullptr, &now);
  return now.sa_handler == SIG_DFL;
}

// Runs start in a child process (SDL stays started in it) with SDL's dummy drivers, then sends the child
// SIGTERM: the exit status of the child, which ends by the signal when nothing took it.
int StartSoundThenTerm(const std::function<void()>& start) {
  pid_t pid = fork();
  if (pid == 0) {
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    start();
    if (!DefaultHandling(SIGINT) || !DefaultHandling(SIGTERM)) _exit(3);
    kill(getpid(), SIGTERM);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

TEST(SdlSignals, SoundLeavesSigintAndSigtermToTheProgram) {
  const struct {
    const char* what;
    std::function<void()> start;
  } kStarts[] = {
      {"player", [] { SdlAudioPlayer player; }},
      {"capture", [] {
         CAecMicArrayCapture capture;
         capture.EnumDevices();
       }},
  };
  for (const auto& s : kStarts) {
    SCOPED_TRACE(s.what);
    const int status = StartSoundThenTerm(s.start);
    EXPECT_FALSE(WIFEXITED(status)) << "ended with " << WEXITSTATUS(status) << " (3: SDL took the signals)";
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
  }
}

}  // namespace
