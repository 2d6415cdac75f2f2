// AVX plane copies and border extension: rows of a block copied between
// two planes of one stride, and a plane's edge samples replicated outwards.
#include <immintrin.h>

#include <cstring>

#include "codecs/hevc/x86/hevc_copy_rows.h"
#include "codecs/hevc/x86/hevc_x86.h"

namespace hevc {
namespace {

struct AvxRow {
  // 32-byte pieces, then one of 16 and one of 8 where they fit, then bytes
  static void Copy(uint8_t* d, const uint8_t* s, int n) {
    int x = 0;
    for (; x + 32 <= n; x += 32)
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + x),
                          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + x)));
    if (x + 16 <= n) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d + x),
                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + x)));
      x += 16;
    }
    if (x + 8 <= n) {
      _mm_storel_epi64(reinterpret_cast<__m128i*>(d + x),
                       _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + x)));
      x += 8;
    }
    for (; x < n; ++x) d[x] = s[x];
  }

  static void Fill(uint8_t* d, uint8_t v, int n) {
    const __m256i f = _mm256_set1_epi8(static_cast<char>(v));
    int x = 0;
    for (; x + 32 <= n; x += 32) _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + x), f);
    if (x < n) std::memset(d + x, v, n - x);
  }
};

}  // namespace

void HevcSetCopyAvx(HevcDspTable* t) { t->copyRows = &HevcCopyRowsWith<AvxRow>; }

void HevcSetBorderAvx(HevcDspTable* t) { t->border = &HevcExtendBordersWith<AvxRow>; }

}  // namespace hevc
