#include "media/mp4/mp4_recorder.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "av/media_codec.h"
#include "media/audio/g711.h"

namespace {

constexpr uint32_t kCodecAlaw = 2;
constexpr uint32_t kCodecPcm = 52;

bool Ahead(uint32_t t, uint32_t ref, uint32_t by) {
  uint32_t d = t - ref;
  return d < 0x80000000u && d > by;
}

// The writer's audio rate in samples a second (8000 until a format is set).
uint32_t AudioRate(const Mp4Recording* rec) {
  uint32_t rate = static_cast<const Mp4Writer*>(rec->writer)->audioRate;
  return rate ? rate : 8000;
}

// How long `bytes` of mono A-law last at the writer's audio rate, in ms.
uint32_t AlawMs(const Mp4Recording* rec, uint32_t bytes) {
  return static_cast<uint32_t>(uint64_t{bytes} * 1000 / AudioRate(rec));
}

// Where a sound frame of `samples` stamped *at goes, so that sample times only advance and each lasts as
// long as its bytes: a frame stamped before the end of the sound before it (a repeated, bunched or
// stepped-back timestamp) follows that sound; the part of it that falls in silence already written (the
// picture went on while the sound was late) is left out, and *skip is how many samples that is. False
// when nothing of the frame is left.
bool PlaceAudio(const Mp4Recording* rec, uint32_t samples, uint32_t* at, uint32_t* skip) {
  if (Ahead(rec->soundEnd, *at, 0)) *at = rec->soundEnd;
  if (!Ahead(rec->audioEnd, *at, 0)) return true;
  uint64_t covered = uint64_t{rec->audioEnd - *at} * AudioRate(rec) / 1000;
  if (covered >= samples) return false;
  *skip = static_cast<uint32_t>(covered);
  *at = rec->audioEnd;
  return true;
}

// Silence from where the sound ends (not where its last frame starts, which
// would give one time twice) up to `to`.
void FillFromAudioEnd(Mp4Recording* rec, uint32_t channel, uint32_t to) {
  rec->audioEnd = Mp4RecFillSilence(rec, channel, rec->audioEnd, to);
}

Mp4Track* StoredTrack(const Mp4Recording* rec, bool video, uint32_t codec, uint32_t channel) {
  const Mp4Writer* w = static_cast<const Mp4Writer*>(rec->writer);
  for (uint32_t i = 0; i < w->trackCount && i < kMp4MaxTracks; ++i) {
    Mp4Track* t = w->tracks[i];
    if (!t || t->sampleCount == 0) continue;
    if (video ? Mp4IsVideoCodec(t->codec) : t->codec == codec && t->trackIndex == channel) return t;
  }
  return nullptr;
}

// Writes one sound frame of A-law bytes; `codec` is the one it came in (PCM gaps get silence).
int WriteSound(Mp4Recording* rec, uint32_t codec, uint32_t channel, uint32_t t, const uint8_t* alaw,
               uint32_t samples) {
  if (!rec->audioSeen && rec->videoStarted) {
    // The file starts with the picture's first frame: sound before it is left out (the writer has no time
    // for it), a frame across it keeps its later part.
    rec->audioSeen = 1;
    rec->audioChannel = channel;
    rec->audioEnd = rec->lastAudioTimestamp = rec->videoStart;
    rec->soundEnd = Ahead(rec->videoStart, t, 0) ? t : rec->videoStart;
  }
  // Also before the first PCM frame (audio end 0 or the picture's start): the sound starts with the file.
  if (codec == kCodecPcm && Ahead(t, rec->lastAudioTimestamp, 100)) FillFromAudioEnd(rec, channel, t);
  uint32_t at = t, skip = 0;
  // The sound's end is kept for the channel last written.
  if (rec->audioSeen && channel == rec->audioChannel && !PlaceAudio(rec, samples, &at, &skip)) return 0;
  samples -= skip;
  int r = Mp4WriterWriteSample((channel << 16) | kCodecAlaw, at, alaw + skip, samples, 0, rec->writer);
  // Write failures and the size limit are reported; refusals of recorded PCM are not.
  if (codec == kCodecPcm && r >= kMp4ErrRefused) r = 0;
  rec->audioSeen = 1;
  rec->audioChannel = channel;
  rec->lastAudioTimestamp = at;
  // At least 1 ms, so that the next frame's time is later still.
  uint32_t ms = AlawMs(rec, samples);
  rec->audioEnd = rec->soundEnd = at + (ms ? ms : 1);
  return r;
}

// Sound that stopped before the picture is carried on with silence to where the writer's video track
// ends, however short the clip: both tracks are timed from the file's first sample.
void FillToPictureEnd(Mp4Recording* rec) {
  Mp4Writer* w = static_cast<Mp4Writer*>(rec->writer);
  uint32_t pictureEnd = 0;
  bool picture = false;
  for (uint32_t i = 0; i < w->trackCount && i < kMp4MaxTracks; ++i) {
    Mp4Track* t = w->tracks[i];
    if (!t || t->sampleCount == 0 || !Mp4IsVideoCodec(t->codec)) continue;
    Mp4TrackFinishTables(t);
    if (!picture || t->duration > pictureEnd) pictureEnd = t->duration;
    picture = true;
  }
  if (!picture) return;
  // Where the stored sound ends, from the file's first sample.
  uint32_t soundEnd = rec->videoStart - w->baseTimestamp;
  if (const Mp4Track* s = StoredTrack(rec, false, kCodecAlaw, rec->audioChannel)) {
    uint32_t last = platform::GetBe32(s->stsz.data + s->stsz.length - 4);
    soundEnd = s->lastSampleTime + AlawMs(rec, last);
  }
  // The last sample lasts as long as the one before it: one lone block after a longer frame would
  // outlast the picture, so a gap shorter than two blocks is left.
  uint32_t gap = pictureEnd - soundEnd;
  if (gap >= 0x80000000u || gap < 2 * kMp4SilenceBlockMs) return;
  rec->audioEnd = Mp4RecFillSilence(rec, rec->audioChannel, w->baseTimestamp + soundEnd, w->baseTimestamp + pictureEnd);
}

}  // namespace

uint32_t Mp4RecFillSilence(Mp4Recording* rec, uint32_t channel, uint32_t from, uint32_t to) {
  uint8_t block[160];
  std::memset(block, kG711AlawSilence, sizeof(block));
  uint32_t type = (channel << 16) | kCodecAlaw;
  uint32_t span = to - from;
  if (span >= 0x80000000u) return from;
  if (span > kMp4MaxSilenceMs) span = kMp4MaxSilenceMs;
  uint32_t end = from;
  for (uint32_t off = 0; off + kMp4SilenceBlockMs <= span; off += kMp4SilenceBlockMs) {
    if (Mp4WriterWriteSample(type, from + off, block, sizeof(block), 0, rec->writer) < -1) break;
    end = from + off + kMp4SilenceBlockMs;
  }
  return end;
}

int Mp4RecOpen(const char* path, void* reserved, void** handle) {
  if (!handle) return kMp4ErrOpen;
  void* writer = *handle;
  int r = Mp4WriterCreate(path, reserved, &writer);
  if (r != 0) return r;
  Mp4Recording* rec = static_cast<Mp4Recording*>(std::calloc(1, sizeof(Mp4Recording)));
  if (!rec) {
    Mp4WriterClose(nullptr, writer);
    return kMp4ErrOpen;
  }
  rec->writer = writer;
  *handle = rec;
  return 0;
}

int Mp4RecWrite(uint32_t type, uint32_t timestamp, const uint8_t* data, uint32_t length,
                uint32_t parameter, void* handle) {
  Mp4Recording* rec = static_cast<Mp4Recording*>(handle);
  if (!rec) return kMp4ErrRefused;
  uint32_t codec = type & 0xFFFF;
  uint32_t channel = type >> 16;
  bool video = Mp4IsVideoCodec(codec);
  bool audio = Mp4IsAudioCodec(codec);
  if (!video && !audio) return 0;
  if (!rec->started) {
    rec->started = 1;
    rec->baseTimestamp = timestamp;
    rec->lastAudioTimestamp = 0;
  }
  uint32_t t = timestamp - rec->baseTimestamp;
  if (video) {
    int r = Mp4WriterWriteSample(type, t, data, length, parameter, rec->writer);
    if (!rec->videoStarted && StoredTrack(rec, true, 0, 0)) {
      rec->videoStarted = 1;
      rec->videoStart = t;
    }
    if (rec->audioSeen && Ahead(t, rec->lastAudioTimestamp, 500)) {
      FillFromAudioEnd(rec, channel, t);
      rec->lastAudioTimestamp = t;
    }
    return r;
  }
  if (channel >= 4) return 0;
  // Only A-law and PCM are recorded; other audio goes on unrecorded.
  if (codec != kCodecAlaw && codec != kCodecPcm) return 0;
  uint32_t samples = codec == kCodecPcm ? length / 2 : length;
  if (samples == 0) return 0;  // no sound, and no time of its own
  const uint8_t* alaw = data;
  uint8_t stackBuf[2048];
  std::vector<uint8_t> heapBuf;
  if (codec == kCodecPcm) {
    if (samples > sizeof(stackBuf)) heapBuf.resize(samples);
    uint8_t* out = heapBuf.empty() ? stackBuf : heapBuf.data();
    for (uint32_t i = 0; i < samples; ++i) {
      int16_t s = static_cast<int16_t>(data[2 * i] | (data[2 * i + 1] << 8));
      out[i] = G711LinearToAlaw(s);
    }
    alaw = out;
  }
  return WriteSound(rec, codec, channel, t, alaw, samples);
}

int Mp4RecNop() { return 0; }

int Mp4RecClose(Mp4Info* info, void* handle) {
  Mp4Recording* rec = static_cast<Mp4Recording*>(handle);
  if (!rec) return kMp4ErrRefused;
  if (rec->audioSeen && rec->videoStarted) FillToPictureEnd(rec);
  int r = Mp4WriterClose(info, rec->writer);
  std::free(rec);
  return r;
}

int Mp4RecGetInfo(Mp4Info* info, void* handle) {
  Mp4Recording* rec = static_cast<Mp4Recording*>(handle);
  if (!rec) return kMp4ErrRefused;
  return Mp4WriterGetInfo(info, rec->writer);
}

int Mp4RecSetAudioFormat(uint32_t rate, uint32_t bits, uint32_t channels, void* handle) {
  Mp4Recording* rec = static_cast<Mp4Recording*>(handle);
  if (!rec) return kMp4ErrRefused;
  return Mp4WriterSetAudioFormat(rate, bits, channels, rec->writer);
}

namespace {
const Mp4RecorderOps kRecorderOps = {Mp4RecOpen, Mp4RecWrite, Mp4RecNop, Mp4RecClose, Mp4RecGetInfo};
}  // namespace

const Mp4RecorderOps* Mp4RecGetOps() { return &kRecorderOps; }

// Constant-initialised, so it is set before any other static initialiser runs.
const Mp4RecorderOps* g_mp4RecorderOps = &kRecorderOps;

int32_t AvRecorderGuard::Open(const char* path) {
  std::lock_guard<std::mutex> g(lock);
  if (handle) {
    g_mp4RecorderOps->Close(nullptr, handle);
    handle = nullptr;
  }
  audioFormatSet = false;
  void* h = nullptr;
  int rc = g_mp4RecorderOps->Open(path, nullptr, &h);
  if (rc == 0) handle = h;
  return rc;
}

void AvRecorderGuard::Close() {
  std::lock_guard<std::mutex> g(lock);
  if (handle) g_mp4RecorderOps->Close(nullptr, handle);
  handle = nullptr;
}

bool AvRecorderGuard::IsOpen() {
  std::lock_guard<std::mutex> g(lock);
  return handle != nullptr;
}

int32_t AvRecorderGuard::Write(AvStreamType type, uint32_t timestamp, const void* data, int32_t length,
                               int32_t param) {
  std::lock_guard<std::mutex> g(lock);
  if (!handle || length < 0) return 0;
  if (!audioFormatSet && IsAudioCodec(type & 0xFFFF)) {
    if ((param & ~3) == 8) Mp4RecSetAudioFormat(16000, 16, 1, handle);
    audioFormatSet = true;
  }
  return g_mp4RecorderOps->Write(type, timestamp, static_cast<const uint8_t*>(data),
                                 static_cast<uint32_t>(length), static_cast<uint32_t>(param), handle);
}
