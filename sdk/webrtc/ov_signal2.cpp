/*
 * Reads and writes the JSON messages of the "ovwebrtc2" signalling, checks a room URL, and runs
 * the client side of one connect. OvWebrtcStartV2 opens a WebSocket to the room, joins under a
 * name unique to this connect, and waits for "joined" with its ICE servers. It then creates a peer
 * connection and starts an offer. While it waits for the channels to open, the peer library's
 * threads send the offer and candidates through the socket registered in g_v2, and the connecting
 * thread feeds back answers and candidates that carry its request id. The registration is removed
 * and the socket freed before it returns, whether or not the channel opened.
 */
#include "sdk/webrtc/ov_signal2.h"

#include <cjson/cJSON.h>

#include <chrono>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/event.h"
#include "sdk/net/net_codes.h"
#include "sdk/net/ws_client.h"
#include "util/json_holder.h"
#include "util/log.h"
#include "sdk/webrtc/ov_transport.h"
#include "sdk/webrtc/ov_webrtc.h"

int ParseSignal2(const char* text, size_t length, Signal2Message* out) {
  *out = Signal2Message();
  JsonHolder root(cJSON_ParseWithLength(text, length), false);
  if (root.Type() != JsonHolder::kObject) return -1;
  const auto field = [&](const char* key) { return std::string(root.Get(key).AsString()); };
  out->type = field("type");
  out->id = field("id");
  out->from = field("from");
  out->to = field("to");
  out->sdp = field("sdp");
  out->candidate = field("candidate");
  out->reason = field("reason");
  // "ice" is kept as JSON text rather than parsed here; a missing or non-array "ice" leaves it
  // empty.
  if (root.Get("ice").Type() == JsonHolder::kArray) {
    char* ice = cJSON_PrintUnformatted(root.Get("ice").Item());
    out->ice = ice ? ice : "";
    cJSON_free(ice);
  }
  // A JSON object with no type, or an empty one, is rejected: {"id":"x"} gives -1.
  return out->type.empty() ? -1 : 0;
}

std::string BuildSignal2(const Signal2Message& m) {
  cJSON* o = cJSON_CreateObject();
  const auto add = [&](const char* key, const std::string& v) {
    // Empty fields are left out rather than sent as empty strings.
    if (!v.empty()) cJSON_AddStringToObject(o, key, v.c_str());
  };
  add("type", m.type);
  add("id", m.id);
  add("from", m.from);
  add("to", m.to);
  add("sdp", m.sdp);
  add("candidate", m.candidate);
  add("reason", m.reason);
  if (m.type == "candidate") {
    cJSON_AddStringToObject(o, "sdpMid", "0");
    cJSON_AddNumberToObject(o, "sdpMLineIndex", 0);
  }
  if (!m.ice.empty()) {
    // An "ice" text that is not valid JSON is dropped, and the rest of the message is still built.
    cJSON* ice = cJSON_Parse(m.ice.c_str());
    if (ice) cJSON_AddItemToObject(o, "ice", ice);
  }
  char* text = cJSON_PrintUnformatted(o);
  // Printed before the delete, which also frees the parsed "ice" item now owned by o.
  cJSON_Delete(o);
  std::string s = text ? text : "";
  cJSON_free(text);
  return s;
}

int Signal2RoomUrl(const char* token, std::string* url) {
  const std::string t = token ? token : "";
  size_t host = 0;
  if (t.rfind("ws://", 0) == 0)
    host = 5;
  else if (t.rfind("wss://", 0) == 0)
    host = 6;
  else
    return -1;
  if (host >= t.size() || t[host] == '/' || t[host] == ':') return -1;
  *url = t;
  return 0;
}

namespace {

// The signalling socket of each connect in progress, by peer connection: the library's threads send the
// offer and candidates through it while the connecting thread reads.
std::mutex g_v2_mu;
// ws is owned by OvWebrtcStartV2, which erases the entry under g_v2_mu before freeing the socket.
struct V2Conn {
  WsConn* ws;
  std::string to, req_id;
};
std::map<OvPeerConnection, V2Conn> g_v2;

int SendFrame(WsConn* ws, const Signal2Message& m) {
  const std::string text = BuildSignal2(m);
  // Each frame is sent as text with a 1000 ms send time-out.
  return WsConnSend(ws, kWsText, text.data(), static_cast<int>(text.size()), 1000);
}

// Called through the peer's send callback for each local offer and candidate. A peer that is no
// longer registered, because its connect has ended, is ignored. Only the kind "offer" is sent as
// an offer; every other kind goes out as a candidate.
int OnV2SendMsg(OvPeerConnection pc, void*, const char* kind, const char* bytes, int length) {
  // The lock is held across the send, so the connecting thread cannot free the socket while a
  // frame is being written.
  std::lock_guard lk(g_v2_mu);
  auto it = g_v2.find(pc);
  if (it == g_v2.end()) return 0;
  Signal2Message m;
  m.to = it->second.to;
  m.id = it->second.req_id;
  m.type = std::strcmp(kind, "offer") == 0 ? "offer" : "candidate";
  (m.type == "offer" ? m.sdp : m.candidate).assign(bytes, static_cast<size_t>(length));
  SendFrame(it->second.ws, m);
  return 0;
}

// The next message of the socket within timeout_ms: 1 with *m, 0 on a time-out, -1 when the socket ended.
int ReadSignal2(WsConn* ws, int timeout_ms, Signal2Message* m) {
  WsFrame f{};
  const int r = WsConnRecv(ws, timeout_ms, &f);
  if (r == kNetTimeout) return 0;
  // A receive error or a close frame ends the socket.
  if (r != 1 || f.opcode == kWsClose) return -1;
  // Binary or other frames, and text that does not parse, count as nothing read, so the caller
  // keeps waiting.
  if (f.opcode != kWsText) return 0;
  return ParseSignal2(reinterpret_cast<const char*>(f.payload), f.length, m) == 0 ? 1 : 0;
}

}  // namespace

// On success *out owns the open peer connection. It returns kOvErrNotSupported for a null out, a
// token that is no room URL, or a join the server refused. It returns kOvErrArg for a missing user
// or peer, and kOvErrState for socket, time-out or peer failures.
int OvWebrtcStartV2(const char* rest, const char* user, const char* peer_id, OvPeerConnection* out) {
  using Clock = std::chrono::steady_clock;
  if (out) *out = nullptr;
  std::string url;
  if (!out || Signal2RoomUrl(rest, &url) != 0) return kOvErrNotSupported;
  if (!peer_id || !*peer_id || !user) return kOvErrArg;
  WsConn* ws = nullptr;
  if (WsCltCreateEx(url.c_str(), nullptr, &ws, 1500, 0) != 0) return kOvErrState;
  // Each connect is a member of its own: the server keeps one socket per name, so connects at once under
  // one name would take each other's answers.
  const std::string req_id = MakeReqId();
  Signal2Message m;
  m.type = "join";
  // The member name is user and request id, so "cam" with id "7" joins as "cam/7".
  m.id = std::string(user) + "/" + req_id;
  SendFrame(ws, m);
  // The server's reply to the join: the ICE servers, or why not.
  int r = 0;
  const auto join_end = Clock::now() + std::chrono::milliseconds(kSignal2JoinWaitMs);
  Signal2Message reply;
  // Reads in 100 ms slices until "joined" or "error" arrives, the socket ends, or
  // kSignal2JoinWaitMs (2000 ms) passes. Every other message type is skipped.
  while (r == 0 && Clock::now() < join_end) {
    r = ReadSignal2(ws, 100, &reply);
    if (r == 1 && reply.type != "joined" && reply.type != "error") r = 0;
  }
  if (r != 1 || reply.type != "joined") {
    LogPrintf(kLogWarning, nullptr, "OvWebrtcStartV2", "%s refused the join: %s\n", url.c_str(),
              r == 1 ? reply.reason.c_str() : "no reply");
    WsConnFree(ws);
    // An "error" reply means the server refused the join; silence or a closed socket is a state
    // error.
    return r == 1 ? kOvErrNotSupported : kOvErrState;
  }
  std::vector<IceEntry> ice;
  std::string unused;
  // The ICE list of "joined" goes through the parser of the "ovwebrtc" relay list; its second
  // output is not needed here.
  ParseOvwebrtcAddress(reply.ice.c_str(), &ice, &unused);
  const std::vector<OvIceServer> recs = IceRecords(ice);
  OvPeerConnection pc = OvWebrtcCreatePeerConnection(1, recs.data(), static_cast<int>(recs.size()));
  if (!pc) {
    WsConnFree(ws);
    return kOvErrState;
  }
  {
    std::lock_guard lk(g_v2_mu);
    // Registered before the send callback is set and the offer starts, so OnV2SendMsg already
    // finds the socket for the first offer.
    g_v2[pc] = V2Conn{ws, peer_id, req_id};
  }
  OvWebrtcSetSendMsg(pc, OnV2SendMsg, nullptr);
  OvWebrtcStartOffer(pc);
  platform::Event* opened = OvWebrtcGetEventHandle(pc);
  bool open = false;
  const auto end = Clock::now() + std::chrono::milliseconds(kSignal2OpenWaitMs);
  std::string why = "not open in time";
  // Wait(0) polls the open event without blocking, and 50 ms reads keep that check frequent.
  while (!(open = opened->Wait(0)) && Clock::now() < end) {
    Signal2Message in;
    const int k = ReadSignal2(ws, 50, &in);
    if (k < 0) {
      why = "the signalling socket closed";
      break;
    }
    // Slices with nothing read are skipped, and so are messages of other connects, which carry
    // another request id.
    if (k == 0 || in.id != req_id) continue;
    if (in.type == "answer") {
      // 1 marks the description as an answer.
      OvWebrtcSetRemoteDescription(pc, 1, in.sdp.c_str());
    } else if (in.type == "candidate") {
      OvWebrtcAddCandidate(pc, "0", 0, in.candidate.c_str());
    } else if (in.type == "error") {
      why = in.reason;
      break;
    }
  }
  {
    std::lock_guard lk(g_v2_mu);
    // Erased before the socket is freed: OnV2SendMsg takes the same lock, so no later callback can
    // reach ws.
    g_v2.erase(pc);
  }
  OvWebrtcSetSendMsg(pc, nullptr, nullptr);
  // The signalling socket only serves the connect; once the peer is open, traffic runs over its
  // data channels.
  WsConnFree(ws);
  if (!open) {
    LogPrintf(kLogWarning, nullptr, "OvWebrtcStartV2", "%s: %s\n", peer_id, why.c_str());
    OvWebrtcDestroyPeerConnection(pc);
    return kOvErrState;
  }
  *out = pc;
  return 0;
}
