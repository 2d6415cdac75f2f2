// SSE4.1 intra prediction: the angular predictors (the general slots and the
// five fixed modes), planar, DC of 32x32 and the reference smoothing. A row of an angular block is two neighbouring
// reference runs weighted (32 - fact, fact), as byte pairs through maddubs;
// modes below 18 are predicted as rows and stored transposed, 8x8 at a time
// from 8x8 blocks up.
#include <smmintrin.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "codecs/hevc/hevc_tables.h"
#include "codecs/hevc/hevc_intra_edge.h"
#include "codecs/hevc/x86/hevc_x86.h"

namespace hevc {
namespace {

// kN samples of ((32 - f) * r[i] + f * r[i + 1] + 16) >> 5 into out (16-byte chunks)
template <int kN>
inline void WeightRow(const uint8_t* r, int f, uint8_t* out) {
  // A fact of 0 means the row is the reference run itself, so it is copied with no weighting.
  if (f == 0) {
    std::memcpy(out, r, kN);
    return;
  }
  // maddubs multiplies unsigned bytes by signed bytes. w puts 32 - f in the low byte and f in the
  // high byte, so each interleaved pair (r[i], r[i + 1]) yields the weighted sum; the largest
  // value, 32*255, fits in int16. For example, f 8 with 100 and 140 gives (2400 + 1120 + 16) >> 5
  // = 110.
  const __m128i w = _mm_set1_epi16(static_cast<int16_t>((f << 8) | (32 - f)));
  const __m128i rnd = _mm_set1_epi16(16);
  // Each step reads 17 bytes for 16 outputs, even for kN 4 or 8, so the caller's buffer must have
  // room past the run.
  for (int i = 0; i < kN; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r + i + 1));
    const __m128i lo = _mm_srli_epi16(_mm_add_epi16(_mm_maddubs_epi16(_mm_unpacklo_epi8(a, b), w), rnd), 5);
    const __m128i hi = _mm_srli_epi16(_mm_add_epi16(_mm_maddubs_epi16(_mm_unpackhi_epi8(a, b), w), rnd), 5);
    const __m128i v = _mm_packus_epi16(lo, hi);
    if (kN >= 16) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), v);
    } else {
      // Below kN 16, only the first kN of the 16 computed bytes are kept.
      alignas(16) uint8_t tmp[16];
      _mm_store_si128(reinterpret_cast<__m128i*>(tmp), v);
      std::memcpy(out + i, tmp, kN);
    }
  }
}

template <int kN>
void Angular(int comp, int mode, const uint8_t* top, const uint8_t* left, int stride, uint8_t* dst) {
  const int angle = kHevcIntraPredAngle[mode - 2];
  // room for the 16-byte reads past the last reference of a small block
  alignas(16) uint8_t refBuf[kN + 2 * kN + 1 + 32];
  uint8_t* ref = refBuf + kN;
  // Modes from 18 up take top as the main side and write rows directly. Lower modes take left as
  // the main side and transpose their output.
  const uint8_t* main = mode >= 18 ? top : left;
  const uint8_t* side = mode >= 18 ? left : top;
  std::memcpy(ref, main - 1, 2 * kN + 1);
  std::memset(ref + 2 * kN + 1, 0, 32);
  // last is the farthest index before the corner that any row reads. For example, kN 8 with an
  // angle of -16 gives -4, so ref[-4..-1] are filled from side.
  const int last = (kN * angle) >> 5;
  // The inverse-angle table starts at mode 11. The projected index ((x*inv + 128) >> 8) counts
  // from side[-1], the corner.
  if (angle < 0 && last < -1 && mode >= 11 && mode <= 25) {
    const int inv = kHevcInvAngle[mode - 11];
    for (int x = last; x <= -1; ++x) ref[x] = side[-1 + ((x * inv + 128) >> 8)];
  }
  if (mode >= 18) {
    for (int j = 0; j < kN; ++j) {
      // The row offset, in 1/32 steps, splits into an integer index and a fraction. For example,
      // -16 gives idx -1 and fact 16, so the row starts at ref[0] and blends it half and half with
      // ref[1].
      const int idx = ((j + 1) * angle) >> 5, fact = ((j + 1) * angle) & 31;
      WeightRow<kN>(ref + idx + 1, fact, dst + static_cast<ptrdiff_t>(j) * stride);
    }
  } else {
    // rows[j] becomes column j of the block.
    alignas(16) uint8_t rows[kN][kN];
    for (int j = 0; j < kN; ++j) {
      const int idx = ((j + 1) * angle) >> 5, fact = ((j + 1) * angle) & 31;
      WeightRow<kN>(ref + idx + 1, fact, rows[j]);
    }
    if (kN >= 8) {
      for (int by = 0; by < kN; by += 8)
        for (int bx = 0; bx < kN; bx += 8)
          HevcTranspose8x8Bytes(&rows[bx][by], kN, dst + static_cast<ptrdiff_t>(by) * stride + bx, stride);
    } else {
      // A 4x4 block is transposed one sample at a time.
      for (int i = 0; i < kN; ++i)
        for (int j = 0; j < kN; ++j) dst[static_cast<ptrdiff_t>(i) * stride + j] = rows[j][i];
    }
  }
  // Runs on the finished block, after the transpose.
  AngularEdgeFilter<kN>(comp, mode, top, left, stride, dst);
}

// Both wrappers call Angular. PredFixed fixes the mode at compile time for the fixed-mode slots.
template <int kN>
void PredAngular(int comp, int mode, const uint8_t* top, const uint8_t* left, int stride, uint8_t* dst) {
  Angular<kN>(comp, mode, top, left, stride, dst);
}
template <int kN, int kMode>
void PredFixed(int comp, uint8_t* top, uint8_t* left, int stride, uint8_t* dst) {
  Angular<kN>(comp, kMode, top, left, stride, dst);
}

// planar: per row, (kN-1-x) * left[y] + (x+1) * top[kN] + (kN-1-y) * top[x] + (y+1) * left[kN] + kN
template <int kN>
void PredPlanar(const uint8_t* top, const uint8_t* left, int stride, uint8_t* dst) {
  // The shift is log2(kN) + 1. For example, kN 4 with every reference at 100 gives (300 + 100 +
  // 300 + 100 + 4) >> 3 = 100.
  constexpr int shift = (kN == 4 ? 2 : kN == 8 ? 3 : kN == 16 ? 4 : 5) + 1;
  // kN 4 computes eight lanes with topv zero past 4 and stores four bytes. The largest 32x32 sum
  // is 2*8160 + 32, which fits int16, so the logical shift is exact.
  constexpr int kV = kN < 8 ? 8 : kN;  // lanes computed per row (the extra ones dropped)
  alignas(16) int16_t topv[kV], xl[kV], xr[kV];
  for (int x = 0; x < kV; ++x) {
    topv[x] = static_cast<int16_t>(x < kN ? top[x] : 0);
    xl[x] = static_cast<int16_t>(kN - 1 - x);
    xr[x] = static_cast<int16_t>((x + 1) * top[kN]);
  }
  for (int y = 0; y < kN; ++y) {
    const __m128i l = _mm_set1_epi16(static_cast<int16_t>(left[y]));
    const __m128i wy = _mm_set1_epi16(static_cast<int16_t>(kN - 1 - y));
    const __m128i c = _mm_set1_epi16(static_cast<int16_t>((y + 1) * left[kN] + kN));
    uint8_t* row = dst + static_cast<ptrdiff_t>(y) * stride;
    for (int x = 0; x < kV; x += 8) {
      const __m128i t = _mm_load_si128(reinterpret_cast<const __m128i*>(topv + x));
      __m128i v = _mm_mullo_epi16(_mm_load_si128(reinterpret_cast<const __m128i*>(xl + x)), l);
      v = _mm_add_epi16(v, _mm_load_si128(reinterpret_cast<const __m128i*>(xr + x)));
      v = _mm_add_epi16(v, _mm_mullo_epi16(wy, t));
      v = _mm_srli_epi16(_mm_add_epi16(v, c), shift);
      const __m128i b = _mm_packus_epi16(v, v);
      if (kN >= 8) {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(row + x), b);
      } else {
        const int32_t w = _mm_cvtsi128_si32(b);
        std::memcpy(row, &w, 4);
      }
    }
  }
}

// DC of a 32x32 block (no boundary filter at this size)
void PredDc32(int, uint8_t* top, uint8_t* left, int stride, uint8_t* dst) {
  const __m128i z = _mm_setzero_si128();
  // _mm_sad_epu8 against zero sums each 8-byte half into a 64-bit lane. The 64 references are
  // summed and rounded as (total + 32) >> 6, so all 100s give 100.
  __m128i sum = _mm_add_epi64(_mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(top)), z),
                              _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(top + 16)), z));
  sum = _mm_add_epi64(sum, _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(left)), z));
  sum = _mm_add_epi64(sum, _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(left + 16)), z));
  const int total = _mm_cvtsi128_si32(sum) + _mm_cvtsi128_si32(_mm_srli_si128(sum, 8));
  const __m128i v = _mm_set1_epi8(static_cast<char>((total + 32) >> 6));
  for (int y = 0; y < 32; ++y) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + static_cast<ptrdiff_t>(y) * stride), v);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + static_cast<ptrdiff_t>(y) * stride + 16), v);
  }
}

// [1 2 1] over samples 1 .. 2kN - 2 of one side, from an unchanged copy
template <int kN>
inline void Smooth121(uint8_t* side) {
  // Filtering from a copy means every output sees unfiltered neighbours. The 16 zero bytes cover
  // loads past the end.
  alignas(16) uint8_t in[2 * kN + 16], out[2 * kN + 16];
  std::memcpy(in, side, 2 * kN);
  std::memset(in + 2 * kN, 0, 16);
  const __m128i two = _mm_set1_epi16(2);
  // Eight outputs per step. The last step may compute past 2kN - 2, but only samples 1 to 2kN - 2
  // are copied back.
  for (int i = 1; i < 2 * kN - 1; i += 8) {
    const __m128i a = _mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + i - 1)));
    const __m128i b = _mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + i)));
    const __m128i c = _mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + i + 1)));
    const __m128i v = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(a, c), _mm_add_epi16(_mm_add_epi16(b, b), two)), 2);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(v, v));
  }
  std::memcpy(side + 1, out + 1, 2 * kN - 2);
}

template <int kN>
void SmoothRefs(int strong, int, uint8_t* left, uint8_t* top) {
  const int corner = top[-1];
  // The bilinear path applies only at 32, when strong is set, and when both sides are near linear
  // (|corner + end - 2*middle| < 8). For example, corner 0 and top[63] 64 give top[i] = i + 1.
  // top[63], left[63] and the corner keep their values.
  if (kN == 32 && strong && std::abs(corner + top[63] - 2 * top[31]) < 8 &&
      std::abs(corner + left[63] - 2 * left[31]) < 8) {
    const int t63 = top[63], l63 = left[63];
    for (int i = 0; i < 63; ++i) {
      top[i] = static_cast<uint8_t>(((63 - i) * corner + (i + 1) * t63 + 32) >> 6);
      left[i] = static_cast<uint8_t>(((63 - i) * corner + (i + 1) * l63 + 32) >> 6);
    }
    return;
  }
  // The new corner, top[0] and left[0] need the unfiltered corner and neighbours, so they are
  // computed before Smooth121 rewrites index 1. They are stored afterwards, over whatever
  // Smooth121 left at index 0.
  const int t0 = top[0], l0 = left[0];
  const uint8_t c = static_cast<uint8_t>((l0 + 2 * corner + t0 + 2) >> 2);
  const uint8_t nt0 = static_cast<uint8_t>((corner + 2 * t0 + top[1] + 2) >> 2);
  const uint8_t nl0 = static_cast<uint8_t>((corner + 2 * l0 + left[1] + 2) >> 2);
  Smooth121<kN>(top);
  Smooth121<kN>(left);
  top[0] = nt0;
  left[0] = nl0;
  top[-1] = left[-1] = c;
}

}  // namespace

// Slots 0 to 3 are sizes 4, 8, 16 and 32. dc sets only slot 3, and smooth slots 0 to 2 take sizes
// 8, 16 and 32.
void HevcSetIntraSse41(HevcDspTable* t) {
#define SET4(slots, fn)  \
  t->slots[0] = &fn<4>;  \
  t->slots[1] = &fn<8>;  \
  t->slots[2] = &fn<16>; \
  t->slots[3] = &fn<32>
#define SETM(slots, m)             \
  t->slots[0] = &PredFixed<4, m>;  \
  t->slots[1] = &PredFixed<8, m>;  \
  t->slots[2] = &PredFixed<16, m>; \
  t->slots[3] = &PredFixed<32, m>
  SET4(planar, PredPlanar);
  SET4(angular, PredAngular);
  // The fixed-mode slots run the same Angular code with the mode as a template argument.
  SETM(vertical, 26);
  SETM(horizontal, 10);
  SETM(mode34, 34);
  SETM(mode2, 2);
  SETM(mode18, 18);
  t->dc[3] = &PredDc32;
  t->smooth[0] = &SmoothRefs<8>;
  t->smooth[1] = &SmoothRefs<16>;
  t->smooth[2] = &SmoothRefs<32>;
#undef SET4
#undef SETM
}

}  // namespace hevc
