// Deblocking kernels: boundary strengths from coded flags, the luma and
// chroma edge filters (on horizontal edges between rows of 8), the 8x8
// transpose and the block moves between the picture and the sample buffer.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "codecs/h264/h264_kernels.h"

namespace {

// Clamps to the 8-bit sample range, so a filtered value outside 0..255 is pinned to the nearer
// end; for example, 260 becomes 255.
inline uint8_t Clip1(int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }
inline int Clip3(int lo, int hi, int v) { return v < lo ? lo : v > hi ? hi : v; }
// Each byte of a packed threshold word covers two neighbouring samples: samples 0 and 1 read byte
// 0, and samples 6 and 7 read byte 3.
inline int Lane(uint32_t word, int sample) { return static_cast<int>((word >> (8 * (sample >> 1))) & 0xFF); }

// Normal luma filter on sample column i; q rows are qPitch apart.
inline void LumaNormal(uint8_t* p, uint8_t* q, int qPitch, int i, int alpha, int beta, int tc0) {
  // The p block has rows 8 bytes apart, with p3 at row 0 and p0 at row 24, so p0, p1 and p2 are
  // read upward from offset 24. The q side starts at q0 and steps down by qPitch.
  int p0 = p[24 + i], p1 = p[16 + i], p2 = p[8 + i];
  int q0 = q[i], q1 = q[qPitch + i], q2 = q[2 * qPitch + i];
  // The sample is left alone unless the step across the edge is below alpha and both sides are
  // flat within beta.
  if (!(std::abs(p0 - q0) < alpha && std::abs(p1 - p0) < beta && std::abs(q1 - q0) < beta)) return;
  int ap = std::abs(p2 - p0), aq = std::abs(q2 - q0);
  // tc grows by one for each side whose third sample is also within beta. Worked example: tc0 2
  // with both sides flat gives tc 4. Then p1 88, p0 90, q0 100, q1 102 give (40 - 14 + 4) >> 3 =
  // 3, so p0 becomes 93 and q0 becomes 97.
  int tc = tc0 + (ap < beta) + (aq < beta);
  int delta = Clip3(-tc, tc, (((q0 - p0) << 2) + (p1 - q1) + 4) >> 3);
  p[24 + i] = Clip1(p0 + delta);
  q[i] = Clip1(q0 - delta);
  // p1 and q1 are corrected only on a flat side, and by at most tc0 rather than tc.
  if (ap < beta) p[16 + i] = static_cast<uint8_t>(p1 + Clip3(-tc0, tc0, (p2 + ((p0 + q0 + 1) >> 1) - (p1 << 1)) >> 1));
  if (aq < beta)
    q[qPitch + i] = static_cast<uint8_t>(q1 + Clip3(-tc0, tc0, (q2 + ((p0 + q0 + 1) >> 1) - (q1 << 1)) >> 1));
}

inline void LumaFilterRows(uint8_t* p, uint8_t* q, int qPitch, uint32_t alpha, uint32_t beta, const uint8_t* tc0) {
  for (int i = 0; i < 8; ++i) {
    int a = Lane(alpha, i);
    // A zero alpha byte switches off both samples of its pair; tc0 is indexed per pair in the same
    // way.
    if (a) LumaNormal(p, q, qPitch, i, a, static_cast<int>(beta & 0xFF), tc0[i >> 1]);
  }
}

// Chroma filters on one plane: p rows p1 (0), p0 (8); q rows q0 (0), q1 (qPitch).
void ChromaNormalPlane(uint8_t* p, uint8_t* q, int qPitch, int n, uint32_t alpha, int beta, const uint8_t* tc0) {
  for (int i = 0; i < n; ++i) {
    // i * 8 / n spreads n samples over eight positions. With n 8, samples share alpha and tc0
    // bytes in pairs; with n 4, sample i takes alpha byte i and tc0[i].
    int a = Lane(alpha, i * 8 / n);
    if (!a) continue;
    int p0 = p[8 + i], p1 = p[i], q0 = q[i], q1 = q[qPitch + i];
    if (!(std::abs(p0 - q0) < a && std::abs(p1 - p0) < beta && std::abs(q1 - q0) < beta)) continue;
    // Chroma adds no flatness terms: tc is tc0 plus one, and only p0 and q0 change.
    int tc = tc0[(i * 8 / n) >> 1] + 1;
    int delta = Clip3(-tc, tc, (((q0 - p0) << 2) + (p1 - q1) + 4) >> 3);
    p[8 + i] = Clip1(p0 + delta);
    q[i] = Clip1(q0 - delta);
  }
}

void ChromaStrongPlane(uint8_t* p, uint8_t* q, int n, uint32_t alpha, int beta) {
  for (int i = 0; i < n; ++i) {
    int a = Lane(alpha, i * 8 / n);
    if (!a) continue;
    // Here q1 always lies 8 bytes below q0, unlike in the normal chroma filter, which uses qPitch.
    int p0 = p[8 + i], p1 = p[i], q0 = q[i], q1 = q[8 + i];
    if (!(std::abs(p0 - q0) < a && std::abs(p1 - p0) < beta && std::abs(q1 - q0) < beta)) continue;
    // p0 and q0 are replaced by averages weighted toward the sample behind them; for example, p1
    // 80, p0 90, q1 110 give (160 + 90 + 110 + 2) >> 2 = 90.
    p[8 + i] = static_cast<uint8_t>((2 * p1 + p0 + q1 + 2) >> 2);
    q[i] = static_cast<uint8_t>((2 * q1 + q0 + p1 + 2) >> 2);
  }
}

}  // namespace

// Bytes 16..39 hold the three inner vertical edges, then the three inner horizontal edges, four
// segment bytes each. Bytes 0..15, for the left and top edges, are kept.
void H264ClearInnerStrengths(uint8_t* strengths) { std::memset(strengths + 16, 0, 24); }

void H264InnerStrengthsFromCoeffs(const uint8_t* nonZero, uint8_t* strengths) {
  // nonZero is in 4x4 block index order; blk(x, y) maps raster 4x4 positions.
  static const uint8_t kBlk[4][4] = {{0, 1, 4, 5}, {2, 3, 6, 7}, {8, 9, 12, 13}, {10, 11, 14, 15}};
  // kBlk[row][column] gives the index of a raster 4x4 position in quadrant order; for example, row
  // 1, column 2 is block 6. A segment gets 2 when either block beside it has nonzero coefficients,
  // else 0. Vertical edge e lands at 16 + 4(e - 1) and horizontal edge e at 28 + 4(e - 1).
  for (int e = 1; e < 4; ++e)
    for (int k = 0; k < 4; ++k) {
      // vertical edge x = 4e, segment k (row k); horizontal edge y = 4e, segment k (column k)
      strengths[16 + 4 * (e - 1) + k] = (nonZero[kBlk[k][e - 1]] || nonZero[kBlk[k][e]]) ? 2 : 0;
      strengths[28 + 4 * (e - 1) + k] = (nonZero[kBlk[e - 1][k]] || nonZero[kBlk[e][k]]) ? 2 : 0;
    }
}

void H264Transpose8x8(uint8_t* block) {
  // Each pair above the diagonal is swapped once with its mirror, so the block is transposed in
  // place without scratch space.
  for (int y = 0; y < 8; ++y)
    for (int x = y + 1; x < 8; ++x) {
      uint8_t t = block[y * 8 + x];
      block[y * 8 + x] = block[x * 8 + y];
      block[x * 8 + y] = t;
    }
}

void H264LumaEdgeFilter(uint8_t* p, uint8_t* q, uint32_t alpha, uint32_t beta, const uint8_t* tc0) {
  // q rows are 8 bytes apart, the layout of one 8x8 block of the sample buffer.
  LumaFilterRows(p, q, 8, alpha, beta, tc0);
}

void H264LumaEdgeFilterWideQ(uint8_t* p, uint8_t* q, uint32_t alpha, uint32_t beta, const uint8_t* tc0) {
  // Same filter, but with q rows 16 bytes apart.
  LumaFilterRows(p, q, 16, alpha, beta, tc0);
}

void H264LumaEdgeFilterStrong(uint8_t* p, uint8_t* q, uint32_t alpha, uint32_t beta) {
  int b = static_cast<int>(beta & 0xFF);
  for (int i = 0; i < 8; ++i) {
    int a = Lane(alpha, i);
    if (!a) continue;
    int p0 = p[24 + i], p1 = p[16 + i], p2 = p[8 + i], p3 = p[i];
    int q0 = q[i], q1 = q[8 + i], q2 = q[16 + i], q3 = q[24 + i];
    if (!(std::abs(p0 - q0) < a && std::abs(p1 - p0) < b && std::abs(q1 - q0) < b)) continue;
    // The full strong filter on a side also needs the step across the edge to be under alpha / 4 +
    // 2; with alpha 40 that limit is 12.
    bool small = std::abs(p0 - q0) < ((a >> 2) + 2);
    // A flat side with a small step gets three samples rewritten from its own four and two across
    // the edge. Otherwise only its edge sample becomes (2 * p1 + p0 + q1 + 2) >> 2.
    if (std::abs(p2 - p0) < b && small) {
      p[24 + i] = static_cast<uint8_t>((p2 + 2 * p1 + 2 * p0 + 2 * q0 + q1 + 4) >> 3);
      p[16 + i] = static_cast<uint8_t>((p2 + p1 + p0 + q0 + 2) >> 2);
      p[8 + i] = static_cast<uint8_t>((2 * p3 + 3 * p2 + p1 + p0 + q0 + 4) >> 3);
    } else {
      p[24 + i] = static_cast<uint8_t>((2 * p1 + p0 + q1 + 2) >> 2);
    }
    if (std::abs(q2 - q0) < b && small) {
      q[i] = static_cast<uint8_t>((p1 + 2 * p0 + 2 * q0 + 2 * q1 + q2 + 4) >> 3);
      q[8 + i] = static_cast<uint8_t>((p0 + q0 + q1 + q2 + 2) >> 2);
      q[16 + i] = static_cast<uint8_t>((2 * q3 + 3 * q2 + q1 + q0 + p0 + 4) >> 3);
    } else {
      q[i] = static_cast<uint8_t>((2 * q1 + q0 + p1 + 2) >> 2);
    }
  }
}

void H264ChromaEdgeFilter(uint8_t* pCb, uint8_t* qCb, uint8_t* pCr, uint8_t* qCr, uint32_t alphaCb, uint32_t betaCb,
                          uint32_t alphaCr, uint32_t betaCr, const uint8_t* tc0, int qPitch) {
  // tc0 bytes 0..3 serve Cb and bytes 4..7 serve Cr; each plane gets its own alpha and beta.
  ChromaNormalPlane(pCb, qCb, qPitch, 8, alphaCb, static_cast<int>(betaCb & 0xFF), tc0);
  ChromaNormalPlane(pCr, qCr, qPitch, 8, alphaCr, static_cast<int>(betaCr & 0xFF), tc0 + 4);
}

void H264ChromaEdgeFilterStrong(uint8_t* pCb, uint8_t* qCb, uint8_t* pCr, uint8_t* qCr, uint32_t alphaCb,
                                uint32_t betaCb, uint32_t alphaCr, uint32_t betaCr) {
  ChromaStrongPlane(pCb, qCb, 8, alphaCb, static_cast<int>(betaCb & 0xFF));
  ChromaStrongPlane(pCr, qCr, 8, alphaCr, static_cast<int>(betaCr & 0xFF));
}

void H264ChromaEdgeFilterHalf(uint8_t* pCb, uint8_t* qCb, uint8_t* pCr, uint8_t* qCr, uint32_t alphaCb,
                              uint32_t betaCb, uint32_t alphaCr, uint32_t betaCr, const uint8_t* tc0) {
  // Four samples per plane, each with its own alpha byte and tc0 byte; q1 sits 8 bytes below q0.
  ChromaNormalPlane(pCb, qCb, 8, 4, alphaCb, static_cast<int>(betaCb & 0xFF), tc0);
  ChromaNormalPlane(pCr, qCr, 8, 4, alphaCr, static_cast<int>(betaCr & 0xFF), tc0 + 4);
}

void H264ChromaEdgeFilterStrongHalf(uint8_t* pCb, uint8_t* qCb, uint8_t* pCr, uint8_t* qCr, uint32_t alphaCb,
                                    uint32_t betaCb, uint32_t alphaCr, uint32_t betaCr) {
  ChromaStrongPlane(pCb, qCb, 4, alphaCb, static_cast<int>(betaCb & 0xFF));
  ChromaStrongPlane(pCr, qCr, 4, alphaCr, static_cast<int>(betaCr & 0xFF));
}

void H264SplitFieldBytes4Rows(uint8_t* out, uint8_t* in) {
  // Each 16-byte row at these offsets is split: its even-indexed bytes go to the row's first eight
  // bytes and its odd-indexed bytes to the last eight.
  static const int kRows[4] = {0, 16, 128, 144};
  for (int r = 0; r < 4; ++r)
    for (int i = 0; i < 8; ++i) {
      out[kRows[r] + i] = in[kRows[r] + 2 * i];
      out[kRows[r] + 8 + i] = in[kRows[r] + 2 * i + 1];
    }
}

void H264InterleaveFieldRows(uint8_t* in, uint8_t* out) {
  // Rows r and r + 4 of the input are woven byte by byte. The first four pairs fill 8 bytes at 16
  // r of the output, and the last four fill 8 bytes at 128 + 16 r; for example, in[0] and in[32]
  // land at out[0] and out[1].
  for (int r = 0; r < 3; ++r)
    for (int i = 0; i < 8; ++i) {
      uint8_t a = in[8 * r + i], b = in[8 * (r + 4) + i];
      uint8_t* dst = i < 4 ? out + 16 * r + 2 * i : out + 128 + 16 * r + 2 * (i - 4);
      dst[0] = a;
      dst[1] = b;
    }
}

void H264SplitFieldBytes(uint8_t* out, uint8_t* in) {
  // Building the result in tmp lets out be the same buffer as in. Each 8-byte group becomes its
  // four even-indexed bytes followed by its four odd-indexed bytes.
  uint8_t tmp[16];
  for (int g = 0; g < 2; ++g)
    for (int i = 0; i < 4; ++i) {
      tmp[8 * g + i] = in[8 * g + 2 * i];
      tmp[8 * g + 4 + i] = in[8 * g + 2 * i + 1];
    }
  std::memcpy(out, tmp, 16);
}

void H264InterleaveBytes4(uint8_t* in, uint8_t* out) {
  // tmp lets out overlap in; two 4-byte halves are woven into 8 bytes.
  uint8_t tmp[8];
  for (int i = 0; i < 4; ++i) {
    tmp[2 * i] = in[i];
    tmp[2 * i + 1] = in[4 + i];
  }
  std::memcpy(out, tmp, 8);
}

void H264GatherLeftColumns(const uint8_t* upper, const uint8_t* lower, uint8_t* out, int pitch) {
  // Each of the four columns becomes an 8-byte row at 8 c, so the columns left of the edge appear
  // as p3..p0 at offsets 0..24, the p layout the luma filters read. The lower 8 rows go 32 bytes
  // further on.
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 8; ++r) {
      out[8 * c + r] = upper[r * pitch + c];
      out[32 + 8 * c + r] = lower[r * pitch + c];
    }
}

void H264ScatterLeftColumns(uint8_t* upper, uint8_t* lower, const uint8_t* in, int pitch) {
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 8; ++r) {
      // Exact inverse of the gather: the filtered columns go back to the picture.
      upper[r * pitch + c] = in[8 * c + r];
      lower[r * pitch + c] = in[32 + 8 * c + r];
    }
}

void H264GatherRows2(uint8_t* out, const uint8_t* src, int pitch) {
  // These are the chroma p1 and p0 rows above the edge. Only p0 is ever changed, so the caller
  // writes back just the second row with copyRow8.
  std::memcpy(out, src, 8);
  std::memcpy(out + 8, src + pitch, 8);
}

void H264CopyRow8(const uint8_t* src, uint8_t* dst) { std::memcpy(dst, src, 8); }

void H264GatherTopRows(uint8_t* left, uint8_t* right, const uint8_t* src, int pitch) {
  // Four rows above the macroblock, each 16 samples wide, split into left and right 8-byte halves
  // that match the two 8x8 luma blocks below the edge.
  for (int r = 0; r < 4; ++r) {
    std::memcpy(left + 8 * r, src + r * pitch, 8);
    std::memcpy(right + 8 * r, src + r * pitch + 8, 8);
  }
}

void H264ScatterTopRows(const uint8_t* left, const uint8_t* right, uint8_t* dst, int pitch) {
  for (int r = 0; r < 4; ++r) {
    std::memcpy(dst + r * pitch, left + 8 * r, 8);
    std::memcpy(dst + r * pitch + 8, right + 8 * r, 8);
  }
}

void H264StoreMbLuma(uint8_t* dst, const uint8_t* samples, int pitch) {
  for (int y = 0; y < 16; ++y) {
    // The sample buffer is four 8x8 blocks of 64 bytes: top left, top right, bottom left, bottom
    // right. Row 10, for example, starts at 128 + 16 = 144, and its right half is at 208.
    const uint8_t* row = samples + 64 * 2 * (y >> 3) + 8 * (y & 7);
    std::memcpy(dst + y * pitch, row, 8);
    std::memcpy(dst + y * pitch + 8, row + 64, 8);
  }
}

void H264StoreMbChroma(uint8_t* dstCb, uint8_t* dstCr, const uint8_t* cb, const uint8_t* cr, int pitch) {
  for (int y = 0; y < 8; ++y) {
    // Each chroma plane is a single 8x8 block stored row by row.
    std::memcpy(dstCb + y * pitch, cb + 8 * y, 8);
    std::memcpy(dstCr + y * pitch, cr + 8 * y, 8);
  }
}

void H264InstallKernels(H264DecKernelTable* t) {
  *t = H264DecKernelTable{};
  // The table is zeroed first, so any member not assigned below is null rather than left over from
  // an earlier fill.
  t->idct4x4 = H264Idct4x4;
  t->idct8x8 = H264Idct8x8;
  t->edgeStrengthLeft = H264EdgeStrengthLeft;
  t->edgeStrengthTop = H264EdgeStrengthTop;
  t->clearInnerStrengths = H264ClearInnerStrengths;
  t->innerStrengthsFromCoeffs = H264InnerStrengthsFromCoeffs;
  t->transpose8x8 = H264Transpose8x8;
  t->lumaEdgeFilter = H264LumaEdgeFilter;
  t->lumaEdgeFilterWideQ = H264LumaEdgeFilterWideQ;
  t->lumaEdgeFilterStrong = H264LumaEdgeFilterStrong;
  t->chromaEdgeFilter = H264ChromaEdgeFilter;
  t->chromaEdgeFilterStrong = H264ChromaEdgeFilterStrong;
  t->chromaEdgeFilterHalf = H264ChromaEdgeFilterHalf;
  t->chromaEdgeFilterStrongHalf = H264ChromaEdgeFilterStrongHalf;
  t->splitFieldBytes4Rows = H264SplitFieldBytes4Rows;
  t->interleaveFieldRows = H264InterleaveFieldRows;
  t->splitFieldBytes = H264SplitFieldBytes;
  t->interleaveBytes4 = H264InterleaveBytes4;
  t->gatherLeftColumns = H264GatherLeftColumns;
  t->scatterLeftColumns = H264ScatterLeftColumns;
  t->gatherRows2 = H264GatherRows2;
  t->copyRow8 = H264CopyRow8;
  t->gatherTopRows = H264GatherTopRows;
  t->scatterTopRows = H264ScatterTopRows;
  t->storeMbLuma = H264StoreMbLuma;
  t->storeMbChroma = H264StoreMbChroma;
  t->deinterlaceRow = H264DecDeinterlaceRow;
  t->intra4x4 = H264Intra4x4Kernels;
  t->intra8x8 = H264Intra8x8Kernels;
  t->intra16x16 = H264Intra16x16Kernels;
  t->intraChroma = H264IntraChromaKernels;
  t->lumaMc4x4 = H264LumaMc4x4Kernels;
  t->lumaMc4x8 = H264LumaMc4x8Kernels;
  t->lumaMc8x16 = H264LumaMc8x16Kernels;
  t->chromaMc4x2 = H264ChromaMc4x2Kernels;
  t->chromaMc8x4 = H264ChromaMc8x4Kernels;
  t->reconKernels = H264ReconKernels;
}
