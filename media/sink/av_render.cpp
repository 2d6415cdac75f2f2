/*
 * Takes audio and video frames tagged with a channel and a codec, decodes and draws each video
 * channel through its own decoder, plays channel 0's audio through a player made on the first
 * audio frame, and writes frames to guard_. AvRenderState behind st_ holds the shared state. The
 * channel table and its decoders are guarded by channelLock. Player, mute, volume and timestamps
 * are atomics shared by the slot threads and the window thread. Events reach windows only through
 * the poster function installed with AvSetEventPoster. A table of free functions wraps every
 * method with a null check on the sink.
 */
#include "media/sink/av_render.h"

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "av/media_codec.h"
#include "media/mp4/mp4_recorder.h"
#include "media/audio/sdl_audio_player.h"
#include "media/video/video_decoder.h"

namespace {

// Swapped and read atomically, so a poster can be installed from any thread; until one is
// installed, and for a null window, events are dropped.
std::atomic<AvEventPostFn> g_poster{nullptr};

void Post(AvWindow window, uint32_t message, int32_t event, int32_t value) {
  AvEventPostFn fn = g_poster.load();
  if (fn && window) fn(window, message, event, value);
}

}  // namespace

void AvSetEventPoster(AvEventPostFn fn) { g_poster.store(fn); }

// ---- recording ----

CAvRecorder::~CAvRecorder() { guard_.Close(); }

// The result is whatever guard_ reports for the write.
int32_t CAvRecorder::OnFrame(AvStreamType type, uint32_t timestamp, const void* data, int32_t length,
                             int32_t param) {
  return guard_.Write(type, timestamp, data, length, param);
}

// The destructor also closes guard_, so a recording left open ends when the recorder goes.
int32_t CAvRecorder::StartRecord(const char* path) { return guard_.Open(path); }
void CAvRecorder::StopRecord() { guard_.Close(); }
bool CAvRecorder::IsRecording() { return guard_.IsOpen(); }

// ---- the sink ----

struct AvRenderState {
  // Receives every event outside the timeline range, under kAvEventMessage.
  AvWindow eventWindow = 0;
  // Timeline events are posted here only when both this and secondMessage are non-zero; otherwise
  // they are dropped.
  AvWindow secondWindow = 0;
  uint32_t secondMessage = 0;
  std::mutex channelLock;
  // Equals channels.size(); every channel index taken from a stream type is checked against it.
  int32_t count = 0;
  std::vector<AvRenderChannel> channels;
  // Made on the audio slot's thread, used by the window's thread too.
  std::atomic<SdlAudioPlayer*> player{nullptr};
  // Passed to each DecodeAndDraw call and changed by SetParam from any thread.
  std::atomic<int32_t> displayMode{kDisplayAspect};
  std::atomic<bool> muted{false};
  // Kept so that a player made later starts at the last volume asked for.
  std::atomic<float> volume{1.0f};
  // Video slots and the audio slot run on threads of their own. The first video timestamp is set once;
  // kNoVideo until a video frame has been seen.
  static constexpr int64_t kNoVideo = -1;
  std::atomic<int64_t> firstVideoTs{kNoVideo};
  std::atomic<uint32_t> lastVideoTs{0};
};

// Guards the caller-owned RenderTarget array; a target is copied out under it before use, so a
// concurrent update is never read half-written.
std::mutex& RenderTargetLock() {
  static std::mutex lock;
  return lock;
}

// Channels point into targets, which the caller owns and must keep alive as long as the sink; null
// targets or a non-positive count leave no channels, so every video frame is dropped.
CAvRender::CAvRender(RenderTarget* targets, int32_t count, AvWindow eventWindow, AvWindow secondWindow,
                     uint32_t secondMessage)
    : st_(new AvRenderState) {
  st_->eventWindow = eventWindow;
  st_->secondWindow = secondWindow;
  st_->secondMessage = secondMessage;
  if (targets && count > 0) {
    st_->count = count;
    st_->channels.resize(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) st_->channels[i].target = &targets[i];
  }
}

// The player and every decoder go before the state; RemoveAll drops each decoder's renderers
// before the decoder is deleted.
CAvRender::~CAvRender() {
  delete st_->player.load();
  for (auto& c : st_->channels) {
    if (c.decoder) {
      c.decoder->RemoveAll();
      delete c.decoder;
    }
  }
  delete st_;
}

void CAvRender::OnEvent(int32_t event, int32_t value) {
  if (event >= kAvEventTimelineFirst && event <= kAvEventTimelineLast) {
    if (st_->secondWindow && st_->secondMessage) Post(st_->secondWindow, st_->secondMessage, event, value);
    return;
  }
  Post(st_->eventWindow, kAvEventMessage, event, value);
}

int32_t CAvRender::OnFrame(AvStreamType type, uint32_t timestamp, const void* data, int32_t length,
                           int32_t param) {
  // The stream type carries the channel in its high 16 bits and the codec in its low 16; e.g.
  // 0x00020001 is channel 2 with codec 1.
  uint32_t c = type >> 16, k = type & 0xFFFF;
  if (k == 0 || length < 0 || (!data && length > 0)) return 0;
  if (IsVideoCodec(k)) {
    int64_t none = AvRenderState::kNoVideo;
    // Only the first video frame wins the compare-exchange; later frames leave the first timestamp
    // alone.
    st_->firstVideoTs.compare_exchange_strong(none, timestamp);
    st_->lastVideoTs = timestamp;
    // Video is written before the channel check, so a frame for a channel beyond count is still
    // recorded.
    guard_.Write(type, timestamp, data, length, param);
    bool notDecodable = false;
    {
      std::lock_guard<std::mutex> g(st_->channelLock);
      if (c >= static_cast<uint32_t>(st_->count)) return 0;
      AvRenderChannel& ch = st_->channels[c];
      RenderTarget target;
      // The target is copied only while the channel has no decoder; once made, a decoder keeps its
      // window, and only SwapChannels moves it.
      if (!ch.decoder && ch.target) {
        std::lock_guard<std::mutex> t(RenderTargetLock());
        target = *ch.target;
      }
      if (!ch.decoder && target.window) {
        ch.decoder = new CVideoDecDDraw(target.window);
        if (!target.rect.Empty()) ch.decoder->SetWindowRect(target.window, &target.rect, target.anchors);
        // The sleep holds channelLock, so frames of every other channel wait with it.
        if (newWindowDelayMs_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(newWindowDelayMs_));
      }
      if (ch.decoder) {
        ch.decoder->DecodeAndDraw(static_cast<int32_t>(k), static_cast<const uint8_t*>(data),
                                  static_cast<uint32_t>(length), st_->displayMode.load());
        // A Jif frame is still handed to the decoder, but raises kAvEventNotDecodable only once
        // per decoder; OnStreamStop clears the flag.
        if (k == kVideoCodecJif && !ch.notDecodableSent) {
          ch.notDecodableSent = true;
          notDecodable = true;
        }
      }
    }
    // Posted after channelLock is released, so the poster never runs under it.
    if (notDecodable) OnEvent(kAvEventNotDecodable, static_cast<int32_t>(k));
    return 0;
  }
  if (IsAudioCodec(k)) {
    SdlAudioPlayer* player = st_->player;
    if (!player) {
      player = new SdlAudioPlayer;
      // param below 4 picks 8000 Hz, otherwise 16000 Hz, 16-bit mono. The frame that makes the
      // player is neither played nor recorded.
      player->Open(param < 4 ? 8000 : 16000, 16, 1);
      player->SetCodec(static_cast<int32_t>(k), nullptr, 0);
      // The mute flag stays: a sink muted before its sound came (playback started at a fast step) keeps
      // it silent, and says so.
      st_->player = player;
      player->SetVolume(st_->volume);  // after publishing, so a volume set meanwhile is not lost
      return 0;
    }
    // Audio is dropped until a video frame has set the first timestamp.
    int64_t first = st_->firstVideoTs;
    if (first == AvRenderState::kNoVideo) return 0;
    int32_t rc = guard_.Write(type, timestamp, data, length, param);
    // The unsigned difference keeps audio from before the first video frame out: a timestamp 100
    // below it wraps to 0xFFFFFF9C, above 0xF0000000, and is skipped. Only channel 0 plays, and
    // only while not muted.
    if (c == 0 && !st_->muted && timestamp - static_cast<uint32_t>(first) <= 0xF0000000u)
      player->Play(static_cast<const uint8_t*>(data), static_cast<uint32_t>(length));
    return rc;
  }
  return 0;
}

// Stopping video frees that channel's decoder, so the next frame builds a new one from the current
// target. Stopping audio frees the player and clears mute, so the next audio frame makes a fresh
// one.
void CAvRender::OnStreamStop(AvStreamType type) {
  uint32_t c = type >> 16, k = type & 0xFFFF;
  if (IsVideoCodec(k)) {
    if (c >= static_cast<uint32_t>(st_->count)) return;
    AvRenderChannel& ch = st_->channels[c];
    if (ch.decoder) {
      ch.decoder->RemoveAll();
      delete ch.decoder;
      ch.decoder = nullptr;
      ch.notDecodableSent = false;
    }
  } else if (IsAudioCodec(k)) {
    delete st_->player.exchange(nullptr);
    st_->muted = false;
  }
}

// Pauses the current player; the flag also silences later frames, since OnFrame checks it before
// each Play.
void CAvRender::Mute() {
  if (SdlAudioPlayer* player = st_->player) player->Pause();
  st_->muted = true;
}

void CAvRender::Unmute() { st_->muted = false; }
bool CAvRender::IsMuted() { return st_->muted; }

// Saves channel 0's last I420 picture as a quality-75 JPEG. channelLock is held throughout, so the
// decoder that owns the planes is not freed mid-save.
bool CAvRender::Snapshot(const char* path) {
  if (!path) return false;
  std::lock_guard<std::mutex> g(st_->channelLock);
  if (st_->count < 1 || !st_->channels[0].decoder) return false;
  VideoPicture pic;
  if (!st_->channels[0].decoder->GetLastPicture(&pic) || pic.format != kPictureI420 || pic.width < 2 ||
      pic.height < 1)
    return false;
  FILE* f = std::fopen(path, "wb");
  if (!f) return false;
  // Chroma planes are half size rounded up: a 641x481 picture has 321x241 chroma.
  int32_t cw = (pic.width + 1) / 2, ch = (pic.height + 1) / 2;
  bool ok;
  // Tightly packed planes go straight to the encoder; padded rows are first copied into one
  // contiguous Y, U, V buffer, the layout JpegSaveI420 reads.
  if (pic.lumaStride == pic.width && pic.chromaStride == cw) {
    ok = JpegSaveI420(f, pic.y, pic.u, pic.v, pic.width, pic.height, 75);
  } else {
    std::vector<uint8_t> packed(static_cast<size_t>(pic.width) * pic.height +
                                2 * static_cast<size_t>(cw) * ch);
    PackI420(packed.data(), pic.width, pic.height, pic.y, pic.lumaStride, pic.u, pic.v, pic.chromaStride);
    uint8_t* y = packed.data();
    uint8_t* u = y + static_cast<size_t>(pic.width) * pic.height;
    uint8_t* v = u + static_cast<size_t>(cw) * ch;
    ok = JpegSaveI420(f, y, u, v, pic.width, pic.height, 75);
  }
  // fclose runs even after a failed encode, and a close error fails the snapshot too.
  ok = (std::fclose(f) == 0) && ok;
  // A snapshot that wrote nothing usable leaves no file behind.
  if (!ok) std::remove(path);
  return ok;
}

// Exchanges the windows of two channels: each decoder drops its renderers and takes the other
// channel's window and rect, then the target pointers swap so later lookups match. Nothing happens
// unless both channels have a decoder and a target.
void CAvRender::SwapChannels(int32_t i, int32_t j) {
  if (i == j || i < 0 || j < 0 || i >= st_->count || j >= st_->count) return;
  AvRenderChannel& a = st_->channels[i];
  AvRenderChannel& b = st_->channels[j];
  CVideoDecDDraw *da, *db;
  {
    // The slot threads make the decoders under the channel lock; the targets change only here.
    std::lock_guard<std::mutex> g(st_->channelLock);
    da = a.decoder;
    db = b.decoder;
  }
  if (!da || !db || !a.target || !b.target) return;
  da->RemoveAll();
  db->RemoveAll();
  da->AddWindow(b.target->window);
  da->SetWindowRect(b.target->window, &b.target->rect, b.target->anchors);
  db->AddWindow(a.target->window);
  db->SetWindowRect(a.target->window, &a.target->rect, a.target->anchors);
  // Swapped under channelLock, where the frame path reads the targets.
  std::lock_guard<std::mutex> g(st_->channelLock);
  std::swap(a.target, b.target);
}

// Volume takes a float and display mode an int32; a null value or an unknown kind returns -1.
int32_t CAvRender::SetParam(int32_t kind, const void* value) {
  if (!value) return -1;
  if (kind == kAvParamVolume) {
    st_->volume = *static_cast<const float*>(value);
    if (SdlAudioPlayer* player = st_->player) player->SetVolume(st_->volume);
    return 0;
  }
  if (kind == kAvParamDisplayMode) {
    st_->displayMode = *static_cast<const int32_t*>(value);
    return 0;
  }
  return -1;
}

// The pointer stays valid only until the channel's stream stops or the sink is destroyed.
CVideoDecDDraw* CAvRender::ChannelDecoder(int32_t channel) {
  std::lock_guard<std::mutex> g(st_->channelLock);
  if (channel < 0 || channel >= st_->count) return nullptr;
  return st_->channels[channel].decoder;
}

SdlAudioPlayer* CAvRender::AudioPlayer() { return st_->player; }

// ---- the table ----

namespace {

// Entries follow AvRenderOps' field order; each wraps one method and turns a null sink into a
// no-op or a default result: 0, false, or -1 for StartRecord.
const AvRenderOps kOps = {
    [](IAvRender* s) {
      if (s) s->Release();
    },
    [](int32_t e, int32_t v, IAvRender* s) {
      if (s) s->OnEvent(e, v);
    },
    [](AvStreamType t, uint32_t ts, const void* d, int32_t n, int32_t p, IAvRender* s) -> int32_t {
      return s ? s->OnFrame(t, ts, d, n, p) : 0;
    },
    [](AvStreamType t, IAvRender* s) {
      if (s) s->OnStreamStop(t);
    },
    [](IAvRender* s) {
      if (s) s->Mute();
    },
    [](IAvRender* s) {
      if (s) s->Unmute();
    },
    [](IAvRender* s) { return s ? s->IsMuted() : false; },
    [](const char* p, IAvRender* s) { return s ? s->Snapshot(p) : false; },
    [](int32_t a, int32_t b, IAvRender* s) {
      if (s) s->SwapChannels(a, b);
    },
    [](const char* p, IAvRender* s) -> int32_t { return s ? s->StartRecord(p) : -1; },
    [](IAvRender* s) {
      if (s) s->StopRecord();
    },
    [](IAvRender* s) { return s ? s->IsRecording() : false; },
};

}  // namespace

const AvRenderOps& AvRenderOpsTable() { return kOps; }
// The table is static, so the installed pointer stays valid for the whole program.
void AvRenderOpsInit() { AvRenderOpsInstall(&kOps); }
