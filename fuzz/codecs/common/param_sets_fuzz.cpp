// The SPS summaries on any bytes: the first byte picks the codec (bit 0: HEVC), the rest is the NAL unit.
// A summary that is given holds together: sizes inside the limit, the displayed size the coded size less
// the cropping, the H.264 coded size whole macroblocks (both fields' rows when field-coded).
#include <cstdint>

#include "codecs/common/param_sets.h"

namespace {

template <typename Summary>
void CheckSizes(const Summary& s) {
  if (s.codedWidth == 0 || s.codedHeight == 0 || s.codedWidth > bits::kMaxCodedSide ||
      s.codedHeight > bits::kMaxCodedSide || s.width == 0 || s.height == 0 ||
      uint64_t{s.width} + s.cropLeft + s.cropRight != s.codedWidth ||
      uint64_t{s.height} + s.cropTop + s.cropBottom != s.codedHeight || s.chromaFormatIdc > 3)
    __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t* nal = data + 1;
  const size_t len = size - 1;
  if (data[0] & 1) {
    bits::HevcSpsSummary s;
    if (!bits::ReadHevcSps(nal, len, &s)) return 0;
    CheckSizes(s);
    if (s.maxSubLayersMinus1 > 6 || s.log2MaxPocLsb > 16) __builtin_trap();
  } else {
    bits::H264SpsSummary s;
    if (!bits::ReadH264Sps(nal, len, &s)) return 0;
    CheckSizes(s);
    if (s.codedWidth != 16 * s.widthMbs ||
        s.codedHeight != 16 * s.heightMapUnits * (s.frameMbsOnly ? 1 : 2) || s.log2MaxFrameNum > 16 ||
        s.log2MaxPocLsb > 16 || s.pocType > 2)
      __builtin_trap();
  }
  return 0;
}
