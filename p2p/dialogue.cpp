/*
 * Handles the messages a session's dialogue thread receives, over UDP from servers, peers and
 * relays, and over the session's TCP server links, for both the device and the client role. The
 * thread loop reads any waiting TCP link message, then waits up to 50 ms for a UDP one, and stops
 * once the session is stopped or established. Handlers write atomic session fields (login result,
 * server state, relay and TCP link states, ticks) that the connect and listen procedures poll;
 * address fields such as remote, local, wan and relay are written under g_rvs.mutex. Punch and
 * ready messages end in RVP_SessionEstablish, and a device then tries a direct TCP link. UDP relay
 * setup advances relay_state from waiting for a list, through hellos sent, port asked, ticket held
 * and servers acked, to in use.
 */
#include "p2p/dialogue.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstring>
#include <mutex>

#include "p2p/msg_io.h"
#include "p2p/bridge.h"
#include "p2p/services.h"
#include "p2p/session_ops.h"
#include "p2p/sock.h"
#include "p2p/tcp_link.h"

using namespace p2p;

namespace {

// Freshness windows for DirectTcpAttempt: a LAN answer within 50 ms earns 50 TCP tries, a port
// burst within 20 ms earns 20.
constexpr uint32_t kLanAnswerFreshMs = 50;
constexpr uint32_t kPortBurstFreshMs = 20;
// PortBurst punches the target port and the three ports on each side, 7 ports per round.
constexpr int kBurstSpread = 3;
// SendRepeated sends each message this many times.
constexpr int kRepeats = 4;

bool DidMatches(const Session& s, const RVP_Msg& m) { return RVP_DidEqual(m.did, s.did_block); }

// The sender's IPv4 is one of the session's servers.
bool FromServer(const Session& s, const sockaddr_in& from) {
  // Only the IPv4 address is compared, so an answer from any port of a server counts; zero entries
  // are skipped so unset server slots never match.
  for (const sockaddr_in& a : s.servers)
    if (a.sin_addr.s_addr != 0 && a.sin_addr.s_addr == from.sin_addr.s_addr) return true;
  return false;
}

// Some slot in use has the address as its remote address.
bool InUse(const sockaddr_in& a) {
  // Scans every slot under the global mutex; punches and relay messages from an address that some
  // slot in use has as its remote are ignored.
  std::lock_guard<Mutex> g(g_rvs.mutex);
  for (int i = 0; i < g_rvs.max_num_sess.load(); ++i) {
    const Session& s = g_rvs.sessions[i];
    if (s.InUse() && RVP_SameAddr(s.remote, a)) return true;
  }
  return false;
}

// Only the step from kTcpLinksOn to kTcpLinksUdpAnswered is made, atomically; any other state,
// including links still off, is left as it is.
void MoveLinkState(Session& s) {
  uint8_t on = kTcpLinksOn;
  s.tcp_link_state.compare_exchange_strong(on, kTcpLinksUdpAnswered);
}

void SendPunch(int slot, const sockaddr_in& to) {
  RVP_Msg m;
  RVP_SessionMsg(slot, MsgPunch, &m);
  RVP_SessionSend(slot, to, m);
}

// The address is taken by value, so the caller's port is not changed.
void SendPunchPort(int slot, sockaddr_in to, int port) {
  to.sin_port = htons(static_cast<uint16_t>(port));
  SendPunch(slot, to);
}

// The gap comes between sends, never before the first: with gap 10 the four copies take about 30
// ms, and gap 0 sends them back to back.
void SendRepeated(int slot, const sockaddr_in& to, const RVP_Msg& m, unsigned gap_ms) {
  for (int i = 0; i < kRepeats; ++i) {
    if (i && gap_ms) SleepMs(gap_ms);
    RVP_SessionSend(slot, to, m);
  }
}

// Punches the exact port unless skip_exact, then pairs at multiples of step below and above it.
// Example: port 5000, step 2, range 5 gives 4998/5002 and 4996/5004, then 3*2 = 6 exceeds 5 and
// stops. A step of 0 counts as 1, and ports outside 0..65535 are skipped.
void PortRangePunch(int slot, const RVP_Msg& m) {
  const sockaddr_in& a = m.addr[0];
  int port = ntohs(a.sin_port);
  int step = m.step ? m.step : 1;
  if (!m.skip_exact) SendPunch(slot, a);
  for (int k = 1; k <= kMaxRangePunchSteps && k * step <= m.range; ++k) {
    if (port - k * step >= 0) SendPunchPort(slot, a, port - k * step);
    if (port + k * step <= 65535) SendPunchPort(slot, a, port + k * step);
  }
}

// The exchange lets only the first burst since port_burst was cleared (the listen loop clears it
// every ten rounds) send a login or connect request to each server's base+1 and base+2 ports, with
// a punch between the two sends.
void PortBurst(int slot, const sockaddr_in& target) {
  Session& s = Sess(slot);
  if (!s.port_burst.exchange(1)) {
    RVP_Msg req;
    sockaddr_in servers[kServers];
    RVP_SessionMsg(slot, s.role == kRoleDevice ? MsgDevLogin : MsgConnectReq, &req);
    req.nat_type = g_rvs.nat_type.load();
    req.addr[0] = RVP_SessionLocal(slot);
    {
      std::lock_guard<Mutex> g(g_rvs.mutex);
      for (int i = 0; i < kServers; ++i) servers[i] = s.role == kRoleDevice ? g_rvs.servers[i] : s.servers[i];
    }
    uint16_t base = ServerUdpPort();
    for (sockaddr_in to : servers) {
      if (to.sin_addr.s_addr == 0) continue;
      to.sin_port = htons(static_cast<uint16_t>(base + 1));
      RVP_SessionSend(slot, to, req);
      SendPunch(slot, target);
      to.sin_port = htons(static_cast<uint16_t>(base + 2));
      RVP_SessionSend(slot, to, req);
    }
  }
  // Zero is stored as 1, because Fresh treats a tick of 0 as never set.
  uint32_t now = TickMs();
  s.last_port_burst_tick.store(now ? now : 1);
  SendPunch(slot, target);
  // When the target shares this session's WAN IPv4, each of the three rounds punches only the
  // exact port; otherwise each round spreads over the 7 nearby ports.
  bool same_host = RVP_SessionWan(slot).sin_addr.s_addr == target.sin_addr.s_addr;
  int port = ntohs(target.sin_port);
  for (int round = 0; round < 3; ++round) {
    if (same_host) {
      SendPunch(slot, target);
      continue;
    }
    for (int p = port - kBurstSpread; p <= port + kBurstSpread; ++p)
      if (p >= 0 && p <= 65535) SendPunchPort(slot, target, p);
  }
}

// Unsigned subtraction keeps the age right across a tick counter wraparound.
bool Fresh(uint32_t tick, uint32_t within_ms) { return tick != 0 && TickMs() - tick < within_ms; }

// After a punch established a device's session: when the peer answered a LAN
// search or a port burst just now, offer it a direct TCP link; then tell it
// the session is ready (over TCP when it connected).
void DirectTcpAttempt(int slot) {
  Session& s = Sess(slot);
  // Each try sleeps tries/10 ms: 50 tries sleep 5 ms each, about 250 ms in all; 20 tries sleep 2
  // ms, about 40 ms; with 0 tries no TCP offer is made.
  int tries = Fresh(s.last_lan_answer_tick.load(), kLanAnswerFreshMs)   ? 50
              : Fresh(s.last_port_burst_tick.load(), kPortBurstFreshMs) ? 20
                                                                        : 0;
  sockaddr_in local = RVP_SessionLocal(slot), peer;
  {
    std::lock_guard<Mutex> g(g_rvs.mutex);
    peer = s.remote;
  }
  int accepted = -1;
  if (tries) {
    int ls = s.listen_tcp_socket.load();
    // The listening socket is bound to the session's local UDP port number and kept in the
    // session; if binding or listen fails, -1 is stored, so a later attempt tries again.
    if (ls < 0) {
      ls = RVP_TcpBoundSocket(ntohs(local.sin_port));
      if (ls >= 0 && listen(ls, 1) != 0) {
        RVP_SocketClose(ls);
        ls = -1;
      }
      s.listen_tcp_socket.store(ls);
    }
    RVP_Msg offer;
    RVP_SessionMsg(slot, MsgTcpDirectOffer, &offer);
    offer.addr24[0] = RVP_Addr24FromV4(local);
    RVP_SessionSend(slot, peer, offer);
    // The offer is resent every try, and the non-blocking accept is polled until a connection
    // arrives or the tries run out; offers are still sent when no listening socket exists.
    for (int i = 0; i < tries && accepted < 0; ++i) {
      RVP_SessionSend(slot, peer, offer);
      SleepMs(static_cast<unsigned>(tries / 10));
      if (ls >= 0) accepted = accept4(ls, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    }
  }
  // Full framing is set first and is switched to simple only once a TCP connection has been
  // accepted.
  s.tcp_framing.store(kFramingFull);
  RVP_Msg ready;
  // Without a connection the peer gets four PunchReady messages over UDP, 10 ms apart.
  if (accepted < 0) {
    RVP_SessionMsg(slot, MsgPunchReady, &ready);
    SendRepeated(slot, peer, ready, 10);
    return;
  }
  // With a connection, the session's local and remote addresses become the TCP socket's endpoints.
  RVP_Address24 me{}, them{};
  RVP_SockName(accepted, &me);
  RVP_PeerName(accepted, &them);
  s.tcp_socket.store(accepted);
  {
    std::lock_guard<Mutex> g(g_rvs.mutex);
    s.local = RVP_Addr24ToV4(me);
    s.remote = RVP_Addr24ToV4(them);
  }
  s.tcp_framing.store(kFramingSimple);
  RVP_SessionMsg(slot, MsgTcpDirectReady, &ready);
  SendRepeated(slot, peer, ready, 10);
}

void TakeTcpRelayOffer(Session& s, const RVP_Msg& m) {
  // The first offer counts; the procedure reads it once the flag is set.
  if (!s.tcp_relay_offered.load()) {
    s.tcp_relay_ticket = m.ticket;
    s.tcp_relay_addr = m.addr24[0];
    s.tcp_relay_offered.store(1);
  }
  // A client keeps talking while it tries the relay: a punch under way may
  // still end in the device's ready, and the device then never comes to the relay.
  if (s.role != kRoleClient) s.stop_dialogue.store(1);
}

// Records this session's DID as the global bridge DID, under the global mutex.
void NoteSecureLogin(Session& s) {
  std::lock_guard<Mutex> g(g_rvs.mutex);
  g_rvs.bridge_did = s.did_block;
}

void Bridge(Session& s, const RVP_Msg& m) {
  // Bridged messages are delivered only on a device session and only when the DID matches.
  if (s.role != kRoleDevice || !DidMatches(s, m)) return;
  std::lock_guard<Mutex> g(g_rvs.mutex);
  RVP_BridgeDeliver(m);
}

void DeviceState(Session& s, const RVP_Msg& m) {
  // States 255, 253 and 252 are stored verbatim as the server state and nothing else changes.
  if (m.state == 255 || m.state == 253 || m.state == 252) {
    s.server_state.store(static_cast<int8_t>(m.state));
    return;
  }
  int8_t waiting = kServerWaiting;
  // Any other state moves a waiting server state to online. value[1] is preferred when not
  // negative; device_state keeps the smallest non-negative value: cur -1 and v 3 gives 3, then v 1
  // gives 1, then v 5 leaves 1. A negative v only turns -2 into -1.
  s.server_state.compare_exchange_strong(waiting, kServerOnline);
  int32_t v = m.value[1] >= 0 ? m.value[1] : m.value[0];
  int32_t cur = s.device_state.load();
  if (v >= 0) {
    if (cur < 0 || cur > v) s.device_state.store(v);
  } else if (cur == -2) {
    s.device_state.store(-1);
  }
}

void RelayList(int slot, const RVP_Msg& m) {
  Session& s = Sess(slot);
  MoveLinkState(s);
  uint8_t st = s.relay_state.load();
  int retry = s.relay_retry.load();
  // The list is used while waiting for it, or again after hellos were sent when relay_retry is
  // above zero.
  if (!(st == kRelayWaitList || (st == kRelayHellosSent && retry > 0))) return;
  s.relay_state.store(kRelayHellosSent);
  sockaddr_in history[kRelayHistory];
  {
    std::lock_guard<Mutex> g(g_rvs.mutex);
    // The history is copied so that the lock is not held while hellos are sent and the loop
    // sleeps.
    std::memcpy(history, s.relay_history, sizeof(history));
  }
  RVP_Msg hello;
  RVP_MsgInit(&hello, MsgRelayHello);
  // Skips an entry that appears again later (the last copy is kept), one whose IPv4 is in the
  // history, and an unusable one. Example: list A,B,A with retry 0 sends hellos to B and then the
  // second A, 10 ms apart; with retry nonzero only the last entry can get a hello.
  for (int i = 0; i < m.count; ++i) {
    const sockaddr_in& r = m.list[i];
    bool later = false;
    for (int j = i + 1; j < m.count && !later; ++j) later = RVP_SameAddr(m.list[j], r);
    bool tried = false;
    for (const sockaddr_in& h : history) tried |= h.sin_addr.s_addr == r.sin_addr.s_addr;
    if (later || tried || RVP_AddrUnusable(r)) continue;
    if (i != m.count - 1 && retry != 0) continue;
    RVP_SessionSend(slot, r, hello);
    SleepMs(10);
  }
}

}  // namespace

// Types accepted over UDP only from a server's IPv4 address; RVP_DialogueHandleUdp drops them
// otherwise, before parsing.
bool RVP_ServerOnlyType(uint8_t type) {
  switch (type) {
    case MsgHelloAck:
    case MsgDeviceState:
    case MsgLoginAck:
    case MsgLoginAckSecure:
    case MsgConnectReqAck:
    case MsgPeerListToClient:
    case MsgPeerListToDevice:
    case MsgPortRangePunchReq:
    case MsgPortBurstReq:
    case MsgTcpRelayOffer:
    case MsgRelayList:
    case MsgRelayToAck:
    case MsgRelayPkt:
    case MsgServiceStart:
    case MsgBridge:
      return true;
    default:
      return false;
  }
}

// link is the index of the TCP link the message came from; payloads that fail to parse with the
// login key are dropped.
void RVP_DialogueHandleTcp(int slot, int link, uint8_t type, const uint8_t* payload, uint16_t len) {
  Session& s = Sess(slot);
  RVP_Msg m;
  if (RVP_MsgParsePayload(type, payload, len, &m, g_rvs.login_key) != kMsgOk) return;
  switch (type) {
    case MsgLoginAckSecure:
      s.login_result.store(static_cast<int8_t>(m.state));
      if (m.state == 0) {
        NoteSecureLogin(s);
        g_rvs.last_login_ack_tcp.store(NowSec());
      }
      break;
    case MsgTcpRelayOffer:
      // Only a 48-byte offer payload is accepted.
      if (len == 48) TakeTcpRelayOffer(s, m);
      break;
    case MsgTcpServerState: {
      uint8_t state = m.state;
      // tcp_state_seen lets only the first state 0 or 250 with state_next 0 act. It marks the
      // link: state 0 sets the resend_now flag and 250 the resend_count flag, the keyed flag when
      // the session has a DID key.
      if ((state == 0 || state == 250) && m.state_next == 0 && !s.tcp_state_seen.exchange(1)) {
        RVP_TcpLink* l = link >= 0 && link < kTcpLinks ? s.tcp_links[link].load() : nullptr;
        bool keyed = s.did_key[0] != 0;
        if (l && state == 0) (keyed ? l->resend_now_keyed : l->resend_now).store(1);
        if (l && state == 250) (keyed ? l->resend_count_keyed : l->resend_count).store(1);
      }
      // 250 and 251 set the state to online; a state still waiting or not online is otherwise
      // replaced by the raw state.
      if (state == 250 || state == 251) s.server_state.store(kServerOnline);
      int8_t cur = s.server_state.load();
      if (cur == kServerWaiting || cur == kServerNotOnline) s.server_state.store(static_cast<int8_t>(state));
      break;
    }
    case MsgBridge:
      Bridge(s, m);
      break;
    default:
      break;
  }
}

void RVP_DialogueHandleUdp(int slot, const sockaddr_in& from, uint8_t type, const uint8_t* payload,
                           uint16_t len) {
  Session& s = Sess(slot);
  if (RVP_ServerOnlyType(type) && !FromServer(s, from)) return;
  RVP_Msg m;
  if (RVP_MsgParsePayload(type, payload, len, &m, g_rvs.login_key) != kMsgOk) return;
  // A query session never punches, connects or establishes from these messages.
  const bool query = s.query.load() != 0;
  const bool client = s.role == kRoleClient;
  switch (type) {
    case MsgHelloAck: {
      g_rvs.last_hello_answer.store(NowSec());
      {
        std::lock_guard<Mutex> g(g_rvs.mutex);
        s.wan = m.addr[0];
      }
      sockaddr_in local = RVP_SessionLocalAddr(from, slot);
      {
        std::lock_guard<Mutex> g(g_rvs.mutex);
        s.local = local;
      }
      char ip[16];
      RVP_SetNetText(g_rvs.lan_ip, RVP_AddrText(local, ip));
      MoveLinkState(s);
      std::lock_guard<Mutex> g(g_rvs.mutex);
      // Only the first hello answer from each server is timed: a server whose tick is already set
      // is passed over.
      for (int i = 0; i < kServers; ++i) {
        if (g_rvs.hello_answer_tick[i] == kNoTick &&
            g_rvs.servers[i].sin_addr.s_addr == from.sin_addr.s_addr) {
          g_rvs.hello_answer_tick[i] = TickMs();
          break;
        }
      }
      break;
    }
    case MsgDeviceState:
      DeviceState(s, m);
      break;
    case MsgLoginAck:
      s.login_result.store(static_cast<int8_t>(m.state));
      if (m.state == 0) g_rvs.last_login_ack_udp.store(NowSec());
      MoveLinkState(s);
      break;
    case MsgLoginAckSecure:
      s.login_result.store(static_cast<int8_t>(m.state));
      if (m.state == 0) {
        NoteSecureLogin(s);
        g_rvs.last_login_ack_udp.store(NowSec());
        RVP_SessionRefreshLocal(slot, from);
      }
      MoveLinkState(s);
      break;
    case MsgConnectReqAck: {
      int8_t cur = s.server_state.load();
      if (cur == kServerWaiting || cur == kServerNotOnline) {
        s.server_state.store(static_cast<int8_t>(m.state));
        MoveLinkState(s);
      }
      break;
    }
    case MsgPeerListToClient:
    case MsgPeerListToDevice: {
      // Each role acts only on the list meant for it, before it is established, and sends a probe
      // with its local address to each usable listed address.
      bool mine = type == MsgPeerListToClient ? client : !client;
      if (!mine || s.established.load() || !DidMatches(s, m)) break;
      RVP_Msg probe;
      RVP_SessionMsg(slot, client ? MsgPeerProbe : MsgPeerProbeDev, &probe);
      probe.addr[0] = RVP_SessionLocal(slot);
      probe.nat_type = g_rvs.nat_type.load();
      for (int i = 0; i < m.count; ++i)
        if (!RVP_AddrUnusable(m.list[i])) RVP_SessionSend(slot, m.list[i], probe);
      break;
    }
    case MsgPortRangePunchReq:
      // Only 20-byte payloads count; the probe flag is set even when the session is a query or the
      // address is unusable.
      if (len != 20) break;
      s.probe.store(1);
      if (RVP_AddrUnusable(m.addr[0]) || query) break;
      PortRangePunch(slot, m);
      break;
    case MsgPortBurstReq:
      if (RVP_AddrUnusable(m.addr[0]) || query) break;
      PortBurst(slot, m.addr[0]);
      break;
    case MsgPunch:
      if (query || InUse(from) || !DidMatches(s, m)) break;
      // A client answers a punch with a punch. A device establishes on the first punch unless its
      // local address equals the sender, then runs the direct TCP attempt on this thread, which
      // can block it for about 250 ms.
      if (client) {
        SendPunch(slot, from);
      } else if (!s.established.load()) {
        sockaddr_in local = RVP_SessionLocalAddr(from, slot);
        {
          std::lock_guard<Mutex> g(g_rvs.mutex);
          s.local = local;
        }
        if (RVP_SameAddr(local, from)) break;
        RVP_SessionEstablish(slot, kModeP2P, from);
        DirectTcpAttempt(slot);
      }
      break;
    case MsgPunchReady:
      if (query || !DidMatches(s, m)) break;
      RVP_SessionRefreshLocal(slot, from);
      // The client's listening TCP socket is taken out of the session by exchange before it is
      // closed.
      if (client) RVP_SocketClose(s.listen_tcp_socket.exchange(-1));
      RVP_SessionEstablish(slot, kModeP2P, from);
      break;
    case MsgTcpDirectOffer: {
      if (query || !s.accept_direct_tcp.load() || !DidMatches(s, m)) break;
      int sock = s.direct_tcp_socket.load();
      if (sock < 0) {
        sock = RVP_TcpSocket();
        s.direct_tcp_socket.store(sock);
      }
      // The client starts a TCP connect to the address the device offered, reusing the socket kept
      // in the session.
      if (sock >= 0) RVP_TcpConnect(m.addr24[0], sock, 10, nullptr);
      break;
    }
    case MsgTcpDirectReady: {
      if (query || !DidMatches(s, m)) break;
      int sock = s.direct_tcp_socket.load();
      RVP_Address24 me{}, them{};
      // Only a direct socket that reached the peer can carry the session.
      if (sock < 0 || RVP_PeerName(sock, &them) != 0 || RVP_SockName(sock, &me) != 0) break;
      // The socket moves from direct_tcp_socket to tcp_socket, and the session's peer becomes the
      // TCP peer's address.
      s.direct_tcp_socket.store(-1);
      s.tcp_socket.store(sock);
      {
        std::lock_guard<Mutex> g(g_rvs.mutex);
        s.local = RVP_Addr24ToV4(me);
      }
      s.tcp_framing.store(kFramingSimple);
      RVP_SessionEstablish(slot, kModeP2P, RVP_Addr24ToV4(them));
      break;
    }
    case MsgTcpRelayOffer:
      // A UDP relay offer counts only after a TCP-mode listen has recorded its start time.
      if (len == 48 && s.tcp_start_time.load() != 0) TakeTcpRelayOffer(s, m);
      break;
    case MsgRelayList:
      RelayList(slot, m);
      break;
    case MsgRelayHelloAck: {
      uint8_t st = s.relay_state.load();
      if (st != kRelayWaitList && st != kRelayHellosSent) break;
      {
        std::lock_guard<Mutex> g(g_rvs.mutex);
        // A relay hello answer is taken only while the TCP resend claim is not held; a free claim
        // becomes the UDP relay's. The state then moves on, so later answers are ignored.
        if (s.tcp_resend_claim == kClaimTcpResend) break;
        if (s.tcp_resend_claim == kClaimFree) s.tcp_resend_claim = kClaimUdpRelay;
        s.relay = from;
      }
      s.relay_state.store(kRelayPortAsked);
      RVP_Msg req;
      RVP_MsgInit(&req, MsgRelayPortReq);
      RVP_SessionSend(slot, from, req);
      break;
    }
    case MsgRelayPortAck: {
      uint8_t st = s.relay_state.load();
      if (st != kRelayWaitList && st != kRelayHellosSent && st != kRelayPortAsked) break;
      RVP_Msg to;
      RVP_SessionMsg(slot, MsgRelayTo, &to);
      {
        std::lock_guard<Mutex> g(g_rvs.mutex);
        s.relay.sin_family = AF_INET;
        // The relay address is the hello answerer's IPv4 with the port this message names; the
        // ticket and address go to all servers.
        s.relay.sin_port = htons(m.port);
        to.addr[0] = s.relay;
      }
      s.relay_ticket.store(m.ticket);
      to.ticket = m.ticket;
      s.relay_state.store(kRelayTicketHeld);
      RVP_SessionSendToServers(slot, to);
      break;
    }
    case MsgRelayToAck: {
      uint8_t held = kRelayTicketHeld;
      // Only a session holding a ticket advances; relay_retry goes from 0 to 1, so a later relay
      // list may send a hello only to its last entry.
      if (s.relay_state.compare_exchange_strong(held, kRelayServersAcked)) {
        int8_t zero = 0;
        s.relay_retry.compare_exchange_strong(zero, 1);
      }
      break;
    }
    case MsgRelayPkt: {
      const sockaddr_in& relay = m.addr[0];
      // Four RelayRdy messages carrying the ticket and this session's role go back to back to the
      // announced relay, unless it is unusable or in use.
      if (RVP_AddrUnusable(relay) || InUse(relay)) break;
      RVP_Msg rdy;
      RVP_SessionMsg(slot, MsgRelayRdy, &rdy);
      rdy.ticket = m.ticket;
      rdy.role = s.role;
      SendRepeated(slot, relay, rdy, 0);
      break;
    }
    case MsgRelayReady:
      // The relay's ready establishes the session in UDP relay mode with the relay as its remote.
      if (InUse(from) || !DidMatches(s, m)) break;
      RVP_SessionRefreshLocal(slot, from);
      s.relay_state.store(kRelayInUse);
      RVP_SessionEstablish(slot, kModeUdpRelay, from);
      break;
    case MsgServiceStart:
      RVP_ServiceThreadsStart(s.did_block);
      break;
    case MsgBridge:
      Bridge(s, m);
      break;
    default:
      break;
  }
}

// running() is checked again after the TCP messages, so one that stopped or established the
// session ends the loop before the 50 ms UDP wait.
void RVP_ServerDialogueThread(int slot) {
  Session& s = Sess(slot);
  uint8_t payload[kDialoguePayload];
  auto running = [&s] { return !s.stop_dialogue.load() && !s.established.load(); };
  while (running()) {
    if (s.tcp_link_state.load() > kTcpLinksOff) {
      for (int i = 0; i < kTcpLinks; ++i) {
        RVP_TcpLink* l = s.tcp_links[i].load();
        uint8_t type;
        uint16_t len;
        if (l && RVP_TcpLinkTakeMsg(l, nullptr, nullptr, &type, &len, payload, sizeof(payload)) == 0)
          RVP_DialogueHandleTcp(slot, i, type, payload, len);
      }
      if (!running()) break;
    }
    sockaddr_in from{};
    uint8_t type;
    uint16_t len;
    if (RVP_RecvMsg(s.packet_key, &from, s.socket, 50, &type, &len, payload, sizeof(payload)) != 0) continue;
    RVP_DialogueHandleUdp(slot, from, type, payload, len);
  }
}
