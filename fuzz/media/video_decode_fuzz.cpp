// The decode front's frame path on hostile frames: records of (codec selector, 16-bit length, bytes) fed to
// one decoder, which switches engines as the codec changes, as a channel's decoder does. Every picture
// handed out as valid is read at the far end of each of its planes. Records that announce a picture larger
// than kMaxPixels are skipped: large pictures only cost allocation and clearing, and slow the search.
//
// Engines are kept from input to input. The front makes an H.264 or HEVC engine at each codec switch and
// picture size, and making one (megabytes of buffers, four worker threads) costs far more than most inputs
// take to decode. The target is linked with the front's create and delete calls of both engines wrapped
// (the linker's --wrap, on their C++ names, see CMakeLists.txt): a deleted engine goes on a shelf, idle,
// with the memory its pictures lie in poisoned for AddressSanitizer, so that a picture read after its
// engine's delete is still reported; a create with the record of a shelved engine takes it back made anew,
// in the state of a new one, buffers cleared (H264DecRecreate, HevcRecreate). So each input meets engines
// as new ones would, and a crash shows from its one input.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "codecs/h264/h264_internal.h"
#include "codecs/h264/h264_recreate.h"
#include "codecs/hevc/hevc_internal.h"
#include "codecs/hevc/hevc_recreate.h"
#include "media/video/video_decoder.h"

#if defined(__SANITIZE_ADDRESS__)
#define FRONT_FUZZ_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FRONT_FUZZ_ASAN 1
#endif
#endif
#ifdef FRONT_FUZZ_ASAN
#include <sanitizer/asan_interface.h>
// The size malloc gave a block (GCC ships no header for it).
extern "C" size_t __sanitizer_get_allocated_size(const volatile void* p);
#endif

extern "C" {
H264DecContext* __real__Z14H264Dec_CreatePK12H264DecParam(const H264DecParam* param);
void __real__Z15H264Dec_DestroyP14H264DecContext(H264DecContext* ctx);
int32_t __real__Z13IH265D_CreatePPvP16IH265D_InitParam(IH265D_HANDLE* handle, IH265D_InitParam* param);
int32_t __real__Z13IH265D_DeletePv(IH265D_HANDLE handle);
}

namespace {

// Shelved engines per codec; the longest shelved is deleted when one more comes.
constexpr size_t kShelved = 8;

void Poison(void* p, size_t n, bool poison) {
#ifdef FRONT_FUZZ_ASAN
  if (!p) return;
  if (poison)
    __asan_poison_memory_region(p, n);
  else
    __asan_unpoison_memory_region(p, n);
#else
  (void)p, (void)n, (void)poison;
#endif
}

// The frame buffers and the deinterlaced picture: where an H.264 picture's planes lie. Its workers are waited
// for first: nothing writes the buffers while they are poisoned.
void PoisonH264(H264DecContext* ctx, bool poison) {
  if (poison) H264DecWaitWorkers(ctx);
  const size_t bytes = size_t{ctx->bufferMbs} * 384;
  for (uint32_t b = 0; b < ctx->numBuffers; ++b) Poison(ctx->frameBuffers[b], bytes, poison);
  Poison(ctx->deinterlaceBuffer, bytes, poison);
}

// Every block of the handle's pool, pictures among them (the front allocates with malloc).
void PoisonHevc(IH265D_HANDLE h, bool poison) {
#ifdef FRONT_FUZZ_ASAN
  const hevc::HevcMemPool& pool = static_cast<hevc::HevcDecoder*>(h)->stPool;
  for (int i = 0; i < pool.iCount; ++i)
    Poison(pool.apBlocks[i], __sanitizer_get_allocated_size(pool.apBlocks[i]), poison);
#else
  (void)h, (void)poison;
#endif
}

bool SameRecord(const H264DecParam& a, const H264DecParam& b) {
  return a.reserved0 == b.reserved0 && a.reserved1 == b.reserved1 && a.widthMbs == b.widthMbs &&
         a.heightMbs == b.heightMbs && a.refFrames == b.refFrames && a.flags == b.flags &&
         a.reserved2 == b.reserved2;
}

// All but the channel, which the front counts up at each create.
bool SameRecord(const IH265D_InitParam& a, const IH265D_InitParam& b) {
  return a.iMaxWidth == b.iMaxWidth && a.iMaxHeight == b.iMaxHeight && a.iMaxRefNum == b.iMaxRefNum &&
         a.eThreadType == b.eThreadType && a.eOutputOrder == b.eOutputOrder && a.iReserved == b.iReserved &&
         a.MallocFxn == b.MallocFxn && a.FreeFxn == b.FreeFxn && a.MessageFxn == b.MessageFxn;
}

// What making a shelved engine anew came to.
enum class Remade { kTaken, kRefused, kGone };

// Engines the front holds (live) or has deleted (shelved, oldest first), with the record each was made from.
template <class Engine, class Record>
struct Engines {
  struct Entry {
    Engine engine;
    Record record;
  };
  void (*poison)(Engine, bool);
  void (*destroy)(Engine);  // the engine's own delete
  std::vector<Entry> live, shelved;

  // A shelved engine of the record, made anew by remake (refused: it stays shelved; gone: the failure
  // deleted it), or null.
  template <class Remake>
  Engine Take(const Record& record, Remake remake) {
    for (size_t i = 0; i < shelved.size(); ++i) {
      if (!SameRecord(shelved[i].record, record)) continue;
      Engine e = shelved[i].engine;
      poison(e, false);
      const Remade r = remake(e);
      if (r == Remade::kRefused) {
        poison(e, true);
        continue;
      }
      shelved.erase(shelved.begin() + static_cast<ptrdiff_t>(i));
      if (r == Remade::kGone) break;
      live.push_back({e, record});
      return e;
    }
    return Engine{};
  }

  // Shelves a live engine; false for one the target did not make.
  bool Shelve(Engine e) {
    for (size_t i = 0; i < live.size(); ++i) {
      if (live[i].engine != e) continue;
      poison(e, true);
      shelved.push_back(live[i]);
      live.erase(live.begin() + static_cast<ptrdiff_t>(i));
      if (shelved.size() > kShelved) {
        poison(shelved.front().engine, false);
        destroy(shelved.front().engine);
        shelved.erase(shelved.begin());
      }
      return true;
    }
    return false;
  }
};

Engines<H264DecContext*, H264DecParam>& H264Engines() {
  static auto* e = new Engines<H264DecContext*, H264DecParam>{
      PoisonH264, __real__Z15H264Dec_DestroyP14H264DecContext, {}, {}};
  return *e;
}

Engines<IH265D_HANDLE, IH265D_InitParam>& HevcEngines() {
  static auto* e = new Engines<IH265D_HANDLE, IH265D_InitParam>{
      PoisonHevc, [](IH265D_HANDLE h) { __real__Z13IH265D_DeletePv(h); }, {}, {}};
  return *e;
}

}  // namespace

extern "C" {

H264DecContext* __wrap__Z14H264Dec_CreatePK12H264DecParam(const H264DecParam* param) {
  auto& e = H264Engines();
  if (!param) return __real__Z14H264Dec_CreatePK12H264DecParam(param);
  if (H264DecContext* ctx = e.Take(*param, [param](H264DecContext* c) {
        return H264DecRecreate(c, param) ? Remade::kTaken : Remade::kRefused;
      }))
    return ctx;
  H264DecContext* ctx = __real__Z14H264Dec_CreatePK12H264DecParam(param);
  if (ctx) e.live.push_back({ctx, *param});
  return ctx;
}

void __wrap__Z15H264Dec_DestroyP14H264DecContext(H264DecContext* ctx) {
  if (!H264Engines().Shelve(ctx)) __real__Z15H264Dec_DestroyP14H264DecContext(ctx);
}

int32_t __wrap__Z13IH265D_CreatePPvP16IH265D_InitParam(IH265D_HANDLE* handle, IH265D_InitParam* param) {
  auto& e = HevcEngines();
  if (!handle || !param) return __real__Z13IH265D_CreatePPvP16IH265D_InitParam(handle, param);
  const IH265D_InitParam asked = *param;
  if (IH265D_HANDLE h = e.Take(asked, [param](IH265D_HANDLE k) {
        const int32_t rc = HevcRecreate(k, param);
        if (rc == IH265D_OK) return Remade::kTaken;
        return rc == IH265D_ERR_MALLOC || rc == IH265D_ERR_THREADPOOL ? Remade::kGone : Remade::kRefused;
      })) {
    *handle = h;
    return IH265D_OK;
  }
  const int32_t rc = __real__Z13IH265D_CreatePPvP16IH265D_InitParam(handle, param);
  if (rc == IH265D_OK) e.live.push_back({*handle, asked});
  return rc;
}

int32_t __wrap__Z13IH265D_DeletePv(IH265D_HANDLE h) {
  return HevcEngines().Shelve(h) ? IH265D_OK : __real__Z13IH265D_DeletePv(h);
}

}  // extern "C"

namespace {

constexpr int64_t kMaxPixels = 128 * 128;

bool Large(int32_t w, int32_t h) { return int64_t{w} * h > kMaxPixels; }

// Whether a parameter set or JPEG frame header in a frame of the codec announces a large picture.
bool AnnouncesLargePicture(int32_t codec, const uint8_t* data, uint32_t len) {
  for (uint32_t i = 0; i + 4 < len; ++i) {
    int32_t w = 0, h = 0, refs = 0;
    if (codec == kVideoCodecMjpeg) {
      // Start-of-frame markers (C0..CF but DHT C4, JPG C8 and DAC CC): height, then width.
      uint8_t m = data[i + 1];
      if (data[i] == 0xFF && m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC && i + 8 < len &&
          Large(data[i + 7] << 8 | data[i + 8], data[i + 5] << 8 | data[i + 6]))
        return true;
    } else if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 0 && data[i + 3] == 1) {
      if (codec == kVideoCodecH264) {
        H264SpsPictureSize(data + i, len - i, &w, &h, true);  // the cropped size, for the parser's sake
        if (H264SpsPictureSize(data + i, len - i, &w, &h) && Large(w, h)) return true;
      } else if (HevcSpsPictureSize(len - i, data + i, &w, &h, &refs) && Large(w, h)) {
        return true;
      }
    }
  }
  return false;
}

void Touch(const uint8_t* plane, int32_t rows, int32_t rowBytes, int32_t stride) {
  volatile uint8_t sink = plane[0];
  sink = plane[static_cast<size_t>(rows - 1) * stride + rowBytes - 1];
  (void)sink;
}

void TouchPicture(const VideoPicture& p) {
  if (p.width <= 0 || p.height <= 0) std::abort();
  if (p.format == kPictureI420) {
    Touch(p.y, p.height, p.width, p.lumaStride);
    Touch(p.u, (p.height + 1) / 2, (p.width + 1) / 2, p.chromaStride);
    Touch(p.v, (p.height + 1) / 2, (p.width + 1) / 2, p.chromaStride);
    return;
  }
  int32_t bytes = p.format == kPictureRgb32 ? 4 : p.format == kPictureRgb24 ? 3 : 2;
  Touch(p.y, p.height, p.width * bytes, p.lumaStride);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int32_t kCodecs[4] = {kVideoCodecH264, kVideoCodecHevc, kVideoCodecMjpeg, kVideoCodecJif};
  CVideoDecoder decoder;
  VideoPicture picture;
  size_t at = 0;
  int frames = 0;
  while (at + 3 <= size && frames++ < 64) {
    int32_t codec = kCodecs[data[at] & 3];
    uint32_t len = uint32_t{data[at + 1]} << 8 | data[at + 2];
    at += 3;
    if (len > size - at) len = static_cast<uint32_t>(size - at);
    const uint8_t* frame = data + at;
    at += len;
    if (AnnouncesLargePicture(codec, frame, len)) continue;
    if (decoder.Codec() != codec) {
      decoder.Close();
      decoder.SetCodec(codec);
    }
    // A picture left over from the previous frame must not be handed back as valid.
    decoder.Decode(frame, len, &picture);
    if (picture.valid) TouchPicture(picture);
  }
  return 0;
}
