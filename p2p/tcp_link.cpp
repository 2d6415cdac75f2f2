/*
 * Keeps one TCP link per configured server for a session slot, carries the session's login and
 * connect-request messages over those links, and opens the session's TCP relay connection. Each
 * RVP_TcpLink has its own mutex m, and every helper whose name ends in Locked expects that mutex
 * to be held. RVP_TcpLinksConnect marks one message kind as owed, and a later Send call builds and
 * frames that message. RVP_TcpLinksRecv assembles at most one incoming frame per link, which
 * RVP_TcpLinkTakeMsg then hands out and clears. Any send, receive or decode failure closes the
 * socket through ResetLocked, and the next connect round starts over.
 */
#include "p2p/tcp_link.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "p2p/bytes.h"
#include "p2p/session_ops.h"
#include "p2p/sock.h"

using namespace p2p;

namespace {

// Minimum gap in milliseconds between two connect attempts of a link whose socket is closed.
constexpr uint32_t kRetryMs = 10000;
// Value a running resend counter must reach before the connect request goes out again.
constexpr int kResendAfter = 101;
// Budget in milliseconds for each relay phase: connecting, sending the request, and waiting for
// the answer.
constexpr unsigned kRelayStepMs = 5000;
// Length of one wait slice inside a relay phase, so a session that became established is noticed
// within about 50 ms.
constexpr unsigned kRelaySliceMs = 50;

// Puts a link back in the closed state and drops any partly read frame and all owed and resend
// state. attempted and last_attempt are left as they are, so a reset does not shorten the retry
// gap.
void ResetLocked(RVP_TcpLink* l) {
  RVP_SocketClose(l->socket);
  l->socket = -1;
  l->connected = false;
  l->head_got = 0;
  l->frame = RVP_TcpFrameHead{};
  l->body_got = 0;
  l->complete = false;
  l->owe_login = l->owe_login_keyed = l->owe_req = l->owe_req_keyed = false;
  l->resend_now.store(0);
  l->resend_now_keyed.store(0);
  l->resend_count.store(0);
  l->resend_count_keyed.store(0);
}

RVP_TcpLink* LinkOf(int slot, int i) { return Sess(slot).tcp_links[i].load(); }

// The local address of the link's socket.
RVP_Address24 LinkLocal(const RVP_TcpLink* l) {
  RVP_Address24 a{};
  RVP_SockName(l->socket, &a);
  return a;
}

// Builds one of the owed messages for the link.
void BuildOwed(int slot, const RVP_TcpLink* l, int kind, uint8_t resend, RVP_Msg* m) {
  const Session& s = Sess(slot);
  // A non-zero first byte of the wakeup field selects the wakeup variants of the two connect
  // requests; the login kinds ignore it.
  bool wake = s.wakeup[0] != 0;
  uint8_t type = 0;
  switch (kind) {
    case kOweLogin:
      type = MsgDevLogin;
      break;
    case kOweLoginKeyed:
      type = MsgDevLoginKeyed;
      break;
    case kOweReq:
      type = wake ? MsgTcpConnectReqWakeup : MsgTcpConnectReq;
      break;
    case kOweReqKeyed:
      type = wake ? MsgTcpConnectReqKeyedWakeup : MsgTcpConnectReqKeyed;
      break;
  }
  RVP_SessionMsg(slot, type, m);
  // The socket's own local address fills both address fields, so the server reads the link's local
  // endpoint.
  RVP_Address24 local = LinkLocal(l);
  m->addr[0] = RVP_Addr24ToV4(local);
  m->addr24[0] = local;
  m->nat_type = g_rvs.nat_type.load();
  m->resend = resend;
  std::memcpy(m->did_key, s.did_key, sizeof(s.did_key) - 1);
  std::memcpy(m->wakeup, s.wakeup, kWakeupField);
}

// Sends message bytes as a frame on the link (lock held); a failure resets it.
bool SendBytesLocked(int slot, RVP_TcpLink* l, const uint8_t* msg, int n) {
  // A non-positive n, which is what a failed message build gives, resets the link just as a failed
  // send does.
  if (n > 0 && RVP_TcpSendFrame(Sess(slot).packet_key, n, l->socket, msg, 0, nullptr) == 0) return true;
  ResetLocked(l);
  return false;
}

bool SendLocked(int slot, RVP_TcpLink* l, const RVP_Msg& m) {
  uint8_t msg[kMaxWrittenMsg];
  return SendBytesLocked(slot, l, msg, RVP_MsgBuild(m, msg, sizeof(msg), g_rvs.login_key));
}

// Maps an owed kind to its flag; any value other than the first three kinds selects owe_req_keyed.
bool& OwedFlag(RVP_TcpLink* l, int kind) {
  switch (kind) {
    case kOweLogin:
      return l->owe_login;
    case kOweLoginKeyed:
      return l->owe_login_keyed;
    case kOweReq:
      return l->owe_req;
    default:
      return l->owe_req_keyed;
  }
}

void SendOwed(int slot, int kind) {
  for (int i = 0; i < kTcpLinks; ++i) {
    RVP_TcpLink* l = LinkOf(slot, i);
    if (!l) continue;
    std::lock_guard<std::mutex> g(l->m);
    bool& owed = OwedFlag(l, kind);
    if (!l->connected || !owed) continue;
    RVP_Msg m;
    BuildOwed(slot, l, kind, 0, &m);
    // The flag clears only on success. A failed send has already reset the link, and that reset
    // clears every owed flag.
    if (SendLocked(slot, l, m)) owed = false;
  }
}

void Resend(int slot, bool keyed) {
  Session& s = Sess(slot);
  for (int i = 0; i < kTcpLinks; ++i) {
    RVP_TcpLink* l = LinkOf(slot, i);
    if (!l) continue;
    std::lock_guard<std::mutex> g(l->m);
    if (!l->connected) continue;
    std::atomic<int>& count = keyed ? l->resend_count_keyed : l->resend_count;
    std::atomic<char>& now = keyed ? l->resend_now_keyed : l->resend_now;
    // A counter at 0 is not advanced here. From 1, each call adds one, and the call that lifts it
    // to kResendAfter resets it and raises now; starting at 1, the 100th call fires.
    if (count.load() >= 1) {
      if (count.fetch_add(1) + 1 < kResendAfter) continue;
      count.store(0);
      now.store(1);
    }
    if (!now.load()) continue;
    {
      std::lock_guard<Mutex> lock(g_rvs.mutex);
      // The claim is taken only while it is free, under the global mutex, so a claim of another
      // kind is left in place.
      if (s.tcp_resend_claim == kClaimFree) s.tcp_resend_claim = kClaimTcpResend;
    }
    RVP_Msg m;
    // The resend byte is set to 1 to mark the request as a repeat. now clears after a successful
    // send; a failed send resets the link, which clears now as well.
    BuildOwed(slot, l, keyed ? kOweReqKeyed : kOweReq, 1, &m);
    if (SendLocked(slot, l, m)) now.store(0);
  }
}

// One receive step of a connected link (lock held): the rest of the frame
// header, then the rest of the body. false when the link was reset.
bool RecvLocked(const char* key, RVP_TcpLink* l) {
  if (l->head_got < kTcpFrameHeadSize) {
    ssize_t n = recv(l->socket, l->head + l->head_got, static_cast<size_t>(kTcpFrameHeadSize - l->head_got),
                     MSG_DONTWAIT);
    // A result of 0 or less counts as an error only if RVP_RecvError reports one. Otherwise
    // nothing was waiting, and the link stays as it was.
    if (n <= 0) {
      if (RVP_RecvError(n) < 0) {
        ResetLocked(l);
        return false;
      }
      return true;
    }
    l->head_got += static_cast<int>(n);
    if (l->head_got < kTcpFrameHeadSize) return true;
    // A header that fails to parse, or that announces more than cap, ends the link, because the
    // stream cannot be resynchronised.
    if (RVP_TcpFrameHeadRead(l->head, &l->frame) != 0 || l->frame.len > l->cap) {
      ResetLocked(l);
      return false;
    }
    l->body_got = 0;
  }
  // This step is reached in the same call once the header completes. A frame of length 0 skips the
  // read and goes straight to decoding.
  if (l->body_got < l->frame.len) {
    ssize_t n =
        recv(l->socket, l->buf + l->body_got, static_cast<size_t>(l->frame.len - l->body_got), MSG_DONTWAIT);
    if (n <= 0) {
      if (RVP_RecvError(n) < 0) {
        ResetLocked(l);
        return false;
      }
      return true;
    }
    l->body_got = static_cast<uint16_t>(l->body_got + n);
    if (l->body_got < l->frame.len) return true;
  }
  // Decodes in place in buf. complete then blocks further reads on this link until
  // RVP_TcpLinkTakeMsg takes the message.
  if (RVP_TcpFrameDecode(key, l->frame, l->buf, l->buf) < 0) {
    ResetLocked(l);
    return false;
  }
  l->complete = true;
  return true;
}

// Waits for the relay's answer in short slices: a session that a punch
// established meanwhile ends the wait (the device then never comes here).
bool RelayAnswer(const Session& s, int sock, uint8_t* ans, const RVP_BreakFlag* brk) {
  const uint32_t start = TickMs();
  int have = 0;
  for (;;) {
    const uint32_t spent = TickMs() - start;
    if (s.established.load() || spent >= kRelayStepMs) return false;
    int got = 0;
    // The last slice is cut to the time left: with 4980 ms spent, it lasts min(50, 20) = 20 ms.
    const unsigned slice = std::min<unsigned>(kRelaySliceMs, kRelayStepMs - spent);
    const int r = RVP_TcpRecvAll(sock, ans + have, kTcpRelayAnsSize - have, slice, brk, &got);
    // Bytes from earlier slices stay in place, and have advances, so the answer is assembled
    // across slices.
    have += got;
    if (r == 0) return true;
    // -3 marks a slice that ran out before the full answer arrived, and the loop waits again. 0
    // means all kTcpRelayAnsSize bytes arrived; any other result is a failure.
    if (r != -3) return false;
  }
}

}  // namespace

// Returns null when address is null or allocation fails. A null name becomes empty, and a long one
// is cut to fit.
RVP_TcpLink* RVP_TcpLinkNew(const char* name, const char* address) {
  if (!address) return nullptr;
  RVP_TcpLink* l = new (std::nothrow) RVP_TcpLink;
  if (!l) return nullptr;
  std::snprintf(l->name, sizeof(l->name), "%s", name ? name : "");
  RVP_AddrMake(&l->server, address, TcpLinkPort());
  return l;
}

void RVP_TcpLinkReset(RVP_TcpLink* link) {
  if (!link) return;
  std::lock_guard<std::mutex> g(link->m);
  ResetLocked(link);
}

void RVP_TcpLinkFree(RVP_TcpLink* link) {
  if (!link) return;
  RVP_TcpLinkReset(link);
  delete link;
}

void RVP_TcpLinksMake(int slot) {
  Session& s = Sess(slot);
  for (int i = 0; i < kTcpLinks; ++i) {
    // Slots that already have a link are skipped, so the call can be repeated to fill slots whose
    // address came later or whose allocation failed.
    if (s.tcp_links[i].load()) continue;
    char name[8], ip[16];
    std::snprintf(name, sizeof(name), "Server%d", i + 1);
    sockaddr_in server;
    {
      std::lock_guard<Mutex> g(g_rvs.mutex);
      // The server entry is copied under the global mutex, so the address stays stable while the
      // link is made.
      server = s.servers[i];
    }
    // A server without an address gets no link (0.0.0.0 would reach this host).
    if (server.sin_addr.s_addr == 0) continue;
    s.tcp_links[i].store(RVP_TcpLinkNew(name, RVP_AddrText(server, ip)));
  }
}

// Each slot is swapped to null before its link is freed, so LinkOf stops returning it.
void RVP_TcpLinksFree(int slot) {
  for (auto& l : Sess(slot).tcp_links) RVP_TcpLinkFree(l.exchange(nullptr));
}

void RVP_TcpLinksConnect(int slot, int kind) {
  for (int i = 0; i < kTcpLinks; ++i) {
    RVP_TcpLink* l = LinkOf(slot, i);
    if (!l) continue;
    std::lock_guard<std::mutex> g(l->m);
    if (l->socket < 0) {
      // The tick difference is unsigned, so a wrap of the tick counter still gives the elapsed
      // time.
      if (l->attempted && TickMs() - l->last_attempt < kRetryMs) continue;
      int sock = RVP_TcpSocket();
      if (sock < 0) continue;
      // Clears the frame, owed and resend state left over from the last attempt before the fresh
      // socket is stored.
      ResetLocked(l);
      l->socket = sock;
    }
    if (l->connected) continue;
    int r = RVP_TcpConnectStart(l->server, l->socket);
    // -1 keeps the socket and records no attempt, so the next call starts again on the same
    // socket. 0 marks the link connected and owes kind's message. Any other result closes the
    // socket, and the link then waits out kRetryMs.
    if (r == -1) continue;
    l->last_attempt = TickMs();
    l->attempted = true;
    if (r == 0) {
      l->connected = true;
      OwedFlag(l, kind) = true;
    } else {
      ResetLocked(l);
    }
  }
}

// Raises kind's flag on every connected link so the next Send call for that kind repeats it.
// Unconnected links receive the flag when they connect.
void RVP_TcpLinksOweAgain(int slot, int kind) {
  for (int i = 0; i < kTcpLinks; ++i) {
    RVP_TcpLink* l = LinkOf(slot, i);
    if (!l) continue;
    std::lock_guard<std::mutex> g(l->m);
    if (l->connected) OwedFlag(l, kind) = true;
  }
}

// A link whose send fails is reset; no result is reported to the caller.
void RVP_TcpLinksSendRaw(int slot, const uint8_t* msg, int len) {
  for (int i = 0; i < kTcpLinks; ++i) {
    RVP_TcpLink* l = LinkOf(slot, i);
    if (!l) continue;
    std::lock_guard<std::mutex> g(l->m);
    if (l->connected) SendBytesLocked(slot, l, msg, len);
  }
}

void RVP_TcpLinksSendDevLogin(int slot) { SendOwed(slot, kOweLogin); }
void RVP_TcpLinksSendDevLoginEx(int slot) { SendOwed(slot, kOweLoginKeyed); }
void RVP_TcpLinksSendP2PReq(int slot) { SendOwed(slot, kOweReq); }
void RVP_TcpLinksSendP2PReqKeyed(int slot) { SendOwed(slot, kOweReqKeyed); }
void RVP_TcpLinksResendP2PReq(int slot) { Resend(slot, false); }
void RVP_TcpLinksResendP2PReqKeyed(int slot) { Resend(slot, true); }

// Makes one receive step per link per call, so it has to be called repeatedly to complete frames.
void RVP_TcpLinksRecv(int slot) {
  const char* key = Sess(slot).packet_key;
  for (int i = 0; i < kTcpLinks; ++i) {
    RVP_TcpLink* l = LinkOf(slot, i);
    if (!l) continue;
    std::lock_guard<std::mutex> g(l->m);
    // A message not yet taken stays where it is; the socket holds the next.
    if (l->connected && !l->complete) RecvLocked(key, l);
  }
}

// Returns -1 when no message is complete, -3 for an unreadable message header, -4 when header size
// plus payload length differs from the frame length, and -5 when the payload exceeds cap.
// Otherwise it returns 0 and copies the payload. type, length and payload must be valid pointers;
// sock and server may be null.
int RVP_TcpLinkTakeMsg(RVP_TcpLink* link, int* sock, RVP_Address24* server, uint8_t* type, uint16_t* length,
                       uint8_t* payload, int cap) {
  std::lock_guard<std::mutex> g(link->m);
  if (!link->complete) return -1;
  int result = 0;
  uint16_t len = link->frame.len;
  uint8_t t;
  uint16_t plen = 0;
  if (RVP_MsgHeaderRead(link->buf, len, &t, &plen) != 0) {
    result = -3;
  } else if (plen + kMsgHeaderSize != len) {
    result = -4;
  } else if (plen > cap) {
    result = -5;
  } else {
    if (sock) *sock = link->socket;
    if (server) *server = link->server;
    *type = t;
    *length = plen;
    if (plen) std::memcpy(payload, link->buf + kMsgHeaderSize, plen);
  }
  // Every path past the first check clears the message, so a rejected message is dropped and the
  // next frame can be read.
  link->complete = false;
  link->head_got = 0;
  link->body_got = 0;
  return result;
}

void RVP_TcpRelayConnect(int slot) {
  Session& s = Sess(slot);
  // Devices wait on the listen break flag; other roles wait on the connect break flag.
  const RVP_BreakFlag* brk = s.role == kRoleDevice ? &g_rvs.listen_break : &g_rvs.connect_break;
  s.tcp_relay_state.store(kTcpRelayRunning);
  uint32_t start = TickMs();
  int sock = -1;
  // Each failed attempt opens a fresh socket, for as long as the 5000 ms phase lasts.
  while (TickMs() - start < kRelayStepMs) {
    sock = RVP_TcpSocket();
    if (sock < 0) {
      s.tcp_relay_state.store(kTcpRelayNoSocket);
      return;
    }
    // In slices on the same socket: a session that a punch established meanwhile ends the attempt.
    int r;
    do {
      const uint32_t spent = TickMs() - start;
      // left is clamped at 0, so the subtraction cannot wrap once the budget is spent.
      const unsigned left = spent < kRelayStepMs ? kRelayStepMs - spent : 0;
      r = RVP_TcpConnect(s.tcp_relay_addr, sock, std::min(left, kRelaySliceMs), brk);
    } while (r == -3 && !s.established.load() && TickMs() - start < kRelayStepMs);
    if (r == 0) break;
    if (s.established.load()) {
      RVP_SocketClose(sock);
      s.tcp_relay_state.store(kTcpRelayRetrying);
      return;
    }
    // After a failed connect, a -2 break returns at once, a -1 result pauses 10 ms before the next
    // socket, and other results retry immediately.
    s.tcp_relay_state.store(kTcpRelayRetrying);
    RVP_SocketClose(sock);
    sock = -1;
    if (r == -2) return;  // a break ends the attempt
    if (r == -1) SleepMs(10);
  }
  if (sock < 0) {
    s.tcp_relay_state.store(kTcpRelayRetrying);
    return;
  }
  uint8_t req[kTcpRelayReqSize];
  uint8_t ans[kTcpRelayAnsSize];
  // The request is written and sent, then the answer is awaited. The send and the answer wait each
  // get their own 5000 ms, and all three steps share one failure state.
  if (RVP_TcpRelayReqWrite(req, s.did_block, s.tcp_relay_ticket, s.role) != 0 ||
      RVP_TcpSendAll(sock, req, kTcpRelayReqSize, kRelayStepMs, brk) != 0 || !RelayAnswer(s, sock, ans, brk)) {
    RVP_SocketClose(sock);
    s.tcp_relay_state.store(kTcpRelayFailed);
    return;
  }
  RVP_TcpRelayAnsRead(ans, &s.tcp_relay_reported[0], &s.tcp_relay_reported[1]);
  // The socket is stored before the state becomes connected. These atomics are sequentially
  // consistent, so a reader that sees kTcpRelayConnected also sees the socket.
  s.tcp_socket.store(sock);
  s.established_time.store(NowSec());
  s.established_tick.store(TickMs());
  s.tcp_relay_state.store(kTcpRelayConnected);
}
