// Resolver, connects, plain reads and writes with time-outs.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "sdk/net/tcp_conn.h"
#include "tests/sdk/net/net_test_util.h"

using namespace nettest;

namespace {

// Counts calls to the stub, so a test can prove that TcpConnect never resolved a dotted address.
std::atomic<int> g_resolver_calls{0};
std::vector<std::string> g_resolver_answer;

// Ignores host and returns the addresses in g_resolver_answer in order, at most capacity of them;
// an empty list gives kNetResolve, which FailureCodes expects back from TcpConnect.
int StubResolver(const char* host, uint32_t* addresses, int capacity) {
  ++g_resolver_calls;
  int n = 0;
  for (const auto& a : g_resolver_answer) {
    if (n >= capacity) break;
    inet_pton(AF_INET, a.c_str(), &addresses[n++]);
  }
  return n ? n : kNetResolve;
}

class TcpConnTest : public ::testing::Test {
 protected:
  // Resets the resolver after each test so that a stub set by one test does not stay set for the
  // next.
  void TearDown() override { TcpSetResolver(nullptr); }
};

TEST_F(TcpConnTest, ResolverCutsPortAndFindsLocalhost) {
  uint32_t addrs[6];
  // The ":8080" suffix must be cut off before the lookup; the first address comes back in network
  // byte order, hence htonl.
  int n = normal_resolver("localhost:8080", addrs, 6);
  ASSERT_GE(n, 1);
  EXPECT_EQ(htonl(INADDR_LOOPBACK), addrs[0]);
  EXPECT_EQ(1, normal_resolver("localhost", addrs, 1));
}

TEST_F(TcpConnTest, DottedAddressIsTriedOnceWithoutResolving) {
  g_resolver_calls = 0;
  TcpSetResolver(StubResolver);
  Listener listener;
  int sock = -1;
  ASSERT_EQ(0, TcpConnect("127.0.0.1", listener.port(), 2000, &sock));
  EXPECT_GE(sock, 0);
  EXPECT_EQ(0, g_resolver_calls.load());
  close(sock);
}

TEST_F(TcpConnTest, ThirdAddressConnectsAfterTwoRefusals) {
  nettest::TempDir dir;
  LogCapture log(dir / "velmora.log");
  Listener listener("127.0.0.4");
  g_resolver_answer = {"127.0.0.2", "127.0.0.3", "127.0.0.4"};
  TcpSetResolver(StubResolver);
  int sock = -1;
  ASSERT_EQ(0, TcpConnect("three.test", listener.port(), 2000, &sock));
  int peer = listener.Accept(2000);
  EXPECT_GE(peer, 0);
  sockaddr_in sa{};
  socklen_t len = sizeof(sa);
  getpeername(sock, reinterpret_cast<sockaddr*>(&sa), &len);
  EXPECT_EQ("127.0.0.4", std::string(inet_ntoa(sa.sin_addr)));
  // Exactly two such lines are expected, one for each of the two refused addresses.
  EXPECT_EQ(2, log.Count("[TcpConnect] Connect to three.test: ")) << log.Text();
  close(peer);
  close(sock);
}

TEST_F(TcpConnTest, FailureCodes) {
  int port;
  {
    Listener closed;
    port = closed.port();
  }
  int sock = -1;
  EXPECT_EQ(kNetRefused, TcpConnect("127.0.0.1", port, 2000, &sock));
  // A failed connect leaves the output socket at -1.
  EXPECT_EQ(-1, sock);
  g_resolver_answer.clear();
  TcpSetResolver(StubResolver);
  EXPECT_EQ(kNetResolve, TcpConnect("nowhere.test", 80, 2000, &sock));
  TcpConn conn;
  // A freshly initialised TcpConn has no socket, so reads and writes fail with kNetNoConn at once
  // instead of waiting.
  TcpConnInit(&conn);
  char buf[4];
  EXPECT_EQ(kNetNoConn, TcpConnWaitRead(&conn, buf, 4, 0));
  EXPECT_EQ(kNetNoConn, TcpConnWaitWriteN(&conn, buf, 4, 0));
}

TEST_F(TcpConnTest, ReadWithZeroTimeoutAndPeerClose) {
  Listener listener;
  TcpConn conn;
  TcpConnInit(&conn);
  ASSERT_EQ(0, TcpConnOpen(0, "127.0.0.1", listener.port(), 2000, &conn));
  int peer = listener.Accept(2000);
  ASSERT_GE(peer, 0);
  char buf[16];
  uint64_t t0 = NowMs();
  // A zero time-out only polls: with no data it returns kNetTimeout without blocking.
  EXPECT_EQ(kNetTimeout, TcpConnWaitRead(&conn, buf, sizeof(buf), 0));
  EXPECT_LT(NowMs() - t0, 1000u);  // at once (a fail-safe bound: a busy machine is slow)
  EXPECT_EQ(kNetTimeout, TcpConnWaitRead(&conn, buf, sizeof(buf), 100));
  ASSERT_TRUE(WriteAll(peer, "abc"));
  EXPECT_EQ(3, TcpConnWaitRead(&conn, buf, sizeof(buf), 1000));
  close(peer);
  // After the peer closes, a read returns 0, meaning end of stream, not an error.
  EXPECT_EQ(0, TcpConnWaitRead(&conn, buf, sizeof(buf), 1000));
  TcpConnClose(&conn);
}

// 1 MiB to a peer that reads slowly: the budget runs out with part of it sent.
TEST_F(TcpConnTest, WriteBudgetRunsOutOnSlowPeer) {
  // Both the listener's receive buffer and the client's send buffer are 4 KiB, so the kernel
  // cannot absorb the 1 MiB. The reader takes 1024 bytes per 10 ms, which needs about 10 s, far
  // beyond the 1000 ms budget.
  Listener listener("127.0.0.1", 4096);
  TcpConn conn;
  TcpConnInit(&conn);
  ASSERT_EQ(0, TcpConnOpen(0, "127.0.0.1", listener.port(), 2000, &conn));
  int small = 4096;
  setsockopt(conn.socket, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
  int peer = listener.Accept(2000);
  ASSERT_GE(peer, 0);
  std::atomic<bool> stop{false};
  std::atomic<long> got{0};
  Background reader([&] {
    char buf[1024];
    while (!stop) {
      ssize_t n = recv(peer, buf, sizeof(buf), MSG_DONTWAIT);
      if (n > 0) got += n;
      usleep(10000);  // about 100 KB/s
    }
  });
  std::string data(1 << 20, 'z');
  uint64_t t0 = NowMs();
  int rc = TcpConnWaitWriteN(&conn, data.data(), static_cast<int>(data.size()), 1000);
  uint64_t took = NowMs() - t0;
  stop = true;
  EXPECT_EQ(kNetTimeout, rc);
  EXPECT_GE(took, 950u);
  EXPECT_LT(took, 1000u + 10000u);  // the time-out holds (a fail-safe bound)
  EXPECT_GT(got.load(), 0);
  TcpConnClose(&conn);
  close(peer);
}

TEST_F(TcpConnTest, SendToResetPeerFailsWithoutSigpipeAndResets) {
  // SIGPIPE keeps its default action here, so any SIGPIPE would kill the test process.
  ASSERT_EQ(SIG_DFL, signal(SIGPIPE, SIG_DFL));
  Listener listener;
  TcpConn conn;
  TcpConnInit(&conn);
  ASSERT_EQ(0, TcpConnOpen(0, "127.0.0.1", listener.port(), 2000, &conn));
  int peer = listener.Accept(2000);
  // Linger on with zero time makes close send a reset instead of a normal shutdown.
  struct linger lg = {1, 0};
  setsockopt(peer, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
  close(peer);
  usleep(50000);
  std::string data(64 * 1024, 'a');
  int rc = 0;
  // Sends up to ten 64 KiB blocks and stops at the first negative result, because the reset may
  // only show up after a few writes.
  for (int i = 0; i < 10 && rc >= 0; ++i) rc = TcpConnSend(&conn, data.data(), static_cast<int>(data.size()), 1000);
  EXPECT_LT(rc, 0);
  // A failed send closes the connection and sets its socket to -1.
  EXPECT_EQ(-1, conn.socket);
}

TEST_F(TcpConnTest, SelectFlagsAndNonBlockingConnect) {
  Listener listener;
  uint32_t lo = htonl(INADDR_LOOPBACK);
  int s = TcpConnectNonBlocking(lo, listener.port());
  ASSERT_GE(s, 0);
  // A result of 1 means the socket became writable, so the non-blocking connect has completed.
  EXPECT_EQ(1, SockWaitWritable(s, 2000));
  int peer = listener.Accept(2000);
  ASSERT_GE(peer, 0);
  int flags = kSockRead | kSockWrite;
  EXPECT_EQ(1, SockSelect(s, &flags, 0));
  // SockSelect overwrites flags with only the conditions that are ready.
  EXPECT_EQ(kSockWrite, flags);  // writable, nothing to read
  flags = kSockRead;
  // On a 20 ms time-out it returns 0 and clears flags.
  EXPECT_EQ(0, SockSelect(s, &flags, 20));
  EXPECT_EQ(0, flags);
  WriteAll(peer, "x");
  flags = kSockRead | kSockExcept;
  EXPECT_EQ(1, SockSelect(s, &flags, 1000));
  EXPECT_EQ(kSockRead, flags);
  close(peer);
  close(s);
}

}  // namespace
