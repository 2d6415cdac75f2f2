// Records what the simulators send to our clients, for the fuzz corpora (fuzz/seeds/make_seeds.py runs it
// and cuts the recordings into each target's records):
//   seed_recorder device INIT DID PASSWORD OUT   the device link against camsim through rdvsim: a session
//       with a wrong password, then one that runs every query, live video and audio, and SD-card playback;
//       every byte each transport channel delivered goes to OUT/channel-N
//   seed_recorder ctp OUT   the CTP client against ctpsim through a relay: each connection's requests and
//       responses go to OUT/request-N and OUT/response-N
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sdk/ctp/ctp_client.h"
#include "sdk/device/kivo_p2p.h"
#include "sdk/device/kivo_session.h"
#include "sdk/device/rvs_transport.h"
#include "tools/ctpsim/ctpsim.h"
#include "util/log.h"

namespace {

std::string g_out;

void Append(const std::string& name, const void* bytes, size_t n) {
  FILE* f = std::fopen((g_out + "/" + name).c_str(), "ab");
  if (!f) return;
  std::fwrite(bytes, 1, n, f);
  std::fclose(f);
}

// ---- Device link: the "rvs" transport, with every delivered byte kept per channel ----

std::mutex g_keepLock;

int Recv(TransportHandle h, int channel, void* buffer, int length, int timeout_ms) {
  const int r = kRvsTransport.recv(h, channel, buffer, length, timeout_ms);
  if (r > 0) {
    std::lock_guard<std::mutex> g(g_keepLock);
    Append("channel-" + std::to_string(channel), buffer, static_cast<size_t>(r));
  }
  return r;
}

const TransportOps kRecording = {"rvs",
                                 kRvsTransport.connect,
                                 kRvsTransport.close,
                                 kRvsTransport.alive,
                                 kRvsTransport.send,
                                 Recv,
                                 kRvsTransport.check_send_buf,
                                 kRvsTransport.session_info,
                                 kRvsTransport.init,
                                 kRvsTransport.deinit};

struct Frames {
  std::mutex mu;
  long count = 0;
  static void Callback(const MediaFrameHeader* h, const uint8_t*, int, void* user) {
    auto* f = static_cast<Frames*>(user);
    std::lock_guard<std::mutex> g(f->mu);
    if (h) ++f->count;
  }
  // Waits until `want` frames came or ten seconds passed.
  void Wait(long want) {
    for (int i = 0; i < 100; ++i) {
      {
        std::lock_guard<std::mutex> g(mu);
        if (count >= want) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
};

void NoEvent(const uint8_t*, int, KivoSession*, void*) {}

int Device(const char* init, const char* did, const char* password) {
  static const TransportOps* const list[] = {&kRecording};
  kivo::SetTransportList(list, 1);
  rvsSetInitString(init);
  KivoP2pInit();
  KivoSession* s = nullptr;
  // A refused password: the camera's error reply.
  if (KivoP2pConnect2("rvs:", did, 0, &s) < 0) return 1;
  KivoP2pVerifyPassword(s, "not-the-password");
  KivoP2pClose(s);
  s = nullptr;
  if (KivoP2pConnect2("rvs:", did, 0, &s) < 0 || KivoP2pVerifyPassword(s, password) < 0) return 1;
  KivoP2pSetEventCallback(s, NoEvent, nullptr, nullptr);
  DeviceFeatures features;
  KivoP2pGetFeatures(s, &features);
  RecordEntry* entries = nullptr;
  int count = 0;
  const time_t now = std::time(nullptr);
  KivoP2pGetRecordList(s, now - 86400, 86400, &entries, &count);
  uint8_t lens[12];
  KivoP2pGetLensParam(s, lens);
  KivoP2pPtzCtrl(s, 1);
  KivoP2pPtzCtrl(s, 0);
  KivoP2pSetVideoQuality(s, 0, 1);
  KivoP2pSetVideoQuality(s, 0, 0);
  Frames video0, video1, audio;
  KivoP2pNotifyLiveView(s);
  KivoP2pStartVideo(s, 0, Frames::Callback, &video0);
  KivoP2pStartVideo(s, 1, Frames::Callback, &video1);
  KivoP2pStartAudio(s, Frames::Callback, &audio);
  video0.Wait(30);
  video1.Wait(30);
  KivoP2pStopVideo(s, 0);
  KivoP2pStopVideo(s, 1);
  KivoP2pStopAudio(s);
  if (count > 0) {
    Frames played, playedAudio;
    KivoP2pNotifySdPlayback(s);
    KivoP2pStartPlaybackRecv(s, Frames::Callback, &played, Frames::Callback, &playedAudio);
    KivoP2pPlaybackSeek(s, DeviceTimeToTime(entries[0].start));
    played.Wait(10);
    KivoP2pSetPlaybackSpeed(s, 4);
    played.Wait(20);
    KivoP2pStopPlayback(s);
  }
  std::free(entries);
  KivoP2pClose(s);
  KivoP2pDeinit();
  std::printf("seed_recorder device frames=%ld,%ld audio=%ld records=%d\n", video0.count, video1.count, audio.count,
              count);
  return 0;
}

// ---- CTP: a relay between the client and ctpsim keeps each connection's two directions ----

void Pump(int from, int to, const std::string& name) {
  char buf[4096];
  for (;;) {
    const ssize_t n = recv(from, buf, sizeof buf, 0);
    if (n <= 0) break;
    Append(name, buf, static_cast<size_t>(n));
    if (send(to, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
  }
  shutdown(to, SHUT_WR);
}

int Ctp() {
  ctpsim::Config config;
  config.password = "pw";
  ctpsim::Server sim(config);
  std::string why;
  if (!sim.Start(&why)) {
    std::fprintf(stderr, "seed_recorder: ctpsim: %s\n", why.c_str());
    return 1;
  }
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 4) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return 1;
  const int relayPort = ntohs(a.sin_port);
  std::atomic<int> connections{0};
  std::thread relay([&] {
    for (;;) {
      const int client = accept(listener, nullptr, nullptr);
      if (client < 0) return;
      const int server = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      to.sin_port = htons(static_cast<uint16_t>(sim.port()));
      if (connect(server, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return;
      const std::string n = std::to_string(connections++);
      std::thread up(Pump, client, server, "request-" + n);
      Pump(server, client, "response-" + n);
      up.join();
      close(client);
      close(server);
    }
  });
  // One connection per exchange or short dialogue, so each file holds whole messages.
  auto session = [&](auto&& run) {
    CtpConn conn;
    if (CtpConnect(&conn, "127.0.0.1", relayPort, 2000) != kCtpOk) return;
    run(&conn);
    CtpClose(&conn);
    // The relay finishes the connection before the next one starts.
    for (int i = 0; i < 50; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };
  std::string resp;
  const char* lines[] = {"getinfo", "echo -a 1 -b \"two words\" -c", "nosuch", "busy", "cont", "chunked", "big",
                         "cut", "login -user u -pass wrong", "bye"};
  for (const char* line : lines) session([&](CtpConn* c) { CtpBodyFromCommandLine(c, line, nullptr, &resp); });
  session([&](CtpConn* c) {
    CtpBodyFromCommandLine(c, "login -user u -pass pw", nullptr, &resp);
    CtpExecute(c, "echo", std::string(3000, 'x'), "X-Extra: 1\r\n", nullptr, nullptr, 0, &resp);
    CtpPtzCtrl(c, 1, 1, 2, 0);
    CtpPtzCommand(c, 0, 29, 3, "gate", &resp);
    const uint8_t bytes[3] = {1, 2, 3};
    CtpPtzCommandBytes(c, 0, 60, bytes, 3, &resp);
    CtpPtzCommandText(c, 0, "patrol", "a,b", &resp);
  });
  shutdown(listener, SHUT_RDWR);
  close(listener);
  relay.join();
  std::printf("seed_recorder ctp connections=%d\n", connections.load());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  LogSetLevel(0);
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "device" && argc == 6) {
    g_out = argv[5];
    return Device(argv[2], argv[3], argv[4]);
  }
  if (mode == "ctp" && argc == 3) {
    g_out = argv[2];
    return Ctp();
  }
  std::fprintf(stderr, "usage: seed_recorder device INIT DID PASSWORD OUT | seed_recorder ctp OUT\n");
  return 2;
}
