// A race ThreadSanitizer must report with the suppressions file in effect: a counter of ours bumped from a
// callback GLib's main loop runs (g_idle_add) and from a std::thread, with nothing ordering the two.
#include <glib.h>

#include <cstdio>
#include <thread>

int g_counter = 0;

__attribute__((noinline)) void BumpOnThread() { ++g_counter; }

__attribute__((noinline)) gboolean BumpOnIdle(gpointer loop) {
  ++g_counter;
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

int main() {
  GMainContext* ctx = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(ctx, FALSE);
  GSource* idle = g_idle_source_new();
  g_source_set_callback(idle, BumpOnIdle, loop, nullptr);
  g_source_attach(idle, ctx);
  g_source_unref(idle);
  std::thread bump(BumpOnThread);
  g_main_loop_run(loop);
  bump.join();
  std::printf("counter %d\n", g_counter);
  g_main_loop_unref(loop);
  g_main_context_unref(ctx);
  return 0;
}
