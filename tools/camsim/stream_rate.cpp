/*
 * Reads a video frame rate from the timing fields of an Annex-B H.264 or HEVC stream's parameter
 * sets. H.264 uses the SPS. HEVC tries the SPS first and then parses the VPS bit by bit for its
 * timing info. StreamFrameRate keeps only results from 1 to 240 and reports anything else as 0.
 */
#include "tools/camsim/stream_rate.h"

#include <vector>

#include "codecs/common/param_sets.h"

namespace camsim {
namespace {

// The first NAL unit of `type` (from its header byte up to the next start code), emulation prevention in
// place.
bool FindNal(const uint8_t* s, size_t n, bool hevc, int type, const uint8_t** nal, size_t* len) {
  // An HEVC NAL header is two bytes with the type in bits 1-6 of the first byte; an H.264 header
  // is one byte with the type in the low five bits.
  const size_t header = hevc ? 2 : 1;
  for (size_t i = 0; i + 3 + header <= n; ++i) {
    if (s[i] != 0 || s[i + 1] != 0 || s[i + 2] != 1) continue;
    const uint8_t* u = s + i + 3;
    const int t = hevc ? (u[0] >> 1) & 0x3F : u[0] & 0x1F;
    if (t != type) continue;
    // The unit runs up to the next 00 00 01, or to the end of the buffer when no start code
    // follows.
    size_t end = i + 3 + header;
    while (end + 2 < n && !(s[end] == 0 && s[end + 1] == 0 && s[end + 2] == 1)) ++end;
    if (end + 2 >= n) end = n;
    *nal = u;
    *len = static_cast<size_t>(s + end - u);
    return true;
  }
  return false;
}

double H264Rate(const uint8_t* s, size_t n) {
  const uint8_t* nal = nullptr;
  size_t len = 0;
  bits::H264SpsSummary sps;
  if (!FindNal(s, n, false, 7, &nal, &len) || !bits::ReadH264Sps(nal, len, &sps) || !sps.timing) return 0;
  if (sps.numUnitsInTick == 0 || sps.timeScale == 0) return 0;
  // H.264 timing counts fields, so one frame is two ticks: time_scale 50 with num_units_in_tick 1
  // gives 25.
  return sps.timeScale / (2.0 * sps.numUnitsInTick);
}

double HevcRate(const uint8_t* s, size_t n) {
  const uint8_t* nal = nullptr;
  size_t len = 0;
  bits::HevcSpsSummary sps;
  if (FindNal(s, n, true, 33, &nal, &len) && bits::ReadHevcSps(nal, len, &sps) && sps.timing &&
      sps.numUnitsInTick != 0 && sps.timeScale != 0) {
    const double r = static_cast<double>(sps.timeScale) / sps.numUnitsInTick;
    if (r > 0) return r;
  }
  // The timing of the VPS.
  if (!FindNal(s, n, true, 32, &nal, &len) || len < 2) return 0;
  // The two-byte NAL header is dropped and emulation-prevention bytes are removed before bit
  // reading; p shrinks to the bytes left.
  std::vector<uint8_t> p(len - 2);
  p.resize(bits::RemoveEmulation(nal + 2, static_cast<uint32_t>(len - 2), p.data()));
  bits::BitReader b(p.data(), p.size());
  // Skips the parameter set id, the two base-layer flags and max_layers_minus1 to reach
  // max_sub_layers_minus1.
  b.Skip(4 + 1 + 1 + 6);
  const uint32_t sub = b.Bits(3);
  b.Skip(1 + 16);
  if (sub > 6) return 0;
  b.Skip(88 + 8);  // profile_tier_level: the general part, then the sub-layers
  bits::SkipHevcSubLayers(&b, sub);
  const bool ordering = b.Bits(1);
  // Sub-layer ordering info holds three ue values for every sub-layer when the flag is set,
  // otherwise only for the highest one.
  for (uint32_t i = ordering ? 0 : sub; i <= sub && !b.failed; ++i) {
    b.Ue();
    b.Ue();
    b.Ue();
  }
  const uint32_t max_layer_id = b.Bits(6);
  const uint32_t sets = b.Ue();
  if (sets > 1023) return 0;
  // Skips the layer_id_included flags of every layer set after the first, one bit per layer id up
  // to max_layer_id.
  for (uint32_t i = 1; i <= sets && !b.failed; ++i) b.Skip(static_cast<int>(max_layer_id) + 1);
  if (!b.Bits(1)) return 0;  // no timing
  const uint32_t units = b.Bits(32), scale = b.Bits(32);
  if (b.failed || units == 0 || scale == 0) return 0;
  return static_cast<double>(scale) / units;
}

}  // namespace

double StreamFrameRate(const uint8_t* s, size_t n, bool hevc) {
  const double r = hevc ? HevcRate(s, n) : H264Rate(s, n);
  // HEVC timing of 30000/1001 gives about 29.97. A rate of 0, under 1 or over 240 yields 0,
  // meaning no usable rate.
  return r >= 1 && r <= 240 ? r : 0;
}

}  // namespace camsim
