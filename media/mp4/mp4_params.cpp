/*
 * Thin adapters from the shared SPS readers to what the MP4 writer stores, plus a walk over JPEG
 * markers that finds a frame's picture size.
 */
#include "media/mp4/mp4_params.h"

#include "codecs/common/param_sets.h"

bool Mp4ParseH264Sps(const uint8_t* nal, uint32_t len, uint32_t* width, uint32_t* height) {
  bits::H264SpsSummary s;
  if (!bits::ReadH264Sps(nal, len, &s)) return false;
  *width = s.width;
  *height = s.height;
  return true;
}

bool Mp4ParseHevcSps(const uint8_t* nal, uint32_t len, uint32_t* width, uint32_t* height,
                     Mp4HevcInfo* info) {
  bits::HevcSpsSummary s;
  // The bit depths are minus-8 values, so anything above 8 means more than 16 bits and is refused.
  // PutHvcC keeps only three bits of each.
  if (!bits::ReadHevcSps(nal, len, &s) || s.bitDepthLumaMinus8 > 8 || s.bitDepthChromaMinus8 > 8)
    return false;
  Mp4HevcInfo hi{};
  hi.profileSpace = static_cast<uint8_t>(s.profileSpace);
  hi.tierFlag = static_cast<uint8_t>(s.tierFlag);
  hi.profileIdc = static_cast<uint8_t>(s.profileIdc);
  hi.levelIdc = static_cast<uint8_t>(s.levelIdc);
  hi.chromaFormatIdc = static_cast<uint8_t>(s.chromaFormatIdc);
  hi.bitDepthLumaMinus8 = static_cast<uint8_t>(s.bitDepthLumaMinus8);
  hi.bitDepthChromaMinus8 = static_cast<uint8_t>(s.bitDepthChromaMinus8);
  // The SPS stores sub-layers minus one, so a value of 0 gives one temporal layer.
  hi.temporalLayers = static_cast<uint8_t>(s.maxSubLayersMinus1 + 1);
  hi.temporalIdNesting = static_cast<uint8_t>(s.temporalIdNesting);
  *width = s.width;
  *height = s.height;
  *info = hi;
  return true;
}

bool Mp4ParseJpegSize(const uint8_t* data, uint32_t len, uint32_t* width, uint32_t* height) {
  uint32_t i = 0;
  // SOI (FFD8) has no length and is stepped over. SOF0 (FFC0) holds the height at bytes 5-6 and
  // the width at 7-8. Every other segment is skipped by its 16-bit length, which counts its own
  // two bytes. A byte other than 0xFF where a segment should start, or running out of data, gives
  // false.
  while (i + 1 < len && data[i] == 0xFF) {
    uint8_t marker = data[i + 1];
    if (marker == 0xD8) {
      i += 2;
      continue;
    }
    if (marker == 0xC0) {
      if (i + 9 > len) return false;
      *height = static_cast<uint32_t>((data[i + 5] << 8) | data[i + 6]);
      *width = static_cast<uint32_t>((data[i + 7] << 8) | data[i + 8]);
      return true;
    }
    if (i + 4 > len) return false;
    i += 2 + ((data[i + 2] << 8) | data[i + 3]);
  }
  return false;
}
