// Motion-compensation kernels: fractional-sample interpolation of luma
// (8 taps, quarter samples) and chroma (4 taps, eighth samples), default
// bi-prediction and explicit weighted prediction, one block of one component
// per call. Intermediates are the 14-bit values of H.265; luma
// two-dimensional positions keep theirs minus 8192 so that they fit 16 bits.
#include <cstring>

#include "codecs/hevc/hevc_internal.h"
#include "codecs/hevc/hevc_tables_inline.h"

namespace hevc {
namespace {

// Row stride of every intermediate buffer, including the l0 arrays the bi kernels read; blocks are
// at most 64 wide.
constexpr int kTmpStride = 64;
// 8192 is 2^13.
constexpr int kOffset2D = 8192;

inline uint8_t Clip8(int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

// The chroma members take their fraction as an argument: fC rows 1..7.
struct ChromaCoeff {
  // Row f-1 holds the four taps of fraction f; fraction 0 is never filtered and has no row.
  int32_t c[7][4];
  constexpr ChromaCoeff() : c() {
    for (int f = 1; f < 8; ++f)
      for (int i = 0; i < 4; ++i) c[f - 1][i] = kHevcChromaFilter[f][i];
  }
};
constexpr ChromaCoeff kChroma;

// Applies the 8 taps of fraction F to s[-3*step] through s[4*step]; a step of 1 filters
// horizontally, and the row stride filters vertically.
template <int F, typename T>
inline int LumaTaps(const T* s, ptrdiff_t step) {
  int sum = 0;
  for (int i = 0; i < 8; ++i) sum += kHevcLumaFilter[F][i] * s[(i - 3) * step];
  return sum;
}

// Applies four taps to s[-step] through s[2*step].
template <typename T>
inline int ChromaTaps(const T* s, ptrdiff_t step, const int32_t* c) {
  return c[0] * s[-step] + c[1] * s[0] + c[2] * s[step] + c[3] * s[2 * step];
}

// The luma value q at every position of the block, in the convention of the
// intermediate members (two-dimensional ones minus 8192), handed to Put(x, y, q).
template <int XF, int YF, typename Put>
inline void LumaBlock(const uint8_t* src, int ss, int w, int h, int offset2D, Put put) {
  // Full-sample positions are scaled by 64 to intermediate precision. One-dimensional positions
  // keep the raw tap sum, since the filter gain is 64.
  if constexpr (XF == 0 && YF == 0) {
    for (int y = 0; y < h; ++y, src += ss)
      for (int x = 0; x < w; ++x) put(x, y, src[x] << 6);
  } else if constexpr (YF == 0) {
    for (int y = 0; y < h; ++y, src += ss)
      for (int x = 0; x < w; ++x) put(x, y, LumaTaps<XF>(src + x, 1));
  } else if constexpr (XF == 0) {
    for (int y = 0; y < h; ++y, src += ss)
      for (int x = 0; x < w; ++x) put(x, y, LumaTaps<YF>(src + x, ss));
  } else {
    // The horizontal pass covers h+7 rows, from 3 above the block to 4 below it, to feed the
    // vertical taps. Because the vertical taps sum to 64, the shift by 6 keeps the result offset2D
    // lower.
    int16_t tmp[(64 + 7) * kTmpStride];
    const uint8_t* s = src - 3 * ss;
    for (int y = 0; y < h + 7; ++y, s += ss)
      for (int x = 0; x < w; ++x)
        tmp[y * kTmpStride + x] = static_cast<int16_t>(LumaTaps<XF>(s + x, 1) - offset2D);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) put(x, y, LumaTaps<YF>(tmp + (y + 3) * kTmpStride + x, kTmpStride) >> 6);
  }
}

template <int XF, int YF>
void LumaUni(uint8_t* dst, int ds, const uint8_t* src, int ss, int w, int h) {
  if constexpr (XF == 0 && YF == 0) {
    // a missing reference stands in as the current picture itself: rows may overlap
    for (int y = 0; y < h; ++y)
      std::memmove(dst + static_cast<ptrdiff_t>(y) * ds, src + static_cast<ptrdiff_t>(y) * ss, w);
  } else {
    // Rounds the 14-bit value back to 8 bits; for example, q = 6400 gives (6432) >> 6 = 100.
    LumaBlock<XF, YF>(src, ss, w, h, 0, [&](int x, int y, int q) {
      dst[static_cast<ptrdiff_t>(y) * ds + x] = Clip8((q + 32) >> 6);
    });
  }
}

// Stores the unrounded intermediate for later bi-prediction or weighting; two-dimensional
// positions come out 8192 low.
template <int XF, int YF>
void Luma14(int16_t* dst, int ds, const uint8_t* src, int ss, int w, int h) {
  LumaBlock<XF, YF>(src, ss, w, h, kOffset2D, [&](int x, int y, int q) {
    dst[static_cast<ptrdiff_t>(y) * ds + x] = static_cast<int16_t>(q);
  });
}

template <int XF, int YF>
void LumaBi(uint8_t* dst, int ds, const uint8_t* src1, int ss, const int16_t* l0, int w, int h,
            int l0Offset) {
  // r is the rounding 64 plus 8192 for each offset input: the current position if it is
  // two-dimensional, and l0 if l0Offset is set. Both together give 64 + 16384.
  constexpr bool twoD = XF != 0 && YF != 0;
  const int r = 64 + (twoD ? kOffset2D : 0) + (l0Offset ? kOffset2D : 0);
  LumaBlock<XF, YF>(src1, ss, w, h, kOffset2D, [&](int x, int y, int q) {
    // Averages two 14-bit values down to 8 bits: their sum plus r, shifted by 7.
    dst[static_cast<ptrdiff_t>(y) * ds + x] = Clip8((l0[y * kTmpStride + x] + q + r) >> 7);
  });
}

// Chroma: kind 1 horizontal, 2 vertical, 3 two-dimensional; q as for luma
// but never offset.
template <int Kind, typename Put>
inline void ChromaBlock(const uint8_t* src, int ss, int w, int h, int fx, int fy, Put put) {
  if constexpr (Kind == 1) {
    const int32_t* c = kChroma.c[fx - 1];
    for (int y = 0; y < h; ++y, src += ss)
      for (int x = 0; x < w; ++x) put(x, y, ChromaTaps(src + x, 1, c));
  } else if constexpr (Kind == 2) {
    const int32_t* c = kChroma.c[fy - 1];
    for (int y = 0; y < h; ++y, src += ss)
      for (int x = 0; x < w; ++x) put(x, y, ChromaTaps(src + x, ss, c));
  } else {
    const int32_t* ch = kChroma.c[fx - 1];
    const int32_t* cv = kChroma.c[fy - 1];
    // The horizontal pass covers h+3 rows, starting one above the block, for the 4 vertical taps.
    int16_t tmp[(64 + 3) * kTmpStride];
    const uint8_t* s = src - ss;
    for (int y = 0; y < h + 3; ++y, s += ss)
      for (int x = 0; x < w; ++x) tmp[y * kTmpStride + x] = static_cast<int16_t>(ChromaTaps(s + x, 1, ch));
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) put(x, y, ChromaTaps(tmp + (y + 1) * kTmpStride + x, kTmpStride, cv) >> 6);
  }
}

template <int Kind>
void ChromaUniK(uint8_t* dst, int ds, const uint8_t* src, int ss, int w, int h, int fx, int fy) {
  ChromaBlock<Kind>(src, ss, w, h, fx, fy, [&](int x, int y, int q) {
    dst[static_cast<ptrdiff_t>(y) * ds + x] = Clip8((q + 32) >> 6);
  });
}
void ChromaUniH(uint8_t* d, int ds, const uint8_t* s, int ss, int w, int h, int fx) {
  ChromaUniK<1>(d, ds, s, ss, w, h, fx, 0);
}
void ChromaUniV(uint8_t* d, int ds, const uint8_t* s, int ss, int w, int h, int fy) {
  ChromaUniK<2>(d, ds, s, ss, w, h, 0, fy);
}
void ChromaUni2D(uint8_t* d, int ds, const uint8_t* s, int ss, int w, int h, int fx, int fy) {
  ChromaUniK<3>(d, ds, s, ss, w, h, fx, fy);
}

template <int Kind>
void Chroma14K(int16_t* dst, int ds, const uint8_t* src, int ss, int w, int h, int fx, int fy) {
  ChromaBlock<Kind>(src, ss, w, h, fx, fy, [&](int x, int y, int q) {
    dst[static_cast<ptrdiff_t>(y) * ds + x] = static_cast<int16_t>(q);
  });
}
void Chroma14H(int16_t* d, int ds, const uint8_t* s, int ss, int w, int h, int fx) {
  Chroma14K<1>(d, ds, s, ss, w, h, fx, 0);
}
void Chroma14V(int16_t* d, int ds, const uint8_t* s, int ss, int w, int h, int fy) {
  Chroma14K<2>(d, ds, s, ss, w, h, 0, fy);
}
void Chroma142D(int16_t* d, int ds, const uint8_t* s, int ss, int w, int h, int fx, int fy) {
  Chroma14K<3>(d, ds, s, ss, w, h, fx, fy);
}

template <int Kind>
void ChromaBiK(uint8_t* dst, int ds, const uint8_t* src1, int ss, const int16_t* l0, int w, int h, int fx,
               int fy) {
  ChromaBlock<Kind>(src1, ss, w, h, fx, fy, [&](int x, int y, int q) {
    // Chroma intermediates carry no offset, so rounding is just 64.
    dst[static_cast<ptrdiff_t>(y) * ds + x] = Clip8((l0[y * kTmpStride + x] + q + 64) >> 7);
  });
}
// The second source is at a full-sample position, scaled by 64 like the Luma14<0,0> copy that
// provides l0 in this case.
void ChromaBiCopy(uint8_t* dst, int ds, const uint8_t* src1, int ss, const int16_t* l0, int w, int h) {
  for (int y = 0; y < h; ++y, src1 += ss)
    for (int x = 0; x < w; ++x)
      dst[static_cast<ptrdiff_t>(y) * ds + x] = Clip8((l0[y * kTmpStride + x] + (src1[x] << 6) + 64) >> 7);
}
void ChromaBiH(uint8_t* d, int ds, const uint8_t* s, int ss, const int16_t* l0, int w, int h, int fx) {
  ChromaBiK<1>(d, ds, s, ss, l0, w, h, fx, 0);
}
void ChromaBiV(uint8_t* d, int ds, const uint8_t* s, int ss, const int16_t* l0, int w, int h, int fy) {
  ChromaBiK<2>(d, ds, s, ss, l0, w, h, 0, fy);
}
void ChromaBi2D(uint8_t* d, int ds, const uint8_t* s, int ss, const int16_t* l0, int w, int h, int fx,
                int fy) {
  ChromaBiK<3>(d, ds, s, ss, l0, w, h, fx, fy);
}

// Explicit weighted prediction (H.265 8.5.3.3.4.3) on intermediates; an
// intermediate with its offset flag set is 8192 below its value.
void WeightedUni(int denom, int weight, int offset, uint8_t* dst, int ds, const int16_t* src, int ss, int w,
                 int h, int srcOffset) {
  // log2Wd adds the 6-bit shift from 14-bit intermediates to 8 bits onto the weight denominator.
  const int log2Wd = denom + 6;
  // For an offset source, adding weight * 8192 gives the same weighted value as an unoffset one.
  const int f = srcOffset ? weight * kOffset2D : 0;
  const int round = log2Wd >= 1 ? 1 << (log2Wd - 1) : 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const int v = src[static_cast<ptrdiff_t>(y) * ss + x] * weight + f;
      dst[static_cast<ptrdiff_t>(y) * ds + x] =
          Clip8(log2Wd >= 1 ? ((v + round) >> log2Wd) + offset : v + offset);
    }
}

void WeightedBi(int denom, int w0, int w1, int o0, int o1, uint8_t* dst, int ds, const int16_t* s0,
                const int16_t* s1, int ss, int w, int h, int offset0, int offset1) {
  const int log2Wd = denom + 6;
  // f folds both offset restorations and the combined offset (o0 + o1 + 1) << log2Wd into one
  // constant. The shift by log2Wd + 1 then both averages and rounds.
  const int f = (offset0 ? w0 * kOffset2D : 0) + (offset1 ? w1 * kOffset2D : 0) + ((o0 + o1 + 1) << log2Wd);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const ptrdiff_t i = static_cast<ptrdiff_t>(y) * ss + x;
      dst[static_cast<ptrdiff_t>(y) * ds + x] = Clip8((s0[i] * w0 + s1[i] * w1 + f) >> (log2Wd + 1));
    }
}

template <int I>
void SetLumaPosition(HevcDspTable* t) {
  constexpr int xf = I >> 2, yf = I & 3;
  t->mcLumaUni[I] = &LumaUni<xf, yf>;
  t->mcLuma14[I] = &Luma14<xf, yf>;
  t->mcLumaBi[I] = &LumaBi<xf, yf>;
  if constexpr (I < 15) SetLumaPosition<I + 1>(t);
}

}  // namespace

void HevcSetInterKernels(HevcDspTable* t) {
  SetLumaPosition<0>(t);
  // Full-sample chroma reuses the luma copy kernels, which use no filter taps.
  t->mcChromaUniCopy = &LumaUni<0, 0>;
  t->mcChromaUniH = &ChromaUniH;
  t->mcChromaUniV = &ChromaUniV;
  t->mcChromaUni2D = &ChromaUni2D;
  t->mcChroma14Copy = &Luma14<0, 0>;
  t->mcChroma14H = &Chroma14H;
  t->mcChroma14V = &Chroma14V;
  t->mcChroma142D = &Chroma142D;
  t->mcChromaBiCopy = &ChromaBiCopy;
  t->mcChromaBiH = &ChromaBiH;
  t->mcChromaBiV = &ChromaBiV;
  t->mcChromaBi2D = &ChromaBi2D;
  // Luma and chroma share the weighted kernels.
  t->weightedUniY = t->weightedUniC = &WeightedUni;
  t->weightedBiY = t->weightedBiC = &WeightedBi;
}

}  // namespace hevc
