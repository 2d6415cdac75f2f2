// One summary per codec of a sequence parameter set, read once for every reader outside the decoders (the
// MP4 writer, the decode front, camsim, vdec, mp4rec): profile, chroma format, coded and displayed size,
// cropping, frame or field coding, reference count and, when the SPS carries it, timing. Each reader
// checks the summary against its own limits.
//
// The readers take a NAL unit from its header byte (no start code), emulation prevention bytes in place,
// and strip them once. They refuse (false) a unit that ends before the fields every reader needs, or that
// breaks the standard's range of a field that shapes the reading, the sizes or the picture order counts.
// What follows those fields (the VUI, and in HEVC the coding tools before it) only feeds the VUI fields:
// a broken tail leaves them unset and the rest of the summary stands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "codecs/common/bit_reader.h"
#include "codecs/common/nal.h"

namespace bits {

// Largest coded side the readers accept, in luma samples: well beyond any level, small enough that no
// size sum overflows.
constexpr uint32_t kMaxCodedSide = 1u << 20;

struct H264SpsSummary {
  uint32_t profileIdc = 0;
  uint32_t constraintFlags = 0;  // the byte after profile_idc
  uint32_t levelIdc = 0;
  uint32_t id = 0;
  uint32_t chromaFormatIdc = 1;  // 1 (4:2:0) unless the profile codes it
  bool separateColourPlane = false;
  uint32_t bitDepthLumaMinus8 = 0, bitDepthChromaMinus8 = 0;
  uint32_t log2MaxFrameNum = 4;
  uint32_t pocType = 0;
  uint32_t log2MaxPocLsb = 4;  // pocType 0 only
  uint32_t maxNumRefFrames = 0;
  uint32_t widthMbs = 0;
  uint32_t heightMapUnits = 0;  // macroblock rows of a field when field-coded
  bool frameMbsOnly = true;     // false: field (or frame/field adaptive) coding
  bool mbAdaptiveFrameField = false;
  // The frame in luma samples: a field-coded sequence counts the rows of both fields.
  uint32_t codedWidth = 0, codedHeight = 0;
  // frame_cropping in luma samples, and the displayed size (the coded size less the cropping).
  uint32_t cropLeft = 0, cropRight = 0, cropTop = 0, cropBottom = 0;
  uint32_t width = 0, height = 0;
  // VUI timing_info.
  bool timing = false;
  uint32_t numUnitsInTick = 0, timeScale = 0;
  bool fixedFrameRate = false;
};

struct HevcSpsSummary {
  uint32_t vpsId = 0;
  uint32_t maxSubLayersMinus1 = 0;  // 0..6
  bool temporalIdNesting = false;
  uint32_t profileSpace = 0, tierFlag = 0, profileIdc = 0, levelIdc = 0;
  uint32_t id = 0;
  uint32_t chromaFormatIdc = 0;
  bool separateColourPlane = false;
  // pic_width/height_in_luma_samples.
  uint32_t codedWidth = 0, codedHeight = 0;
  // The conformance window in luma samples, and the displayed size (the coded size less the window).
  uint32_t cropLeft = 0, cropRight = 0, cropTop = 0, cropBottom = 0;
  uint32_t width = 0, height = 0;
  uint32_t bitDepthLumaMinus8 = 0, bitDepthChromaMinus8 = 0;
  uint32_t log2MaxPocLsb = 4;
  // The largest sps_max_dec_pic_buffering_minus1 + 1 over the sub-layers the SPS lists.
  uint32_t maxDecPicBuffering = 0;
  // VUI: pictures are fields (field_seq_flag), and vui_timing_info.
  bool fieldSeq = false;
  bool timing = false;
  uint32_t numUnitsInTick = 0, timeScale = 0;
};

namespace detail {

inline std::vector<uint8_t> Rbsp(const uint8_t* nal, size_t len) {
  std::vector<uint8_t> out(len);
  out.resize(RemoveEmulation(nal, static_cast<uint32_t>(len), out.data()));
  return out;
}

// Crop offsets in their units, applied to a coded size; false when they leave nothing.
inline bool Crop(uint64_t l, uint64_t r, uint64_t t, uint64_t b, uint32_t unitX, uint32_t unitY,
                 uint32_t codedW, uint32_t codedH, uint32_t* crop, uint32_t* w, uint32_t* h) {
  const uint64_t x = (l + r) * unitX, y = (t + b) * unitY;
  if (x >= codedW || y >= codedH) return false;
  crop[0] = static_cast<uint32_t>(l * unitX);
  crop[1] = static_cast<uint32_t>(r * unitX);
  crop[2] = static_cast<uint32_t>(t * unitY);
  crop[3] = static_cast<uint32_t>(b * unitY);
  *w = codedW - static_cast<uint32_t>(x);
  *h = codedH - static_cast<uint32_t>(y);
  return true;
}

// The VUI fields ahead of the timing in both codecs: aspect ratio, overscan, video signal type, chroma
// sample location.
inline void SkipVuiHead(BitReader& br) {
  if (br.Bit() && br.Bits(8) == 255) br.Skip(32);  // aspect_ratio_idc, Extended_SAR
  if (br.Bit()) br.Bit();                          // overscan_appropriate_flag
  if (br.Bit()) {                                  // video_signal_type_present_flag
    br.Skip(4);
    if (br.Bit()) br.Skip(24);  // colour description
  }
  if (br.Bit()) {  // chroma_loc_info_present_flag
    br.Ue();
    br.Ue();
  }
}

// The profiles whose SPS codes the chroma format, bit depths and scaling matrices (144 is the High 4:4:4 of
// the first edition).
inline bool H264HasChromaInfo(uint32_t profile) {
  for (uint32_t p : {100u, 110u, 122u, 244u, 44u, 83u, 86u, 118u, 128u, 138u, 139u, 134u, 135u, 144u})
    if (p == profile) return true;
  return false;
}

// HEVC scaling_list_data.
inline void SkipHevcScalingLists(BitReader& br) {
  for (int size = 0; size < 4 && !br.failed; ++size) {
    for (int m = 0; m < 6 && !br.failed; m += size == 3 ? 3 : 1) {
      if (!br.Bit()) {
        br.Ue();  // scaling_list_pred_matrix_id_delta
      } else {
        const int coefs = 1 << (4 + (size << 1)) < 64 ? 1 << (4 + (size << 1)) : 64;
        if (size > 1) br.Se();
        for (int k = 0; k < coefs && !br.failed; ++k) br.Se();
      }
    }
  }
}

// The short-term reference picture sets of an HEVC SPS; false for counts or distances out of range. A set
// predicted from the one before lists a flag pair for each picture of that set and for the set's own
// distance, but keeps only the flagged pictures that stay before or after the current one.
inline bool SkipHevcShortTermSets(BitReader& br, uint32_t sets) {
  struct Set {
    int32_t before[16], after[16];  // POC distances, nearest first
    uint32_t nBefore = 0, nAfter = 0;
  };
  Set set[64];
  for (uint32_t i = 0; i < sets && !br.failed; ++i) {
    Set& cur = set[i];
    if (i != 0 && br.Bit()) {  // inter_ref_pic_set_prediction_flag
      const Set& ref = set[i - 1];
      const bool negative = br.Bit();
      const uint32_t abs = br.Ue();
      if (abs > 32767) return false;
      const int32_t deltaRps = (negative ? -1 : 1) * (static_cast<int32_t>(abs) + 1);
      const uint32_t n = ref.nBefore + ref.nAfter;
      bool use[33];
      for (uint32_t j = 0; j <= n; ++j)
        use[j] = br.Bit() || br.Bit();  // used_by_curr_pic_flag, use_delta_flag
      auto put = [&](int32_t d, bool flagged) {
        if (!flagged || d == 0) return true;
        uint32_t& count = d < 0 ? cur.nBefore : cur.nAfter;
        if (count == 16) return false;
        (d < 0 ? cur.before : cur.after)[count++] = d;
        return true;
      };
      bool ok = true;
      for (int j = static_cast<int>(ref.nAfter) - 1; j >= 0; --j)
        if (ref.after[j] + deltaRps < 0) ok &= put(ref.after[j] + deltaRps, use[ref.nBefore + j]);
      if (deltaRps < 0) ok &= put(deltaRps, use[n]);
      for (uint32_t j = 0; j < ref.nBefore; ++j)
        if (ref.before[j] + deltaRps < 0) ok &= put(ref.before[j] + deltaRps, use[j]);
      for (int j = static_cast<int>(ref.nBefore) - 1; j >= 0; --j)
        if (ref.before[j] + deltaRps > 0) ok &= put(ref.before[j] + deltaRps, use[j]);
      if (deltaRps > 0) ok &= put(deltaRps, use[n]);
      for (uint32_t j = 0; j < ref.nAfter; ++j)
        if (ref.after[j] + deltaRps > 0) ok &= put(ref.after[j] + deltaRps, use[ref.nBefore + j]);
      if (!ok) return false;
    } else {
      cur.nBefore = br.Ue();
      cur.nAfter = br.Ue();
      if (cur.nBefore > 16 || cur.nAfter > 16) return false;
      int32_t poc = 0;
      for (uint32_t j = 0; j < cur.nBefore + cur.nAfter && !br.failed; ++j) {
        if (j == cur.nBefore) poc = 0;
        const uint32_t step = br.Ue();  // delta_poc_s0/s1_minus1
        if (step > 32767) return false;
        poc += (j < cur.nBefore ? -1 : 1) * (static_cast<int32_t>(step) + 1);
        (j < cur.nBefore ? cur.before[j] : cur.after[j - cur.nBefore]) = poc;
        br.Bit();  // used_by_curr_pic_s0/s1_flag
      }
    }
  }
  return true;
}

}  // namespace detail

// H.264 seq_parameter_set_rbsp (the NAL header byte first).
inline bool ReadH264Sps(const uint8_t* nal, size_t len, H264SpsSummary* out) {
  if (!nal || len < 4) return false;
  const std::vector<uint8_t> rbsp = detail::Rbsp(nal, len);
  BitReader br(rbsp.data(), rbsp.size());
  H264SpsSummary s;
  br.Skip(8);  // NAL header
  s.profileIdc = br.Bits(8);
  s.constraintFlags = br.Bits(8);
  s.levelIdc = br.Bits(8);
  s.id = br.Ue();
  if (detail::H264HasChromaInfo(s.profileIdc)) {
    s.chromaFormatIdc = br.Ue();
    if (s.chromaFormatIdc > 3) return false;
    if (s.chromaFormatIdc == 3) s.separateColourPlane = br.Bit();
    s.bitDepthLumaMinus8 = br.Ue();
    s.bitDepthChromaMinus8 = br.Ue();
    br.Bit();        // qpprime_y_zero_transform_bypass_flag
    if (br.Bit()) {  // seq_scaling_matrix_present_flag
      const int lists = s.chromaFormatIdc != 3 ? 8 : 12;
      for (int i = 0; i < lists && !br.failed; ++i)
        if (br.Bit() && !SkipScalingList(&br, i < 6 ? 16 : 64)) return false;
    }
  }
  const uint32_t frameNumBits = br.Ue();
  if (frameNumBits > 12) return false;
  s.log2MaxFrameNum = frameNumBits + 4;
  s.pocType = br.Ue();
  if (s.pocType > 2) return false;
  if (s.pocType == 0) {
    const uint32_t lsbBits = br.Ue();
    if (lsbBits > 12) return false;
    s.log2MaxPocLsb = lsbBits + 4;
  } else if (s.pocType == 1) {
    br.Bit();  // delta_pic_order_always_zero_flag
    br.Se();   // offset_for_non_ref_pic
    br.Se();   // offset_for_top_to_bottom_field
    const uint32_t cycle = br.Ue();
    if (cycle > 255) return false;
    for (uint32_t i = 0; i < cycle && !br.failed; ++i) br.Se();
  }
  s.maxNumRefFrames = br.Ue();
  br.Bit();  // gaps_in_frame_num_value_allowed_flag
  const uint64_t widthMbs = uint64_t{br.Ue()} + 1, heightUnits = uint64_t{br.Ue()} + 1;
  s.frameMbsOnly = br.Bit();
  if (!s.frameMbsOnly) s.mbAdaptiveFrameField = br.Bit();
  const uint64_t fields = s.frameMbsOnly ? 1 : 2;
  if (widthMbs * 16 > kMaxCodedSide || heightUnits * 16 * fields > kMaxCodedSide) return false;
  s.widthMbs = static_cast<uint32_t>(widthMbs);
  s.heightMapUnits = static_cast<uint32_t>(heightUnits);
  s.codedWidth = s.widthMbs * 16;
  s.codedHeight = s.heightMapUnits * 16 * static_cast<uint32_t>(fields);
  s.width = s.codedWidth;
  s.height = s.codedHeight;
  br.Bit();        // direct_8x8_inference_flag
  if (br.Bit()) {  // frame_cropping_flag
    const uint64_t l = br.Ue(), r = br.Ue(), t = br.Ue(), b = br.Ue();
    // Crop units: one sample without chroma (ChromaArrayType 0) and in 4:4:4, else the chroma subsampling;
    // field coding doubles the vertical one.
    const uint32_t chromaArrayType = s.separateColourPlane ? 0 : s.chromaFormatIdc;
    const uint32_t unitX = chromaArrayType == 1 || chromaArrayType == 2 ? 2 : 1;
    const uint32_t unitY = (chromaArrayType == 1 ? 2 : 1) * static_cast<uint32_t>(fields);
    uint32_t crop[4];
    if (br.failed ||
        !detail::Crop(l, r, t, b, unitX, unitY, s.codedWidth, s.codedHeight, crop, &s.width, &s.height))
      return false;
    s.cropLeft = crop[0];
    s.cropRight = crop[1];
    s.cropTop = crop[2];
    s.cropBottom = crop[3];
  }
  if (br.failed) return false;
  // The VUI, as far as its timing.
  if (br.Bit()) {
    detail::SkipVuiHead(br);
    if (br.Bit()) {  // timing_info_present_flag
      const uint32_t units = br.Bits(32), scale = br.Bits(32);
      const bool fixed = br.Bit();
      if (!br.failed) {
        s.timing = true;
        s.numUnitsInTick = units;
        s.timeScale = scale;
        s.fixedFrameRate = fixed;
      }
    }
  }
  *out = s;
  return true;
}

// HEVC seq_parameter_set_rbsp (the two NAL header bytes first).
inline bool ReadHevcSps(const uint8_t* nal, size_t len, HevcSpsSummary* out) {
  if (!nal || len < 4) return false;
  const std::vector<uint8_t> rbsp = detail::Rbsp(nal, len);
  BitReader br(rbsp.data(), rbsp.size());
  HevcSpsSummary s;
  br.Skip(16);  // NAL header
  s.vpsId = br.Bits(4);
  s.maxSubLayersMinus1 = br.Bits(3);
  if (s.maxSubLayersMinus1 > 6) return false;
  s.temporalIdNesting = br.Bit();
  // profile_tier_level: the general part, then the sub-layers.
  s.profileSpace = br.Bits(2);
  s.tierFlag = br.Bit();
  s.profileIdc = br.Bits(5);
  br.Skip(32 + 48);  // compatibility and constraint flags
  s.levelIdc = br.Bits(8);
  SkipHevcSubLayers(&br, s.maxSubLayersMinus1);
  s.id = br.Ue();
  s.chromaFormatIdc = br.Ue();
  if (s.chromaFormatIdc > 3) return false;
  if (s.chromaFormatIdc == 3) s.separateColourPlane = br.Bit();
  const uint32_t w = br.Ue(), h = br.Ue();
  if (w == 0 || h == 0 || w > kMaxCodedSide || h > kMaxCodedSide) return false;
  s.codedWidth = s.width = w;
  s.codedHeight = s.height = h;
  if (br.Bit()) {  // conformance_window_flag
    const uint64_t l = br.Ue(), r = br.Ue(), t = br.Ue(), b = br.Ue();
    const uint32_t chromaArrayType = s.separateColourPlane ? 0 : s.chromaFormatIdc;
    const uint32_t unitX = chromaArrayType == 1 || chromaArrayType == 2 ? 2 : 1;
    const uint32_t unitY = chromaArrayType == 1 ? 2 : 1;
    uint32_t crop[4];
    if (br.failed || !detail::Crop(l, r, t, b, unitX, unitY, w, h, crop, &s.width, &s.height)) return false;
    s.cropLeft = crop[0];
    s.cropRight = crop[1];
    s.cropTop = crop[2];
    s.cropBottom = crop[3];
  }
  s.bitDepthLumaMinus8 = br.Ue();
  s.bitDepthChromaMinus8 = br.Ue();
  const uint32_t lsbBits = br.Ue();
  if (lsbBits > 12) return false;
  s.log2MaxPocLsb = lsbBits + 4;
  const bool allSubLayers = br.Bit();  // sps_sub_layer_ordering_info_present_flag
  for (uint32_t i = allSubLayers ? 0 : s.maxSubLayersMinus1; i <= s.maxSubLayersMinus1; ++i) {
    const uint32_t buffering = br.Ue();
    if (buffering + 1 > s.maxDecPicBuffering) s.maxDecPicBuffering = buffering + 1;
    br.Ue();  // sps_max_num_reorder_pics
    br.Ue();  // sps_max_latency_increase_plus1
  }
  if (br.failed) return false;
  *out = s;
  // The coding tools up to the VUI, then the VUI as far as its timing.
  for (int i = 0; i < 6; ++i) br.Ue();  // block and transform sizes, transform hierarchy depths
  if (br.Bit() && br.Bit()) detail::SkipHevcScalingLists(br);
  br.Skip(2);      // amp_enabled_flag, sample_adaptive_offset_enabled_flag
  if (br.Bit()) {  // pcm_enabled_flag
    br.Skip(8);
    br.Ue();
    br.Ue();
    br.Bit();
  }
  const uint32_t sets = br.Ue();
  if (sets > 64 || !detail::SkipHevcShortTermSets(br, sets)) return true;
  if (br.Bit()) {  // long_term_ref_pics_present_flag
    const uint32_t longTerm = br.Ue();
    if (longTerm > 32) return true;
    for (uint32_t i = 0; i < longTerm && !br.failed; ++i) br.Skip(s.log2MaxPocLsb + 1);
  }
  br.Skip(2);  // sps_temporal_mvp_enabled_flag, strong_intra_smoothing_enabled_flag
  if (!br.Bit() || br.failed) return true;  // vui_parameters_present_flag
  detail::SkipVuiHead(br);
  br.Bit();  // neutral_chroma_indication_flag
  const bool fieldSeq = br.Bit();
  br.Bit();        // frame_field_info_present_flag
  if (br.Bit()) {  // default_display_window_flag
    for (int i = 0; i < 4; ++i) br.Ue();
  }
  if (br.failed) return true;
  out->fieldSeq = fieldSeq;
  if (br.Bit()) {  // vui_timing_info_present_flag
    const uint32_t units = br.Bits(32), scale = br.Bits(32);
    if (!br.failed) {
      out->timing = true;
      out->numUnitsInTick = units;
      out->timeScale = scale;
    }
  }
  return true;
}

}  // namespace bits
