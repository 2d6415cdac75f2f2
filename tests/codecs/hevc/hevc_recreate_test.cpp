// A handle made anew on its own memory and workers: after streams that filled its parameter sets, its picture
// buffer, its stream buffer and (threaded) its worker contexts, and after one that switched threading off, it
// holds what it held when it was created and decodes as a new handle does; a record of another shape, a bad
// one or a busy handle is refused and the handle goes on as it was.
#include "codecs/hevc/hevc_recreate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "codecs/hevc/hevc_internal.h"
#include "tests/codecs/hevc/hevc_test_util.h"
#include "tests/codecs/hevc/stream_writer.h"

using namespace hevc_test;

namespace {

constexpr int kW = 256, kH = 128, kRefs = 15;

IH265D_InitParam Init(int threadType, int channel = 7) {
  IH265D_InitParam p{};
  p.iChannel = channel;
  p.iMaxWidth = kW;
  p.iMaxHeight = kH;
  p.iMaxRefNum = kRefs;
  p.eThreadType = threadType;
  p.eOutputOrder = 1;
  p.MallocFxn = Decoder::Alloc;
  p.FreeFxn = Decoder::Free;
  p.MessageFxn = Decoder::Record;
  return p;
}

std::vector<uint8_t> Bytes(const void* p, size_t n) {
  auto* b = static_cast<const uint8_t*>(p);
  return std::vector<uint8_t>(b, b + n);
}

// The handle block, and with threads every worker context and its row sync record.
std::vector<std::vector<uint8_t>> Snapshot(hevc::HevcDecoder* dec) {
  std::vector<std::vector<uint8_t>> s{Bytes(dec, sizeof(hevc::HevcDecoder))};
  for (hevc::HevcDecoder* w : dec->apWorker)
    if (w) {
      s.push_back(Bytes(w, sizeof(hevc::HevcDecoder)));
      s.push_back(Bytes(w->pSync, sizeof(hevc::HevcCtu)));
    }
  return s;
}

StreamPlan Rows(int width, int height, uint32_t seed) {
  StreamPlan plan;
  EXPECT_TRUE(WriterCase("tiles", &plan));
  plan.pps.tiles = false;
  plan.sps.width = width;
  plan.sps.height = height;
  plan.seed = seed;
  return plan;
}

// Cropped pictures of a whole stream fed at once and drained, and the first error.
std::vector<std::vector<uint8_t>> Pictures(IH265D_HANDLE h, const std::vector<uint8_t>& s, int32_t* error) {
  std::vector<std::vector<uint8_t>> pictures;
  *error = 0;
  size_t done = 0;
  for (int guard = 0; guard < 10000; ++guard) {
    IH265D_InArgs in{s.data() + done, static_cast<uint32_t>(s.size() - done), 0, 0};
    IH265D_OutArgs out{};
    const int32_t rc = IH265D_Decode(h, &in, &out);
    done += out.iBytesTaken;
    if (rc == 0 && out.DecodeStatus == IH265D_GETDISPLAY) pictures.push_back(Cropped(out));
    if (rc != 0 && rc != IH265D_NEED_MORE && !*error) *error = rc;
    if (rc == IH265D_NEED_MORE) break;
  }
  for (int guard = 0; guard < 64; ++guard) {
    IH265D_InArgs in{nullptr, 0, 0, 1};
    IH265D_OutArgs out{};
    if (IH265D_Decode(h, &in, &out) != 0 || out.DecodeStatus != IH265D_GETDISPLAY) break;
    pictures.push_back(Cropped(out));
  }
  return pictures;
}

// The stream from its first slice on, without the parameter sets before it.
std::vector<uint8_t> SlicesOnly(const std::vector<uint8_t>& s) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 4 < s.size(); ++i)
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1 && ((s[i + 3] >> 1) & 0x3F) < 32) {
      out.assign(s.begin() + static_cast<ptrdiff_t>(i), s.end());
      break;
    }
  return out;
}

}  // namespace

TEST(HevcRecreate, GivesTheStateOfANewHandle) {
  // multi-row pictures (the workers), a size change, a stream cut in its middle (held bytes), then a narrow
  // stream that switches threading off and lowers the worker count for good
  std::vector<uint8_t> streams = WriteStream(Rows(kW, kH, 1));
  const auto small = WriteStream(Rows(128, 96, 2));
  streams.insert(streams.end(), small.begin(), small.end());
  const auto narrow = WriteStream(Rows(96, 32, 3));
  for (int threadType : {0, 1}) {
    SCOPED_TRACE(threadType);
    IH265D_InitParam init = Init(threadType);
    IH265D_HANDLE h = nullptr;
    ASSERT_EQ(IH265D_Create(&h, &init), IH265D_OK);
    auto* dec = static_cast<hevc::HevcDecoder*>(h);
    const auto made = Snapshot(dec);
    const int32_t blocks = dec->stPool.iCount;
    int32_t error = 0;
    EXPECT_FALSE(Pictures(h, streams, &error).empty());
    EXPECT_EQ(error, 0) << Decoder::All();
    EXPECT_FALSE(Pictures(h, narrow, &error).empty());
    const std::vector<uint8_t> cut(streams.begin(),
                                   streams.begin() + static_cast<ptrdiff_t>(streams.size() / 3));
    IH265D_InArgs in{cut.data(), static_cast<uint32_t>(cut.size()), 0, 0};
    IH265D_OutArgs out{};
    IH265D_Decode(h, &in, &out);
    EXPECT_GT(dec->stPool.iCount, blocks);  // pictures took blocks
    EXPECT_GT(dec->iStreamBufBytes, 0);
    if (threadType == 1) {
      EXPECT_EQ(dec->eThreadType, 0);
      EXPECT_EQ(dec->ucWorkers, 1);
    }
    ASSERT_EQ(HevcRecreate(h, &init), IH265D_OK);
    EXPECT_EQ(dec->stPool.iCount, blocks);
    const auto again = Snapshot(dec);
    ASSERT_EQ(again.size(), made.size());
    for (size_t i = 0; i < made.size(); ++i) EXPECT_TRUE(again[i] == made[i]) << "record " << i;
    EXPECT_EQ(IH265D_Delete(h), IH265D_OK);
  }
}

TEST(HevcRecreate, DecodesAsANewHandle) {
  const auto first = WriteStream(Rows(kW, kH, 4));
  const auto second = WriteStream(Rows(192, 96, 5));
  for (int threadType : {0, 1}) {
    SCOPED_TRACE(threadType);
    IH265D_InitParam init = Init(threadType);
    IH265D_HANDLE fresh = nullptr, kept = nullptr;
    ASSERT_EQ(IH265D_Create(&fresh, &init), IH265D_OK);
    ASSERT_EQ(IH265D_Create(&kept, &init), IH265D_OK);
    int32_t freshError = 0, keptError = 0;
    // the slices of the first stream without its parameter sets: nothing on a new handle
    const auto noSets = Pictures(fresh, SlicesOnly(first), &freshError);
    const int32_t noSetsError = freshError;
    EXPECT_NE(noSetsError, 0);
    ASSERT_EQ(HevcRecreate(fresh, &init), IH265D_OK);
    const auto want = Pictures(fresh, second, &freshError);
    ASSERT_FALSE(want.empty());
    // the kept handle saw the first stream's parameter sets and pictures
    ASSERT_FALSE(Pictures(kept, first, &keptError).empty());
    ASSERT_FALSE(Pictures(kept, SlicesOnly(first), &keptError).empty());
    ASSERT_EQ(HevcRecreate(kept, &init), IH265D_OK);
    EXPECT_TRUE(Pictures(kept, SlicesOnly(first), &keptError) == noSets);
    EXPECT_EQ(keptError, noSetsError);
    ASSERT_EQ(HevcRecreate(kept, &init), IH265D_OK);
    EXPECT_TRUE(Pictures(kept, second, &keptError) == want);
    EXPECT_EQ(keptError, 0);
    EXPECT_EQ(IH265D_Delete(fresh), IH265D_OK);
    EXPECT_EQ(IH265D_Delete(kept), IH265D_OK);
  }
}

TEST(HevcRecreate, RefusesWhatANewHandleWouldNotBeAndLeavesTheHandle) {
  const auto s = WriteStream(Rows(kW, kH, 6));
  const std::vector<uint8_t> head(s.begin(), s.begin() + static_cast<ptrdiff_t>(s.size() / 2));
  const std::vector<uint8_t> tail(s.begin() + static_cast<ptrdiff_t>(s.size() / 2), s.end());
  IH265D_InitParam init = Init(1);
  IH265D_HANDLE h = nullptr, twin = nullptr;
  ASSERT_EQ(IH265D_Create(&h, &init), IH265D_OK);
  ASSERT_EQ(IH265D_Create(&twin, &init), IH265D_OK);
  auto* dec = static_cast<hevc::HevcDecoder*>(h);
  struct Case {
    const char* what;
    void (*change)(IH265D_InitParam*);
    int32_t result;
  };
  const Case cases[] = {
      {"wider", [](IH265D_InitParam* p) { p->iMaxWidth = kW + 64; }, IH265D_ERR_ARG},
      {"fewer references", [](IH265D_InitParam* p) { p->iMaxRefNum = 4; }, IH265D_ERR_ARG},
      {"one thread", [](IH265D_InitParam* p) { p->eThreadType = 0; }, IH265D_ERR_ARG},
      {"another allocator", [](IH265D_InitParam* p) { p->FreeFxn = [](int32_t, void* b) { std::free(b); }; },
       IH265D_ERR_ARG},
      {"too narrow", [](IH265D_InitParam* p) { p->iMaxWidth = 4; }, IH265D_ERR_WIDTH},
      {"no allocator", [](IH265D_InitParam* p) { p->MallocFxn = nullptr; }, IH265D_ERR_MALLOCFXN},
  };
  // half a stream: its parameter sets, pictures and held bytes stay through the refusals
  int32_t error = 0, twinError = 0;
  auto got = Pictures(h, head, &error);
  auto want = Pictures(twin, head, &twinError);
  const auto before = Snapshot(dec);
  for (const Case& c : cases) {
    IH265D_InitParam p = init;
    c.change(&p);
    EXPECT_EQ(HevcRecreate(h, &p), c.result) << c.what;
    EXPECT_TRUE(Snapshot(dec) == before) << c.what;
  }
  EXPECT_EQ(HevcRecreate(nullptr, &init), IH265D_ERR_ARG);
  EXPECT_EQ(HevcRecreate(h, nullptr), IH265D_ERR_ARG);
  hevc::HevcDecoder notAHandle{};
  EXPECT_EQ(HevcRecreate(&notAHandle, &init), IH265D_ERR_HANDLE);
  EXPECT_TRUE(Pictures(h, tail, &error) == Pictures(twin, tail, &twinError));
  EXPECT_TRUE(got == want);
  EXPECT_EQ(error, twinError);
  // a record with another channel is taken: messages carry it, memory keeps the one it was taken with
  IH265D_InitParam other = Init(1, 9);
  ASSERT_EQ(HevcRecreate(h, &other), IH265D_OK);
  EXPECT_EQ(dec->iChannel, 9);
  EXPECT_EQ(dec->stPool.iChannel, 7);
  EXPECT_EQ(IH265D_Delete(twin), IH265D_OK);
  EXPECT_EQ(IH265D_Delete(h), IH265D_OK);
}

TEST(HevcWorkerPool, IdleOnlyWithEveryJobCollected) {
  hevc::HevcWorkerPool* pool = nullptr;
  ASSERT_EQ(hevc::HevcWorkerPoolCreate(&pool, 2, 2, nullptr, nullptr), 0);
  EXPECT_TRUE(hevc::HevcWorkerPoolIdle(pool));
  static std::atomic<int> release{0};
  release = 0;
  int arg = 0;
  hevc::HevcWorkerPoolQueue(
      pool,
      [](void*) -> int32_t {
        while (!release.load()) release.wait(0);
        return 5;
      },
      &arg);
  EXPECT_FALSE(hevc::HevcWorkerPoolIdle(pool));
  release = 1;
  release.notify_all();
  EXPECT_EQ(hevc::HevcWorkerPoolWait(pool, &arg), 5);
  EXPECT_TRUE(hevc::HevcWorkerPoolIdle(pool));
  hevc::HevcWorkerPoolDelete(pool);
}
