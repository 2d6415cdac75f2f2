// What the suppressions file cannot see: a buffer of ours written on a std::thread while GLib copies it
// (g_bytes_new), with nothing ordering the two. The copy is a memcpy made inside libglib, and
// called_from_lib leaves every memory call of that library unchecked: with tests/tsan_suppressions.txt the
// race goes unreported, without it the report shows WriteOnThread.
// Run with "ours", the copy is made in our code and handed over with g_bytes_new_take (as OvWebrtcSend
// does): then the race is reported with the suppressions file too.
#include <glib.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

char g_buffer[64];
std::atomic<bool> g_written{false};

__attribute__((noinline)) void WriteOnThread() {
  for (size_t i = 0; i < sizeof g_buffer; ++i) g_buffer[i] = static_cast<char>(i);
  g_written.store(true, std::memory_order_relaxed);  // relaxed: orders nothing for the sanitizer
}

__attribute__((noinline)) GBytes* CopyInGlib() { return g_bytes_new(g_buffer, sizeof g_buffer); }

__attribute__((noinline)) GBytes* CopyInOurCode() {
  void* copy = g_malloc(sizeof g_buffer);
  std::memcpy(copy, g_buffer, sizeof g_buffer);
  return g_bytes_new_take(copy, sizeof g_buffer);
}

int main(int argc, char** argv) {
  const bool ours = argc > 1 && std::strcmp(argv[1], "ours") == 0;
  std::thread writer(WriteOnThread);
  // Written before the copy in time, but not ordered before it.
  while (!g_written.load(std::memory_order_relaxed)) std::this_thread::yield();
  GBytes* copy = ours ? CopyInOurCode() : CopyInGlib();
  writer.join();
  std::printf("copied %zu bytes\n", static_cast<size_t>(g_bytes_get_size(copy)));
  g_bytes_unref(copy);
  return 0;
}
