// Dequantisation, inverse transforms with the add to the prediction, and the
// residual step that chooses between them.
#include "codecs/hevc/hevc_internal.h"
#include "codecs/hevc/hevc_tables.h"

namespace hevc {
namespace {

// Clamps to the int16 range. The dequantisers and the first transform stage store through it, so
// an out-of-range value saturates instead of wrapping.
inline int16_t Sat16(int64_t v) { return static_cast<int16_t>(v < -32768 ? -32768 : v > 32767 ? 32767 : v); }
// Clamps a prediction-plus-residual sum to a byte sample.
inline uint8_t Clip8(int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

// Scales the first count coefficients, in raster order, by one factor for every position; the
// caller builds that factor as the level scale shifted left by qp / 6. The shift kLog2 - 1 is four
// less than DequantScaled's kLog2 + 3, so the result equals that kernel with every factor sixteen
// times larger. Example with kLog2 2 (s 1), factor 40 and level 3: (120 + 1) >> 1 = 60.
template <int kLog2>
void DequantFlat(int count, int factor, int16_t* coeff) {
  constexpr int s = kLog2 - 1;
  for (int i = 0; i < count; ++i) coeff[i] = Sat16((static_cast<int64_t>(factor) * coeff[i] + (1 << (s - 1))) >> s);
}

// factor[i] already holds the matrix entry times the level scale for qp % 6. qpPer (qp / 6) is
// applied as a left shift before the rounded right shift by kLog2 + 3.
template <int kLog2>
void DequantScaled(int count, const int16_t* factor, int qpPer, int16_t* coeff) {
  constexpr int s = kLog2 + 3;
  for (int i = 0; i < count; ++i) {
    int64_t v = (static_cast<int64_t>(coeff[i]) * factor[i]) << qpPer;
    coeff[i] = Sat16((v + (1 << (s - 1))) >> s);
  }
}

// One 1-D inverse transform of n values with the given step between them;
// inputs from `count` on are zero. The sums fit 32 bits: at most 32 products
// of a 16-bit value and a coefficient below 91.
template <int kN>
void Inverse1D(const int32_t* in, int32_t* out, int count) {
  // The 32-wide matrix serves every size: input k uses matrix row k * step and only that row's
  // first kN entries. For kN 8 the step is 4, so the rows used are 0, 4, 8 and so on.
  constexpr int step = 32 / kN;
  for (int i = 0; i < kN; ++i) out[i] = 0;
  for (int k = 0; k < count; ++k) {
    const int32_t v = in[k];
    // A zero input adds nothing, so its kN multiplies are skipped.
    if (!v) continue;
    const int8_t* m = &kHevcDctMatrix[(k * step) * 32];
    for (int i = 0; i < kN; ++i) out[i] += m[i] * v;
  }
}

// One 1-D pass, either the DCT of size kN or, with dst4, the 4-point DST, where out[i] is the sum
// over k of kHevcDstMatrix[k][i] * in[k]. The DST reads all four inputs and ignores count. Only
// Dst4Add sets dst4, and it does so with kN 4.
template <int kN>
void Stage(const int32_t* in, int32_t* out, bool dst4, int count) {
  if (!dst4) return Inverse1D<kN>(in, out, count);
  for (int i = 0; i < 4; ++i) {
    int32_t sum = 0;
    for (int k = 0; k < 4; ++k) sum += kHevcDstMatrix[k * 4 + i] * in[k];
    out[i] = sum;
  }
}

// A lone level at (0, 0): every residual of the DCT is the same value.
template <int kN>
bool DcOnly(const int16_t* coeff, int numCols, int numRows) {
  // Callers pass the number of rows up to the last level, so a single row means every level sits
  // in row 0. The level at (0, 0) may itself be zero, in which case nothing is added.
  if (numRows != 1) return false;
  for (int x = 1; x < numCols; ++x)
    if (coeff[x]) return false;
  return true;
}

// Runs both stages with weight 64 and the same roundings and shifts as Transform2D. For example,
// dc 100 gives first = (6400 + 64) >> 7 = 50 and r = (3200 + 2048) >> 12 = 1, which is then added
// to all kN x kN samples.
template <int kN>
void DcAdd(int stride, int16_t dc, uint8_t* dst) {
  const int first = Sat16((64 * static_cast<int64_t>(dc) + 64) >> 7);
  const int r = static_cast<int>((64 * static_cast<int64_t>(first) + 2048) >> 12);
  for (int y = 0; y < kN; ++y) {
    uint8_t* row = dst + static_cast<ptrdiff_t>(y) * stride;
    for (int i = 0; i < kN; ++i) row[i] = Clip8(row[i] + r);
  }
}

// Works in place on coeff (kN x kN, row-major) and adds the result to dst. Columns from numCols on
// and rows from rows on count as zero. The column pass touches only the first numCols columns and
// reads only their first rows entries. The row pass gives Stage numCols as its count, so columns
// that were never transformed are never read.
template <int kN>
void Transform2D(int stride, int16_t* coeff, uint8_t* dst, int numCols, int rows, bool dst4) {
  if (numCols > kN) numCols = kN;
  if (rows > kN) rows = kN;
  // The DST has no flat shortcut, so only the DCT takes the DC path.
  if (!dst4 && DcOnly<kN>(coeff, numCols, rows)) return DcAdd<kN>(stride, coeff[0], dst);
  int32_t in[kN], out[kN];
  // columns: coefficients down a column, first stage, 7-bit shift, 16-bit clip
  for (int x = 0; x < numCols; ++x) {
    // Each column is copied out whole before its kN outputs are written back over it, which lets
    // the pass run in place.
    for (int k = 0; k < kN; ++k) in[k] = k < rows ? coeff[k * kN + x] : 0;
    Stage<kN>(in, out, dst4, rows);
    for (int i = 0; i < kN; ++i) coeff[i * kN + x] = Sat16((static_cast<int64_t>(out[i]) + 64) >> 7);
  }
  // rows: second stage, 12-bit shift, add and clip
  for (int y = 0; y < kN; ++y) {
    for (int k = 0; k < kN; ++k) in[k] = coeff[y * kN + k];
    Stage<kN>(in, out, dst4, numCols);
    uint8_t* row = dst + static_cast<ptrdiff_t>(y) * stride;
    for (int i = 0; i < kN; ++i) row[i] = Clip8(row[i] + static_cast<int>((static_cast<int64_t>(out[i]) + 2048) >> 12));
  }
}

// The 4 and 8 sizes ignore the column count and transform every column.
void Dst4Add(int stride, int16_t* coeff, uint8_t* dst, int, int rows) { Transform2D<4>(stride, coeff, dst, 4, rows, true); }
void Dct4Add(int stride, int16_t* coeff, uint8_t* dst, int, int rows) { Transform2D<4>(stride, coeff, dst, 4, rows, false); }
void Dct8Add(int stride, int16_t* coeff, uint8_t* dst, int, int rows) { Transform2D<8>(stride, coeff, dst, 8, rows, false); }
void Dct16Add(int stride, int16_t* coeff, uint8_t* dst, int cols, int rows) {
  Transform2D<16>(stride, coeff, dst, cols, rows, false);
}
void Dct32Add(int stride, int16_t* coeff, uint8_t* dst, int cols, int rows) {
  Transform2D<32>(stride, coeff, dst, cols, rows, false);
}

// Always works on a 4x4 block and ignores both size arguments. Each residual is (coeff + 16) >> 5,
// so a coefficient of 100 gives 3.
void TransformSkipAdd(int stride, int16_t* coeff, uint8_t* dst, int, int) {
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) {
      uint8_t* d = dst + static_cast<ptrdiff_t>(y) * stride + x;
      *d = Clip8(*d + ((coeff[y * 4 + x] + 16) >> 5));
    }
}

}  // namespace

// Fills the kernel slots indexed by log2 of the block size minus 2, from 0 for 4x4 to 3 for 32x32.
// HevcReconstructResidual computes the same index as sizeIdx.
void HevcSetTransformKernels(HevcDspTable* t) {
  t->dequantScaled[0] = &DequantScaled<2>;
  t->dequantScaled[1] = &DequantScaled<3>;
  t->dequantScaled[2] = &DequantScaled<4>;
  t->dequantScaled[3] = &DequantScaled<5>;
  t->dequantFlat[0] = &DequantFlat<2>;
  t->dequantFlat[1] = &DequantFlat<3>;
  t->dequantFlat[2] = &DequantFlat<4>;
  t->dequantFlat[3] = &DequantFlat<5>;
  t->dst4 = &Dst4Add;
  t->dct[0] = &Dct4Add;
  t->dct[1] = &Dct8Add;
  t->dct[2] = &Dct16Add;
  t->dct[3] = &Dct32Add;
  t->transformSkip = &TransformSkipAdd;
}

void HevcReconstructResidual(HevcDecoder* dec, const HevcResidualParams* p, int stride, int16_t* coeff, uint8_t* dst) {
  const int n = 1 << p->iLog2TrafoSize;
  const HevcPps* pps = dec->pPps;
  // rows below the last level's row hold nothing (and are not cleared)
  const int rows = ((p->iNumCoeffPos - 1) >> p->iLog2TrafoSize) + 1;
  // Bypass adds the coefficients unscaled and untransformed, across the full width of the first
  // rows rows.
  if (pps->transquant_bypass_enabled_flag && p->ucTransquantBypass) {
    for (int y = 0; y < rows; ++y)
      for (int x = 0; x < n; ++x) {
        uint8_t* d = dst + static_cast<ptrdiff_t>(y) * stride + x;
        *d = Clip8(*d + coeff[y * n + x]);
      }
    return;
  }
  const int sizeIdx = p->iLog2TrafoSize - 2;
  // A negative qp is treated as 0, which keeps qp % 6 and qp / 6 usable as table indexes and
  // shifts.
  const int qp = p->iQp < 0 ? 0 : p->iQp;
  if (!dec->pSps->scaling_list_enabled_flag) {
    dec->stDsp.dequantFlat[sizeIdx](p->iNumCoeffPos, kHevcLevelScale[qp % 6] << (qp / 6), coeff);
  } else {
    // At 32x32 the ids fold onto two matrices: 3 and up become 1, the rest become 0. Each (matrix,
    // qp % 6) pair owns n*n factors. For example, an 8x8 block with matrix 2 and qp 29 starts at
    // (2*6 + 5)*64 = 1088, with qpPer 4.
    int m = p->iMatrixId;
    if (sizeIdx == 3) m = m >= 3 ? 1 : 0;
    const int16_t* f = pps->factor[sizeIdx] + (m * 6 + qp % 6) * n * n;
    dec->stDsp.dequantScaled[sizeIdx](p->iNumCoeffPos, f, qp / 6, coeff);
  }
  // The first match wins: transform skip, then the 4x4 DST when sizeIdx is 0, iPredMode is 1 and
  // iCIdx is 0, and otherwise the DCT of the block's size. Positions from iNumCoeffPos on were not
  // dequantised, and the kernels read them as they stand.
  if (pps->transform_skip_enabled_flag && p->ucTransformSkip) {
    dec->stDsp.transformSkip(stride, coeff, dst, 4, 4);
  } else if (sizeIdx == 0 && p->iPredMode == 1 && p->iCIdx == 0) {
    dec->stDsp.dst4(stride, coeff, dst, 4, rows);
  } else {
    dec->stDsp.dct[sizeIdx](stride, coeff, dst, p->iNumCols, rows);
  }
}

}  // namespace hevc
