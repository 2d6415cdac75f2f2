// Draining after a caller that hands over one access unit per call and moves
// on once its bytes are taken, never making a zero-length call: every picture
// still comes out, the same as for a caller that also makes zero-length calls
// and as ffmpeg's, on one thread and on the workers.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/codecs/hevc/hevc_test_util.h"
#include "tests/common/temp_dir.h"
#include "tools/common/shell.h"

namespace hevc_test {
namespace {

struct Pictures {
  int32_t firstError = 0;
  int drainErrors = 0;  // drain calls that ended with an error
  std::vector<std::vector<uint8_t>> pictures;  // cropped I420
};

// One access unit per call, its rest again when not all was taken; with
// emptyCalls, zero-length calls after each picture until the decoder asks for
// more. Then drain calls until DecodeStatus 2.
Pictures DecodeByAccessUnit(const std::vector<std::vector<uint8_t>>& aus, int w, int h, int threadType, bool emptyCalls) {
  Pictures r;
  Decoder d(w, h, 1, 15, threadType);
  EXPECT_EQ(d.created(), 0);
  if (d.created() != 0) return r;
  auto note = [&](int32_t rc) {
    if (rc != 0 && rc != IH265D_NEED_MORE && !r.firstError) r.firstError = rc;
  };
  for (const auto& au : aus) {
    size_t done = 0;
    for (int guard = 0; guard < 1000; ++guard) {
      IH265D_InArgs in{au.data() + done, static_cast<uint32_t>(au.size() - done), 0, 0};
      IH265D_OutArgs out{};
      const int32_t rc = IH265D_Decode(d.handle(), &in, &out);
      note(rc);
      done += out.iBytesTaken;
      if (rc == 0 && out.DecodeStatus == IH265D_GETDISPLAY) r.pictures.push_back(Cropped(out));
      if (rc == IH265D_NEED_MORE || (!emptyCalls && done == au.size())) break;
    }
  }
  for (int guard = 0; guard < 64; ++guard) {
    IH265D_InArgs in{nullptr, 0, 0, 1};
    IH265D_OutArgs out{};
    const int32_t rc = IH265D_Decode(d.handle(), &in, &out);
    note(rc);
    if (rc != 0) ++r.drainErrors;
    if (rc == 0 && out.DecodeStatus == IH265D_NO_PICTURE) break;
    if (rc == 0 && out.DecodeStatus == IH265D_GETDISPLAY) r.pictures.push_back(Cropped(out));
  }
  return r;
}

// ffmpeg's pictures of a stream, as cropped I420.
std::vector<std::vector<uint8_t>> FfmpegPictures(const std::string& stream, const std::string& yuv, int w, int h) {
  int status = 0;
  const std::string log = tools::ShellOutput("ffmpeg -nostdin -v error -threads 1 -i '" + stream +
                                                 "' -fps_mode passthrough -f rawvideo -pix_fmt yuv420p -y '" + yuv +
                                                 "' 2>&1",
                                             &status);
  EXPECT_EQ(status, 0) << log;
  const std::vector<uint8_t> all = ReadFile(yuv);
  const size_t size = static_cast<size_t>(w) * h * 3 / 2;
  std::vector<std::vector<uint8_t>> pictures;
  for (size_t at = 0; at + size <= all.size(); at += size)
    pictures.emplace_back(all.begin() + static_cast<ptrdiff_t>(at), all.begin() + static_cast<ptrdiff_t>(at + size));
  EXPECT_EQ(all.size() % size, 0u);
  return pictures;
}

TEST(HevcDrain, OneAccessUnitPerCallLosesNoPicture) {
  // Each call returns at the first picture boundary, so the held bytes lag a
  // picture or more behind the input; the drain hands every complete held
  // unit over before the last one. Regression: the drain handed all that was
  // held over as one unit, and pictures were lost (4 of 5 on one thread, 3
  // on the workers).
  constexpr int kW = 352, kH = 288, kFrames = 5;
  TempDir dir("hevc_drain");
  struct Case {
    int slices;
    const char* x265;  // further x265 options
    bool badUnit;      // a unit with a bad header before the last picture's slices
    int drainErrors;   // drain calls that report that unit to the caller without zero-length calls
  };
  const Case cases[] = {{1, "", false, 0}, {4, "", false, 0}, {1, " --bframes 0", false, 0},
                        {4, " --bframes 0", false, 0}, {1, "", true, 1}, {4, " --bframes 0", true, 0}};
  for (const Case& c : cases) {
    const std::string what = std::to_string(c.slices) + " slices" + c.x265 + (c.badUnit ? ", a bad unit" : "");
    SCOPED_TRACE(what);
    const std::string name = "s" + std::to_string(c.slices) + (*c.x265 ? "p" : "b");
    const std::string stream = dir / (name + ".265");
    if (!std::filesystem::exists(stream)) {
      int status = 0;
      const std::string log = tools::ShellOutput(
          "ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=352x288:rate=25 -frames:v " + std::to_string(kFrames) +
              " -pix_fmt yuv420p -f rawvideo - | x265 --log-level error --input - --input-res 352x288 --fps 25"
              " --frames " + std::to_string(kFrames) + " --slices " + std::to_string(c.slices) + c.x265 +
              " --output '" + stream + "' 2>&1",
          &status);
      ASSERT_EQ(status, 0) << log;
    }
    const auto s = ReadFile(stream);
    ASSERT_FALSE(s.empty());
    const auto ref = FfmpegPictures(stream, dir / (name + ".yuv"), kW, kH);
    ASSERT_EQ(ref.size(), static_cast<size_t>(kFrames));
    auto aus = AccessUnits(s);
    ASSERT_EQ(aus.size(), static_cast<size_t>(kFrames));
    // nuh_temporal_id_plus1 0: refused, and nothing else with it
    if (c.badUnit) aus[4].insert(aus[4].begin(), {0, 0, 0, 1, 0x4E, 0x00, 0x05, 0x80});
    for (int threadType : {0, 1}) {
      SCOPED_TRACE("threads " + std::to_string(threadType));
      const Pictures plain = DecodeByAccessUnit(aus, kW, kH, threadType, false);
      const Pictures empty = DecodeByAccessUnit(aus, kW, kH, threadType, true);
      const int32_t error = c.badUnit ? IH265D_ERR_NAL : 0;
      EXPECT_EQ(plain.firstError, error) << Decoder::All();
      EXPECT_EQ(empty.firstError, error) << Decoder::All();
      EXPECT_EQ(plain.drainErrors, c.drainErrors);
      EXPECT_EQ(empty.drainErrors, 0);
      ASSERT_EQ(empty.pictures.size(), ref.size());
      for (size_t i = 0; i < ref.size(); ++i) EXPECT_TRUE(empty.pictures[i] == ref[i]) << "picture " << i;
      EXPECT_EQ(plain.pictures.size(), ref.size());
      for (size_t i = 0; i < ref.size() && i < plain.pictures.size(); ++i)
        EXPECT_TRUE(plain.pictures[i] == empty.pictures[i]) << "picture " << i;
    }
  }
}

}  // namespace
}  // namespace hevc_test
