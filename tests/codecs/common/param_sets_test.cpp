// The SPS summary of each codec and every reader built on it (the MP4 writer, the decode front, camsim,
// vdec, mp4rec) against ffmpeg: the fields its header trace shows and the size and rate ffprobe gives, on
// the conformance streams and on x264/x265 streams for what those lack (field coding, 4:0:0, 4:2:2 and
// 4:4:4 cropping, timing, HEVC fields and conformance windows).
#include "codecs/common/param_sets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "media/mp4/mp4_params.h"
#include "media/video/video_decoder.h"
#include "tests/common/bit_writer.h"
#include "tests/media/media_test_util.h"
#include "tools/camsim/stream_rate.h"
#include "tools/mp4rec/display_order.h"
#include "tools/vdec/backend.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Fields = std::map<std::string, int64_t>;

const std::string kConformance = CONFORMANCE_DIR "/";

// The fields of the first parameter set of each kind ("Sequence Parameter Set", "Video Parameter Set", ...)
// in ffmpeg's header trace.
std::map<std::string, Fields> Trace(const std::string& path, bool hevc) {
  const std::string out =
      mt::Shell("ffmpeg -hide_banner -nostdin -nostats -v trace -i '" + path +
                "' -map 0:v:0 -c copy -bsf:v filter_units=pass_types=" + (hevc ? "32-34" : "7-8") +
                ",trace_headers -frames:v 1 -f null - 2>&1");
  std::map<std::string, Fields> sets;
  Fields* f = nullptr;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    const size_t tag = line.find("[trace_headers @ ");
    if (tag == std::string::npos) continue;
    const std::string text = line.substr(line.find("] ", tag) + 2);
    const size_t eq = text.rfind(" = ");
    if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0])) || eq == std::string::npos) {
      // A heading: a parameter set seen before is not read again.
      f = text.find("Parameter Set") != std::string::npos && !sets.count(text) ? &sets[text] : nullptr;
      continue;
    }
    if (!f) continue;
    std::istringstream words(text);
    std::string position, name;
    words >> position >> name;
    f->emplace(name, std::stoll(text.substr(eq + 3)));
  }
  return sets;
}

const Fields& Set(const std::map<std::string, Fields>& sets, const std::string& kind) {
  static const Fields none;
  auto it = sets.find(kind);
  return it == sets.end() ? none : it->second;
}

int64_t Field(const Fields& f, const std::string& name, int64_t absent = 0) {
  auto it = f.find(name);
  return it == f.end() ? absent : it->second;
}

struct Probe {
  int width = 0, height = 0;
  double rate = 0;  // r_frame_rate
};

Probe FfProbe(const std::string& path) {
  const std::string out = mt::Shell(
      "ffprobe -v error -select_streams v:0 -show_entries stream=width,height,r_frame_rate "
      "-of csv=p=0 '" +
      path + "' 2>/dev/null");
  Probe p;
  int num = 0, den = 0;
  if (std::sscanf(out.c_str(), "%d,%d,%d/%d", &p.width, &p.height, &num, &den) == 4 && den)
    p.rate = double(num) / den;
  return p;
}

// The first NAL unit of `type` from its header byte to the next start code.
Bytes FirstNal(const Bytes& s, bool hevc, int type) {
  for (size_t i = 0; i + 4 < s.size(); ++i) {
    if (s[i] || s[i + 1] || s[i + 2] != 1) continue;
    const int t = hevc ? (s[i + 3] >> 1) & 0x3F : s[i + 3] & 0x1F;
    if (t != type) continue;
    size_t end = i + 3;
    while (end + 2 < s.size() && !(s[end] == 0 && s[end + 1] == 0 && s[end + 2] == 1)) ++end;
    if (end + 2 >= s.size()) end = s.size();
    while (end > i + 3 && s[end - 1] == 0) --end;  // the first zero of a four-byte start code
    return Bytes(s.begin() + static_cast<long>(i) + 3, s.begin() + static_cast<long>(end));
  }
  return {};
}

struct Stream {
  std::string name;
  std::string path;
  bool hevc;
  bool traced = true;   // ffmpeg's header trace reads its SPS (it does not know profile 144)
  bool decoded = true;  // ffmpeg decodes it, so ffprobe's rate is not a guess
};

void PrintTo(const Stream& s, std::ostream* os) { *os << s.name; }

std::string Raw(int w, int h, int frames, const char* pixFmt = "yuv420p", int rate = 25) {
  return "ffmpeg -v error -f lavfi -i testsrc=size=" + std::to_string(w) + "x" + std::to_string(h) +
         ":rate=" + std::to_string(rate) + " -frames:v " + std::to_string(frames) + " -pix_fmt " + pixFmt +
         " -f rawvideo - | ";
}

std::string X264(const std::string& name, int w, int h, const std::string& args,
                 const char* pixFmt = "yuv420p", const char* csp = "i420") {
  const std::string size = std::to_string(w) + "x" + std::to_string(h);
  return mt::Cached("sps_" + name + ".264", Raw(w, h, 2, pixFmt) + "x264 --quiet --demuxer raw --input-csp " +
                                                csp + " --input-res " + size + " " + args +
                                                " -o {} - 2>/dev/null");
}

std::string X265(const std::string& name, int w, int h, const std::string& args,
                 const char* pixFmt = "yuv420p", const char* csp = "i420") {
  const std::string size = std::to_string(w) + "x" + std::to_string(h);
  return mt::Cached("sps_" + name + ".265", Raw(w, h, 2, pixFmt) +
                                                "x265 --log-level error --input - --input-csp " + csp +
                                                " --input-res " + size + " " + args + " --output {}");
}

// An x264 High stream with its SPS's profile_idc set to 144 (the High 4:4:4 of the first edition), which
// codes the chroma format like the High profiles.
std::string Profile144() {
  const std::string high = X264("high_208x120", 208, 120, "--fps 25 --profile high");
  const std::string path = std::filesystem::path(high).replace_filename("sps_profile144.264").string();
  Bytes s = tools::ReadFile(high);
  for (size_t i = 0; i + 5 < s.size(); ++i)
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1 && (s[i + 3] & 0x1F) == 7) {
      s[i + 4] = 144;
      break;
    }
  mt::WriteAll(path, s);
  return path;
}

// An HEVC SPS that carries what x265 leaves out: scaling lists with data, PCM, short-term sets in the SPS
// (two of them predicted, one keeping a flagged picture that lands on the current one), long-term
// pictures, and a VUI with every field ahead of the timing. It replaces the SPS of an x265 stream.
std::string HandMadeHevc() {
  testbits::BitWriter w;
  w.U(4, 0);  // sps_video_parameter_set_id
  w.U(3, 0);  // sps_max_sub_layers_minus1
  w.U(1, 1);  // sps_temporal_id_nesting_flag
  w.U(8, 1);  // profile space, tier, Main
  w.U(32, 0x60000000);
  w.U(48, 0x900000000000ull);
  w.U(8, 93);  // level
  w.Ue(0);     // sps_seq_parameter_set_id
  w.Ue(1);     // chroma_format_idc
  w.Ue(720);
  w.Ue(576);
  w.Bit(1);  // conformance window
  for (int v : {1, 2, 3, 4}) w.Ue(v);
  w.Ue(0);
  w.Ue(0);
  w.Ue(4);   // log2_max_pic_order_cnt_lsb_minus4
  w.Bit(1);  // sps_sub_layer_ordering_info_present_flag
  for (int v : {4, 2, 0}) w.Ue(v);
  for (int v : {0, 2, 0, 3, 1, 1}) w.Ue(v);  // block sizes, transform depths
  w.Bit(1);                                  // scaling_list_enabled_flag
  w.Bit(1);                                  // sps_scaling_list_data_present_flag
  for (int size = 0; size < 4; ++size)
    for (int m = 0; m < 6; m += size == 3 ? 3 : 1) {
      if ((size + m) % 2) {
        w.Bit(0);
        w.Ue(m ? 1 : 0);
      } else {
        w.Bit(1);
        if (size > 1) w.Se(3);
        for (int k = 0; k < (size == 0 ? 16 : 64); ++k) w.Se(k % 3 - 1);
      }
    }
  w.U(2, 3);  // amp, sao
  w.Bit(1);   // pcm
  w.U(8, 0x77);
  w.Ue(0);
  w.Ue(1);
  w.Bit(0);
  w.Ue(3);  // num_short_term_ref_pic_sets
  // Set 0: before -1, -3; after +1.
  for (int v : {2, 1}) w.Ue(v);
  w.Ue(0), w.Bit(1), w.Ue(1), w.Bit(1), w.Ue(0), w.Bit(0);
  // Set 1 from set 0 moved by +1: -1 lands on 0 and drops out though flagged; -2, +1, +2 stay.
  w.Bit(1), w.Bit(0), w.Ue(0);
  for (int j = 0; j <= 3; ++j) {
    w.Bit(j % 2);
    if (!(j % 2)) w.Bit(1);
  }
  // Set 2 from set 1 (three pictures, so four flag pairs).
  w.Bit(1), w.Bit(1), w.Ue(1);
  for (int j = 0; j <= 3; ++j) w.Bit(0), w.Bit(j < 2);
  w.Bit(1), w.Ue(2), w.U(8, 17), w.Bit(1), w.U(8, 33), w.Bit(0);  // long-term pictures
  w.Bit(1), w.Bit(0);                                             // temporal mvp, strong intra smoothing
  w.Bit(1);                                                       // vui_parameters_present_flag
  w.Bit(1), w.U(8, 255), w.U(16, 16), w.U(16, 11);                // aspect ratio
  w.Bit(1), w.Bit(1);                                             // overscan
  w.Bit(1), w.U(3, 5), w.Bit(0), w.Bit(1), w.U(24, 0x010101);     // video signal type
  w.Bit(1), w.Ue(1), w.Ue(1);                                     // chroma sample location
  w.Bit(0), w.Bit(1), w.Bit(0);                           // neutral chroma, field_seq, frame field info
  w.Bit(1), w.Ue(2), w.Ue(2), w.Ue(4), w.Ue(4);           // default display window
  w.Bit(1), w.U(32, 1), w.U(32, 50), w.Bit(0), w.Bit(0);  // timing
  w.Bit(0), w.Bit(0);                                     // bitstream restriction, extension
  w.Trailing();
  const Bytes sps = testbits::NalUnit({0x42, 0x01}, w.bytes());
  const std::string base = X265("main_208x120", 208, 120, "--fps 25");
  Bytes s = tools::ReadFile(base), out;
  const Bytes old = FirstNal(s, true, 33);
  auto at = std::search(s.begin(), s.end(), old.begin(), old.end());
  out.assign(s.begin(), at - 4);
  out.insert(out.end(), sps.begin(), sps.end());
  out.insert(out.end(), at + static_cast<long>(old.size()), s.end());
  const std::string path = std::filesystem::path(base).replace_filename("sps_hand_made.265").string();
  mt::WriteAll(path, out);
  return path;
}

std::vector<Stream> Streams() {
  std::vector<Stream> list;
  for (const char* codec : {"h264", "hevc"}) {
    std::ifstream tsv(kConformance + codec + "/decoded_md5.tsv");
    std::string line;
    std::getline(tsv, line);  // header
    while (std::getline(tsv, line)) {
      const std::string rel = line.substr(0, line.find('\t'));
      list.push_back({std::filesystem::path(rel).stem().string(), kConformance + codec + "/" + rel,
                      std::string(codec) == "hevc"});
    }
  }
  return list;
}

// Streams made by x264 and x265, each for something the conformance streams do not hold.
std::vector<Stream> MadeStreams() {
  return {
      {"x264_576i_tff", X264("576i_tff", 720, 576, "--fps 25 --interlaced --tff"), false},
      {"x264_1080_fake_interlaced", X264("1080_fake", 1920, 1080, "--fps 25 --fake-interlaced"), false},
      {"x264_1080p_ntsc", X264("1080p_ntsc", 1920, 1080, "--fps 30000/1001"), false},
      {"x264_interlaced_cropped", X264("interlaced_cropped", 202, 116, "--fps 25 --interlaced"), false},
      {"x264_400_cropped", X264("400_cropped", 202, 114, "--fps 25 --output-csp i400", "gray", "i400"),
       false},
      {"x264_422_cropped", X264("422_cropped", 202, 114, "--fps 25 --output-csp i422", "yuv422p", "i422"),
       false},
      {"x264_444_cropped_cqm",
       X264("444_cqm", 202, 114, "--fps 24 --output-csp i444 --cqm jvt", "yuv444p", "i444"), false},
      {"x264_profile144", Profile144(), false, false},
      {"x265_1080p", X265("1080p", 1920, 1080, "--fps 25 --min-cu-size 16"), true},  // 1088 coded
      {"x265_cropped_ntsc", X265("cropped_ntsc", 202, 114, "--fps 30000/1001 --scaling-list default --hrd"),
       true},
      {"x265_444_cropped", X265("444_cropped", 202, 114, "--fps 25", "yuv444p", "i444"), true},
      {"x265_fields", X265("fields", 720, 288, "--fps 50 --interlace tff"), true},
      {"x265_no_sps_timing", X265("no_sps_timing", 176, 144, "--fps 15 --no-vui-timing-info"), true},
      {"hand_made_hevc", HandMadeHevc(), true, true, false},
  };
}

struct Oracle {
  Probe probe;
  std::map<std::string, Fields> sets;  // the header trace
};

// ffmpeg is slow to start: what it says of every stream is asked once, four streams at a time.
const Oracle& OracleFor(const Stream& c) {
  static const std::map<std::string, Oracle> answers = [] {
    std::vector<Stream> all = Streams();
    for (const Stream& s : MadeStreams()) all.push_back(s);
    std::map<std::string, Oracle> m;
    for (size_t i = 0; i < all.size(); i += 4) {
      std::vector<std::future<Oracle>> batch;
      for (size_t k = i; k < std::min(all.size(), i + 4); ++k)
        batch.push_back(std::async(std::launch::async, [s = all[k]] {
          return Oracle{FfProbe(s.path), s.traced ? Trace(s.path, s.hevc) : std::map<std::string, Fields>{}};
        }));
      for (size_t k = i; k < std::min(all.size(), i + 4); ++k) m[all[k].path] = batch[k - i].get();
    }
    return m;
  }();
  return answers.at(c.path);
}

class SpsReaders : public ::testing::TestWithParam<Stream> {};

// The rate a stream states, as camsim gives it, when ffprobe reads the same timing.
void ExpectRate(const Stream& c, const Bytes& s, double stated, const Probe& probe) {
  const double camsim = camsim::StreamFrameRate(s.data(), s.size(), c.hevc);
  if (stated >= 1 && stated <= 240) {
    EXPECT_NEAR(camsim, stated, 1e-9);
    if (c.decoded) {
      EXPECT_NEAR(camsim, probe.rate, 1e-6);
    }
  } else {
    EXPECT_EQ(camsim, 0);
  }
}

TEST_P(SpsReaders, AgreeWithFfmpeg) {
  const Stream& c = GetParam();
  const Bytes s = tools::ReadFile(c.path);
  ASSERT_FALSE(s.empty()) << c.path;
  const Oracle& oracle = OracleFor(c);
  const Probe& probe = oracle.probe;
  ASSERT_GT(probe.width, 0) << c.path;
  const Bytes nal = FirstNal(s, c.hevc, c.hevc ? 33 : 7);
  ASSERT_FALSE(nal.empty());
  Bytes withStart = {0, 0, 0, 1};
  withStart.insert(withStart.end(), nal.begin(), nal.end());
  const uint32_t n = static_cast<uint32_t>(nal.size());
  const Fields& f = Set(oracle.sets, "Sequence Parameter Set");
  ASSERT_TRUE(!c.traced || !f.empty()) << "ffmpeg traced no SPS";
  uint32_t mp4W = 0, mp4H = 0;
  int32_t frontW = 0, frontH = 0;

  if (!c.hevc) {
    bits::H264SpsSummary sum;
    ASSERT_TRUE(bits::ReadH264Sps(nal.data(), nal.size(), &sum));
    EXPECT_EQ(sum.width, uint32_t(probe.width));
    EXPECT_EQ(sum.height, uint32_t(probe.height));
    const int64_t fields = 2 - sum.frameMbsOnly;
    if (c.traced) {
      const std::pair<const char*, int64_t> ours[] = {
          {"profile_idc", sum.profileIdc},
          {"level_idc", sum.levelIdc},
          {"seq_parameter_set_id", sum.id},
          {"bit_depth_luma_minus8", sum.bitDepthLumaMinus8},
          {"bit_depth_chroma_minus8", sum.bitDepthChromaMinus8},
          {"separate_colour_plane_flag", sum.separateColourPlane},
          {"log2_max_frame_num_minus4", sum.log2MaxFrameNum - 4},
          {"pic_order_cnt_type", sum.pocType},
          {"log2_max_pic_order_cnt_lsb_minus4", sum.log2MaxPocLsb - 4},
          {"max_num_ref_frames", sum.maxNumRefFrames},
          {"pic_width_in_mbs_minus1", sum.widthMbs - 1},
          {"pic_height_in_map_units_minus1", sum.heightMapUnits - 1},
          {"frame_mbs_only_flag", sum.frameMbsOnly},
          {"mb_adaptive_frame_field_flag", sum.mbAdaptiveFrameField},
          {"timing_info_present_flag", sum.timing},
          {"num_units_in_tick", sum.numUnitsInTick},
          {"time_scale", sum.timeScale},
          {"fixed_frame_rate_flag", sum.fixedFrameRate},
      };
      for (const auto& [name, value] : ours) EXPECT_EQ(value, Field(f, name)) << name;
      EXPECT_EQ(sum.chromaFormatIdc, Field(f, "chroma_format_idc", 1));
      EXPECT_EQ(sum.codedWidth, 16 * (Field(f, "pic_width_in_mbs_minus1") + 1));
      EXPECT_EQ(sum.codedHeight, 16 * fields * (Field(f, "pic_height_in_map_units_minus1") + 1));
      // mp4rec: what slice headers need.
      uint32_t id = 99;
      display_order::H264Sps order;
      ASSERT_TRUE(display_order::ParseH264Sps(nal.data(), n, &id, &order));
      EXPECT_EQ(id, Field(f, "seq_parameter_set_id"));
      EXPECT_EQ(order.log2MaxFrameNum, Field(f, "log2_max_frame_num_minus4") + 4);
      EXPECT_EQ(order.pocType, Field(f, "pic_order_cnt_type"));
      EXPECT_EQ(order.log2MaxPocLsb, Field(f, "log2_max_pic_order_cnt_lsb_minus4") + 4);
      EXPECT_EQ(order.frameMbsOnly, Field(f, "frame_mbs_only_flag") == 1);
    }
    // The MP4 writer and the decode front take the displayed size; the front and vdec make their decoder
    // for the coded one.
    ASSERT_TRUE(Mp4ParseH264Sps(nal.data(), n, &mp4W, &mp4H));
    ASSERT_TRUE(H264SpsPictureSize(withStart.data(), n + 4, &frontW, &frontH, true));
    int32_t codedW = 0, codedH = 0;
    ASSERT_TRUE(H264SpsPictureSize(withStart.data(), n + 4, &codedW, &codedH));
    EXPECT_EQ(uint32_t(codedW), sum.codedWidth);
    EXPECT_EQ(uint32_t(codedH), sum.codedHeight);
    uint32_t vdecW = 0, vdecH = 0;
    ASSERT_TRUE(vdec::H264SpsSizeInMbs(nal.data(), n, vdecW, vdecH));
    EXPECT_EQ(16 * vdecW, sum.codedWidth);
    EXPECT_EQ(16 * vdecH, sum.codedHeight);
    ExpectRate(c, s, sum.timing && sum.numUnitsInTick ? sum.timeScale / (2.0 * sum.numUnitsInTick) : 0,
               probe);
  } else {
    bits::HevcSpsSummary sum;
    ASSERT_TRUE(bits::ReadHevcSps(nal.data(), nal.size(), &sum));
    EXPECT_EQ(sum.width, uint32_t(probe.width));
    EXPECT_EQ(sum.height, uint32_t(probe.height));
    int64_t buffering = 0;
    for (uint32_t i = 0; i <= sum.maxSubLayersMinus1; ++i)
      buffering = std::max(buffering,
                           Field(f, "sps_max_dec_pic_buffering_minus1[" + std::to_string(i) + "]", -1) + 1);
    const std::pair<const char*, int64_t> ours[] = {
        {"sps_video_parameter_set_id", sum.vpsId},
        {"sps_max_sub_layers_minus1", sum.maxSubLayersMinus1},
        {"sps_temporal_id_nesting_flag", sum.temporalIdNesting},
        {"general_profile_space", sum.profileSpace},
        {"general_tier_flag", sum.tierFlag},
        {"general_profile_idc", sum.profileIdc},
        {"general_level_idc", sum.levelIdc},
        {"sps_seq_parameter_set_id", sum.id},
        {"chroma_format_idc", sum.chromaFormatIdc},
        {"separate_colour_plane_flag", sum.separateColourPlane},
        {"pic_width_in_luma_samples", sum.codedWidth},
        {"pic_height_in_luma_samples", sum.codedHeight},
        {"bit_depth_luma_minus8", sum.bitDepthLumaMinus8},
        {"bit_depth_chroma_minus8", sum.bitDepthChromaMinus8},
        {"log2_max_pic_order_cnt_lsb_minus4", sum.log2MaxPocLsb - 4},
        {"field_seq_flag", sum.fieldSeq},
        {"vui_timing_info_present_flag", sum.timing},
        {"vui_num_units_in_tick", sum.numUnitsInTick},
        {"vui_time_scale", sum.timeScale},
    };
    for (const auto& [name, value] : ours) EXPECT_EQ(value, Field(f, name)) << name;
    EXPECT_EQ(sum.maxDecPicBuffering, buffering);
    Mp4HevcInfo info{};
    ASSERT_TRUE(Mp4ParseHevcSps(nal.data(), n, &mp4W, &mp4H, &info));
    EXPECT_EQ(info.profileIdc, Field(f, "general_profile_idc"));
    EXPECT_EQ(info.levelIdc, Field(f, "general_level_idc"));
    EXPECT_EQ(info.chromaFormatIdc, Field(f, "chroma_format_idc"));
    EXPECT_EQ(info.temporalLayers, Field(f, "sps_max_sub_layers_minus1") + 1);
    uint32_t id = 99;
    display_order::HevcSps order;
    ASSERT_TRUE(display_order::ParseHevcSps(nal.data(), n, &id, &order));
    EXPECT_EQ(id, Field(f, "sps_seq_parameter_set_id"));
    EXPECT_EQ(order.log2MaxPocLsb, Field(f, "log2_max_pic_order_cnt_lsb_minus4") + 4);
    // The decode front and vdec make their decoder for the coded size; the front also sizes its picture
    // buffer by the SPS.
    int32_t refs = -1;
    ASSERT_TRUE(HevcSpsPictureSize(n + 4, withStart.data(), &frontW, &frontH, &refs));
    EXPECT_EQ(uint32_t(frontW), sum.codedWidth);
    EXPECT_EQ(uint32_t(frontH), sum.codedHeight);
    EXPECT_EQ(refs, buffering);
    int vdecW = 0, vdecH = 0;
    ASSERT_TRUE(vdec::HevcSpsSize(nal.data(), n, &vdecW, &vdecH));
    EXPECT_EQ(uint32_t(vdecW), sum.codedWidth);
    EXPECT_EQ(uint32_t(vdecH), sum.codedHeight);
    frontW = int32_t(sum.width), frontH = int32_t(sum.height);  // the front takes the picture's own size
    // camsim: the SPS's timing, else the VPS's.
    double stated = sum.timing && sum.numUnitsInTick ? double(sum.timeScale) / sum.numUnitsInTick : 0;
    if (stated == 0) {
      const Fields& vps = Set(oracle.sets, "Video Parameter Set");
      if (Field(vps, "vps_timing_info_present_flag") && Field(vps, "vps_num_units_in_tick"))
        stated = double(Field(vps, "vps_time_scale")) / Field(vps, "vps_num_units_in_tick");
    }
    ExpectRate(c, s, stated, probe);
  }
  EXPECT_EQ(mp4W, uint32_t(probe.width));
  EXPECT_EQ(mp4H, uint32_t(probe.height));
  EXPECT_EQ(frontW, probe.width);
  EXPECT_EQ(frontH, probe.height);
}

INSTANTIATE_TEST_SUITE_P(Conformance, SpsReaders, ::testing::ValuesIn(Streams()),
                         [](const auto& info) { return info.param.name; });
INSTANTIATE_TEST_SUITE_P(Made, SpsReaders, ::testing::ValuesIn(MadeStreams()),
                         [](const auto& info) { return info.param.name; });

// An H.264 SPS of a field-coded, cropped 720x576 stream with a full VUI head and timing.
Bytes H264Sps(uint32_t chroma = 1, uint32_t cropBottom = 2) {
  testbits::BitWriter w;
  w.U(8, 0x67);
  w.U(8, 100), w.U(8, 0), w.U(8, 40);
  w.Ue(0);                         // seq_parameter_set_id
  w.Ue(chroma), w.Ue(0), w.Ue(0);  // chroma format, 8 bits
  w.Bit(0), w.Bit(0);
  w.Ue(0), w.Ue(0), w.Ue(2);  // frame num bits, POC type 0 and its bits
  w.Ue(4), w.Bit(0);
  w.Ue(44), w.Ue(17);  // 720 x 18 map units
  w.Bit(0), w.Bit(1);  // field coded, MBAFF
  w.Bit(1);
  w.Bit(1), w.Ue(0), w.Ue(0), w.Ue(0), w.Ue(cropBottom);
  w.Bit(1);                                                    // VUI
  w.Bit(1), w.U(8, 255), w.U(16, 12), w.U(16, 11);             // aspect ratio
  w.Bit(0), w.Bit(1), w.U(3, 5), w.Bit(0), w.Bit(0);           // overscan, video signal type
  w.Bit(1), w.Ue(0), w.Ue(0);                                  // chroma sample location
  w.Bit(1), w.U(32, 1), w.U(32, 50), w.Bit(1);                 // timing
  w.Bit(0), w.Bit(0), w.Bit(0), w.Bit(0), w.Bit(0), w.Bit(0);  // HRD, pic_struct, restriction
  w.Trailing();
  return w.bytes();
}

// The summary on units cut short or out of range: never a read past the unit, sizes only from a unit that
// reaches its cropping, and the VUI's timing only when it is whole.
TEST(SpsSummary, CutAndBrokenUnits) {
  const Bytes sps = H264Sps();
  bits::H264SpsSummary s;
  ASSERT_TRUE(bits::ReadH264Sps(sps.data(), sps.size(), &s));
  EXPECT_EQ(s.codedHeight, 576u);
  EXPECT_EQ(s.height, 576u - 2 * 4);  // crop units of 4 rows in field coding
  EXPECT_TRUE(s.timing);
  size_t firstRead = 0;
  for (size_t n = 1; n < sps.size(); ++n) {
    const Bytes cut(sps.begin(), sps.begin() + static_cast<long>(n));  // exact size: ASan sees any overread
    bits::H264SpsSummary c;
    if (!bits::ReadH264Sps(cut.data(), cut.size(), &c)) continue;
    if (!firstRead) firstRead = n;
    EXPECT_EQ(c.height, s.height) << n;
    EXPECT_TRUE(!c.timing || c.timeScale == 50) << n;
  }
  EXPECT_EQ(firstRead, 11u);  // the first length that holds the cropping
  // Cropping that leaves nothing, and a chroma format out of range.
  const Bytes cropAll = H264Sps(1, 144), chroma7 = H264Sps(7);
  EXPECT_FALSE(bits::ReadH264Sps(cropAll.data(), cropAll.size(), &s));
  EXPECT_FALSE(bits::ReadH264Sps(chroma7.data(), chroma7.size(), &s));
  // Every prefix of an HEVC SPS with every part ahead of the timing.
  const Bytes unit = FirstNal(tools::ReadFile(HandMadeHevc()), true, 33);
  ASSERT_FALSE(unit.empty());
  bits::HevcSpsSummary whole;
  ASSERT_TRUE(bits::ReadHevcSps(unit.data(), unit.size(), &whole));
  EXPECT_TRUE(whole.timing);
  for (size_t n = 1; n < unit.size(); ++n) {
    const Bytes cut(unit.begin(), unit.begin() + static_cast<long>(n));
    bits::HevcSpsSummary h;
    const bool read = bits::ReadHevcSps(cut.data(), cut.size(), &h);
    EXPECT_TRUE(!read || !h.timing || h.timeScale == 50) << n;
  }
}

}  // namespace
