// SSE2 plane copies and border extension: rows of a block copied between
// two planes of one stride, and a plane's edge samples replicated outwards.
#include <emmintrin.h>

#include <cstring>

#include "codecs/hevc/x86/hevc_copy_rows.h"
#include "codecs/hevc/x86/hevc_x86.h"

namespace hevc {
namespace {

struct Sse2Row {
  // 16-byte pieces, then one of 8 where it fits, then bytes
  static void Copy(uint8_t* d, const uint8_t* s, int n) {
    int x = 0;
    for (; x + 16 <= n; x += 16)
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d + x),
                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + x)));
    if (x + 8 <= n) {
      _mm_storel_epi64(reinterpret_cast<__m128i*>(d + x),
                       _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + x)));
      x += 8;
    }
    for (; x < n; ++x) d[x] = s[x];
  }

  static void Fill(uint8_t* d, uint8_t v, int n) {
    const __m128i f = _mm_set1_epi8(static_cast<char>(v));
    int x = 0;
    for (; x + 16 <= n; x += 16) _mm_storeu_si128(reinterpret_cast<__m128i*>(d + x), f);
    if (x < n) std::memset(d + x, v, n - x);
  }
};

}  // namespace

void HevcSetCopySse2(HevcDspTable* t) { t->copyRows = t->copyRowsLeft = &HevcCopyRowsWith<Sse2Row>; }

void HevcSetBorderSse2(HevcDspTable* t) { t->border = &HevcExtendBordersWith<Sse2Row>; }

}  // namespace hevc
