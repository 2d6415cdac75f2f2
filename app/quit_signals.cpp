#include "app/quit_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>

namespace {

constexpr int kQuitSignals[] = {SIGTERM, SIGINT, SIGHUP};

// Written by the handlers, read by the GUI thread.
int g_pipe[2] = {-1, -1};
std::atomic<int> g_first{0};

void OnQuitSignal(int sig) {
  if (g_first.exchange(sig) != 0) {
    // A second request while the first one closes: the default action, now (the signal is blocked until
    // this handler returns, then delivered again).
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    raise(sig);
    return;
  }
  const int saved = errno;
  const char byte = static_cast<char>(sig);
  ssize_t w = write(g_pipe[1], &byte, 1);
  (void)w;
  errno = saved;
}

void SetHandler(void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  // Interrupted system calls of other threads go on.
  sa.sa_flags = handler == SIG_DFL ? 0 : SA_RESTART;
  for (int sig : kQuitSignals) sigaction(sig, &sa, nullptr);
}

}  // namespace

int QuitSignalPending() { return g_first.load(); }

const char* QuitSignalName(int signal) {
  switch (signal) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
    default: {
      static char text[24];
      std::snprintf(text, sizeof text, "signal %d", signal);
      return text;
    }
  }
}

QuitSignals::QuitSignals(std::function<void(int)> on_quit) : on_quit_(std::move(on_quit)) {
  if (g_pipe[0] >= 0) return;  // one at a time
  if (pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    g_pipe[0] = g_pipe[1] = -1;
    return;
  }
  g_first.store(0);
  notifier_ = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, [this] { OnPipe(); });
  SetHandler(OnQuitSignal);
}

QuitSignals::~QuitSignals() {
  if (!notifier_) return;
  SetHandler(SIG_DFL);
  delete notifier_;
  notifier_ = nullptr;
  close(g_pipe[0]);
  close(g_pipe[1]);
  g_pipe[0] = g_pipe[1] = -1;
}

void QuitSignals::OnPipe() {
  char bytes[16];
  int sig = 0;
  for (ssize_t n; (n = read(g_pipe[0], bytes, sizeof bytes)) > 0;)
    if (!sig) sig = static_cast<unsigned char>(bytes[0]);
  if (!sig || received_) return;
  received_ = sig;
  if (on_quit_) on_quit_(sig);
}
