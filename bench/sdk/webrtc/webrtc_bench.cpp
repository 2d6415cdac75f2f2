// The device link over the "ovwebrtc" transport (signalled on the LAN WebSocket, host candidates on
// loopback) and the "ovwebrtc2" transport (signalled through a room of sigsim) beside the P2P transport, in
// one run against one camsim process that serves all three: the connect time (connect and password check,
// median and slowest of 10), and the receive rate of one live stream sent faster than real time
// (a 720p stream at a high bit rate played at 120 frames a second) with the CPU time per MB on both sides.
// The test stream is made with ffmpeg (libx264) first. Everything stays on loopback.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/cpu_time.h"
#include "sdk/device/kivo_p2p.h"
#include "sdk/node/sdk_hooks.h"
#include "util/log.h"
#include "sdk/webrtc/ov_transport.h"
#include "tests/p2p/child_process.h"
#include "tools/rdvsim/rig.h"

namespace {

using bench::CpuMs;
using bench::ProcCpuMs;

// The key given to the rendezvous rig, the password camsim is started with and Open checks, and
// the device id camsim serves and every connection asks for.
constexpr char kKey[] = "bench-key";
constexpr char kPw[] = "bench-pw";
constexpr char kDid[] = "BEN-000001-CAM";
constexpr int kConnects = 10;
// Length of the measured window in BM_Receive; it starts after a one-second settle.
constexpr double kSeconds = 5;

using Clock = std::chrono::steady_clock;

// Binding to port 0 on loopback makes the kernel choose a port, and getsockname reads it back; the
// socket is closed before the port is returned, so the port is only known to be free at that
// moment.
int FreeTcpPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t l = sizeof(a);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
  close(fd);
  return ntohs(a.sin_port);
}

// Built once, and each step runs only if the ones before it succeeded: the first failure leaves
// its text in error and returns, and both benchmarks then skip with that text.
struct Setup {
  std::string error;
  std::string dir, video;
  rdvsim::Rig rig;
  p2ptest::ChildProcess camsim, sigsim;
  pid_t camsim_pid = 0;
  std::string token;  // camsim's "ovwebrtc2" room

  Setup() {
    char tmpl[] = "/tmp/webrtc_bench.XXXXXX";
    // mkdtemp rewrites tmpl in place with the new name; if it fails, the files go straight into
    // /tmp.
    dir = mkdtemp(tmpl) ? tmpl : "/tmp";
    video = dir + "/v720.h264";
    // Four seconds of a 25 fps test pattern at a constant 40 Mbit/s, a key frame every 25 frames.
    // camsim plays it at 120 fps, so the offered rate is about 40 / 25 × 120 = 192 Mbit/s, roughly
    // 24 MB/s.
    const std::string cmd = "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=1280x720:rate=25 -t 4 "
                            "-c:v libx264 -preset ultrafast -b:v 40M -minrate 40M -maxrate 40M -bufsize 10M -x264-params nal-hrd=cbr -g 25 -f h264 " + video + " </dev/null";
    if (std::system(cmd.c_str()) != 0) {
      error = "ffmpeg could not make the stream";
      return;
    }
    if (!rig.Start(kKey, 8, &error)) return;
    const int lan = FreeTcpPort(), sig = FreeTcpPort();
    std::string line;
    // Waits up to 10 s for the "sigsim ready" line.
    if (!sigsim.Start(SIGSIM_PATH, {"--port", std::to_string(sig), "--room", "/bench"}, "sigsim ready", &error,
                      &line, 10000))
      return;
    // The room URL that camsim joins and that the "ovwebrtc2" address names.
    token = "ws://127.0.0.1:" + std::to_string(sig) + "/bench";
    std::vector<std::string> args = {"--init", rig.sim->InitString(), "--password", kPw, "--video", video,
                                     "--did", kDid, "--fps", "120", "--webrtc-lan", std::to_string(lan),
                                     "--webrtc2", token, "--server-ports",
                                     std::to_string(rig.sim->udp_port()) + "," + std::to_string(rig.sim->tcp_port())};
    // camsim starts last because it needs the rig's init string and ports, the stream and both
    // ports picked above. It may take up to 30 s to report ready.
    if (!camsim.Start(CAMSIM_PATH, args, "camsim ready", &error, &line, 30000)) return;
    camsim_pid = camsim.Pid();
    setenv("VELMORA_WEBRTC_LOCAL_IP", "127.0.0.1", 1);
    LogSetLevel(0);
    InstallDeviceTransports();
    KivoP2pInit();
    ovwebrtcSetLanPort(lan);
  }
  // The SDK is shut down before the child processes are stopped, and then the temporary directory
  // is removed.
  ~Setup() {
    KivoP2pDeinit();
    camsim.Stop();
    sigsim.Stop();
    std::system(("rm -rf " + dir).c_str());
  }
};

// A function-local static, so ffmpeg and the child processes start only when the first benchmark
// runs, and are torn down at program exit.
Setup& TheSetup() {
  static Setup s;
  return s;
}

// 0 P2P, 1 "ovwebrtc", 2 "ovwebrtc2".
std::string Address(int transport) {
  return transport == 0 ? "rvs:" : transport == 1 ? R"(ovwebrtc:{"ip":"127.0.0.1"})" : "ovwebrtc2:" + TheSetup().token;
}
const char* Name(int transport) { return transport == 0 ? "p2p" : transport == 1 ? "ovwebrtc" : "ovwebrtc2"; }

// Connect, then check the password. On either error the session is closed, why gets the transport
// name and the error name, and null is returned.
KivoSession* Open(int transport, std::string* why) {
  KivoSession* s = nullptr;
  int r = KivoP2pConnect2(Address(transport).c_str(), kDid, 0, &s);
  if (r == 0) r = KivoP2pVerifyPassword(s, kPw);
  if (r != 0) {
    *why = std::string(Name(transport)) + ": " + KivoP2pErrorName(r);
    KivoP2pClose(s);
    return nullptr;
  }
  return s;
}

// Takes a copy and sorts it. The index is floor(p × n), clamped to the last element. With 10
// samples, p = 0.5 gives index 5 (the upper median), and p = 1.0 gives 10, clamped to 9 (the
// slowest). An empty vector gives 0.
double Pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// Connect and password check, kConnects times; arg: the transport.
void BM_Connect(benchmark::State& st) {
  Setup& su = TheSetup();
  if (!su.error.empty()) {
    st.SkipWithError(su.error.c_str());
    return;
  }
  const int transport = static_cast<int>(st.range(0));
  st.SetLabel(Name(transport));
  // With Iterations(1) the loop runs once, and the manual time is the whole series of kConnects
  // connects and closes.
  for (auto _ : st) {
    std::vector<double> ms;
    const auto start = Clock::now();
    for (int i = 0; i < kConnects; ++i) {
      std::string why;
      const auto t0 = Clock::now();
      KivoSession* s = Open(transport, &why);
      if (!s) {
        st.SkipWithError(why.c_str());
        return;
      }
      // Each sample covers connect and password check only; the close comes after it.
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      KivoP2pClose(s);
    }
    st.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    st.counters["connect_ms_p50"] = Pct(ms, 0.5);
    st.counters["connect_ms_max"] = Pct(ms, 1.0);
  }
}

struct Count {
  std::atomic<long long> bytes{0};
  // Runs on an SDK thread, so the count is atomic. It counts the payload bytes of each frame that
  // has a header and a positive size.
  static void Cb(const MediaFrameHeader* h, const uint8_t*, int n, void* u) {
    if (h && n > 0) static_cast<Count*>(u)->bytes += n;
  }
};

// One live stream at 120 frames a second; arg: the transport.
void BM_Receive(benchmark::State& st) {
  Setup& su = TheSetup();
  if (!su.error.empty()) {
    st.SkipWithError(su.error.c_str());
    return;
  }
  const int transport = static_cast<int>(st.range(0));
  st.SetLabel(Name(transport));
  for (auto _ : st) {
    std::string why;
    KivoSession* s = Open(transport, &why);
    if (!s) {
      st.SkipWithError(why.c_str());
      return;
    }
    Count count;
    KivoP2pStartVideo(s, 0, Count::Cb, &count);
    // The first second is discarded so that connection start-up is not counted in the rate.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long long b0 = count.bytes.load();
    // The CPU times of this process and of camsim are taken at the same moment as the byte
    // baseline.
    const double cpu0 = CpuMs(), dev0 = ProcCpuMs(su.camsim_pid);
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(kSeconds * 1000)));
    // The real elapsed time is used rather than kSeconds, because the sleep may run longer.
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    const double mb = static_cast<double>(count.bytes.load() - b0) / 1e6;
    const double cpu = CpuMs() - cpu0, dev = ProcCpuMs(su.camsim_pid) - dev0;
    KivoP2pStopVideo(s, 0);
    KivoP2pClose(s);
    st.SetIterationTime(secs);
    st.counters["MB_per_s"] = mb / secs;
    // If no bytes arrived, the per-MB figures are 0 instead of a division by zero.
    st.counters["client_cpu_ms_per_MB"] = mb > 0 ? cpu / mb : 0;
    st.counters["camsim_cpu_ms_per_MB"] = mb > 0 ? dev / mb : 0;
  }
}

// Each transport (0, 1, 2) runs once, timed by the benchmark itself and reported in ms.
BENCHMARK(BM_Connect)->Arg(0)->Arg(1)->Arg(2)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Receive)->Arg(0)->Arg(1)->Arg(2)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
