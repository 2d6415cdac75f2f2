/*
 * Simulates cameras for clients over a Link, which is either an RVS session handle wrapped by
 * RvsLink or a link handed in through Adopt. Simulator::Start loads the video and audio tracks
 * and, in p2p mode, starts one ListenLoop thread per camera; each accepted handle becomes a
 * Session whose command thread reads 8-byte command headers on channel 0 and dispatches them in
 * Handle. Handlers launch Stream threads that write framed media on an av channel, and a talk
 * thread that reads channel 3. Sessions share a per-camera CameraState under its mutex and sit in
 * Impl::sessions under sessions_mu, where Reap joins those whose ended flag is set. Stop sets
 * stop, breaks listens until every listener has counted itself finished, joins them, reaps every
 * session and then deinitializes the library.
 */
#include "tools/camsim/camsim.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <list>
#include <map>

#include "p2p/rvs_api.h"
#include "p2p/state.h"
#include "platform/byte_order.h"
#include "sdk/device/kivo_wire.h"
#include "tools/camsim/link.h"

namespace camsim {
namespace {

using Clock = std::chrono::steady_clock;

// Each Read waits at most this long, so ReadN rechecks its run flags at least this often, and a
// command read that stays empty for a whole step counts as idle and gives Tick a chance to run.
constexpr int kReadStepMs = 200;
// A header announcing a longer payload gets kErrBadHeader and ends the session, because its
// payload is never read.
constexpr uint32_t kMaxRequest = 64 * 1024;     // a command payload a camera accepts
constexpr uint32_t kMaxTalkFrame = 64 * 1024;   // a talkback frame
// Send splits larger messages into writes of this size; for example, 0x500000 bytes go out as
// writes of 0x200000, 0x200000 and 0x100000.
constexpr int kMaxWrite = 0x200000;             // one RVS_Write
// While a channel holds at least this many bytes, StreamLoop polls every 2 ms instead of sending.
constexpr int kPendingLimit = 1 << 20;          // bytes waiting in a channel before a stream waits
// For example, 20 records go out as packets of 8, 8 and 4, and only the last packet carries the
// final flag.
constexpr int kRecordsPerPacket = 8;
// A generated list that grows past this limit is refused with kErrBadParam instead of being cut
// short.
constexpr int kMaxRecords = 4096;
// Playback speed steps as clients send them: 0 is normal speed, and each step above plays twice as fast as
// the one below it, up to this one.
constexpr uint32_t kMaxSpeedStep = 2;

// Device error codes of CMD_ERROR_REPLY.
enum : uint32_t { kErrBadHeader = 2, kErrUnsupported = 3, kErrBadParam = 4, kErrNotAllowed = 7 };

// Pan-tilt codes: stop, up, down, left, right.
enum : int { kPtzStop = 0, kPtzUp = 1, kPtzDown = 2, kPtzLeft = 3, kPtzRight = 6 };

// Gives local midnight of the day holding t; tm_isdst = -1 lets mktime pick the offset itself, so
// days on which daylight saving time starts or ends still map to their own 00:00.
time_t Midnight(time_t t) {
  struct tm tm {};
  localtime_r(&t, &tm);
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  tm.tm_isdst = -1;
  return mktime(&tm);
}

// Maps Link calls one to one onto the RVS calls for handle h_, narrowing the channel number to
// char.
class RvsLink : public Link {
 public:
  explicit RvsLink(int h) : h_(h) {}
  int Read(int ch, char* dst, int* size, int timeout_ms) override {
    return RVS_Read(h_, static_cast<char>(ch), dst, size, static_cast<unsigned>(timeout_ms));
  }
  int Write(int ch, const char* p, int n) override { return RVS_Write(h_, static_cast<char>(ch), p, n); }
  // Fills in the count that StreamLoop compares with kPendingLimit; the second output is not asked
  // for.
  int Pending(int ch, int* pending) override { return RVS_Check_Buffer(h_, static_cast<char>(ch), pending, nullptr); }
  // CommandLoop passes force = true only when the whole simulator is stopping.
  void Close(bool force) override {
    if (force) RVS_ForceClose(h_); else RVS_Close(h_);
  }

 private:
  int h_;
};

}  // namespace

std::unique_ptr<Link> MakeRvsLink(int handle) { return std::make_unique<RvsLink>(handle); }

struct Session;

// What a camera keeps across sessions.
struct CameraState {
  // Guards pan, tilt and lens, which every session of the same camera reads and writes from its
  // own command thread.
  std::mutex mu;
  int pan = 0, tilt = 0;
  // The lens bytes that CMD_GET_LENS returns until some session sends CMD_SET_LENS.
  uint8_t lens[12] = {1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
};

// video, audio and states are filled in Start before any listener or adopted session exists, and
// are only read afterwards; video is indexed by channel number and states by camera index.
struct Simulator::Impl {
  Config cfg;
  Printer print;
  std::vector<MediaTrack> video;
  MediaTrack audio;
  bool has_audio = false;
  // Tells listeners and command loops to end; started keeps Stop from running twice and keeps
  // Adopt from adding sessions outside a running simulator.
  std::atomic<bool> stop{false};
  std::atomic<bool> started{false};
  std::vector<std::thread> listeners;
  // Each ListenLoop adds one when it returns; Finished and Stop compare this count with the number
  // of cameras or listeners.
  std::atomic<int> finished{0};
  std::mutex talk_mu;  // the talkback file
  std::mutex sessions_mu;
  // Listeners and Adopt append to this list; Reap removes entries and joins their threads.
  std::list<std::unique_ptr<Session>> sessions;
  std::vector<std::unique_ptr<CameraState>> states;  // one per camera

  void Say(const std::string& s) {
    if (print) print(s);
  }
  void ListenLoop(size_t cam);
  void Reap(bool all);
  std::string FeatureJson() const;
};

// One client's session with one camera.
struct Session {
  Simulator::Impl* sim;
  const Camera* cam;
  // The session owns its link; the command, stream and talk threads all use it, so CommandLoop
  // closes it only after joining the stream and talk threads.
  std::unique_ptr<Link> link;
  // Cleared by a failed write, a read error, a close notice, a refused talk frame or Join; once
  // cleared, the command loop, every stream and the talk loop end.
  std::atomic<bool> run{true};
  // Set as the last step of CommandLoop, so Reap(false) only picks up sessions whose threads have
  // all been joined.
  std::atomic<bool> ended{false};
  // Only the command thread reads or writes this flag. A failed password attempt clears it even if
  // the session had logged in before.
  bool authed = false;
  std::thread cmd;
  // One mutex per channel keeps each message whole when it is split into several writes; channel
  // numbers must be below 8.
  std::mutex write_mu[8];

  // av is the channel the stream writes on; playback separates playback streams from live ones so
  // each kind can be stopped on its own.
  struct Stream {
    int av = 0, channel = 0;
    bool playback = false;
    std::atomic<bool> run{true};
    std::thread thread;
  };
  // Guards the streams list only; stream threads are joined after the lock has been released.
  std::mutex streams_mu;
  std::list<std::unique_ptr<Stream>> streams;
  // Playback plays this many times as fast as normal: set by a speed step, kept across new start times and
  // stops until the session ends.
  std::atomic<int> rate{1};

  std::thread talk;
  // A stop only marks the talk as stopped: TalkLoop keeps reading the channel for the rest of the
  // session, and the flag decides when the counts are reported.
  std::atomic<bool> talk_stop{false};
  // Only the talk thread touches these counters.
  long long talk_frames = 0, talk_bytes = 0;
  CameraState* state;
  Clock::time_point next_event;

  Session(Simulator::Impl* s, const Camera* c, CameraState* st, std::unique_ptr<Link> l)
      : sim(s), cam(c), link(std::move(l)), state(st) {}

  // The command thread starts and joins every other thread of the session, so joining it ends the
  // whole session.
  void Start() { cmd = std::thread([this] { CommandLoop(); }); }

  // Ends every thread of the session; the session's handle is closed by the command loop.
  void Join() {
    // The command loop notices the cleared flag within one read step and then stops the streams
    // and the talk thread itself.
    run = false;
    if (cmd.joinable()) cmd.join();
  }

  // Holds the channel mutex across every part of one message. A short or failed write clears run,
  // which ends the whole session, not only the caller.
  bool Send(int ch, const uint8_t* p, size_t n) {
    std::lock_guard<std::mutex> g(write_mu[ch]);
    while (n > 0) {
      const int part = static_cast<int>(std::min<size_t>(n, kMaxWrite));
      const int r = link->Write(ch, reinterpret_cast<const char*>(p), part);
      if (r != part) {
        run = false;
        return false;
      }
      p += part;
      n -= static_cast<size_t>(part);
    }
    return true;
  }

  // Sends the 8-byte header and the payload in a single Send, so they cannot be separated by
  // another message on channel 0.
  void SendCmd(uint32_t command, const uint8_t* payload, size_t n) {
    std::vector<uint8_t> pkt(8 + n);
    kivo::PutCmdHeader(pkt.data(), command, static_cast<uint32_t>(n));
    if (n) std::memcpy(pkt.data() + 8, payload, n);
    Send(0, pkt.data(), pkt.size());
  }

  // The error payload is the failed command followed by the error code, both as little-endian
  // 32-bit values.
  void SendError(uint32_t command, uint32_t code) {
    uint8_t p[8];
    platform::PutLe32(p, command);
    platform::PutLe32(p + 4, code);
    SendCmd(CMD_ERROR_REPLY, p, 8);
  }

  void SendEvent(const std::string& json) {
    SendCmd(CMD_EVENT, reinterpret_cast<const uint8_t*>(json.data()), json.size());
  }

  // Reads exactly n bytes of a channel; false when the session ended or run was cleared.
  bool ReadN(int ch, uint8_t* dst, int n, const std::atomic<bool>* extra = nullptr, bool* idle = nullptr) {
    int got = 0;
    while (got < n) {
      if (!run.load() || (extra && !extra->load())) return false;
      int size = n - got;
      const int r = link->Read(ch, reinterpret_cast<char*>(dst + got), &size, kReadStepMs);
      // The link reports through size how many bytes it actually read, even on a timeout, so
      // partial reads are kept and the next read asks only for the rest.
      got += size;
      if (r == kLinkTimeout) {
        // Once part of the data has arrived, the read keeps waiting for the rest instead of
        // returning idle, so a header is never dropped halfway.
        if (got == 0 && idle) {
          *idle = true;
          return false;
        }
        continue;
      }
      if (r != 0) {
        run = false;
        return false;
      }
    }
    return true;
  }

  void CommandLoop() {
    // Events are first due one full interval after the session starts, not at once.
    next_event = Clock::now() + std::chrono::milliseconds(sim->cfg.event_every_ms);
    std::vector<uint8_t> payload;
    while (run.load() && !sim->stop.load()) {
      uint8_t head[8];
      bool idle = false;
      // An idle read still runs Tick, so events keep coming while the client sends nothing.
      if (!ReadN(0, head, 8, nullptr, &idle)) {
        if (idle) {
          Tick();
          continue;
        }
        break;
      }
      const kivo::CmdHeader hd = kivo::GetCmdHeader(head);
      if (hd.length > kMaxRequest) {
        sim->Say("camsim refused did=" + cam->did + " command=" + std::to_string(hd.command) + " length=" +
                 std::to_string(hd.length));
        SendError(hd.command, kErrBadHeader);
        break;
      }
      payload.resize(hd.length);
      // A failed payload read ends the session; a header with length 0 is handled with an empty
      // payload.
      if (hd.length && !ReadN(0, payload.data(), static_cast<int>(hd.length))) break;
      Handle(hd.command, payload.data(), static_cast<int>(hd.length));
      Tick();
    }
    // Read before run is cleared, so the link is force-closed only when the simulator is stopping
    // and closed normally when the client ends the session.
    const bool by_stop = sim->stop.load();
    run = false;
    // Streams and talk are stopped and joined before the link is closed, because their threads
    // still read from and write to it.
    StopStreams(-1, -1, true);
    StopTalk(true);
    link->Close(by_stop);
    sim->Say("camsim session ended did=" + cam->did);
    ended = true;
  }

  // Sends a motion event at most once per event_every_ms after login; zero or a negative value
  // turns events off. For example, with 5000 an event is due every 5 s, but it can be late by up
  // to one read step plus the handling of the current command.
  void Tick() {
    if (sim->cfg.event_every_ms <= 0 || !authed || Clock::now() < next_event) return;
    next_event = Clock::now() + std::chrono::milliseconds(sim->cfg.event_every_ms);
    SendEvent("{\"type\":\"motion\",\"channel\":0,\"time\":" + std::to_string(time(nullptr)) + "}");
  }

  // Checks the command in a fixed order: unknown commands get kErrUnsupported, a failed parse or a
  // wrong size gets kErrBadParam, and any command other than the password or a close notice gets
  // kErrNotAllowed before login. Replies use the request code with its low bit flipped (command ^
  // 1).
  void Handle(uint32_t command, const uint8_t* p, int len) {
    kivo::CmdFields f;
    const kivo::CmdLayout* layout = kivo::FindLayout(command);
    static const uint32_t kRequests[] = {
        CMD_START_VIDEO,  CMD_STOP_VIDEO,   CMD_START_AUDIO,    CMD_STOP_AUDIO,         CMD_PLAYBACK_CONTROL,
        CMD_STREAM_QUALITY, CMD_TALK_START, CMD_LIVE_NOTICE,    CMD_SD_PLAYBACK_NOTICE, CMD_TALK_START_OLD,
        CMD_TALK_STOP,    CMD_CLOSE_NOTICE, CMD_SET_LENS,       CMD_GET_LENS,           CMD_SET_MAIN_CHANNEL,
        CMD_POST_CONNECT, CMD_DOORBELL_START, CMD_PTZ,          CMD_RECORD_LIST,        CMD_PASSWORD,
        CMD_FEATURES};
    bool request = false;
    for (uint32_t c : kRequests) request |= c == command;
    if (!request || !layout) {
      SendError(command, kErrUnsupported);
      return;
    }
    // A negative layout size skips the exact length check; a size of zero or more must match the
    // payload length exactly.
    if (kivo::ParsePayload(command, p, len, &f) != 0 || (layout->size >= 0 && len != layout->size)) {
      SendError(command, kErrBadParam);
      return;
    }
    if (!authed && command != CMD_PASSWORD && command != CMD_CLOSE_NOTICE) {
      SendError(command, kErrNotAllowed);
      return;
    }
    switch (command) {
      case CMD_PASSWORD: return Password(f);
      case CMD_FEATURES: {
        const std::string j = sim->FeatureJson();
        SendCmd(command ^ 1u, reinterpret_cast<const uint8_t*>(j.data()), j.size());
        return;
      }
      case CMD_START_VIDEO: return StartVideo(f.word[0], f.word[1]);
      case CMD_STOP_VIDEO: StopStreams(static_cast<int>(f.word[0]), static_cast<int>(f.word[1]), false); return;
      case CMD_START_AUDIO: return StartAudio(f.word[0]);
      case CMD_STOP_AUDIO: StopStreams(static_cast<int>(f.word[0]), -1, false); return;
      case CMD_PLAYBACK_CONTROL: return Playback(f);
      case CMD_STREAM_QUALITY:
        // Only checks the values; a valid request gets no reply.
        if (f.word[0] >= sim->video.size() || (f.word[1] != 1 && f.word[1] != 5)) SendError(command, kErrBadParam);
        return;
      case CMD_TALK_START:
      case CMD_TALK_START_OLD: {
        // Only 3 is accepted in the first word.
        if (f.word[0] != 3) return SendError(command, kErrBadParam);
        StartTalk();
        // Only the newer talk command gets a 4-byte zero acknowledgement; the old form gets no
        // reply.
        if (command == CMD_TALK_START) {
          const uint8_t ok[4] = {0, 0, 0, 0};
          SendCmd(command ^ 1u, ok, 4);
        }
        return;
      }
      case CMD_TALK_STOP: StopTalk(false); return;
      case CMD_LIVE_NOTICE:
      case CMD_SD_PLAYBACK_NOTICE:
      case CMD_DOORBELL_START: return;
      // The loop ends after this command returns, so the command is still answered and no further
      // command is read.
      case CMD_CLOSE_NOTICE: run = false; return;
      case CMD_SET_LENS: {
        std::lock_guard<std::mutex> g(state->mu);
        std::memcpy(state->lens, f.blob, sizeof(state->lens));
        return;
      }
      case CMD_GET_LENS: {
        uint8_t lens[12];
        {
          std::lock_guard<std::mutex> g(state->mu);
          std::memcpy(lens, state->lens, sizeof(lens));
        }
        SendCmd(command ^ 1u, lens, sizeof(lens));
        return;
      }
      case CMD_SET_MAIN_CHANNEL:
        if (f.word[1] >= sim->video.size()) return SendError(command, kErrBadParam);
        // Echoes the first 8 bytes of the request back as the reply.
        return SendCmd(command ^ 1u, p, 8);
      case CMD_POST_CONNECT: SendCmd(command ^ 1u, nullptr, 0); return;
      case CMD_PTZ: return Ptz(f.byte[0]);
      case CMD_RECORD_LIST: return Records(f);
      default: SendError(command, kErrUnsupported); return;
    }
  }

  void Password(const kivo::CmdFields& f) {
    // Reads at most 48 bytes of the blob and stops at the first NUL.
    const std::string given(reinterpret_cast<const char*>(f.blob), strnlen(reinterpret_cast<const char*>(f.blob), 48));
    authed = given == cam->password;
    uint8_t r[8] = {};
    platform::PutLe32(r, authed ? 0 : 1);
    sim->Say(std::string("camsim auth did=") + cam->did + (authed ? " ok" : " refused"));
    SendCmd(CMD_PASSWORD ^ 1u, r, 8);
  }

  // Changes the position kept per camera, so it carries over to later sessions. The camera mutex
  // is released before logging and sending, so a slow write does not hold up other sessions of the
  // same camera.
  void Ptz(int dir) {
    std::unique_lock<std::mutex> g(state->mu);
    int& pan = state->pan;
    int& tilt = state->tilt;
    switch (dir) {
      case kPtzStop: break;
      case kPtzUp: ++tilt; break;
      case kPtzDown: --tilt; break;
      case kPtzLeft: --pan; break;
      case kPtzRight: ++pan; break;
      default: g.unlock(); return SendError(CMD_PTZ, kErrBadParam);
    }
    const std::string where = "pan=" + std::to_string(pan) + " tilt=" + std::to_string(tilt);
    const std::string json = "{\"type\":\"ptz\",\"pan\":" + std::to_string(pan) + ",\"tilt\":" + std::to_string(tilt) + "}";
    g.unlock();
    sim->Say("camsim ptz did=" + cam->did + " dir=" + std::to_string(dir) + " " + where);
    SendEvent(json);
  }

  void Records(const kivo::CmdFields& f) {
    const time_t from = DeviceTimeToTime(f.time[0]), to = DeviceTimeToTime(f.time[1]);
    std::vector<RecordEntry> list;
    // Times that cannot be converted, or a range that ends before it starts, are refused.
    if (from == -1 || to == -1 || to < from) return SendError(CMD_RECORD_LIST, kErrBadParam);
    // Adding 26 hours and rounding down to midnight always lands on the next local day, even on
    // 23- or 25-hour days; for example, 00:00 plus 26 h gives about 02:00 the next day, which
    // rounds to that day's 00:00.
    for (time_t day = Midnight(from); day < to && list.size() <= kMaxRecords; day = Midnight(day + 26 * 3600)) {
      // Each day gets one record at the start of each of its first records_per_day hours, with at
      // most 24 per day; records outside [from, to) are skipped.
      for (int hr = 0; hr < sim->cfg.records_per_day && hr < 24; ++hr) {
        const time_t t = day + hr * 3600;
        if (t < from || t >= to) continue;
        // The type byte alternates with the hour: even hours get 1 and odd hours get 2.
        list.push_back({TimeToDeviceTime(t), static_cast<uint32_t>(sim->cfg.record_sec), static_cast<uint8_t>(1 + hr % 2)});
      }
    }
    if (list.size() > kMaxRecords) return SendError(CMD_RECORD_LIST, kErrBadParam);
    size_t at = 0;
    // A do-while loop, so an empty list still sends one packet with zero entries, marked as the
    // last.
    do {
      const int n = static_cast<int>(std::min<size_t>(kRecordsPerPacket, list.size() - at));
      std::vector<uint8_t> pkt(kivo::kRecordListHead + kivo::kRecordEntrySize * static_cast<size_t>(n));
      // The final flag is set on the packet that holds the list's last entry.
      kivo::PutRecordListHead(pkt.data(), static_cast<uint32_t>(list.size()), at + n >= list.size(), n);
      for (int i = 0; i < n; ++i) kivo::PutRecordEntry(pkt.data() + 12 + 16 * i, list[at + static_cast<size_t>(i)]);
      SendCmd(CMD_RECORD_LIST ^ 1u, pkt.data(), pkt.size());
      at += static_cast<size_t>(n);
    } while (at < list.size());
    sim->Say("camsim records did=" + cam->did + " count=" + std::to_string(list.size()));
  }

  // Only av 2 or 3 is accepted. A second start for a live stream that already runs on the same av
  // and channel is ignored without a reply.
  void StartVideo(uint32_t av, uint32_t channel) {
    if ((av != 2 && av != 3) || channel >= sim->video.size()) return SendError(CMD_START_VIDEO, kErrBadParam);
    {
      std::lock_guard<std::mutex> g(streams_mu);
      for (auto& s : streams)
        if (s->av == static_cast<int>(av) && s->channel == static_cast<int>(channel) && !s->playback) return;
    }
    sim->Say("camsim video start did=" + cam->did + " av=" + std::to_string(av) + " channel=" + std::to_string(channel));
    Launch(static_cast<int>(av), static_cast<int>(channel), &sim->video[channel], false, 0, 0);
  }

  // Audio only uses av 1, and only one audio stream can run at a time.
  void StartAudio(uint32_t av) {
    if (av != 1) return SendError(CMD_START_AUDIO, kErrBadParam);
    if (!sim->has_audio) return SendError(CMD_START_AUDIO, kErrUnsupported);
    {
      std::lock_guard<std::mutex> g(streams_mu);
      for (auto& s : streams)
        if (s->av == 1) return;
    }
    sim->Say("camsim audio start did=" + cam->did);
    Launch(1, 0, &sim->audio, false, 0, 0);
  }

  void Playback(const kivo::CmdFields& f) {
    switch (f.word[1]) {
      case PLAYBACK_START_AT: {
        const uint32_t av = f.word[0];
        const time_t t = DeviceTimeToTime(f.time[0]);
        // t is converted from the payload's device time, and playback must use an av between 2 and
        // 5.
        if (av < 2 || av > 5 || t == -1) return SendError(CMD_PLAYBACK_CONTROL, kErrBadParam);
        const time_t day = Midnight(t);
        const long off = static_cast<long>(t - day);
        // rec is the hour of the day, and a recording covers the first record_sec seconds of its
        // hour. For example, 03:10:00 gives off = 11400 and rec = 3; with records_per_day 4 and
        // record_sec 900, it lies 600 s into the recording, so ts = 11400000 and into_ms = 600000.
        const long rec = off / 3600;
        if (rec >= sim->cfg.records_per_day || off - rec * 3600 >= sim->cfg.record_sec)
          return SendError(CMD_PLAYBACK_CONTROL, kErrBadParam);  // no recording there
        // Any earlier playback streams are stopped before the new ones start, so only one playback
        // runs at a time.
        StopStreams(-1, -1, false, true);
        const uint32_t ts = static_cast<uint32_t>(off) * 1000u;
        const uint32_t into_ms = static_cast<uint32_t>(off - rec * 3600) * 1000u;
        char when[48];
        std::snprintf(when, sizeof(when), "%02ld:%02ld:%02ld", off / 3600, off / 60 % 60, off % 60);
        sim->Say("camsim playback start did=" + cam->did + " at=" + when);
        // Like a camera, announce where playback (re)starts before its first frame: a control packet of kind 2
        // whose timestamp is the time in seconds.
        MediaFrameHeader restart{};
        restart.flags = 2;
        restart.timestamp = static_cast<uint32_t>(t);
        uint8_t packet[16];
        kivo::PutFrameHeader(packet, restart);
        // The restart packet is written before the stream thread exists, so it is always the first
        // packet of the new playback on that channel.
        if (!Send(static_cast<int>(av), packet, sizeof packet)) return;
        // Playback always uses video track 0 on the requested av, and audio on av 4 when an audio
        // file was loaded.
        Launch(static_cast<int>(av), 0, &sim->video[0], true, ts, into_ms);
        if (sim->has_audio) Launch(4, 0, &sim->audio, true, ts, into_ms);
        return;
      }
      case PLAYBACK_SPEED: {
        const uint32_t step = f.word[2];
        if (step > kMaxSpeedStep) {
          sim->Say("camsim playback speed refused step=" + std::to_string(step) + " did=" + cam->did +
                   ": the steps are 0 (normal), 1 (2x) and 2 (4x)");
          return SendError(CMD_PLAYBACK_CONTROL, kErrBadParam);
        }
        // Step 0 gives rate 1, step 1 gives 2 and step 2 gives 4. Each playback stream reads the
        // rate once per frame, so a change applies from the next frame.
        rate = 1 << step;
        sim->Say("camsim playback speed step=" + std::to_string(step) + " rate=" + std::to_string(1 << step) +
                 "x did=" + cam->did);
        return;
      }
      case PLAYBACK_STOP:
        StopStreams(-1, -1, false, true);
        sim->Say("camsim playback stop did=" + cam->did);
        return;
      default: SendError(CMD_PLAYBACK_CONTROL, kErrBadParam); return;
    }
  }

  // Skips into the track by adding up frame durations until they reach into_ms, wrapping at the
  // end of the track. For example, with 40 ms frames and into_ms 100, frames 0 to 2 add up to 120,
  // so the stream starts at frame 3. The timestamp still starts at ts0.
  void Launch(int av, int channel, const MediaTrack* track, bool playback, uint32_t ts0, uint32_t into_ms) {
    auto s = std::make_unique<Stream>();
    s->av = av;
    s->channel = channel;
    s->playback = playback;
    Stream* sp = s.get();
    size_t first = 0;
    for (uint32_t ms = 0; into_ms && ms < into_ms; first = (first + 1) % track->frames.size())
      ms += track->frames[first].duration_ms;
    // The thread keeps a raw pointer to the Stream; this works because StopStreams joins a thread
    // before its Stream is destroyed.
    sp->thread = std::thread([this, sp, track, ts0, first] { StreamLoop(sp, track, ts0, first); });
    std::lock_guard<std::mutex> g(streams_mu);
    streams.push_back(std::move(s));
  }

  // Each frame goes out as a 16-byte header followed by the frame bytes; only video frames that
  // are key frames get flag 1.
  void StreamLoop(Stream* s, const MediaTrack* track, uint32_t ts, size_t i) {
    std::vector<uint8_t> buf;
    auto next = Clock::now();
    while (run.load() && s->run.load()) {
      const MediaFrame& f = track->frames[i];
      MediaFrameHeader hd{};
      hd.codec = track->wire_codec;
      hd.channel = static_cast<uint8_t>(s->channel);
      hd.flags = track->video ? (f.key ? 1 : 0) : 0;
      hd.length = static_cast<uint32_t>(f.size);
      hd.timestamp = ts;
      buf.resize(16 + f.size);
      kivo::PutFrameHeader(buf.data(), hd);
      std::memcpy(buf.data() + 16, track->bytes.data() + f.offset, f.size);
      // A client that reads slowly holds the stream back rather than growing the library's buffers.
      for (int pending = 0; run.load() && s->run.load();) {
        if (link->Pending(s->av, &pending) != 0 || pending < kPendingLimit) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      if (!run.load() || !s->run.load() || !Send(s->av, buf.data(), buf.size())) break;
      ts += f.duration_ms;
      i = (i + 1) % track->frames.size();
      // Playback frames are spaced by their duration divided by the rate; for example, a 40 ms
      // frame at rate 4 waits 10 ms.
      const int times = s->playback ? rate.load() : 1;
      // next moves forward from the schedule rather than from the current time, so a late send is
      // made up for instead of delaying every frame after it.
      next += std::chrono::microseconds(f.duration_ms * 1000 / times);
      // Sleeps in slices of at most 20 ms, so clearing either run flag stops the stream within
      // about 20 ms.
      while (run.load() && s->run.load() && Clock::now() < next)
        std::this_thread::sleep_for(std::min<Clock::duration>(next - Clock::now(), std::chrono::milliseconds(20)));
    }
  }

  // Stops the streams of an avIndex and channel (-1: any); all: every stream; playback: playback streams only.
  void StopStreams(int av, int channel, bool all, bool playback = false) {
    std::list<std::unique_ptr<Stream>> gone;
    {
      std::lock_guard<std::mutex> g(streams_mu);
      for (auto it = streams.begin(); it != streams.end();) {
        Stream& s = **it;
        // all takes every stream; playback takes every playback stream whatever its av or channel;
        // otherwise the live streams of av are taken, on any channel when channel is negative.
        const bool match = all || (playback ? s.playback
                                            : !s.playback && s.av == av && (channel < 0 || s.channel == channel));
        if (match) {
          s.run = false;
          gone.push_back(std::move(*it));
          it = streams.erase(it);
        } else {
          ++it;
        }
      }
    }
    // Threads are joined only after streams_mu has been released.
    for (auto& s : gone) {
      s->thread.join();
      // Only explicit stop requests are logged, not session ends or playback restarts.
      if (!all && !playback)
        sim->Say("camsim stream stop did=" + cam->did + " av=" + std::to_string(s->av) + " channel=" +
                 std::to_string(s->channel));
    }
  }

  // A talk thread that already exists, even one marked stopped, is reused: clearing talk_stop is
  // enough to resume counting.
  void StartTalk() {
    if (talk.joinable()) {
      talk_stop = false;
      return;
    }
    talk_stop = false;
    sim->Say("camsim talk start did=" + cam->did);
    talk = std::thread([this] { TalkLoop(); });
  }

  void StopTalk(bool end) {
    if (!talk.joinable()) return;
    talk_stop = true;
    // Without end the thread keeps running; with end, run has already been cleared, so TalkLoop
    // returns and can be joined.
    if (end) talk.join();
  }

  // Reads talkback frames from channel 3 for the whole session; after a stop, the bytes already sent are
  // drained before the count is reported.
  void TalkLoop() {
    std::vector<uint8_t> payload;
    FILE* out = nullptr;
    // Opened for appending, because Start truncated the file once and every session adds to it.
    if (!sim->cfg.talk_out.empty()) {
      std::lock_guard<std::mutex> g(sim->talk_mu);
      out = std::fopen(sim->cfg.talk_out.c_str(), "ab");
    }
    // After a stop, the count once the channel has gone quiet or the session has ended.
    auto report_stop = [&] {
      if (talk_stop.load() && (talk_frames || talk_bytes)) {
        sim->Say("camsim talk stop did=" + cam->did + " frames=" + std::to_string(talk_frames) + " bytes=" +
                 std::to_string(talk_bytes));
        talk_frames = talk_bytes = 0;
      }
    };
    while (run.load()) {
      uint8_t head[16];
      bool idle = false;
      if (!ReadN(3, head, 16, nullptr, &idle)) {
        if (idle) report_stop();
        if (idle) continue;
        break;
      }
      const MediaFrameHeader hd = kivo::GetFrameHeader(head);
      // Any other codec, or a frame longer than kMaxTalkFrame, ends the whole session, not only
      // the talk.
      if (hd.length > kMaxTalkFrame || hd.codec != 0x8A) {
        sim->Say("camsim talk refused did=" + cam->did + " codec=" + std::to_string(hd.codec) + " length=" +
                 std::to_string(hd.length));
        run = false;
        break;
      }
      payload.resize(hd.length);
      if (hd.length && !ReadN(3, payload.data(), static_cast<int>(hd.length))) break;
      ++talk_frames;
      talk_bytes += hd.length;
      // Writes under talk_mu, which every session shares, so frames from different sessions are
      // never interleaved; each frame is flushed as soon as it is written.
      if (out && hd.length) {
        std::lock_guard<std::mutex> g(sim->talk_mu);
        std::fwrite(payload.data(), 1, hd.length, out);
        std::fflush(out);
      }
    }
    // Reports any counts still held when the loop ends.
    report_stop();
    if (out) std::fclose(out);
  }
};

// cfg.features replaces the default feature object exactly as given. MultiChannels is the number
// of loaded video files, and SDTotal is 32 when records are configured and 0 otherwise.
std::string Simulator::Impl::FeatureJson() const {
  std::string feature = cfg.features;
  if (feature.empty()) {
    feature = "{\"MultiChannels\":\"" + std::to_string(video.size()) +
              "\",\"SupportPTZ\":\"yes\",\"AudioFmt\":\"g711a:8000:16:1\",\"Microphone\":\"yes\","
              "\"DoubleLight\":\"Yes,Dim\",\"ExtInstructions\":\"pbrate,status-led\",\"D\":\"camsim\"}";
  }
  return "{\"feature\":" + feature + ",\"setting\":{\"SDTotal\":\"" + std::to_string(cfg.records_per_day ? 32 : 0) +
         "\"}}";
}

// Sessions are moved out under sessions_mu and joined after it is released, so waiting for a
// command thread never holds up listeners or Adopt, which take the same lock. Join clears run
// itself, so all = true also ends sessions that are still running.
void Simulator::Impl::Reap(bool all) {
  std::list<std::unique_ptr<Session>> gone;
  {
    std::lock_guard<std::mutex> g(sessions_mu);
    for (auto it = sessions.begin(); it != sessions.end();) {
      if (all || (*it)->ended.load()) {
        gone.push_back(std::move(*it));
        it = sessions.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& s : gone) s->Join();
}

// Each pass waits for one client and reaps ended sessions whatever the result. Errors other than a
// timeout wait 200 ms before the next try. A max_sessions of 0 means no limit; with 1, the loop
// returns after the first session while that session keeps running.
void Simulator::Impl::ListenLoop(size_t index) {
  const Camera& cam = cfg.cameras[index];
  int served = 0;
  while (!stop.load() && (cfg.max_sessions == 0 || served < cfg.max_sessions)) {
    const int h = RVS_Listen(cam.did.c_str(), 600, 0, static_cast<char>(cfg.login_mode));
    Reap(false);
    if (h < 0) {
      if (stop.load()) break;
      Say("camsim listen did=" + cam.did + " result=" + std::to_string(h));
      if (h != RVS_ERR_TIME_OUT) std::this_thread::sleep_for(std::chrono::milliseconds(200));
      continue;
    }
    ++served;
    RVS_SessionInfo info{};
    // Fills in info only for the mode written to the log.
    RVS_Check(h, &info);
    Say("camsim session did=" + cam.did + " handle=" + std::to_string(h) + " mode=" + std::to_string(info.Mode));
    auto s = std::make_unique<Session>(this, &cam, states[index].get(), MakeRvsLink(h));
    s->Start();
    std::lock_guard<std::mutex> g(sessions_mu);
    sessions.push_back(std::move(s));
  }
  // Counted even when the session limit ended the loop, so Stop's wait and Finished both see this
  // camera as done.
  ++finished;
}

Simulator::Simulator(Config config, Printer printer) : impl_(new Impl) {
  impl_->cfg = std::move(config);
  impl_->print = std::move(printer);
}

Simulator::~Simulator() { Stop(); }

// Checks the config, loads every track, truncates the talkback file to check that it can be
// written, and creates one CameraState per camera. Without p2p no listeners are started and
// sessions only come through Adopt. A failure leaves started false, so Stop does nothing.
bool Simulator::Start(std::string* why) {
  Impl& m = *impl_;
  if (m.cfg.cameras.empty() || m.cfg.video.empty()) {
    *why = "at least one camera and one video file are needed";
    return false;
  }
  for (const std::string& path : m.cfg.video) {
    MediaTrack t;
    if (!LoadVideo(path, m.cfg.codec, m.cfg.fps, &t, why)) return false;
    m.Say("camsim video " + path + " frames=" + std::to_string(t.frames.size()) + " fps=" + std::to_string(t.fps));
    m.video.push_back(std::move(t));
  }
  if (!m.cfg.audio.empty()) {
    if (!LoadAudio(m.cfg.audio, &m.audio, why)) return false;
    m.has_audio = true;
  }
  if (!m.cfg.talk_out.empty()) {
    FILE* f = std::fopen(m.cfg.talk_out.c_str(), "wb");
    if (!f) {
      *why = "cannot write " + m.cfg.talk_out;
      return false;
    }
    std::fclose(f);
  }
  for (size_t i = 0; i < m.cfg.cameras.size(); ++i) m.states.push_back(std::make_unique<CameraState>());
  if (!m.cfg.p2p) {
    m.started = true;
    return true;
  }
  const std::string param = "{\"InitString\":\"" + m.cfg.init + "\",\"SessAliveSec\":" + std::to_string(m.cfg.alive_sec) + "}";
  const int r = RVS_Initialize(param.c_str());
  if (r != 0) {
    *why = "RVS_Initialize gave " + std::to_string(r);
    return false;
  }
  // started is set before the listener threads exist, so Stop waits for them once any have
  // started.
  m.started = true;
  for (size_t i = 0; i < m.cfg.cameras.size(); ++i) m.listeners.emplace_back([this, i] { impl_->ListenLoop(i); });
  return true;
}

// In p2p mode, counts device sessions that have logged in but are not yet established, under the
// library's mutex; ready when there is at least one per camera.
bool Simulator::Ready() const {
  if (!impl_->cfg.p2p) return impl_->started.load();
  int logged_in = 0;
  std::lock_guard<p2p::Mutex> g(p2p::g_rvs.mutex);
  for (int i = 0; p2p::g_rvs.sessions && i < p2p::g_rvs.max_num_sess.load(); ++i) {
    const p2p::Session& s = p2p::g_rvs.sessions[i];
    if (s.InUse() && s.role == p2p::kRoleDevice && !s.established.load() && s.login_result.load() == 0) ++logged_in;
  }
  return logged_in >= static_cast<int>(impl_->cfg.cameras.size());
}

bool Simulator::Finished() const {
  return impl_->finished.load() >= static_cast<int>(impl_->cfg.cameras.size());
}

void Simulator::Stop() {
  Impl& m = *impl_;
  // exchange lets only one call get past here, even when the destructor calls Stop after an
  // explicit Stop.
  if (!m.started.exchange(false)) return;
  m.stop = true;
  // A listen ends within its next poll after a break; a camera done listening has already counted itself.
  while (m.finished.load() < static_cast<int>(m.listeners.size())) {
    RVS_Listen_Break();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (std::thread& t : m.listeners)
    if (t.joinable()) t.join();
  m.listeners.clear();
  // Adopt checks started under sessions_mu, so any session it added is already in the list when
  // this Reap takes the lock.
  m.Reap(true);
  if (m.cfg.p2p) RVS_DeInitialize();
}

// Gives the link to the first camera whose did matches. It returns false, destroying the link,
// when no camera matches or the simulator is not running.
bool Simulator::Adopt(const std::string& did, std::unique_ptr<Link> link, const std::string& how) {
  Impl& m = *impl_;
  for (size_t i = 0; i < m.cfg.cameras.size(); ++i) {
    if (m.cfg.cameras[i].did != did) continue;
    std::lock_guard<std::mutex> g(m.sessions_mu);
    if (!m.started.load() || m.stop.load()) return false;
    m.Say("camsim session did=" + did + " " + how);
    auto s = std::make_unique<Session>(&m, &m.cfg.cameras[i], m.states[i].get(), std::move(link));
    s->Start();
    m.sessions.push_back(std::move(s));
    return true;
  }
  return false;
}

}  // namespace camsim
