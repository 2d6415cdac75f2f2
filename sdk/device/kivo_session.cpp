// Device-link sessions: the transport list, connecting, the command receiver
// thread with pending-request matching, and the command catalogue.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/byte_order.h"
#include "platform/thread.h"
#include "platform/tick.h"
#include "sdk/device/kivo_session.h"
#include "sdk/device/kivo_wire.h"
#include "sdk/device/rvs_transport.h"
#include "util/log.h"

namespace {

// The transports a connect searches, in order: the installed list (the device link's own until the layer
// above installs its full one), or a test's list in its place.
struct TransportList {
  // Array of transport tables and its length.
  const TransportOps* const* ops;
  int count;
};
const TransportOps* const kOwnTransports[] = {&kRvsTransport};
std::mutex g_list_mu;
TransportList g_installed{kOwnTransports, 1};
// A non-null test list takes precedence over the installed list.
TransportList g_test{nullptr, 0};
// Set by the first KivoP2pInit and cleared by KivoP2pDeinit.
std::atomic<bool> g_inited{false};

// Copies the list header under the lock. The table array itself is not copied, so it must stay
// valid while callers walk it.
TransportList Transports() {
  std::lock_guard<std::mutex> g(g_list_mu);
  return g_test.ops ? g_test : g_installed;
}

// Starting size of the command receive buffer, also used as the slack when it grows.
constexpr int kCmdBufStart = 2056;
constexpr int kStepMs = 500;
// Reply wait in milliseconds for commands that expect an answer.
constexpr int kReplyWaitMs = 8000;

struct ErrorText {
  int code;
  const char* text;
};
// Searched by KivoP2pErrorName; codes that are not listed give "Other error".
const ErrorText kErrorTexts[] = {
    {0, "OK"},
    {-10001, "Failed"},
    {-10002, "Authentication failed"},
    {-10003, "Unsupported operation"},
    {-10004, "Connection already closed"},
    {-10005, "Timeout"},
    {-10006, "Invalid p2p id"},
    {-10007, "Invalid parameter"},
    {-10008, "Device is offline"},
    {-10009, "Cann't resolv host"},
    {-10010, "Problem on server side"},
    {-10011, "Session closed for timeout"},
    {-10012, "Wrong response format"},
    {-10013, "Error in communication"},
    {-10014, "Reach the max connections"},
    {-10016, "Lack of resource"},
    {-10017, "Failed"},
    {-10018, "Invalid handle"},
    {-10020, "No P2p ConnTok"},
    {-10100, "operation is processing in device"},
    {-10101, "Invalid command header"},
    {-10102, "Unsupported command"},
    {-10103, "Inalid command parameter"},
    {-10104, "Lack of resource in device"},
    {-10105, "Internal error in device"},
    {-10106, "Not allowed in device"},
};

// Reports each received packet, or a receive error when packet is null. The mutex is recursive, so
// a hook can call KivoP2pSetEventCallback on the same thread without deadlock.
void CallPacketHook(KivoSession* s, const uint8_t* packet, int length_or_error) {
  std::lock_guard<std::recursive_mutex> g(s->cb_mu);
  if (s->packet_hook) s->packet_hook(packet, length_or_error, s, s->user);
}

// Reads command packets until cmd_run clears or a read fails, reusing one buffer that grows as
// needed.
void KivoP2pCmdThread(KivoSession* s) {
  platform::SetCurrentThreadName("KivoP2pCmdThread");
  kivo::GrowBuf buf;
  while (s->cmd_run.load()) {
    const int r = kivo::ReadCmdPkt(s, &buf, kStepMs, &s->cmd_run);
    // Timeouts, including a read stopped by a cleared cmd_run, go back to check the flag, so
    // KivoP2pClose ends the thread within one step.
    if (r == KIVO_ERR_TIMEOUT) continue;
    if (r < 0) {
      // The error is reported once to the packet hook and the thread ends; the session stays but
      // no longer receives replies.
      CallPacketHook(s, nullptr, r);
      break;
    }
    kivo::DispatchCmdPacket(s, buf.bytes.data(), r);
  }
}

int SendPacket(KivoSession* s, uint32_t command, const void* payload, int length) {
  // Negative lengths, a missing payload for a non-zero length, and payloads past kMaxPayload are
  // refused before any allocation.
  if (length < 0 || (length > 0 && !payload) || static_cast<uint32_t>(length) > kivo::kMaxPayload)
    return KIVO_ERR_INVALID_PARAM;
  std::vector<uint8_t> pkt(static_cast<size_t>(kivo::kCmdHeaderSize + length));
  kivo::PutCmdHeader(pkt.data(), command, static_cast<uint32_t>(length));
  if (length) std::memcpy(pkt.data() + kivo::kCmdHeaderSize, payload, static_cast<size_t>(length));
  // Header and payload are built in one buffer and handed to a single send call on channel 0.
  return s->ops->send(s->transport, 0, pkt.data(), static_cast<int>(pkt.size()));
}

// Builds a command's payload from its layout and sends it.
int SendFields(KivoSession* s, uint32_t command, const kivo::CmdFields& f, void* reply, int capacity,
               ReplyHandler handler, void* value, int timeout_ms) {
  // A negative result from BuildPayload is returned without sending anything.
  uint8_t payload[64];
  const int n = kivo::BuildPayload(command, f, payload, sizeof(payload));
  if (n < 0) return n;
  return KivoP2pSendCommand(s, command, payload, n, reply, capacity, handler, value, timeout_ms);
}

// Fills the first two payload words; the other fields keep their defaults.
kivo::CmdFields Words(uint32_t a, uint32_t b) {
  kivo::CmdFields f;
  f.word[0] = a;
  f.word[1] = b;
  return f;
}

}  // namespace

namespace kivo {

// Collects a record list that may span several reply packets; it returns 1 to wait for more and 0
// to finish the request. The first packet's total sizes a calloc'ed array, and entries past that
// total are dropped. A parse error or a refused total is stored in error and finishes the request.
int RecordListHandler(const uint8_t* payload, int length, void* value) {
  auto* c = static_cast<RecordCollect*>(value);
  kivo::RecordListPacket pkt;
  if (int r = kivo::ParseRecordListPacket(payload, length, &pkt); r < 0) {
    c->error = r;
    return 0;
  }
  if (!c->started) {
    c->started = true;
    // The announced total sizes the list; a total past the payload cap is refused.
    if (pkt.total > kivo::kMaxPayload / kivo::kRecordEntrySize) {
      c->error = KIVO_ERR_FORMAT;
      return 0;
    }
    c->total = static_cast<int>(pkt.total);
    if (c->total > 0) c->entries = static_cast<RecordEntry*>(std::calloc(static_cast<size_t>(c->total), sizeof(RecordEntry)));
    if (c->total > 0 && !c->entries) {
      c->error = KIVO_ERR_RESOURCE;
      return 0;
    }
  }
  // count never passes total, so later packets cannot overrun entries whatever they announce.
  for (int i = 0; i < pkt.count && c->count < c->total; ++i)
    c->entries[c->count++] = kivo::GetRecordEntry(pkt.entries + i * kivo::kRecordEntrySize);
  return pkt.last ? 0 : 1;
}

void InstallTransports(const TransportOps* const* list, int count) {
  std::lock_guard<std::mutex> g(g_list_mu);
  // A null list or a count of 0 or less restores the device link's own list.
  g_installed = list && count > 0 ? TransportList{list, count} : TransportList{kOwnTransports, 1};
}

void SetTransportList(const TransportOps* const* list, int count) {
  std::lock_guard<std::mutex> g(g_list_mu);
  // A null list removes the test override; a non-null list's count is taken as given.
  g_test = list ? TransportList{list, count} : TransportList{nullptr, 0};
}

AvSlot* Slot(KivoSession* s, int av_index) {
  // av_index is 1-based: 1 maps to slots[0], and values outside 1 to kAvSlots give null.
  if (!s || av_index < 1 || av_index > kAvSlots) return nullptr;
  return &s->slots[av_index - 1];
}

// Returns 1 when all n bytes arrived, 0 when a cleared run flag stopped the read (with the partial
// count in got_out), or a negative error.
int RecvN(KivoSession* s, int channel, uint8_t* dst, int n, const std::atomic<bool>* run, int* got_out) {
  int got = 0;
  // A cleared run flag ends the read only once the peer has gone quiet for a step: while bytes keep
  // coming the packet is read to its end, so the next reader of the channel starts on a packet boundary.
  while (got < n) {
    const int r = s->ops->recv(s->transport, channel, dst + got, n - got, kStepMs);
    if (r == KIVO_ERR_TIMEOUT) {
      if (run && !run->load()) {
        if (got_out) *got_out = got;
        return 0;
      }
      continue;
    }
    if (r < 0) return r;
    if (r > n - got) return KIVO_ERR_COMMUNICATION;  // a transport that claims more than it was asked
    got += r;
  }
  return 1;
}

int RecvPayload(KivoSession* s, int channel, GrowBuf* buf, size_t offset, size_t need, size_t slack,
                const std::atomic<bool>* run, size_t* done) {
  std::vector<uint8_t>& b = buf->bytes;
  // got resumes from *done, so a read that was stopped continues where it was cut.
  size_t got = done ? *done : 0;
  while (got < need) {
    // Example growth for an offset of 16, size 2048, need 5000, slack 2056 and got 2032: max(4096,
    // 2049) = 4096 is below 16 + 5000 + 2056 = 7072, so the buffer becomes 4096, and the next read
    // asks for min(2968, 2048) = 2048 bytes.
    if (b.size() <= offset + got)
      b.resize(std::min(offset + need + slack, std::max(b.size() * 2, offset + got + 1)));
    const size_t n = std::min(need - got, b.size() - offset - got);
    int part = 0;
    // The vector may reallocate here, so any pointer into buf->bytes taken before this call is
    // stale afterwards.
    const int r = RecvN(s, channel, b.data() + offset + got, static_cast<int>(n), run, &part);
    if (r <= 0) {
      // A stop records the bytes so far in *done, including the part of this read.
      if (r == 0 && done) *done = got + static_cast<size_t>(part);
      return r;
    }
    got += n;
  }
  if (done) *done = got;
  return 1;
}

int ReadCmdPkt(KivoSession* s, GrowBuf* buf, int timeout_ms, const std::atomic<bool>* run) {
  if (buf->bytes.size() < static_cast<size_t>(kCmdBufStart)) buf->bytes.resize(kCmdBufStart);
  uint8_t* p = buf->bytes.data();
  int got = 0;
  while (got < kCmdHeaderSize) {
    // The first header byte may wait timeout_ms; once a packet has begun, the rest waits in steps.
    const int r = s->ops->recv(s->transport, 0, p + got, kCmdHeaderSize - got, got ? kStepMs : timeout_ms);
    if (r == KIVO_ERR_TIMEOUT) {
      // A timeout before any byte returns timeout. A timeout mid-header returns timeout only when
      // run is cleared, and the partial header is not kept.
      if (!got || (run && !run->load())) return KIVO_ERR_TIMEOUT;
      continue;
    }
    if (r < 0 || r > kCmdHeaderSize - got) {
      const int e = r < 0 ? r : KIVO_ERR_COMMUNICATION;
      s->last_recv_error.store(e);
      LogPrintf(kLogError, nullptr, "KivoRawReadCmdPkt", "KivoRawRecvN: %d\n", e);
      return e;
    }
    got += r;
  }
  const CmdHeader h = GetCmdHeader(p);
  // A length past kMaxPayload is reported as a format error before the buffer grows.
  if (h.length > kMaxPayload) {
    s->last_recv_error.store(KIVO_ERR_FORMAT);
    LogPrintf(kLogError, nullptr, "KivoRawReadCmdPkt", "payload length %u past the cap\n", h.length);
    return KIVO_ERR_FORMAT;
  }
  const size_t need = h.length;
  if (need) {
    // No done pointer is passed, so a stopped payload read is abandoned and reported as timeout.
    const int r = RecvPayload(s, 0, buf, kCmdHeaderSize, need, kCmdBufStart, run);
    if (r == 0) return KIVO_ERR_TIMEOUT;
    if (r < 0) {
      s->last_recv_error.store(r);
      LogPrintf(kLogError, nullptr, "KivoRawReadCmdPkt", "KivoRawRecvN2: %d\n", r);
      return r;
    }
  }
  return kCmdHeaderSize + static_cast<int>(need);
}

void DispatchCmdPacket(KivoSession* s, const uint8_t* packet, int length) {
  // Packets shorter than a header are ignored and do not reach the hook.
  if (length < kCmdHeaderSize) return;
  const CmdHeader h = GetCmdHeader(packet);
  const uint8_t* payload = packet + kCmdHeaderSize;
  const int plen = length - kCmdHeaderSize;
  // Events go to the event callback under cb_mu and never complete a request.
  if (h.command == CMD_EVENT) {
    std::lock_guard<std::recursive_mutex> g(s->cb_mu);
    if (s->event_cb) s->event_cb(payload, plen, s, s->user);
  } else {
    uint32_t key = h.command;
    int device_error = 0;
    bool usable = true;
    if (h.command == CMD_ERROR_REPLY) {
      CmdFields f;
      // A short error reply names no request: dropped.
      if (ParsePayload(CMD_ERROR_REPLY, payload, plen, &f) != 0) {
        usable = false;
      } else {
        // An error reply names the failed command in word 0 and the device's code in word 1.
        key = f.word[0];
        device_error = MapDeviceError(f.word[1]);
      }
    }
    std::lock_guard<std::mutex> g(s->pending_mu);
    // Commands match with bit 0 ignored, so a request 0x100 and a reply 0x101 both compare as
    // 0x101. Only the first open match in list order, which is the oldest, takes the reply.
    for (auto it = s->pending.begin(); usable && it != s->pending.end(); ++it) {
      PendingRequest* q = *it;
      // A request already served waits only to be unlinked: it takes no other reply.
      if ((q->command | 1u) != (key | 1u) || !q->signal) continue;
      bool complete = true;
      if (h.command == CMD_ERROR_REPLY) {
        q->device_error = device_error;
      } else if (q->handler) {
        // A handler keeps the request open by returning a positive value, which lets a reply span
        // several packets.
        complete = q->handler(payload, plen, q->handler_value) <= 0;
      } else {
        // The copy is cut to capacity, but reply_length keeps the full payload length, so the
        // caller's result can exceed capacity.
        if (q->reply && q->capacity > 0)
          std::memcpy(q->reply, payload, static_cast<size_t>(plen < q->capacity ? plen : q->capacity));
        q->reply_length = plen;
      }
      // signal clears before the event is set, so a later packet cannot complete the same request
      // again.
      if (complete && q->signal) {
        q->signal = false;
        q->event.Set();
      }
      break;
    }
  }
  // Every packet at least as long as a header reaches the hook, whether it matched a request or
  // not.
  CallPacketHook(s, packet, length);
}

KivoSession* NewSession(TransportHandle h, const TransportOps* ops, int conn_type) {
  auto* s = new KivoSession;
  s->transport = h;
  s->ops = ops;
  s->conn_type = conn_type;
  for (int i = 0; i < kAvSlots; ++i) {
    // Slots are numbered from 1 and point back at the session for their threads.
    s->slots[i].av_index = i + 1;
    s->slots[i].session = s;
  }
  s->cmd_run.store(true);
  // The receiver starts last, after every field it reads has been set.
  s->cmd_thread = std::thread(KivoP2pCmdThread, s);
  return s;
}

}  // namespace kivo

int KivoRawReadCmdPkt(KivoSession* s, kivo::GrowBuf* buf, int timeout_ms, const std::atomic<bool>* run) {
  if (!s) return KIVO_ERR_NO_SESSION;
  return kivo::ReadCmdPkt(s, buf, timeout_ms, run);
}

int KivoRawRecvN(KivoSession* s, int channel, uint8_t* dst, int n, const std::atomic<bool>* run) {
  if (!s) return KIVO_ERR_NO_SESSION;
  return kivo::RecvN(s, channel, dst, n, run);
}

// --- Module ---

int KivoP2pInit() {
  bool was = false;
  // Only the first call does the work; later calls return 0 until KivoP2pDeinit.
  if (!g_inited.compare_exchange_strong(was, true)) return 0;
  std::srand(static_cast<unsigned>(std::time(nullptr)));
  const TransportList list = Transports();
  // Calls the init of each transport in the current list, skipping those that have none.
  for (int i = 0; i < list.count; ++i)
    if (list.ops[i]->init) list.ops[i]->init();
  return 0;
}

void KivoP2pDeinit() {
  // The deinit hooks run even if Init never ran; the flag clears afterwards, so a later Init runs
  // again.
  const TransportList list = Transports();
  for (int i = 0; i < list.count; ++i)
    if (list.ops[i]->deinit) list.ops[i]->deinit();
  g_inited.store(false);
}

const char* KivoP2pErrorName(int code) {
  for (const ErrorText& e : kErrorTexts)
    if (e.code == code) return e.text;
  return "Other error";
}

const char* KivoP2pGetErrorText(int code) { return KivoP2pErrorName(code); }

const char* KivoP2pConnTypeName(int type) {
  static const char* const kNames[] = {"", "Lan", "P2P", "Relay"};
  // Types 1 to 3 have names; 0 and out-of-range values give the empty string.
  return type >= 0 && type <= 3 ? kNames[type] : "";
}

// --- Session ---

int _KivoP2pConnectRaw(const char* address, const char* peer_id, int flags, TransportHandle* out,
                       const TransportOps** table, int* conn_type) {
  if (!address) return KIVO_ERR_DEV_PARAM;
  const uint32_t start = platform::GetTickCount();
  const char* colon = std::strchr(address, ':');
  std::string prefix = "rvs";
  const char* rest = address;
  // A prefix of up to 16 characters before the first colon names the transport. For example,
  // "abc:xyz" goes to transport "abc" with "xyz". An address with no colon, or whose colon comes
  // later, goes whole to "rvs".
  if (colon && colon - address <= 16) {
    prefix.assign(address, static_cast<size_t>(colon - address));
    rest = colon + 1;
  }
  const TransportOps* ops = nullptr;
  const TransportList list = Transports();
  // Uses the first table whose name equals the prefix exactly; no match gives KIVO_ERR_DEV_PARAM.
  for (int i = 0; i < list.count && !ops; ++i)
    if (prefix == list.ops[i]->name) ops = list.ops[i];
  if (!ops) return KIVO_ERR_DEV_PARAM;
  TransportHandle h = 0;
  const int r = ops->connect(rest, peer_id ? peer_id : "", flags, &h);
  LogPrintf(kLogInfo, nullptr, "_KivoP2pConnectRaw", "connect to %s..., fConnFlags:0x%x, takes %d ms\n",
            peer_id ? peer_id : "", flags, static_cast<int>(platform::GetTickCount() - start));
  if (r != 0) return r;
  *out = h;
  *table = ops;
  *conn_type = KIVO_CONN_UNKNOWN;
  // Without session_info the type stays unknown; otherwise it is relay or P2P according to the
  // transport's answer.
  if (ops->session_info) {
    TransportSessionInfo info{};
    ops->session_info(h, &info);
    *conn_type = info.relay ? KIVO_CONN_RELAY : KIVO_CONN_P2P;
    LogPrintf(kLogInfo, nullptr, "_KivoP2pConnectRaw", "Connect type: %s\n", info.relay ? "Relay" : "P2P");
  }
  return 0;
}

int KivoP2pConnect2(const char* address, const char* peer_id, int flags, KivoSession** out) {
  // *out is cleared first, so any failure leaves it null.
  if (!out) return KIVO_ERR_INVALID_PARAM;
  *out = nullptr;
  TransportHandle h = 0;
  const TransportOps* ops = nullptr;
  int type = 0;
  const int r = _KivoP2pConnectRaw(address, peer_id, flags, &h, &ops, &type);
  if (r != 0) return r;
  *out = kivo::NewSession(h, ops, type);
  return 0;
}

int KivoP2pClose(KivoSession* s) {
  if (!s) return 0;
  if (s->cmd_thread.joinable()) {
    // Streams are stopped while the receiver still runs. Then cmd_run clears and a close notice is
    // sent; the receiver sees the cleared flag within one step.
    KivoP2pStopVideo(s, 0);
    KivoP2pStopVideo(s, 1);
    KivoP2pStopAudio(s);
    KivoP2pStopPlayback(s);
    s->cmd_run.store(false);
    SendPacket(s, CMD_CLOSE_NOTICE, nullptr, 0);
    s->cmd_thread.join();
  }
  // No slot thread may outlive the session, whoever forgot to stop it.
  for (AvSlot& slot : s->slots) {
    slot.run.store(false);
    if (slot.thread.joinable()) slot.thread.join();
  }
  // The transport closes only after every thread that reads it has been joined.
  s->ops->close(s->transport);
  delete s;
  return 0;
}

int KivoP2pIsAlive(KivoSession* s) { return s && s->ops->alive(s->transport) ? 1 : 0; }

int KivoP2pSetEventCallback(KivoSession* s, KivoEventCallback event, KivoPacketHook hook, void* user) {
  if (!s) return KIVO_ERR_NO_SESSION;
  std::lock_guard<std::recursive_mutex> g(s->cb_mu);
  s->event_cb = event;
  s->packet_hook = hook;
  s->user = user;
  return 0;
}

int KivoP2pConnType(KivoSession* s) { return s ? s->conn_type : 0; }
const TransportOps* KivoP2pTransport(KivoSession* s) { return s ? s->ops : nullptr; }
TransportHandle KivoP2pTransportHandle(KivoSession* s) { return s ? s->transport : 0; }

// --- Packets and commands ---

int KivoRawSendCmdPkt(KivoSession* s, uint32_t command, const void* payload, int length) {
  if (!s) return KIVO_ERR_NO_SESSION;
  return SendPacket(s, command, payload, length);
}

int KivoP2pSendCmdNoWait(KivoSession* s, uint32_t command, const void* payload, int length) {
  return KivoRawSendCmdPkt(s, command, payload, length);
}

int KivoP2pSendCommand(KivoSession* s, uint32_t command, const void* payload, int length, void* reply,
                       int capacity, ReplyHandler handler, void* handler_value, int timeout_ms) {
  if (!s) return KIVO_ERR_NO_SESSION;
  // A timeout of 0 sends without waiting and returns the send's result.
  if (timeout_ms == 0) return SendPacket(s, command, payload, length);
  auto* q = new PendingRequest;
  q->command = command;
  q->reply = reply;
  q->capacity = capacity;
  q->handler = handler;
  q->handler_value = handler_value;
  {
    std::lock_guard<std::mutex> g(s->pending_mu);
    // The request is listed before the send, so a reply that arrives at once still finds it.
    s->pending.push_back(q);
  }
  // A send that failed will get no reply: its error is the result at once.
  const int sent = SendPacket(s, command, payload, length);
  const bool got = sent >= 0 && q->event.Wait(static_cast<uint32_t>(timeout_ms));
  {
    std::lock_guard<std::mutex> g(s->pending_mu);
    // The request is unlinked under pending_mu before it is deleted, so the receiver never touches
    // a freed request.
    s->pending.remove(q);
  }
  // The result is chosen in order of priority: send error, then timeout, then the device's error,
  // then the reply length.
  int r;
  if (sent < 0)
    r = sent;
  else if (!got)
    r = KIVO_ERR_TIMEOUT;
  else if (q->device_error)
    r = q->device_error;
  else
    r = q->reply_length;
  delete q;
  return r;
}

int KivoP2pCommand(KivoSession* s, uint32_t command, const void* payload, int length, void* reply,
                   int capacity, int timeout_ms) {
  return KivoP2pSendCommand(s, command, payload, length, reply, capacity, nullptr, nullptr, timeout_ms);
}

int KivoP2pSetVideoQuality(KivoSession* s, int channel, int sub) {
  if (!s) return KIVO_ERR_NO_SESSION;
  // The second word is 5 when sub is set and 1 otherwise; the command is sent without waiting for
  // an answer.
  return SendFields(s, CMD_STREAM_QUALITY, Words(static_cast<uint32_t>(channel), sub ? 5 : 1), nullptr, 0,
                    nullptr, nullptr, 0);
}

int KivoP2pStartTalk(KivoSession* s) {
  if (!s) return KIVO_ERR_NO_SESSION;
  uint8_t reply[8];
  const kivo::CmdFields f = Words(3, 0);
  const int r = SendFields(s, CMD_TALK_START, f, reply, sizeof(reply), nullptr, nullptr, kReplyWaitMs);
  // A device that does not support the command is sent the older one, without waiting, and the
  // start counts as done.
  if (r == KIVO_ERR_DEV_UNSUPPORTED) {
    SendFields(s, CMD_TALK_START_OLD, f, nullptr, 0, nullptr, nullptr, 0);
    return 0;
  }
  // An answer later than the wait: the device may talk already. Stopped, so it is not left held for a talk
  // this session gave up on (it would refuse the next start as busy).
  if (r == KIVO_ERR_TIMEOUT) KivoP2pStopTalk(s);
  return r;
}

int KivoP2pStopTalk(KivoSession* s) {
  if (!s) return KIVO_ERR_NO_SESSION;
  // Clears the talk counters, so KivoP2pSendMedia sends again after a dead-link drop.
  s->talk_count.store(0);
  s->talk_drop.store(0);
  return SendPacket(s, CMD_TALK_STOP, nullptr, 0);
}

int KivoP2pNotifyLiveView(KivoSession* s) {
  return s ? SendPacket(s, CMD_LIVE_NOTICE, nullptr, 0) : KIVO_ERR_NO_SESSION;
}

int KivoP2pNotifySdPlayback(KivoSession* s) {
  return s ? SendPacket(s, CMD_SD_PLAYBACK_NOTICE, nullptr, 0) : KIVO_ERR_NO_SESSION;
}

int KivoP2pPlaybackSeek(KivoSession* s, time_t time) {
  if (!s) return KIVO_ERR_NO_SESSION;
  kivo::CmdFields f = Words(3, PLAYBACK_START_AT);
  f.time[0] = TimeToDeviceTime(time);
  // Sent without waiting, like the other playback controls.
  return SendFields(s, CMD_PLAYBACK_CONTROL, f, nullptr, 0, nullptr, nullptr, 0);
}

int KivoP2pSetPlaybackSpeed(KivoSession* s, int step) {
  if (!s) return KIVO_ERR_NO_SESSION;
  kivo::CmdFields f = Words(0, PLAYBACK_SPEED);
  f.word[2] = static_cast<uint32_t>(step);
  return SendFields(s, CMD_PLAYBACK_CONTROL, f, nullptr, 0, nullptr, nullptr, 0);
}

int KivoP2pSetMainChannel(KivoSession* s, int first, int second) {
  if (!s) return KIVO_ERR_NO_SESSION;
  uint8_t reply[8];
  return SendFields(s, CMD_SET_MAIN_CHANNEL, Words(static_cast<uint32_t>(first), static_cast<uint32_t>(second)),
                    reply, sizeof(reply), nullptr, nullptr, kReplyWaitMs);
}

int KivoP2pGetLensParam(KivoSession* s, uint8_t out[12]) {
  if (!s) return KIVO_ERR_NO_SESSION;
  // At most kivo::kLensSize bytes land in out; the result is the reply's full length.
  return KivoP2pSendCommand(s, CMD_GET_LENS, nullptr, 0, out, kivo::kLensSize, nullptr, nullptr, kReplyWaitMs);
}

int KivoP2pSetLensParam(KivoSession* s, const uint8_t lens[12]) {
  if (!s) return KIVO_ERR_NO_SESSION;
  kivo::CmdFields f;
  f.blob = lens;
  f.blob_len = kivo::kLensSize;
  return SendFields(s, CMD_SET_LENS, f, nullptr, 0, nullptr, nullptr, 0);
}

int KivoP2pPtzCtrl(KivoSession* s, int direction) {
  if (!s) return KIVO_ERR_NO_SESSION;
  kivo::CmdFields f;
  f.byte[0] = static_cast<uint8_t>(direction);
  return SendFields(s, CMD_PTZ, f, nullptr, 0, nullptr, nullptr, 0);
}

int KivoP2pSendPassword(KivoSession* s, const char* password, int* result) {
  if (!s) return KIVO_ERR_NO_SESSION;
  kivo::CmdFields f;
  // The password is cut at kPasswordMax and sent without a terminator; a null password sends an
  // empty blob.
  const size_t n = password ? strnlen(password, kivo::kPasswordMax) : 0;
  f.blob = reinterpret_cast<const uint8_t*>(password);
  f.blob_len = static_cast<int>(n);
  uint8_t reply[8] = {};
  const int r = SendFields(s, CMD_PASSWORD, f, reply, sizeof(reply), nullptr, nullptr, kReplyWaitMs);
  if (r < 0) return r;
  // A reply without its result word answers nothing.
  if (r < 4) return KIVO_ERR_FORMAT;
  // The result word is read little-endian from the first four reply bytes.
  if (result) *result = static_cast<int>(platform::GetLe32(reply));
  return r;
}

int KivoP2pVerifyPassword(KivoSession* s, const char* password) {
  if (!s) return KIVO_ERR_NO_SESSION;
  const uint32_t start = platform::GetTickCount();
  int result = -1;
  int r = KivoP2pSendPassword(s, password, &result);
  LogPrintf(kLogInfo, nullptr, "KivoP2pVerifyPassword", "authentication consume %d ms\n",
            static_cast<int>(platform::GetTickCount() - start));
  if (r < 0) return r;
  // Any result word other than 0 counts as a rejection.
  if (result != 0) {
    LogPrintf(kLogError, nullptr, "KivoP2pVerifyPassword", "authenticate failed\n");
    return KIVO_ERR_AUTH;
  }
  return 0;
}

int KivoP2pGetRecordList(KivoSession* s, time_t start, int span_sec, RecordEntry** entries, int* count) {
  // The outputs are cleared first, so every failure leaves null and 0.
  if (entries) *entries = nullptr;
  if (count) *count = 0;
  if (!s) return KIVO_ERR_NO_SESSION;
  if (!entries || !count) return KIVO_ERR_INVALID_PARAM;
  kivo::CmdFields f;
  f.time[0] = TimeToDeviceTime(start);
  f.time[1] = TimeToDeviceTime(start + span_sec);
  kivo::RecordCollect c;
  // Waits up to 16000 ms for the handler to collect every packet of the list.
  const int r = SendFields(s, CMD_RECORD_LIST, f, nullptr, 0, kivo::RecordListHandler, &c, 16000);
  if (r < 0 || c.error < 0) {
    // On failure the partial array is freed; on success the caller owns it and must release it
    // with std::free.
    std::free(c.entries);
    return r < 0 ? r : c.error;
  }
  *entries = c.entries;
  *count = c.count;
  return 0;
}

// --- Dates ---

DeviceTime TimeToDeviceTime(time_t t) {
  struct tm tm {};
  // Converts in local time, so device times follow the host's time zone.
  localtime_r(&t, &tm);
  DeviceTime d;
  // struct tm counts years from 1900 and months from 0, hence the offsets.
  d.year = static_cast<uint16_t>(tm.tm_year + 1900);
  d.month = static_cast<uint8_t>(tm.tm_mon + 1);
  d.day = static_cast<uint8_t>(tm.tm_mday);
  d.weekday = static_cast<uint8_t>(tm.tm_wday);
  d.hour = static_cast<uint8_t>(tm.tm_hour);
  d.minute = static_cast<uint8_t>(tm.tm_min);
  d.second = static_cast<uint8_t>(tm.tm_sec);
  return d;
}

// The weekday field is not used. mktime returns -1 when the date cannot be represented.
time_t DeviceTimeToTime(const DeviceTime& d) {
  struct tm tm {};
  tm.tm_year = d.year - 1900;
  tm.tm_mon = d.month - 1;
  tm.tm_mday = d.day;
  tm.tm_hour = d.hour;
  tm.tm_min = d.minute;
  tm.tm_sec = d.second;
  tm.tm_isdst = -1;  // the date's own daylight-saving state
  return mktime(&tm);
}
