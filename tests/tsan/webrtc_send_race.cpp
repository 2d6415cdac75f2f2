// A race ThreadSanitizer must report with the suppressions file in effect: a caller's buffer written on a
// std::thread while OvWebrtcSend sends it, with nothing ordering the two. The send copies the bytes in our
// code before GLib gets them; were the copy made inside GLib (g_bytes_new), the file would hide the race.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "platform/event.h"
#include "sdk/webrtc/ov_webrtc.h"

namespace {

OvPeerConnection g_a = nullptr, g_b = nullptr;
uint8_t g_buffer[4096];
std::atomic<bool> g_written{false};

// Signalling by direct calls: what one side sends, the other is given.
int OnSignal(OvPeerConnection from, void*, const char* kind, const char* bytes, int length) {
  OvPeerConnection to = from == g_a ? g_b : g_a;
  const std::string text(bytes, static_cast<size_t>(length));
  if (std::strcmp(kind, "candidate") == 0) return OvWebrtcAddCandidate(to, "0", 0, text.c_str());
  return OvWebrtcSetRemoteDescription(to, std::strcmp(kind, "answer") == 0, text.c_str());
}

void OnData(int, const uint8_t*, int, void*) {}

}  // namespace

__attribute__((noinline)) void WriteCallerBuffer() {
  for (size_t i = 0; i < sizeof g_buffer; ++i) g_buffer[i] = static_cast<uint8_t>(i);
  g_written.store(true, std::memory_order_relaxed);  // relaxed: orders nothing for the sanitizer
}

int main() {
  if (OvWebrtcInit() != 0) return 2;
  OvWebrtcSetLocalAddress("127.0.0.1");
  g_a = OvWebrtcCreatePeerConnection(1, nullptr, 0);
  g_b = OvWebrtcCreatePeerConnection(1, nullptr, 0);
  if (!g_a || !g_b) return 2;
  for (OvPeerConnection pc : {g_a, g_b}) {
    OvWebrtcSetSendMsg(pc, OnSignal, nullptr);
    OvWebrtcSetDataCallback(pc, OnData, nullptr);
  }
  OvWebrtcStartOffer(g_a);
  // A fail-safe: the channels open within a few seconds.
  if (!OvWebrtcGetEventHandle(g_a)->Wait(60000) || !OvWebrtcGetEventHandle(g_b)->Wait(60000)) {
    std::fprintf(stderr, "the channels did not open\n");
    return 2;
  }
  std::thread writer(WriteCallerBuffer);
  while (!g_written.load(std::memory_order_relaxed)) std::this_thread::yield();
  const int sent = OvWebrtcSend(g_a, 0, g_buffer, sizeof g_buffer);
  writer.join();
  std::printf("sent %d\n", sent);
  OvWebrtcDestroyPeerConnection(g_a);
  OvWebrtcDestroyPeerConnection(g_b);
  OvWebrtcUninit();
  return 0;
}
