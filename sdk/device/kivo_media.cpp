// Media frames on the device link: the frame reader, the six AV slots with
// their subscribers and receive threads, and the talkback sender.
#include <algorithm>
#include <cstring>

#include "av/media_codec.h"
#include "platform/thread.h"
#include "sdk/device/kivo_session.h"
#include "sdk/device/kivo_wire.h"
#include "util/log.h"

namespace {

// Starting size of a slot's frame buffer; larger frames grow it.
constexpr int kFrameBufStart = 2048;
// Slack that a buffer growth may add beyond the current frame, so later, larger frames need fewer
// resizes.
constexpr int kFrameHeadroom = 51216;
// Receive timeout of one slot-thread step; a cleared run flag is noticed within about this time.
constexpr int kStepMs = 500;
// Transport channel that talkback frames are sent on.
constexpr int kTalkChannel = 3;

struct CodecPair {
  uint8_t wire;
  uint8_t codec;
};
// Maps wire codec codes to media codecs; the table is searched in order and the first match is
// used.
const CodecPair kWireCodecs[] = {
    {0x0A, 10}, {0x4C, 11}, {0x4D, 0},  {0x4E, 1},  {0x4F, 12}, {0x50, 13}, {0x88, 59},
    {0x89, 51}, {0x8A, 2},  {0x8B, 53}, {0x8C, 52}, {0x8D, 0},  {0x8E, 60}, {0x8F, 55},
};
// The only codecs that can be sent, with their wire codes; any other codec is refused.
const CodecPair kSendCodecs[] = {{0x4E, 1}, {0x8A, 2}, {0x4F, 12}, {0x50, 13}, {0x8C, 52}};

// The payload carries the slot's av index and the channel as two words. A negative length from
// BuildPayload is refused by SendPacket as an invalid parameter.
int SendStartStop(KivoSession* s, uint32_t command, int av_index, int channel) {
  uint8_t payload[8];
  kivo::CmdFields f;
  f.word[0] = static_cast<uint32_t>(av_index);
  f.word[1] = static_cast<uint32_t>(channel);
  const int n = kivo::BuildPayload(command, f, payload, sizeof(payload));
  return KivoRawSendCmdPkt(s, command, payload, n);
}

// Removes only the first subscriber whose channel matches or is -1, so a stop for any channel
// removes a wildcard subscriber that comes first.
void RemoveSubscriberLocked(AvSlot* slot, int channel) {
  for (auto it = slot->subscribers.begin(); it != slot->subscribers.end(); ++it) {
    if (it->channel == channel || it->channel == -1) {
      slot->subscribers.erase(it);
      return;
    }
  }
}

void KivoP2pRemoveSubscriber(int channel, AvSlot* slot) {
  std::lock_guard<std::mutex> g(slot->mu);
  RemoveSubscriberLocked(slot, channel);
}

void JoinSlot(AvSlot* slot) {
  if (slot->thread.joinable()) slot->thread.join();
}

int KivoP2pSubscribe(const AvSubscriber& sub, AvSlot* slot, KivoSession* s, uint32_t start_command) {
  {
    std::lock_guard<std::mutex> g(slot->mu);
    // The subscriber is listed before the start command goes out, so frames that follow the
    // command at once find a receiver.
    slot->subscribers.push_back(sub);
  }
  const int r = SendStartStop(s, start_command, slot->av_index, sub.channel);
  if (r < 0) {
    std::lock_guard<std::mutex> g(slot->mu);
    // Searches from the end, so an earlier identical subscription stays in place.
    for (auto it = slot->subscribers.end(); it != slot->subscribers.begin();) {
      --it;
      if (it->callback == sub.callback && it->user == sub.user && it->channel == sub.channel) {
        slot->subscribers.erase(it);
        break;
      }
    }
    return r;
  }
  // One thread per slot serves all of that slot's subscribers; a later subscriber only adds itself
  // to the list.
  if (!slot->run.load()) {
    // A thread that ended on an error is joined before a new one starts.
    JoinSlot(slot);
    slot->run.store(true);
    slot->thread = std::thread(kivo::SlotThread, slot);
  }
  return 0;
}

void KivoP2pUnsubscribe(int channel, uint32_t stop_command, AvSlot* slot) {
  // With no thread, or a stopped one, no stop command is sent and nothing is removed.
  if (!slot->thread.joinable() || !slot->run.load()) return;
  SendStartStop(slot->session, stop_command, slot->av_index, channel);
  bool empty;
  {
    std::lock_guard<std::mutex> g(slot->mu);
    RemoveSubscriberLocked(slot, channel);
    empty = slot->subscribers.empty();
  }
  // Once the last subscriber is gone, the thread ends; the join can take up to one step while the
  // pending read times out.
  if (empty) {
    slot->run.store(false);
    JoinSlot(slot);
  }
}

}  // namespace

namespace kivo {

int RecvFramePkt(KivoSession* s, int channel, GrowBuf* buf, int timeout_ms, const std::atomic<bool>* run) {
  // The buffer only grows, so it stays sized for the largest frame seen.
  if (buf->bytes.size() < static_cast<size_t>(kFrameBufStart)) buf->bytes.resize(kFrameBufStart);
  uint8_t* p = buf->bytes.data();
  // A frame a stopped read left unfinished goes on where it was cut.
  const size_t kept = buf->kept;
  buf->kept = 0;
  // Kept bytes up to the header size count as header already read; if the whole header was kept,
  // the loop is skipped.
  int got = static_cast<int>(std::min<size_t>(kept, kFrameHeaderSize));
  while (got < kFrameHeaderSize) {
    const int r = s->ops->recv(s->transport, channel, p + got, kFrameHeaderSize - got, timeout_ms);
    if (r == KIVO_ERR_TIMEOUT) {
      // A timeout before any byte ends the call. A timeout mid-header ends it only when run is
      // cleared, and the bytes read so far are kept for the next call.
      if (!got) return KIVO_ERR_TIMEOUT;
      if (run && !run->load()) {
        buf->kept = static_cast<size_t>(got);
        return KIVO_ERR_TIMEOUT;
      }
      continue;
    }
    // A transport that reports more bytes than were asked for breaks the framing, and this is
    // treated as a communication error.
    if (r < 0 || r > kFrameHeaderSize - got) {
      const int e = r < 0 ? r : KIVO_ERR_COMMUNICATION;
      s->last_recv_error.store(e);
      LogPrintf(kLogError, nullptr, "KivoRawRecvFramePkt", "KivoRawRecvN: %d\n", e);
      return e;
    }
    got += r;
  }
  const uint32_t len = GetFrameHeader(p).length;
  // A length past the cap is a broken stream, never an allocation.
  if (len > kMaxPayload) {
    s->last_recv_error.store(KIVO_ERR_FORMAT);
    LogPrintf(kLogError, nullptr, "KivoRawRecvFramePkt", "frame length %u past the cap\n", len);
    return KIVO_ERR_FORMAT;
  }
  if (len) {
    // Counts payload bytes already kept: with kept = kFrameHeaderSize + 300, reading resumes at
    // payload byte 300.
    size_t done = kept > static_cast<size_t>(kFrameHeaderSize) ? kept - kFrameHeaderSize : 0;
    const int r = RecvPayload(s, channel, buf, kFrameHeaderSize, len, kFrameHeadroom, run, &done);
    if (r == 0) {
      // The read was stopped again, so the new total is kept for the next call.
      buf->kept = kFrameHeaderSize + done;
      return KIVO_ERR_TIMEOUT;
    }
    if (r < 0) {
      s->last_recv_error.store(r);
      LogPrintf(kLogError, nullptr, "KivoRawRecvFramePkt", "KivoRawRecvN2: %d\n", r);
      return r;
    }
  }
  return kFrameHeaderSize + static_cast<int>(len);
}

void SlotThread(AvSlot* slot) {
  platform::SetCurrentThreadName("_RecvMediaThread");
  KivoSession* s = slot->session;
  GrowBuf& buf = slot->buf;
  while (slot->run.load()) {
    // The rest of a frame that the slot's last reader was stopped in is read to keep the channel in step,
    // and dropped: it belongs to the stream before the stop.
    const bool rest = buf.kept != 0;
    const int r = RecvFramePkt(s, slot->av_index, &buf, kStepMs, &slot->run);
    // Timeouts, including a read stopped mid-frame, loop back to check run.
    if (r == KIVO_ERR_TIMEOUT) continue;
    // The error goes to every subscriber, with null header and data and the error code in the
    // length, and then the thread ends.
    if (r < 0) {
      LogPrintf(kLogError, nullptr, "_RecvMediaThread", "Error %d: %s\n", r, KivoP2pErrorName(r));
      std::lock_guard<std::mutex> g(slot->mu);
      for (const AvSubscriber& sub : slot->subscribers)
        if (sub.callback) sub.callback(nullptr, nullptr, r, sub.user);
      break;
    }
    if (rest) continue;
    // The data pointer is taken only after the read, because a growing buffer can move.
    uint8_t* p = buf.bytes.data();
    MediaFrameHeader h = GetFrameHeader(p);
    h.codec = static_cast<uint8_t>(WireCodecToMediaCodec(h.codec));
    // Callbacks run under the slot mutex, so a callback must not subscribe or unsubscribe on the
    // same slot.
    std::lock_guard<std::mutex> g(slot->mu);
    for (const AvSubscriber& sub : slot->subscribers) {
      // A channel-1 subscriber takes the frame as channel 1 whatever its header says, and that
      // change stays for later subscribers of the same frame.
      if (sub.channel == 1) h.channel = 1;
      if (sub.channel == -1 || sub.channel == h.channel) {
        if (sub.callback) sub.callback(&h, p + kFrameHeaderSize, static_cast<int>(h.length), sub.user);
        // Only the first matching subscriber receives each frame.
        break;
      }
    }
  }
  LogPrintf(kLogDetail, nullptr, "_RecvMediaThread", "quit, avIndex=%d\n", slot->av_index);
}

}  // namespace kivo

int KivoRawRecvFramePkt(KivoSession* s, int channel, kivo::GrowBuf* buf, int timeout_ms,
                        const std::atomic<bool>* run) {
  if (!s) return KIVO_ERR_NO_SESSION;
  return kivo::RecvFramePkt(s, channel, buf, timeout_ms, run);
}

// Unknown wire codes map to 0.
int WireCodecToMediaCodec(int wire) {
  for (const CodecPair& c : kWireCodecs)
    if (c.wire == wire) return c.codec;
  return 0;
}

int MediaCodecToWireCodec(int codec) {
  for (const CodecPair& c : kSendCodecs)
    if (c.codec == codec) return c.wire;
  return -1;
}

int KivoRawSendMedia(KivoSession* s, int codec, uint32_t timestamp, int flags, const void* payload, int length) {
  if (!s) return KIVO_ERR_NO_SESSION;
  const int wire = MediaCodecToWireCodec(codec);
  if (wire < 0) return KIVO_ERR_INVALID_PARAM;
  if (length < 0 || static_cast<uint32_t>(length) > kivo::kMaxPayload || (length && !payload))
    return KIVO_ERR_INVALID_PARAM;
  MediaFrameHeader h{};
  h.codec = static_cast<uint8_t>(wire);
  // Video codecs keep only flag bit 0; other codecs pass their flags as given, cut to 8 bits.
  h.flags = static_cast<uint8_t>(IsVideoCodec(codec) ? (flags & 1) : flags);
  h.length = static_cast<uint32_t>(length);
  h.timestamp = timestamp;
  const int total = kivo::kFrameHeaderSize + length;
  // A non-zero answer from check_send_buf refuses the frame before any byte is sent.
  if (s->ops->check_send_buf && s->ops->check_send_buf(s->transport, 0, total, nullptr))
    return KIVO_ERR_SEND_BUFFER_FULL;
  uint8_t head[kivo::kFrameHeaderSize];
  kivo::PutFrameHeader(head, h);
  // The header and the payload go out as two separate sends on the talk channel.
  int r = s->ops->send(s->transport, kTalkChannel, head, sizeof(head));
  if (r < 0) return r;
  if (length == 0) return kivo::kFrameHeaderSize;
  const int sent = s->ops->send(s->transport, kTalkChannel, payload, length);
  // A short payload send is logged, and the result counts the bytes actually sent. Only a negative
  // result is returned as an error.
  if (sent != length) {
    LogPrintf(kLogError, nullptr, "KivoRawSendMedia", "sent %d, expected %d\n", sent, length);
    if (sent < 0) return sent;
  }
  return kivo::kFrameHeaderSize + sent;
}

int KivoP2pSendMedia(KivoSession* s, const void* g711a, int length) {
  if (!s) return 0;
  // Every sixth call checks the link: calls 1 to 5 pass, and the sixth resets the count. On a dead
  // link it sets talk_drop to 2, and every later call returns 0 without sending until
  // KivoP2pStopTalk clears it.
  if (s->talk_count.fetch_add(1) + 1 >= 6) {
    s->talk_count.store(0);
    if (!s->ops->alive(s->transport)) s->talk_drop.store(2);
  }
  if (s->talk_drop.load() == 2) return 0;
  const int r = KivoRawSendMedia(s, MEDIA_CODEC_G711A, 0, 0, g711a, length);
  // A full buffer returns 1. The compare-exchange from 0 to 1 logs the drop only once per talk.
  if (r == KIVO_ERR_SEND_BUFFER_FULL) {
    int sending = 0;
    if (s->talk_drop.compare_exchange_strong(sending, 1))
      LogPrintf(kLogWarning, nullptr, "KivoP2pSendMedia", "Drop media ...\n");
    return 1;
  }
  // Other send errors are not reported to the caller.
  return 0;
}

int KivoP2pStartVideo(KivoSession* s, int channel, AvFrameCallback cb, void* user) {
  if (!s) return KIVO_ERR_NO_SESSION;
  // Channel 1 is served by av slot 3; every other channel uses slot 2.
  AvSlot* slot = kivo::Slot(s, channel == 1 ? 3 : 2);
  return KivoP2pSubscribe({channel, cb, user}, slot, s, CMD_START_VIDEO);
}

int KivoP2pStopVideo(KivoSession* s, int channel) {
  if (!s) return KIVO_ERR_NO_SESSION;
  KivoP2pUnsubscribe(channel, CMD_STOP_VIDEO, kivo::Slot(s, channel == 1 ? 3 : 2));
  return 0;
}

int KivoP2pStartAudio(KivoSession* s, AvFrameCallback cb, void* user) {
  if (!s) return KIVO_ERR_NO_SESSION;
  // Audio subscribes as wildcard channel -1 on slot 1.
  return KivoP2pSubscribe({-1, cb, user}, kivo::Slot(s, 1), s, CMD_START_AUDIO);
}

int KivoP2pStopAudio(KivoSession* s) {
  if (!s) return KIVO_ERR_NO_SESSION;
  // Channel 0 removes the wildcard audio subscriber through RemoveSubscriberLocked.
  KivoP2pUnsubscribe(0, CMD_STOP_AUDIO, kivo::Slot(s, 1));
  return 0;
}

int KivoP2pStartPlaybackRecv(KivoSession* s, AvFrameCallback video, void* video_user, AvFrameCallback audio,
                             void* audio_user) {
  if (!s) return KIVO_ERR_NO_SESSION;
  AvSlot* v = kivo::Slot(s, 3);
  AvSlot* a = kivo::Slot(s, 4);
  // If a thread on slot 3 already exists (channel-1 video also uses it), the call returns 0
  // without subscribing. No start command is sent here.
  if (v->thread.joinable()) return 0;
  for (AvSlot* slot : {v, a}) {
    std::lock_guard<std::mutex> g(slot->mu);
    slot->subscribers.push_back({-1, slot == v ? video : audio, slot == v ? video_user : audio_user});
  }
  for (AvSlot* slot : {v, a}) {
    JoinSlot(slot);
    slot->run.store(true);
    slot->thread = std::thread(kivo::SlotThread, slot);
  }
  return 0;
}

int KivoP2pStopPlayback(KivoSession* s) {
  if (!s) return KIVO_ERR_NO_SESSION;
  AvSlot* v = kivo::Slot(s, 3);
  AvSlot* a = kivo::Slot(s, 4);
  if (!v->thread.joinable()) return 0;
  uint8_t payload[24];
  kivo::CmdFields f;
  f.word[1] = PLAYBACK_STOP;
  const int n = kivo::BuildPayload(CMD_PLAYBACK_CONTROL, f, payload, sizeof(payload));
  KivoRawSendCmdPkt(s, CMD_PLAYBACK_CONTROL, payload, n);
  // Both run flags clear before either join, so the two threads wind down in parallel.
  v->run.store(false);
  a->run.store(false);
  for (AvSlot* slot : {v, a}) {
    if (!slot->thread.joinable()) continue;
    slot->thread.join();
    // After each join, one wildcard subscriber is removed from that slot.
    KivoP2pRemoveSubscriber(-1, slot);
  }
  return 0;
}

int KivoP2pResubscribe(KivoSession* s) {
  if (!s) return KIVO_ERR_NO_SESSION;
  int r = 0;
  // Resends a start command for each subscriber of slots 1 to 3 that have a thread, and stops at
  // the first failure. Returns the last send's result, or 0 when nothing was sent.
  for (int av = 1; av <= 3; ++av) {
    AvSlot* slot = kivo::Slot(s, av);
    if (!slot->thread.joinable()) continue;
    std::lock_guard<std::mutex> g(slot->mu);
    for (const AvSubscriber& sub : slot->subscribers) {
      r = SendStartStop(s, av == 1 ? CMD_START_AUDIO : CMD_START_VIDEO, av, sub.channel);
      if (r < 0) return r;
    }
  }
  return r;
}
