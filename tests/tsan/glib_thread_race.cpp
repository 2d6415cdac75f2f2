// A race ThreadSanitizer must report with the suppressions file in effect: a variable of ours written on a
// thread GLib starts (g_thread_new) and on main, with nothing ordering the two. (The thread must be tracked
// although GLib creates it.)
#include <glib.h>

#include <cstdio>

int g_value = 0;

__attribute__((noinline)) gpointer WriteOnGlibThread(gpointer) {
  g_value = 1;
  return nullptr;
}

__attribute__((noinline)) void WriteOnMain() { g_value = 2; }

int main() {
  GThread* t = g_thread_new("writer", WriteOnGlibThread, nullptr);
  WriteOnMain();
  g_thread_join(t);
  std::printf("value %d\n", g_value);
  return 0;
}
