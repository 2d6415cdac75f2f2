/*
 * Builds the reference tables once and converts I420 frames row by row through them. The lambda
 * runs only on the first call, and a function-local static is initialised only once even when
 * threads call at the same time. Each pixel takes its luma sample and the chroma sample at half
 * its row and column, adds the table offsets and clamps.
 */
#include "media/video/yuv_tab.h"

namespace {

// Saturates to a byte: 300 gives 255, -7 gives 0.
uint8_t Clamp255(int v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

}  // namespace

const YuvTables& ReferenceYuvTables() {
  static const YuvTables* t = [] {
    auto* n = new YuvTables;
    for (int c = 0; c < 256; ++c) {
      double d = c - 128;
      // The cast truncates toward zero: c = 0 gives -128 × 1.772 = -226.816, stored as -226.
      n->ub[c] = static_cast<int32_t>(d * 1.772);
      n->ug[c] = static_cast<int32_t>(d * 0.34414);
      n->vg[c] = static_cast<int32_t>(d * 0.71414);
      n->vr[c] = static_cast<int32_t>(d * 1.402);
    }
    return n;
  }();
  return *t;
}

void I420ToRgb32Ref(const YuvTables& t, const uint8_t* y, int lumaStride, const uint8_t* u, const uint8_t* v,
                    int chromaStride, int width, int height, uint8_t* dst, int pitch) {
  for (int r = 0; r < height; ++r) {
    const uint8_t* yr = y + r * lumaStride;
    const uint8_t* ur = u + (r / 2) * chromaStride;
    const uint8_t* vr = v + (r / 2) * chromaStride;
    uint8_t* out = dst + r * pitch;
    for (int c = 0; c < width; ++c) {
      const int Y = yr[c], U = ur[c / 2], V = vr[c / 2];
      out[4 * c + 0] = Clamp255(Y + t.ub[U]);
      out[4 * c + 1] = Clamp255(Y - t.ug[U] - t.vg[V]);
      out[4 * c + 2] = Clamp255(Y + t.vr[V]);
      out[4 * c + 3] = 0;
    }
  }
}
