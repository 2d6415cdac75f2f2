// AVX2 edge filters in 16-bit lanes: the luma filters of one section built
// for AVX2 (h264_deblock_luma.h), the chroma filters on Cb and Cr together
// (Cb in the low 128 bits, Cr in the high ones); and the deblocking's block
// moves: the 8x8 transpose, the left-column gather and scatter and the
// macroblock stores. Each gives exactly the bytes of its plain twin.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "codecs/h264/h264_kernels.h"
#include "codecs/h264/x86/h264_deblock_luma.h"
#include "codecs/h264/x86/h264_kernels_x86.h"

namespace {

inline __m128i Load8(const uint8_t* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }
inline void Store8(uint8_t* p, __m128i v) { _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v); }

// Eight bytes from a and eight from b widened: a's in the low half, b's in the high.
inline __m256i LoadPair(const uint8_t* a, const uint8_t* b) {
  return _mm256_cvtepu8_epi16(_mm_unpacklo_epi64(Load8(a), Load8(b)));
}

// Byte k of each word in lanes 2k and 2k + 1 of its half.
inline __m256i PairLanes(uint32_t lo, uint32_t hi) {
  __m128i v = _mm_unpacklo_epi32(_mm_cvtsi32_si128(static_cast<int>(lo)), _mm_cvtsi32_si128(static_cast<int>(hi)));
  v = _mm_unpacklo_epi8(v, v);  // A's bytes doubled, then B's
  return _mm256_cvtepu8_epi16(v);
}

inline __m256i Abs16(__m256i a, __m256i b) { return _mm256_abs_epi16(_mm256_sub_epi16(a, b)); }
inline __m256i Select(__m256i mask, __m256i a, __m256i b) { return _mm256_blendv_epi8(b, a, mask); }
inline __m256i Clamp(__m256i v, __m256i lo, __m256i hi) { return _mm256_min_epi16(_mm256_max_epi16(v, lo), hi); }

// Stores both halves, clipped to 0..255. Every filtered sample lies in that
// range but p0 and q0 before their clipping; lanes left alone store the
// bytes they were loaded from.
inline void StorePair(uint8_t* a, uint8_t* b, __m256i v) {
  __m256i n = _mm256_packus_epi16(v, v);
  Store8(a, _mm256_castsi256_si128(n));
  Store8(b, _mm256_extracti128_si256(n, 1));
}

// Chroma: Cb in the low half, Cr in the high one; p rows p1 (0), p0 (8), q
// rows q0 (0), q1 (qPitch).
inline __m256i BetaPair(uint32_t betaCb, uint32_t betaCr) {
  return _mm256_set_m128i(_mm_set1_epi16(static_cast<int16_t>(betaCr & 0xFF)),
                          _mm_set1_epi16(static_cast<int16_t>(betaCb & 0xFF)));
}

// Lanes of alpha 0 stay off: no |p0 - q0| is below 0.
inline __m256i ChromaOn(__m256i a, __m256i b, __m256i p1, __m256i p0, __m256i q0, __m256i q1) {
  return _mm256_and_si256(
      _mm256_cmpgt_epi16(a, Abs16(p0, q0)),
      _mm256_and_si256(_mm256_cmpgt_epi16(b, Abs16(p1, p0)), _mm256_cmpgt_epi16(b, Abs16(q1, q0))));
}

void ChromaEdgeFilter(uint8_t* pCb, uint8_t* qCb, uint8_t* pCr, uint8_t* qCr, uint32_t alphaCb, uint32_t betaCb,
                      uint32_t alphaCr, uint32_t betaCr, const uint8_t* tc0, int qPitch) {
  if (!(alphaCb | alphaCr)) return;
  const __m256i z = _mm256_setzero_si256();
  __m256i a = PairLanes(alphaCb, alphaCr), b = BetaPair(betaCb, betaCr);
  __m256i p1 = LoadPair(pCb, pCr), p0 = LoadPair(pCb + 8, pCr + 8);
  __m256i q0 = LoadPair(qCb, qCr), q1 = LoadPair(qCb + qPitch, qCr + qPitch);
  __m256i on = ChromaOn(a, b, p1, p0, q0, q1);
  if (_mm256_testz_si256(on, on)) return;
  // Cb's four tc0 bytes, then Cr's: each byte for two lanes of its half.
  __m128i t = Load8(tc0);
  __m256i tc = _mm256_add_epi16(_mm256_cvtepu8_epi16(_mm_unpacklo_epi8(t, t)), _mm256_set1_epi16(1));
  __m256i d = _mm256_add_epi16(
      _mm256_add_epi16(_mm256_slli_epi16(_mm256_sub_epi16(q0, p0), 2), _mm256_sub_epi16(p1, q1)),
      _mm256_set1_epi16(4));
  d = _mm256_and_si256(on, Clamp(_mm256_srai_epi16(d, 3), _mm256_sub_epi16(z, tc), tc));
  StorePair(pCb + 8, pCr + 8, _mm256_add_epi16(p0, d));
  StorePair(qCb, qCr, _mm256_sub_epi16(q0, d));
}

void ChromaEdgeFilterStrong(uint8_t* pCb, uint8_t* qCb, uint8_t* pCr, uint8_t* qCr, uint32_t alphaCb,
                            uint32_t betaCb, uint32_t alphaCr, uint32_t betaCr) {
  if (!(alphaCb | alphaCr)) return;
  __m256i a = PairLanes(alphaCb, alphaCr), b = BetaPair(betaCb, betaCr);
  __m256i p1 = LoadPair(pCb, pCr), p0 = LoadPair(pCb + 8, pCr + 8);
  __m256i q0 = LoadPair(qCb, qCr), q1 = LoadPair(qCb + 8, qCr + 8);
  __m256i on = ChromaOn(a, b, p1, p0, q0, q1);
  if (_mm256_testz_si256(on, on)) return;
  const __m256i two = _mm256_set1_epi16(2);
  __m256i np0 = _mm256_srli_epi16(
      _mm256_add_epi16(_mm256_add_epi16(_mm256_slli_epi16(p1, 1), p0), _mm256_add_epi16(q1, two)), 2);
  __m256i nq0 = _mm256_srli_epi16(
      _mm256_add_epi16(_mm256_add_epi16(_mm256_slli_epi16(q1, 1), q0), _mm256_add_epi16(p1, two)), 2);
  StorePair(pCb + 8, pCr + 8, Select(on, np0, p0));
  StorePair(qCb, qCr, Select(on, nq0, q0));
}

// The block as rows 0..3 and rows 4..7 (rows 0, 1 and 4, 5 in the low
// halves, 2, 3 and 6, 7 in the high ones).
void Transpose8x8(uint8_t* block) {
  __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block));
  __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 32));
  // Bytes of rows 0 and 4, 1 and 5 interleaved (2 and 6, 3 and 7 above).
  __m256i r04 = _mm256_unpacklo_epi8(a, b), r15 = _mm256_unpackhi_epi8(a, b);
  // Columns 0..3 of rows 0, 1, 4, 5 as words 01 45 per column, columns 4..7
  // in the other; rows 2, 3, 6, 7 alike in the high halves.
  __m256i lo = _mm256_unpacklo_epi8(r04, r15), hi = _mm256_unpackhi_epi8(r04, r15);
  __m256i x = _mm256_permute2x128_si256(lo, hi, 0x20), y = _mm256_permute2x128_si256(lo, hi, 0x31);
  // Columns 0, 1 | 4, 5 and 2, 3 | 6, 7, each as a row of eight.
  __m256i c01 = _mm256_unpacklo_epi16(x, y), c23 = _mm256_unpackhi_epi16(x, y);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(block), _mm256_permute2x128_si256(c01, c23, 0x20));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(block + 32), _mm256_permute2x128_si256(c01, c23, 0x31));
}

// Two rows of 16 bytes at once, the first in the low 128 bits.
inline void StoreTwo(uint8_t* a, uint8_t* b, __m256i v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(a), _mm256_castsi256_si128(v));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(b), _mm256_extracti128_si256(v, 1));
}

// Rows y and y + 2 of the macroblock from four rows of the left and the
// right quadrant.
void StoreMbLuma(uint8_t* dst, const uint8_t* samples, int pitch) {
  for (int y = 0; y < 16; y += 4) {
    const uint8_t* row = samples + 128 * (y >> 3) + 8 * (y & 7);
    __m256i l = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row));
    __m256i r = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + 64));
    StoreTwo(dst + y * pitch, dst + (y + 2) * pitch, _mm256_unpacklo_epi64(l, r));
    StoreTwo(dst + (y + 1) * pitch, dst + (y + 3) * pitch, _mm256_unpackhi_epi64(l, r));
  }
}

// Column moves: the upper rows in the low 128 bits, the lower rows in the
// high ones, each half transposed as the SSE2 moves do.

// Four bytes of each of four rows.
inline __m128i LoadRows4x4(const uint8_t* p, ptrdiff_t pitch) {
  auto word = [](const uint8_t* q) {
    int32_t v;
    std::memcpy(&v, q, 4);
    return v;
  };
  __m128i v = _mm_cvtsi32_si128(word(p));
  v = _mm_insert_epi32(v, word(p + pitch), 1);
  v = _mm_insert_epi32(v, word(p + 2 * pitch), 2);
  return _mm_insert_epi32(v, word(p + 3 * pitch), 3);
}

inline void StoreRows4x4(uint8_t* p, ptrdiff_t pitch, __m128i v) {
  int32_t w[4] = {_mm_cvtsi128_si32(v), _mm_extract_epi32(v, 1), _mm_extract_epi32(v, 2), _mm_extract_epi32(v, 3)};
  for (int r = 0; r < 4; ++r) std::memcpy(p + r * pitch, &w[r], 4);
}

void GatherLeftColumns(const uint8_t* upper, const uint8_t* lower, uint8_t* out, int pitch) {
  const ptrdiff_t p = pitch;
  __m256i a = _mm256_set_m128i(LoadRows4x4(lower, p), LoadRows4x4(upper, p));  // rows 0..3
  __m256i b = _mm256_set_m128i(LoadRows4x4(lower + 4 * p, p), LoadRows4x4(upper + 4 * p, p));  // rows 4..7
  __m256i t0 = _mm256_unpacklo_epi8(a, b);   // rows 0/4 then 1/5
  __m256i t1 = _mm256_unpackhi_epi8(a, b);   // rows 2/6 then 3/7
  __m256i u0 = _mm256_unpacklo_epi8(t0, t1);  // rows 0, 2, 4, 6
  __m256i u1 = _mm256_unpackhi_epi8(t0, t1);  // rows 1, 3, 5, 7
  __m256i c01 = _mm256_unpacklo_epi8(u0, u1);  // columns 0 and 1, rows 0..7
  __m256i c23 = _mm256_unpackhi_epi8(u0, u1);  // columns 2 and 3
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_permute2x128_si256(c01, c23, 0x20));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32), _mm256_permute2x128_si256(c01, c23, 0x31));
}

void ScatterLeftColumns(uint8_t* upper, uint8_t* lower, const uint8_t* in, int pitch) {
  const ptrdiff_t p = pitch;
  __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
  __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 32));
  __m256i c01 = _mm256_permute2x128_si256(x, y, 0x20), c23 = _mm256_permute2x128_si256(x, y, 0x31);
  __m256i t0 = _mm256_unpacklo_epi8(c01, _mm256_srli_si256(c01, 8));  // r0c0 r0c1 r1c0 r1c1 ...
  __m256i t1 = _mm256_unpacklo_epi8(c23, _mm256_srli_si256(c23, 8));  // r0c2 r0c3 r1c2 r1c3 ...
  __m256i lo = _mm256_unpacklo_epi16(t0, t1);                          // rows 0..3, 4 bytes each
  __m256i hi = _mm256_unpackhi_epi16(t0, t1);                          // rows 4..7
  StoreRows4x4(upper, p, _mm256_castsi256_si128(lo));
  StoreRows4x4(upper + 4 * p, p, _mm256_castsi256_si128(hi));
  StoreRows4x4(lower, p, _mm256_extracti128_si256(lo, 1));
  StoreRows4x4(lower + 4 * p, p, _mm256_extracti128_si256(hi, 1));
}

// Four rows of a block a load: rows 0 and 1 from the low half, 2 and 3
// from the high one.
inline void StoreRows4(uint8_t* dst, ptrdiff_t pitch, __m256i v) {
  __m128i lo = _mm256_castsi256_si128(v), hi = _mm256_extracti128_si256(v, 1);
  const int64_t odd[2] = {_mm_extract_epi64(lo, 1), _mm_extract_epi64(hi, 1)};
  Store8(dst, lo);
  std::memcpy(dst + pitch, &odd[0], 8);
  Store8(dst + 2 * pitch, hi);
  std::memcpy(dst + 3 * pitch, &odd[1], 8);
}

void StoreMbChroma(uint8_t* dstCb, uint8_t* dstCr, const uint8_t* cb, const uint8_t* cr, int pitch) {
  const ptrdiff_t p = pitch;
  StoreRows4(dstCb, p, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cb)));
  StoreRows4(dstCb + 4 * p, p, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cb + 32)));
  StoreRows4(dstCr, p, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cr)));
  StoreRows4(dstCr + 4 * p, p, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cr + 32)));
}

}  // namespace

void H264InstallAvx2DeblockKernels(H264DecKernelTable* t) {
  t->lumaEdgeFilter = LumaEdgeFilter;
  t->lumaEdgeFilterWideQ = LumaEdgeFilterWideQ;
  t->lumaEdgeFilterStrong = LumaEdgeFilterStrong;
  t->transpose8x8 = Transpose8x8;
  t->storeMbLuma = StoreMbLuma;
  t->storeMbChroma = StoreMbChroma;
  t->gatherLeftColumns = GatherLeftColumns;
  t->scatterLeftColumns = ScatterLeftColumns;
  t->chromaEdgeFilter = ChromaEdgeFilter;
  t->chromaEdgeFilterStrong = ChromaEdgeFilterStrong;
}
