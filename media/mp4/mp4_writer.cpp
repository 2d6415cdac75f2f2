/*
 * Writes MP4 files in one pass. Sample bytes go straight into an mdat stream, while each track
 * keeps its stts, stsz, stco, stss, stsc and presentation-time tables in memory. Closing builds
 * the moov box from those tables and writes it after the samples in file mode, or ahead of them in
 * the header modes. Mp4WriterCreate reads a mode from *handle: plain file, header in memory with a
 * counting stream for the samples, fast start through a temporary file, or size count. A closed
 * header-in-memory writer can be created again to write its header and the same samples to a file.
 */
#include "media/mp4/mp4_writer.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "codecs/common/nal.h"

namespace {

constexpr uint32_t kMacEpochOffset = 2082844800u;  // 1904-01-01 to 1970-01-01
// Each table starts with room for 2000 bytes and grows 2048 bytes at a time.
constexpr uint32_t kTableCapacity = 2000;
constexpr uint32_t kTableStep = 2048;
constexpr uint32_t kCopyBlock = 40960;

// A nonzero value replaces the wall clock for creation times; 0 means time() is used.
std::atomic<int64_t> g_testClock{0};

uint32_t NowMp4Time() {
  int64_t t = g_testClock.load();
  if (t == 0) t = static_cast<int64_t>(std::time(nullptr));
  // Seconds since 1904, truncated to the 32 bits that the mvhd, tkhd and mdhd fields take here.
  return static_cast<uint32_t>(t + kMacEpochOffset);
}

const uint8_t kFtyp[24] = {0, 0, 0, 24, 'f', 't', 'y', 'p', 'i', 's', 'o', 'm',
                           0, 0, 0, 0,  'm', 'p', '4', '1', 'a', 'v', 'c', '1'};

const uint32_t kMatrix[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};

// AAC LC, 8000 Hz, one channel.
const uint8_t kEsdsBody[43] = {0x00, 0x00, 0x00, 0x00, 0x03, 0x80, 0x80, 0x80, 0x22, 0x00, 0x00,
                               0x00, 0x04, 0x80, 0x80, 0x80, 0x14, 0x40, 0x15, 0x00, 0x01, 0x50,
                               0x00, 0x00, 0x36, 0xD8, 0x00, 0x00, 0x3A, 0x9F, 0x05, 0x80, 0x80,
                               0x80, 0x02, 0x15, 0x88, 0x06, 0x80, 0x80, 0x80, 0x01, 0x02};

// These two codecs are written as avc1 and hvc1. Their samples get a 4-byte length prefix,
// parameter-set capture, pts tracking and stss entries.
bool IsH26x(uint32_t codec) { return codec == 1 || codec == 13; }

// Grows b so that n more bytes fit at its position without reallocation.
bool Reserve(Mp4Buffer* b, uint32_t n) {
  // Growth happens only through Mp4BufferWrite, so zeros are written and then position and length
  // are restored. The raised capacity stays, so the unchecked table puts later in StoreSample
  // cannot fail.
  uint64_t end = uint64_t{b->position} + n;
  if (end <= b->capacity) return true;
  uint32_t keep = b->position;
  uint32_t keepLen = b->length;
  // Write zeros to force the growth, then step back.
  if (!Mp4BufferZeros(b, n)) return false;
  b->position = keep;
  b->length = keepLen;
  return true;
}

// Appends one count/value pair, as stts and ctts entries are laid out.
bool Append32x2(Mp4Buffer* b, uint32_t a, uint32_t c) { return Mp4BufferPut32(b, a) && Mp4BufferPut32(b, c); }

// Pointers and lengths are reset, and each Mp4BufferFree zeroes its buffer. A second call on the
// same track therefore frees nothing twice; this happens for a header-in-memory writer, whose
// tables go at its first close and again in FreeWriter.
void FreeTrackData(Mp4Track* t) {
  Mp4BufferFree(&t->stts);
  Mp4BufferFree(&t->stsc);
  Mp4BufferFree(&t->stsz);
  Mp4BufferFree(&t->stco);
  Mp4BufferFree(&t->stss);
  Mp4BufferFree(&t->pts);
  Mp4BufferFree(&t->ctts);
  std::free(t->vps);
  std::free(t->sps);
  std::free(t->pps);
  std::free(t->hevc);
  t->vps = t->sps = t->pps = nullptr;
  t->vpsLen = t->spsLen = t->ppsLen = 0;
  t->hevc = nullptr;
}

// Stops at the first failed allocation. The caller then frees all seven buffers, which works
// because the track was calloc'd, so every buffer not yet set up holds a null pointer.
bool InitTrackTables(Mp4Track* t) {
  return Mp4BufferInit(&t->stts, kTableCapacity, kTableStep) &&
         Mp4BufferInit(&t->stsc, kTableCapacity, kTableStep) &&
         Mp4BufferInit(&t->stsz, kTableCapacity, kTableStep) &&
         Mp4BufferInit(&t->stco, kTableCapacity, kTableStep) &&
         Mp4BufferInit(&t->stss, kTableCapacity, kTableStep) &&
         Mp4BufferInit(&t->pts, kTableCapacity, kTableStep) && Mp4BufferInit(&t->ctts, kTableCapacity, kTableStep);
}

// Releases whatever a writer holds in any mode, and deletes a fast-start temporary file that is
// still there.
void FreeWriter(Mp4Writer* w) {
  for (int i = 0; i < kMp4MaxTracks; ++i) {
    if (w->tracks[i]) {
      FreeTrackData(w->tracks[i]);
      std::free(w->tracks[i]);
    }
  }
  Mp4BufferFree(&w->builder);
  if (w->header) kMp4MemStreamOps.Close(w->header);
  if (w->stream && w->ops) w->ops->Close(w->stream);
  if (w->target) kMp4FileStreamOps.Close(w->target);
  if (w->tempPath) {
    std::remove(w->tempPath);
    std::free(w->tempPath);
  }
  std::free(w);
}

// Zero bytes succeed without calling the stream; a short write counts as a failure.
bool WriteAll(const Mp4StreamOps* ops, void* s, const void* data, uint32_t n) {
  return n == 0 || ops->Write(s, data, n) == static_cast<int32_t>(n);
}

// Makes "~mtXXXXXX" in the folder of path; returns the heap path or null.
char* MakeTempPath(const char* path) {
  std::string p(path);
  size_t slash = p.find_last_of('/');
  std::string dir = slash == std::string::npos ? std::string() : p.substr(0, slash + 1);
  std::string tmpl = dir + "~mtXXXXXX";
  char* buf = static_cast<char*>(std::malloc(tmpl.size() + 1));
  if (!buf) return nullptr;
  std::memcpy(buf, tmpl.c_str(), tmpl.size() + 1);
  // mkstemp creates the file under the filled-in name so that no other file can take it. The
  // descriptor is closed at once, and the caller opens the path again for writing.
  int fd = mkstemp(buf);
  if (fd < 0) {
    std::free(buf);
    return nullptr;
  }
  close(fd);
  return buf;
}

// Tracks are keyed by codec and by the channel index taken from the upper 16 bits of the sample
// type.
Mp4Track* FindTrack(Mp4Writer* w, uint32_t codec, uint32_t index) {
  for (uint32_t i = 0; i < w->trackCount && i < kMp4MaxTracks; ++i) {
    Mp4Track* t = w->tracks[i];
    if (t && t->codec == codec && t->trackIndex == index) return t;
  }
  return nullptr;
}

int AddTrack(Mp4Writer* w, uint32_t codec, uint32_t index, Mp4Track** out) {
  if (w->trackCount >= kMp4MaxTracks) return kMp4ErrRefused;
  // Every video codec is accepted. Audio codecs 55 to 58 get the malformed code, and anything else
  // outside the listed codecs is refused.
  if (!Mp4IsVideoCodec(codec)) {
    if (codec >= 55 && codec <= 58) return kMp4ErrMalformed;
    if (codec != 2 && codec != 51 && codec != 52 && codec != 53 && codec != 54 && codec != 59)
      return kMp4ErrRefused;
  }
  Mp4Track* t = static_cast<Mp4Track*>(std::calloc(1, sizeof(Mp4Track)));
  if (!t) return kMp4ErrRefused;
  if (!InitTrackTables(t)) {
    FreeTrackData(t);
    std::free(t);
    return kMp4ErrRefused;
  }
  t->trackIndex = index;
  t->codec = codec;
  // Track ids follow the order in which tracks are added, starting at 1. BuildMoov writes
  // trackCount + 1 as the next track id to match.
  t->trackId = w->trackCount + 1;
  t->creationTime = NowMp4Time();
  w->tracks[w->trackCount++] = t;
  *out = t;
  return 0;
}

uint8_t* CopyBytes(const uint8_t* p, uint32_t n) {
  // At least one byte is allocated, so a copy of zero bytes is still non-null. TakeParameterSets
  // treats a non-null pointer as a set it holds.
  uint8_t* c = static_cast<uint8_t*>(std::malloc(n ? n : 1));
  if (c && n) std::memcpy(c, p, n);
  return c;
}

// Whether a picture size fits the 16-bit width and height of the sample entry (and the track header).
bool FitsSampleEntry(uint32_t width, uint32_t height) {
  return width > 0 && height > 0 && width <= 0xFFFF && height <= 0xFFFF;
}

// Captures missing parameter sets: 1 when the sample may be stored, 0 when it is dropped (a parameter set is
// still missing), kMp4ErrPictureSize for an SPS whose picture size cannot be read or does not fit the sample
// entry; that SPS is not taken, so a later one can still start the track.
int TakeParameterSets(Mp4Track* t, const uint8_t* data, uint32_t len) {
  // JPEG needs no parameter sets, and every sample is stored. Its size is read from frames until
  // one yields it, because a failed parse leaves width at 0.
  if (t->codec == 12) {
    if (t->width == 0) Mp4ParseJpegSize(data, len, &t->width, &t->height);
    return 1;
  }
  bool hevc = t->codec == 13;
  if (!IsH26x(t->codec)) return 1;
  // The HEVC info is allocated on first use. If that fails, the sample is dropped like one that
  // still lacks a parameter set.
  if (hevc && !t->hevc) {
    t->hevc = static_cast<Mp4HevcInfo*>(std::calloc(1, sizeof(Mp4HevcInfo)));
    if (!t->hevc) return 0;
  }
  auto missing = [&] { return !t->sps || !t->pps || (hevc && !t->vps); };
  uint32_t pos = 0, nal = 0, nalLen = 0;
  // NAL units are scanned only while a set is missing; once all are held, samples are not parsed
  // at all.
  while (missing() && bits::NextNal(data, len, &pos, &nal, &nalLen)) {
    if (nalLen == 0) continue;
    const uint8_t* u = data + nal;
    uint32_t type = hevc ? (u[0] >> 1) & 0x3F : u[0] & 0x1F;
    // A NAL type below 7 (H.264) or 19 (HEVC) drops the whole sample. Larger types that are not
    // parameter sets are passed over.
    if (type < (hevc ? 19u : 7u)) return 0;
    // Units longer than 65535 bytes are passed over, because set lengths are kept in 16 bits and
    // written that way in avcC and hvcC.
    if (nalLen > 0xFFFF) continue;
    uint16_t n16 = static_cast<uint16_t>(nalLen);
    if (type == (hevc ? 33u : 7u) && !t->sps) {
      uint32_t width = 0, height = 0;
      Mp4HevcInfo info{};
      bool read = hevc ? Mp4ParseHevcSps(u, nalLen, &width, &height, &info)
                       : Mp4ParseH264Sps(u, nalLen, &width, &height);
      // Width and height are stored only together with the SPS, so the sample entry always carries
      // the size of the SPS it holds.
      if (!read || !FitsSampleEntry(width, height)) return kMp4ErrPictureSize;
      t->sps = CopyBytes(u, nalLen);
      t->spsLen = n16;
      t->width = width;
      t->height = height;
      if (hevc) *t->hevc = info;
    } else if (type == (hevc ? 34u : 8u) && !t->pps) {
      t->pps = CopyBytes(u, nalLen);
      t->ppsLen = n16;
    } else if (hevc && type == 32 && !t->vps) {
      t->vps = CopyBytes(u, nalLen);
      t->vpsLen = n16;
    }
  }
  // A sample that leaves a parameter set missing is not stored either.
  return missing() ? 0 : 1;
}

// Upper bound of the moov box once the next sample of `adding` is stored.
uint64_t MoovBound(const Mp4Writer* w, const Mp4Track* adding) {
  // 8 bytes for the moov header and 108 for mvhd as BuildMoov writes it. Each track then adds a
  // fixed allowance of 1200 bytes, its parameter sets, and its tables with their box headers.
  uint64_t total = 8 + 108;
  for (uint32_t i = 0; i < w->trackCount; ++i) {
    const Mp4Track* t = w->tracks[i];
    // Tracks without samples get no trak, except the one about to receive its first sample.
    if (!t || (t->sampleCount == 0 && t != adding)) continue;
    total += 1200 + t->vpsLen + t->spsLen + t->ppsLen;
    total += t->stts.length + 16 + t->stsc.length + 24 + t->stsz.length + 4 + t->stco.length + 4 +
             t->stss.length + 4;
    // A reordered track may get up to one stts and one ctts entry per sample.
    if (t->reordered) total += 4 * uint64_t{t->pts.length} + 32;
  }
  return total;
}

int Finish(Mp4Writer* w, Mp4Info* info);

int StoreSample(Mp4Writer* w, Mp4Track* t, uint32_t rel, const uint8_t* data, uint32_t avail,
                uint32_t length, uint32_t key) {
  // 0 (still waiting for parameter sets) and errors are returned as they are, before any byte is
  // written.
  if (int taken = TakeParameterSets(t, data, avail); taken <= 0) return taken;
  bool h26x = IsH26x(t->codec);
  uint32_t skip = 0;
  // Only channel-0 H.264/HEVC samples lose their start code. Samples on other channels get the
  // length prefix in front of the whole data.
  if (h26x && t->trackIndex == 0) {
    // The first start code gives way to the length; it must be there.
    if (avail >= 5 && data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 1) {
      skip = 4;
    } else if (avail >= 4 && data[0] == 0 && data[1] == 0 && data[2] == 1) {
      skip = 3;
    } else {
      return kMp4ErrRefused;
    }
  }
  // The stored size adds the 4-byte prefix and drops the start code. 1000 bytes with a 4-byte
  // start code stay 1000; with a 3-byte start code they become 1001.
  uint64_t bytes64 = h26x ? uint64_t{length} - skip + 4 : length;
  if (bytes64 > 0xFFFFFFFFull) return kMp4ErrRefused;
  uint32_t bytes = static_cast<uint32_t>(bytes64);
  const Mp4StreamOps* ops = w->ops;
  int64_t pos = ops->Tell(w->stream);
  if (pos < 0) {
    w->error = kMp4ErrWrite;
    return w->error;
  }
  // File and size-count modes keep mdat inline, so its 8-byte header goes out before the first
  // sample. The header modes write it in Finish.
  bool needMdat = (w->mode == kMp4ModeFile || w->mode == kMp4ModeSizeCount) && !w->mdatWritten;
  if (w->mode != kMp4ModeHeaderOutput) {
    // The file must still fit after this sample: the pending mdat header, the largest moov the
    // tables could need, and 32 bytes more. Otherwise it is finished now with what it already has.
    uint64_t need = static_cast<uint64_t>(pos) + (needMdat ? 8 : 0) + bytes + MoovBound(w, t) + 32;
    if (need > w->sizeLimit) {
      // Close the file while its 32-bit offsets still hold.
      w->finished = 1;
      Finish(w, &w->finishedInfo);
      return kMp4ErrFileLimit;
    }
    // Room for every entry this sample adds is reserved first. This includes the previous chunk
    // owner's stsc entry, which is closed below. Without it, a put could fail after the bytes are
    // already in the file.
    bool ok = Reserve(&t->stts, 8) && Reserve(&t->stsz, 4) && Reserve(&t->stco, 4) &&
              Reserve(&t->stss, 4) && (!h26x || Reserve(&t->pts, 4)) && (!w->chunkOwner || Reserve(&w->chunkOwner->stsc, 12));
    if (!ok) return kMp4ErrRefused;
  }
  if (needMdat) {
    static const uint8_t kMdat[8] = {0, 0, 0, 0, 'm', 'd', 'a', 't'};
    if (!WriteAll(ops, w->stream, kMdat, 8)) {
      // The stream goes back to where the sample would start. The error is kept, so every later
      // write returns it.
      ops->Seek(w->stream, pos, SEEK_SET);
      w->error = kMp4ErrWrite;
      return w->error;
    }
    // Finish patches the mdat size at this offset in file mode.
    w->mdatStart = static_cast<uint32_t>(pos);
    w->mdatWritten = 1;
    pos += 8;
  }
  bool ok;
  if (h26x) {
    uint8_t len4[4];
    platform::PutBe32(len4, skip ? length - skip : length);
    ok = WriteAll(ops, w->stream, len4, 4) && WriteAll(ops, w->stream, data + skip, length - skip);
  } else {
    ok = WriteAll(ops, w->stream, data, length);
  }
  if (!ok) {
    ops->Seek(w->stream, pos, SEEK_SET);
    w->error = kMp4ErrWrite;
    return w->error;
  }
  // A header-output writer only writes the bytes; its tables and offsets are the ones built in the
  // first pass.
  if (w->mode == kMp4ModeHeaderOutput) return 0;

  // Consecutive samples of one track share a chunk. When another track writes, the previous
  // owner's chunk is closed with an stsc entry: its chunk number, its sample count, and sample
  // description 1.
  Mp4Track* owner = w->chunkOwner;
  if (owner && owner != t && owner->chunkSamples > 0) {
    Mp4BufferPut32(&owner->stsc, owner->chunkCount);
    Mp4BufferPut32(&owner->stsc, owner->chunkSamples);
    Mp4BufferPut32(&owner->stsc, 1);
    owner->chunkSamples = 0;
  }
  if (t->sampleCount == 0) {
    t->lastSampleTime = 0;
    t->runCount = 0;
    if (t->creationTime == 0) t->creationTime = NowMp4Time();
  } else {
    // Equal deltas are counted as runs, and a new delta flushes the run. Times 0, 40, 80, 120
    // leave runDelta 40 and runCount 3. Mp4TrackFinishTables then appends (4, 40), and the
    // duration becomes 160.
    uint32_t delta = rel - t->lastSampleTime;
    // A timestamp that steps back lasts no time rather than 2^32 ms.
    if (delta >= 0x80000000u) delta = 0;
    // The second sample sets the delta of the first run.
    if (t->sampleCount == 1) {
      t->runDelta = delta;
    } else if (delta != t->runDelta) {
      Append32x2(&t->stts, t->runCount, t->runDelta);
      t->runCount = 0;
      t->runDelta = delta;
    }
    t->lastSampleTime = rel;
    t->runCount += 1;
    t->duration += delta;
  }
  // stsz records the stored size, including the length prefix.
  Mp4BufferPut32(&t->stsz, bytes);
  // A new chunk, with this sample's stream offset in stco, starts whenever another track wrote
  // last.
  if (w->chunkOwner != t) {
    w->chunkOwner = t;
    Mp4BufferPut32(&t->stco, static_cast<uint32_t>(pos));
    t->chunkCount += 1;
  }
  t->chunkSamples += 1;
  if (h26x) {
    // A presentation time below the largest seen so far marks the track as reordered. Its stts and
    // ctts are then rebuilt from pts when the tables are finished.
    if (t->sampleCount > 0 && rel < t->maxPts) t->reordered = 1;
    if (t->sampleCount == 0 || rel > t->maxPts) t->maxPts = rel;
    Mp4BufferPut32(&t->pts, rel);
  }
  t->sampleCount += 1;
  // stss numbers samples from 1 and is kept only for H.264/HEVC, so other video tracks get no stss
  // box.
  if (h26x && key) Mp4BufferPut32(&t->stss, t->sampleCount);
  return 0;
}

int AddSample(Mp4Writer* w, Mp4Track* t, uint32_t timestamp, const uint8_t* data, uint32_t avail,
              uint32_t length, uint32_t key) {
  // Video tracks start at their first key frame; earlier frames are dropped without an error.
  if (Mp4IsVideoCodec(t->codec) && !t->keySeen) {
    if (key == 0) return 0;
    t->keySeen = 1;
  }
  // The first sample to get this far sets the time base for every track.
  if (!w->baseSet) {
    w->baseSet = 1;
    w->baseTimestamp = timestamp;
  }
  uint32_t rel = timestamp - w->baseTimestamp;
  // A timestamp before the base wraps to a value above 2^31 and is dropped.
  if (rel > 0x80000000u) return 0;
  w->lastSampleTime = rel;
  return StoreSample(w, t, rel, data, avail, length, key);
}

// Box helpers on the builder.
uint32_t BoxBegin(Mp4Buffer* b, const char* type) {
  uint32_t at = b->position;
  Mp4BufferPut32(b, 0);
  Mp4BufferPutType(b, type);
  return at;
}

// Patches the box size at its start with the bytes written since then. This is skipped when the
// buffer could not hold the box header.
void BoxEnd(Mp4Buffer* b, uint32_t at) {
  if (b->data && at + 4 <= b->length) platform::PutBe32(b->data + at, b->position - at);
}

void FullBoxHeader(Mp4Buffer* b, uint32_t versionFlags) { Mp4BufferPut32(b, versionFlags); }

void PutMatrix(Mp4Buffer* b) {
  for (uint32_t m : kMatrix) Mp4BufferPut32(b, m);
}

// The entry count is table bytes divided by entrySize. For stsz, a zero sample-size field comes
// first, so each sample's own size is used.
void PutTable(Mp4Buffer* b, const char* type, const Mp4Buffer& table, uint32_t entrySize, bool withSampleSize) {
  uint32_t at = BoxBegin(b, type);
  FullBoxHeader(b, 0);
  if (withSampleSize) Mp4BufferPut32(b, 0);
  Mp4BufferPut32(b, table.length / entrySize);
  Mp4BufferWrite(b, table.data, table.length);
  BoxEnd(b, at);
}

// The first 16 bytes of a sample entry: size (patched by BoxEnd), format,
// reserved, data reference index 1. Returns the entry's start.
uint32_t SampleEntryBegin(Mp4Buffer* b, const uint8_t format[4]) {
  uint32_t at = b->position;
  Mp4BufferPut32(b, 0);
  Mp4BufferWrite(b, format, 4);
  Mp4BufferZeros(b, 6);
  Mp4BufferPut16(b, 1);
  return at;
}

void PutAudioEntry(const Mp4Writer* w, const Mp4Track* t, Mp4Buffer* b) {
  uint8_t format[4] = {0, 0, 0, 0};
  if (t->codec == 2) std::memcpy(format, "alaw", 4);
  if (t->codec == 59) std::memcpy(format, "mp4a", 4);
  if (t->codec == 53 || t->codec == 54) {
    const uint8_t ms[4] = {0x6D, 0x73, 0x00, static_cast<uint8_t>(t->codec == 53 ? 0x02 : 0x11)};
    std::memcpy(format, ms, 4);
  }
  uint32_t at = SampleEntryBegin(b, format);
  Mp4BufferZeros(b, 8);
  Mp4BufferPut16(b, static_cast<uint16_t>(w->audioChannels));
  Mp4BufferPut16(b, static_cast<uint16_t>(w->audioBits));
  Mp4BufferPut16(b, 0);
  Mp4BufferPut16(b, 0);
  // The rate goes in the upper 16 bits as 16.16 fixed point, and the channel and bit counts are
  // the writer's format.
  Mp4BufferPut32(b, w->audioRate << 16);
  if (t->codec == 59) {
    uint32_t e = BoxBegin(b, "esds");
    Mp4BufferWrite(b, kEsdsBody, sizeof(kEsdsBody));
    BoxEnd(b, e);
  }
  BoxEnd(b, at);
}

void PutAvcC(const Mp4Track* t, Mp4Buffer* b) {
  uint32_t at = BoxBegin(b, "avcC");
  // avcC version 1. The profile, compatibility and level bytes are the three SPS bytes after its
  // NAL header, or 0 when the SPS is shorter. 0xFF sets 4-byte lengths and 0xE1 one SPS.
  Mp4BufferPut8(b, 1);
  for (int i = 1; i <= 3; ++i) Mp4BufferPut8(b, t->spsLen > i ? t->sps[i] : 0);
  Mp4BufferPut8(b, 0xFF);
  Mp4BufferPut8(b, 0xE1);
  Mp4BufferPut16(b, t->spsLen);
  Mp4BufferWrite(b, t->sps, t->spsLen);
  Mp4BufferPut8(b, 1);
  Mp4BufferPut16(b, t->ppsLen);
  Mp4BufferWrite(b, t->pps, t->ppsLen);
  BoxEnd(b, at);
}

void PutHvcC(const Mp4Track* t, Mp4Buffer* b) {
  Mp4HevcInfo hi = t->hevc ? *t->hevc : Mp4HevcInfo{};
  uint8_t ptl[12] = {};
  // The general profile_tier_level is the 12 bytes after the 2-byte NAL header and the byte of VPS
  // id and sub-layers. They are read with emulation prevention removed, and bytes past a short SPS
  // stay zero.
  if (t->spsLen) {
    uint8_t* raw = static_cast<uint8_t*>(std::malloc(t->spsLen));
    if (raw) {
      uint32_t n = bits::RemoveEmulation(t->sps, t->spsLen, raw);
      if (n > 3) std::memcpy(ptl, raw + 3, n - 3 < 12 ? n - 3 : 12);
      std::free(raw);
    }
  }
  uint32_t at = BoxBegin(b, "hvcC");
  Mp4BufferPut8(b, 1);
  Mp4BufferWrite(b, ptl, 12);
  Mp4BufferPut16(b, 0xF000);
  Mp4BufferPut8(b, 0xFC);
  // Each field sits in reserved bits set to one, as the hvcC layout has them.
  Mp4BufferPut8(b, static_cast<uint8_t>(0xFC | (hi.chromaFormatIdc & 3)));
  Mp4BufferPut8(b, static_cast<uint8_t>(0xF8 | (hi.bitDepthLumaMinus8 & 7)));
  Mp4BufferPut8(b, static_cast<uint8_t>(0xF8 | (hi.bitDepthChromaMinus8 & 7)));
  Mp4BufferPut16(b, 0);
  // Temporal layers, the nesting flag, and 3 in the low bits for 4-byte NAL lengths, matching
  // StoreSample's prefix.
  Mp4BufferPut8(b, static_cast<uint8_t>(((hi.temporalLayers & 7) << 3) | ((hi.temporalIdNesting & 1) << 2) | 3));
  // Three arrays follow: VPS, SPS and PPS, one unit each. 0xA0 + i is the completeness bit with
  // NAL types 32, 33 and 34.
  Mp4BufferPut8(b, 3);
  const uint8_t* units[3] = {t->vps, t->sps, t->pps};
  uint16_t lens[3] = {t->vpsLen, t->spsLen, t->ppsLen};
  for (int i = 0; i < 3; ++i) {
    Mp4BufferPut8(b, static_cast<uint8_t>(0xA0 + i));
    Mp4BufferPut16(b, 1);
    Mp4BufferPut16(b, lens[i]);
    Mp4BufferWrite(b, units[i], lens[i]);
  }
  BoxEnd(b, at);
}

void PutVideoEntry(const Mp4Track* t, Mp4Buffer* b) {
  uint8_t format[4] = {0, 0, 0, 0};
  const char* name = t->codec == 1 ? "avc1" : t->codec == 13 ? "hvc1" : t->codec == 12 ? "jpeg" : nullptr;
  if (name) std::memcpy(format, name, 4);
  uint32_t at = SampleEntryBegin(b, format);
  Mp4BufferZeros(b, 16);
  Mp4BufferPut16(b, static_cast<uint16_t>(t->width));
  Mp4BufferPut16(b, static_cast<uint16_t>(t->height));
  Mp4BufferPut32(b, 0x00480000);
  Mp4BufferPut32(b, 0x00480000);
  Mp4BufferPut32(b, 0);
  Mp4BufferPut16(b, 1);
  Mp4BufferZeros(b, 32);
  Mp4BufferPut16(b, 0x0010);
  Mp4BufferPut16(b, 0xFFFF);
  if (t->codec == 1) PutAvcC(t, b);
  if (t->codec == 13) PutHvcC(t, b);
  BoxEnd(b, at);
}

// Appends one trak box; *stcoAt receives the builder offset of its first stco entry.
void PutTrak(const Mp4Writer* w, const Mp4Track* t, Mp4Buffer* b, uint32_t* stcoAt) {
  bool video = Mp4IsVideoCodec(t->codec);
  uint32_t trak = BoxBegin(b, "trak");

  uint32_t tkhd = BoxBegin(b, "tkhd");
  // tkhd flag 1 marks the track as enabled.
  FullBoxHeader(b, 1);
  Mp4BufferPut32(b, t->creationTime);
  Mp4BufferPut32(b, t->creationTime);
  Mp4BufferPut32(b, t->trackId);
  Mp4BufferPut32(b, 0);
  Mp4BufferPut32(b, t->duration);
  Mp4BufferZeros(b, 8);
  Mp4BufferPut16(b, 0);
  Mp4BufferPut16(b, 0);
  // The volume is 1.0 (0x0100) for sound and 0 for video.
  Mp4BufferPut16(b, video ? 0 : 0x0100);
  Mp4BufferPut16(b, 0);
  PutMatrix(b);
  Mp4BufferPut32(b, video ? t->width << 16 : 0);
  Mp4BufferPut32(b, video ? t->height << 16 : 0);
  BoxEnd(b, tkhd);

  uint32_t edts = BoxBegin(b, "edts");
  uint32_t elst = BoxBegin(b, "elst");
  FullBoxHeader(b, 0);
  // One edit that spans the whole track duration.
  Mp4BufferPut32(b, 1);
  Mp4BufferPut32(b, t->duration);
  Mp4BufferPut32(b, t->reordered ? t->cttsShift : 0);  // reordered: presentation starts at the first offset
  Mp4BufferPut32(b, 0x00010000);
  BoxEnd(b, elst);
  BoxEnd(b, edts);

  uint32_t mdia = BoxBegin(b, "mdia");
  uint32_t mdhd = BoxBegin(b, "mdhd");
  FullBoxHeader(b, 0);
  Mp4BufferPut32(b, t->creationTime);
  Mp4BufferPut32(b, t->creationTime);
  // The timescale is 1000, because every time and duration in this writer is in milliseconds.
  Mp4BufferPut32(b, 1000);
  Mp4BufferPut32(b, t->duration);
  Mp4BufferPut32(b, 0);
  BoxEnd(b, mdhd);

  uint32_t hdlr = BoxBegin(b, "hdlr");
  FullBoxHeader(b, 0);
  Mp4BufferPut32(b, 0);
  Mp4BufferPutType(b, video ? "vide" : "soun");
  Mp4BufferZeros(b, 12);
  // The 13 bytes include the terminating null of the name.
  Mp4BufferWrite(b, video ? "VideoHandler" : "SoundHandler", 13);
  BoxEnd(b, hdlr);

  uint32_t minf = BoxBegin(b, "minf");
  if (video) {
    uint32_t vmhd = BoxBegin(b, "vmhd");
    FullBoxHeader(b, 1);
    Mp4BufferZeros(b, 8);
    BoxEnd(b, vmhd);
  } else {
    uint32_t smhd = BoxBegin(b, "smhd");
    FullBoxHeader(b, 0);
    Mp4BufferZeros(b, 4);
    BoxEnd(b, smhd);
  }
  uint32_t dinf = BoxBegin(b, "dinf");
  uint32_t dref = BoxBegin(b, "dref");
  FullBoxHeader(b, 0);
  Mp4BufferPut32(b, 1);
  uint32_t url = BoxBegin(b, "url ");
  // Flag 1 means the media data is in this same file.
  FullBoxHeader(b, 1);
  BoxEnd(b, url);
  BoxEnd(b, dref);
  BoxEnd(b, dinf);

  uint32_t stbl = BoxBegin(b, "stbl");
  uint32_t stsd = BoxBegin(b, "stsd");
  FullBoxHeader(b, 0);
  Mp4BufferPut32(b, 1);
  if (video) {
    PutVideoEntry(t, b);
  } else {
    PutAudioEntry(w, t, b);
  }
  BoxEnd(b, stsd);
  PutTable(b, "stts", t->stts, 8, false);
  if (t->reordered && t->ctts.length) PutTable(b, "ctts", t->ctts, 8, false);
  // A video track without sync entries (MJPEG: every sample is a key
  // sample) has no stss at all; an empty one would mean "no key sample".
  if (video && t->stss.length) PutTable(b, "stss", t->stss, 4, false);
  PutTable(b, "stsc", t->stsc, 12, false);
  PutTable(b, "stsz", t->stsz, 4, true);
  *stcoAt = b->position + 16;
  // The stco entries start 16 bytes into this box: 8 for the header, 4 for version and flags, 4
  // for the count. That is where *stcoAt was pointed, so BuildMoov can shift them in place.
  PutTable(b, "stco", t->stco, 4, false);
  BoxEnd(b, stbl);
  BoxEnd(b, minf);
  BoxEnd(b, mdia);
  BoxEnd(b, trak);
}

// Builds moov in the builder. stco entries are shifted by stcoShift.
bool BuildMoov(Mp4Writer* w, uint32_t duration, uint32_t stcoShift, uint32_t* stcoAt) {
  Mp4Buffer* b = &w->builder;
  // The builder is reused. Each build starts from empty, so the second build in header mode
  // replaces the first.
  b->position = 0;
  b->length = 0;
  uint32_t moov = BoxBegin(b, "moov");
  uint32_t mvhd = BoxBegin(b, "mvhd");
  uint32_t created = w->trackCount && w->tracks[0] ? w->tracks[0]->creationTime : 0;
  FullBoxHeader(b, 0);
  Mp4BufferPut32(b, created);
  Mp4BufferPut32(b, created);
  Mp4BufferPut32(b, 1000);
  Mp4BufferPut32(b, duration);
  Mp4BufferPut32(b, 0x00010000);
  Mp4BufferPut16(b, 0x0100);
  Mp4BufferZeros(b, 10);
  PutMatrix(b);
  Mp4BufferZeros(b, 24);
  // The next free track id, one past the last id AddTrack gave.
  Mp4BufferPut32(b, w->trackCount + 1);
  BoxEnd(b, mvhd);
  for (uint32_t i = 0; i < w->trackCount; ++i) {
    Mp4Track* t = w->tracks[i];
    if (!t || t->sampleCount == 0) continue;
    uint32_t entries = 0;
    PutTrak(w, t, b, &entries);
    stcoAt[i] = entries;
    // In the header modes the sample offsets count from the start of the sample stream. They move
    // by everything placed before the samples: ftyp 24 + moov 1500 + mdat header 8 gives a shift
    // of 1532.
    if (stcoShift) {
      for (uint32_t k = 0; k < t->stco.length / 4; ++k) {
        uint8_t* e = b->data + entries + 4 * k;
        platform::PutBe32(e, platform::GetBe32(e) + stcoShift);
      }
    }
  }
  BoxEnd(b, moov);
  // Every write above succeeded only when the buffer grew as needed.
  return b->data && b->length == b->position;
}

int Finish(Mp4Writer* w, Mp4Info* info) {
  // Errors from earlier writes are kept; failures here can only set kMp4ErrWrite.
  int err = w->error;
  *info = Mp4Info{0, 0};
  const Mp4StreamOps* ops = w->ops;
  // Header output: the header and the samples are both in the file already, so only the size and
  // the longest track duration are reported.
  if (w->mode == kMp4ModeHeaderOutput) {
    int64_t size = ops->Tell(w->stream);
    if (ops->Close(w->stream) != 0) err = kMp4ErrWrite;
    w->stream = nullptr;
    uint32_t duration = 0;
    for (uint32_t i = 0; i < w->trackCount; ++i)
      if (w->tracks[i] && w->tracks[i]->duration > duration) duration = w->tracks[i]->duration;
    *info = Mp4Info{static_cast<uint32_t>(size > 0 ? size : 0), duration};
    return err;
  }
  bool headerMode = w->mode == kMp4ModeHeaderMemory || w->mode == kMp4ModeFastStart;
  if (headerMode) {
    int64_t pos = ops->Tell(w->stream);
    // The mdat size counts the sample bytes plus the 8-byte mdat header written after moov. moov
    // is then appended to the in-memory header after ftyp.
    w->mdatSize = static_cast<uint32_t>(pos + 8);
    if (ops->Close(w->stream) != 0) err = kMp4ErrWrite;
    w->stream = w->header;
    w->header = nullptr;
    w->ops = ops = &kMp4MemStreamOps;
  } else if (w->mdatWritten) {
    int64_t pos = ops->Tell(w->stream);
    uint8_t size4[4];
    // The size written at mdatStart spans from there to the end of the samples, so it includes the
    // 8-byte header itself.
    platform::PutBe32(size4, static_cast<uint32_t>(pos - w->mdatStart));
    if (pos < 0 || ops->Seek(w->stream, w->mdatStart, SEEK_SET) < 0 || !WriteAll(ops, w->stream, size4, 4) ||
        ops->Seek(w->stream, pos, SEEK_SET) < 0)
      err = kMp4ErrWrite;
  }
  uint32_t duration = 0;
  for (uint32_t i = 0; i < w->trackCount; ++i) {
    Mp4Track* t = w->tracks[i];
    if (!t) continue;
    // Each track gets its last stts entry and closes its open chunk before moov is built.
    Mp4TrackFinishTables(t);
    if (t->duration > duration) duration = t->duration;
  }
  info->duration = duration;

  uint32_t stcoAt[kMp4MaxTracks] = {};
  int64_t moovAt = ops->Tell(w->stream);
  // The header modes build twice. The first pass measures moov, and the second shifts the offsets
  // by its length. The size does not change, because the offsets are fixed 32-bit fields.
  bool built = BuildMoov(w, duration, 0, stcoAt);
  if (built && headerMode) {
    uint32_t shift = static_cast<uint32_t>(moovAt) + w->builder.length + 8;
    built = BuildMoov(w, duration, shift, stcoAt);
  }
  if (!built || !WriteAll(ops, w->stream, w->builder.data, w->builder.length)) err = kMp4ErrWrite;
  // stcoTablePos is where each track's stco entries lie in the output.
  for (uint32_t i = 0; i < w->trackCount; ++i)
    if (w->tracks[i]) w->tracks[i]->stcoTablePos = static_cast<uint32_t>(moovAt) + stcoAt[i];

  if (headerMode) {
    uint8_t mdat[8] = {0, 0, 0, 0, 'm', 'd', 'a', 't'};
    platform::PutBe32(mdat, w->mdatSize);
    if (!WriteAll(ops, w->stream, mdat, 8)) err = kMp4ErrWrite;
    if (w->mode == kMp4ModeFastStart) {
      // Fast start writes ftyp and moov to the target, then the mdat header, then copies the
      // samples from the temporary file in 40960-byte blocks.
      Mp4Buffer* hb = MemStreamBuffer(w->stream);
      if (!WriteAll(&kMp4FileStreamOps, w->target, hb->data, hb->length)) err = kMp4ErrWrite;
      kMp4MemStreamOps.Close(w->stream);
      w->stream = nullptr;
      void* tmp = kMp4FileStreamOps.Open(w->tempPath, kMp4StreamRead);
      uint8_t* block = static_cast<uint8_t*>(std::malloc(kCopyBlock));
      if (!tmp || !block) {
        err = kMp4ErrWrite;
      } else {
        int32_t n;
        while ((n = kMp4FileStreamOps.Read(tmp, block, kCopyBlock)) > 0) {
          if (!WriteAll(&kMp4FileStreamOps, w->target, block, static_cast<uint32_t>(n))) {
            err = kMp4ErrWrite;
            break;
          }
        }
        // A read error ends the loop just as end of file does; ferror tells the two apart.
        if (std::ferror(FileStreamFile(tmp))) err = kMp4ErrWrite;
      }
      std::free(block);
      if (tmp) kMp4FileStreamOps.Close(tmp);
      int64_t size = kMp4FileStreamOps.Tell(w->target);
      info->size = static_cast<uint32_t>(size > 0 ? size : 0);
      if (kMp4FileStreamOps.Close(w->target) != 0) err = kMp4ErrWrite;
      w->target = nullptr;
      std::remove(w->tempPath);
      std::free(w->tempPath);
      w->tempPath = nullptr;
    } else {
      // Mode 1 keeps its header for a later header-output create.
      w->header = w->stream;
      w->stream = nullptr;
      w->headerClosed = 1;
    }
  } else {
    // The size is taken at the end of the file, after moov.
    int64_t size = ops->Seek(w->stream, 0, SEEK_END) < 0 ? -1 : ops->Tell(w->stream);
    info->size = static_cast<uint32_t>(size > 0 ? size : 0);
    if (ops->Close(w->stream) != 0) err = kMp4ErrWrite;
    w->stream = nullptr;
  }
  return err;
}

}  // namespace

// These ranges decide key-frame gating, the sample entry kind and which tracks the recorder treats
// as picture.
bool Mp4IsVideoCodec(uint32_t codec) { return codec == 1 || (codec >= 3 && codec <= 13); }
bool Mp4IsAudioCodec(uint32_t codec) { return codec == 2 || (codec >= 51 && codec <= 59); }

void Mp4SetClockForTesting(int64_t unixSeconds) { g_testClock.store(unixSeconds); }

void Mp4WriterSetSizeLimit(void* handle, uint64_t bytes) {
  // The default is 0xFFFFFFFF. StoreSample finishes the file before it would grow past this many
  // bytes.
  if (handle) static_cast<Mp4Writer*>(handle)->sizeLimit = bytes;
}

// Reordered samples: decode times are the presentation times in rising order, moved back by the largest
// amount a sample is shown before its decode slot; each sample's offset is its presentation time minus its
// decode time.
void RebuildReorderedTables(Mp4Track* t) {
  uint32_t n = t->pts.length / 4;
  // The rebuild runs only when every stored sample has its pts. Otherwise the tables built while
  // writing are left as they are.
  if (n < 2 || n != t->sampleCount) return;
  std::vector<uint32_t> pts(n), sorted(n);
  for (uint32_t i = 0; i < n; ++i) pts[i] = platform::GetBe32(t->pts.data + 4 * i);
  sorted = pts;
  std::sort(sorted.begin(), sorted.end());
  // For pts 0, 80, 40, 120 the sorted times are 0, 40, 80, 120, and the largest lead is 80-40 =
  // 40. This gives stts (4, 40), duration 160, and offsets 40, 80, 0, 40.
  uint32_t shift = 0;
  for (uint32_t i = 0; i < n; ++i)
    if (sorted[i] > pts[i]) shift = std::max(shift, sorted[i] - pts[i]);
  // The stts entries written while storing are discarded and rebuilt from the sorted times.
  t->stts.length = t->stts.position = 0;
  t->ctts.length = t->ctts.position = 0;
  uint32_t runCount = 0, runDelta = 0;
  for (uint32_t i = 1; i < n; ++i) {
    uint32_t delta = sorted[i] - sorted[i - 1];
    if (runCount && delta != runDelta) {
      Append32x2(&t->stts, runCount, runDelta);
      runCount = 0;
    }
    runDelta = delta;
    ++runCount;
  }
  Append32x2(&t->stts, runCount + 1, runDelta);  // the last sample lasts as long as the one before
  t->duration = sorted[n - 1] - sorted[0] + runDelta;
  t->cttsShift = shift;
  uint32_t offCount = 0, offValue = 0;
  for (uint32_t i = 0; i < n; ++i) {
    // A pts below its decode slot wraps in unsigned arithmetic, and adding shift (at least that
    // gap) brings it back to 0 or more.
    uint32_t off = pts[i] - sorted[i] + shift;
    if (offCount && off != offValue) {
      Append32x2(&t->ctts, offCount, offValue);
      offCount = 0;
    }
    offValue = off;
    ++offCount;
  }
  Append32x2(&t->ctts, offCount, offValue);
}

void Mp4TrackFinishTables(Mp4Track* t) {
  // This runs once. Finish and the recorder's fill to the picture end may both call it, and a
  // second run would append the last stts entry twice.
  if (t->tablesDone) return;
  t->tablesDone = 1;
  if (t->reordered) {
    RebuildReorderedTables(t);
  } else if (t->sampleCount > 0) {
    // The last sample lasts as long as the one before it, so that every
    // sample has an stts entry and players keep the last frame.
    uint32_t lastDelta = t->sampleCount > 1 ? t->runDelta : 0;
    Append32x2(&t->stts, t->runCount + 1, lastDelta);
    t->duration += lastDelta;
    t->runCount = 0;
  }
  // This closes the track's open chunk; StoreSample closes chunks only when another track takes
  // over.
  if (t->chunkSamples > 0) {
    Mp4BufferPut32(&t->stsc, t->chunkCount);
    Mp4BufferPut32(&t->stsc, t->chunkSamples);
    Mp4BufferPut32(&t->stsc, 1);
    t->chunkSamples = 0;
  }
}

int Mp4WriterCreate(const char* path, void* reserved, void** handle) {
  if (!handle) return kMp4ErrOpen;
  // *handle brings in either a mode number or a writer from an earlier header-in-memory create.
  // Values below 4096 that are not a mode are refused.
  uintptr_t value = reinterpret_cast<uintptr_t>(*handle);
  if (value == kMp4ModeFile || value == kMp4ModeHeaderMemory || value == kMp4ModeFastStart ||
      value == kMp4ModeSizeCount) {
    Mp4Writer* w = static_cast<Mp4Writer*>(std::calloc(1, sizeof(Mp4Writer)));
    if (!w) return kMp4ErrOpen;
    w->mode = static_cast<int32_t>(value);
    // The default limit is the largest size that 32-bit stco offsets and box sizes can reach.
    w->sizeLimit = 0xFFFFFFFFull;
    if (!Mp4BufferInit(&w->builder, 1000, 1000)) {
      FreeWriter(w);
      return kMp4ErrOpen;
    }
    switch (w->mode) {
      case kMp4ModeFile:
        w->ops = &kMp4FileStreamOps;
        w->stream = w->ops->Open(path, kMp4StreamWrite);
        if (w->stream && !WriteAll(w->ops, w->stream, kFtyp, sizeof(kFtyp))) w->error = kMp4ErrWrite;
        break;
      case kMp4ModeHeaderMemory:
        w->header = kMp4MemStreamOps.Open(nullptr, 0);
        if (w->header && WriteAll(&kMp4MemStreamOps, w->header, kFtyp, sizeof(kFtyp))) {
          w->ops = &kMp4CountStreamOps;
          w->stream = w->ops->Open(nullptr, 0);
        }
        break;
      case kMp4ModeFastStart:
        w->header = kMp4MemStreamOps.Open(nullptr, 0);
        if (path && *path && w->header && WriteAll(&kMp4MemStreamOps, w->header, kFtyp, sizeof(kFtyp))) {
          w->tempPath = MakeTempPath(path);
          w->ops = &kMp4FileStreamOps;
          if (w->tempPath) w->stream = w->ops->Open(w->tempPath, kMp4StreamWrite);
          w->target = kMp4FileStreamOps.Open(path, kMp4StreamWrite);
          // Without a target the sample stream is closed, so the creation fails below and
          // FreeWriter deletes the temporary file.
          if (!w->target && w->stream) {
            w->ops->Close(w->stream);
            w->stream = nullptr;
          }
        }
        break;
      case kMp4ModeSizeCount:
        w->ops = &kMp4CountStreamOps;
        w->stream = w->ops->Open(nullptr, 0);
        if (w->stream) WriteAll(w->ops, w->stream, kFtyp, sizeof(kFtyp));
        break;
    }
    // Every mode leaves stream null when something it needs could not be opened.
    if (!w->stream) {
      FreeWriter(w);
      return kMp4ErrOpen;
    }
    w->trackCount = 0;
    // The audio format stays 8000 Hz, 16 bits, one channel until Mp4WriterSetAudioFormat changes
    // it.
    w->audioRate = 8000;
    w->audioBits = 16;
    w->audioChannels = 1;
    *handle = w;
    return 0;
  }
  if (value < 4096) return kMp4ErrOpen;
  // A closed header-in-memory writer: write its header, then take the samples.
  Mp4Writer* w = static_cast<Mp4Writer*>(*handle);
  if (w->mode != kMp4ModeHeaderMemory || !w->headerClosed || !w->header) return kMp4ErrOpen;
  if (!path || !*path) return kMp4ErrOpen;
  void* f = kMp4FileStreamOps.Open(path, kMp4StreamWrite);
  if (!f) return kMp4ErrOpen;
  w->mode = kMp4ModeHeaderOutput;
  w->ops = &kMp4FileStreamOps;
  w->stream = f;
  Mp4Buffer* hb = MemStreamBuffer(w->header);
  if (!WriteAll(w->ops, f, hb->data, hb->length)) w->error = kMp4ErrWrite;
  kMp4MemStreamOps.Close(w->header);
  w->header = nullptr;
  // The samples come again from the start: the same ones must be dropped.
  w->baseSet = 0;
  w->chunkOwner = nullptr;
  for (uint32_t i = 0; i < w->trackCount; ++i) {
    // The same leading frames before a key frame are dropped again, so the bytes written land at
    // the offsets the header already holds.
    if (w->tracks[i]) w->tracks[i]->keySeen = 0;
  }
  return 0;
}

int Mp4WriterWriteSampleSized(uint32_t type, uint32_t timestamp, const uint8_t* data,
                              uint32_t available, uint32_t length, uint32_t key, void* handle) {
  Mp4Writer* w = static_cast<Mp4Writer*>(handle);
  // data may be null only for an empty sample.
  if (!w || (!data && length)) return kMp4ErrRefused;
  if (w->finished) return kMp4ErrFileLimit;
  if (w->error) return w->error;
  if (!w->stream) return kMp4ErrRefused;  // a closed header-in-memory writer
  // Only a counting stream may get fewer available bytes than the length; parameter sets are
  // looked for only in the available bytes.
  if (available < length && w->ops != &kMp4CountStreamOps) return kMp4ErrRefused;
  if (available > length) available = length;
  uint32_t codec = type & 0xFFFF;
  uint32_t index = type >> 16;
  Mp4Track* t = FindTrack(w, codec, index);
  if (!t) {
    // The track set of a header-output writer is fixed by the first pass, so an unknown track is
    // refused.
    if (w->mode == kMp4ModeHeaderOutput) return kMp4ErrRefused;
    if (AddTrack(w, codec, index, &t) != 0) return kMp4ErrRefused;
  }
  return AddSample(w, t, timestamp, data, available, length, key);
}

int Mp4WriterWriteSample(uint32_t type, uint32_t timestamp, const uint8_t* data, uint32_t length,
                         uint32_t key, void* handle) {
  return Mp4WriterWriteSampleSized(type, timestamp, data, length, length, key, handle);
}

int Mp4WriterNop() { return 0; }

int Mp4WriterClose(Mp4Info* info, void* handle) {
  Mp4Writer* w = static_cast<Mp4Writer*>(handle);
  if (!w) return kMp4ErrRefused;
  Mp4Info result{0, 0};
  int err = 0;
  // A writer finished at the size limit returns the info and error from that moment.
  if (w->finished) {
    result = w->finishedInfo;
    err = w->error;
  } else if (!(w->mode == kMp4ModeHeaderMemory && w->headerClosed)) {
    err = Finish(w, &result);
  }
  if (w->trackCount == 0) result = Mp4Info{0, 0};
  if (info) *info = result;
  Mp4BufferFree(&w->builder);
  // A header-in-memory writer stays allocated with its header and tracks for the header-output
  // create; only the track tables and parameter sets are freed.
  if (w->mode == kMp4ModeHeaderMemory) {
    for (uint32_t i = 0; i < w->trackCount; ++i)
      if (w->tracks[i]) FreeTrackData(w->tracks[i]);
    return err;
  }
  FreeWriter(w);
  return err;
}

int Mp4WriterGetInfo(Mp4Info* info, void* handle) {
  Mp4Writer* w = static_cast<Mp4Writer*>(handle);
  if (!w || !info) return kMp4ErrRefused;
  if (w->finished) {
    info->size = w->finishedInfo.size;
  } else {
    int64_t pos = w->stream ? w->ops->Tell(w->stream) : 0;
    info->size = static_cast<uint32_t>(pos > 0 ? pos : 0);
  }
  // The time from the time base to the latest sample, in whole seconds.
  info->duration = w->lastSampleTime / 1000;
  return 1;
}

int Mp4WriterSetAudioFormat(uint32_t rate, uint32_t bits, uint32_t channels, void* handle) {
  Mp4Writer* w = static_cast<Mp4Writer*>(handle);
  if (!w) return kMp4ErrRefused;
  // The values are stored as given. Finish reads them for the audio sample entries, and the
  // recorder reads the rate to time its A-law samples.
  w->audioRate = rate;
  w->audioBits = bits;
  w->audioChannels = channels;
  return 0;
}

const Mp4WriterOps* Mp4WriterGetOps() {
  static const Mp4WriterOps ops = {Mp4WriterCreate, Mp4WriterWriteSample, Mp4WriterNop,
                                   Mp4WriterClose, Mp4WriterGetInfo};
  return &ops;
}
