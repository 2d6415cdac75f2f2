/*
 * Growable byte buffer with a write position and a high-water length. The big-endian put helpers
 * and the zero filler all go through Mp4BufferWrite, which grows the buffer in whole steps. The
 * file also holds the message text for the MP4 result codes. Callers may move position back to
 * overwrite earlier bytes, such as a box size, without losing length.
 */
#include "media/mp4/mp4_buffer.h"

#include <cstdlib>
#include <cstring>

bool Mp4BufferInit(Mp4Buffer* b, uint32_t capacity, uint32_t step) {
  std::memset(b, 0, sizeof(*b));
  // A step of 0 would divide by zero in the growth formula of Mp4BufferWrite, so it becomes 1.
  b->step = step ? step : 1;
  if (capacity) {
    b->data = static_cast<uint8_t*>(std::malloc(capacity));
    if (!b->data) return false;
    b->capacity = capacity;
  }
  return true;
}

void Mp4BufferFree(Mp4Buffer* b) {
  std::free(b->data);
  std::memset(b, 0, sizeof(*b));
}

bool Mp4BufferWrite(Mp4Buffer* b, const void* src, uint32_t n) {
  // The end is computed in 64 bits so that position plus n cannot wrap: position 0xFFFFFFF0 with n
  // 32 gives 0x100000010, which the 32-bit capacity check below refuses.
  uint64_t end = uint64_t{b->position} + n;
  if (end > b->capacity) {
    // This rounds past the end to the next multiple of step: end 2050 with step 2048 gives
    // (1+1)*2048 = 4096. An end that is an exact multiple still gets one step more.
    uint64_t cap = (end / b->step + 1) * b->step;
    if (cap > 0xFFFFFFFFull) return false;
    uint8_t* grown = static_cast<uint8_t*>(std::realloc(b->data, cap));
    if (!grown) return false;
    b->data = grown;
    b->capacity = static_cast<uint32_t>(cap);
  }
  if (n) std::memcpy(b->data + b->position, src, n);
  b->position = static_cast<uint32_t>(end);
  // Length keeps the highest position ever reached, so writing after stepping back does not shrink
  // the buffer.
  if (b->position > b->length) b->length = b->position;
  return true;
}

bool Mp4BufferPut32(Mp4Buffer* b, uint32_t v) {
  uint8_t t[4];
  platform::PutBe32(t, v);
  return Mp4BufferWrite(b, t, 4);
}

bool Mp4BufferPut16(Mp4Buffer* b, uint16_t v) {
  uint8_t t[2];
  platform::PutBe16(t, v);
  return Mp4BufferWrite(b, t, 2);
}

bool Mp4BufferPut8(Mp4Buffer* b, uint8_t v) { return Mp4BufferWrite(b, &v, 1); }

bool Mp4BufferPutType(Mp4Buffer* b, const char* fourcc) { return Mp4BufferWrite(b, fourcc, 4); }

bool Mp4BufferZeros(Mp4Buffer* b, uint32_t n) {
  static const uint8_t kZeros[64] = {};
  // The zeros are copied from a 64-byte block in pieces, so any count needs no allocation. The
  // first failed write stops the loop and leaves what was already written.
  while (n) {
    uint32_t k = n < sizeof(kZeros) ? n : static_cast<uint32_t>(sizeof(kZeros));
    if (!Mp4BufferWrite(b, kZeros, k)) return false;
    n -= k;
  }
  return true;
}

const char* Mp4ErrorText(int code) {
  switch (code) {
    case kMp4Ok: return "no error";
    case kMp4ErrRefused: return "frame or track refused";
    case kMp4ErrMalformed: return "a box is missing or malformed";
    case kMp4ErrBufferSmall: return "buffer too small";
    case kMp4ErrNoSample: return "no sample left";
    case kMp4ErrOpen: return "the file cannot be opened";
    case kMp4ErrWrite: return "a write failed (disk full or I/O error)";
    case kMp4ErrFileLimit: return "the file reached its 4 GiB limit";
    case kMp4ErrPictureSize:
      return "the SPS cannot be read or its picture size is above 65535";
    default: return "unknown error";
  }
}
