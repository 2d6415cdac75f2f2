/*
 * Tests of the periodic timer. Each case starts it with a period and a callback, watches what the
 * callback does from the test thread through atomics, an event or a mutex-guarded list, then kills
 * it and checks the call count, the calling thread, the timing and whether it can start again.
 * Kill is tried from outside, where it must wait for a callback already running, and from inside
 * the callback itself.
 */
#include "platform/mm_timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/event.h"

namespace {

using platform::MmTimer;

TEST(MmTimer, CallsBackPeriodicallyOnItsOwnNamedThread) {
  MmTimer timer;
  std::atomic<int> calls{0};
  std::atomic<bool> other_thread{true};
  std::string name;
  const auto main_id = std::this_thread::get_id();
  uint64_t start = platform::GetTickCount64();
  std::atomic<uint64_t> first_at{0};
  ASSERT_TRUE(timer.Start(
      20,
      [&] {
        // Only the first call records its time and the thread name, so the checks below see the
        // first tick and not a later one.
        if (calls == 0) {
          first_at = platform::GetTickCount64();
          name = platform::CurrentThreadName();
        }
        if (std::this_thread::get_id() == main_id) other_thread = false;
        ++calls;
      },
      "playout_timer"));
  EXPECT_TRUE(timer.Running());
  EXPECT_FALSE(timer.Start(20, [] {}));  // already running
  // Ten calls (a fail-safe of 30 s): a loaded machine runs late, never early.
  while (calls < 10 && platform::GetTickCount64() - start < 30000) platform::Sleep(5);
  timer.Kill();
  uint64_t elapsed = platform::GetTickCount64() - start;
  EXPECT_FALSE(timer.Running());
  int n = calls;
  EXPECT_GE(n, 10);
  // Upper bound on the count: at one call per 20 ms, no more than elapsed/20 calls fit, plus one
  // for rounding. For example, 215 ms elapsed allows 11 calls, so a timer that fires early or in
  // bursts fails here.
  EXPECT_LE(n, static_cast<int>(elapsed / 20) + 1);
  // The +1 lets a tick counter that rounds pass when the first call lands at 19 ms after start.
  EXPECT_GE(first_at - start + 1, 20u);  // the first call comes one period after the start
  EXPECT_TRUE(other_thread);
  EXPECT_EQ(name, "playout_timer");
  // Three periods of quiet after Kill; any late callback would raise calls above n.
  platform::Sleep(60);
  EXPECT_EQ(calls, n) << "called after Kill";
}

TEST(MmTimer, KillWaitsForARunningCallback) {
  MmTimer timer;
  platform::Event entered(true);
  std::atomic<bool> finished{false};
  std::atomic<int> calls{0};
  ASSERT_TRUE(timer.Start(10, [&] {
    ++calls;
    if (calls == 1) {
      entered.Set();
      platform::Sleep(150);
      finished = true;
    }
  }));
  // Kill is only called once the callback is known to be inside its 150 ms sleep, so this really
  // measures Kill waiting for a running callback.
  ASSERT_TRUE(entered.Wait(10000));
  timer.Kill();
  EXPECT_TRUE(finished) << "Kill returned while the callback still ran";
  EXPECT_EQ(calls, 1);
}

TEST(MmTimer, KillFromTheCallbackStopsItAndTheTimerCanStartAgain) {
  MmTimer timer;
  std::atomic<int> calls{0};
  ASSERT_TRUE(timer.Start(5, [&] {
    if (++calls == 3) timer.Kill();
  }));
  // Polls for up to 30 s until the Kill inside the third callback makes Running false.
  for (int i = 0; i < 6000 && timer.Running(); ++i) platform::Sleep(5);
  // Ten more periods, so a call slipping in after the in-callback Kill would show in the count.
  platform::Sleep(50);
  EXPECT_EQ(calls, 3);
  EXPECT_FALSE(timer.Running());
  platform::Event again(true);
  // A Start after a Kill from within the callback must be accepted and deliver calls again.
  ASSERT_TRUE(timer.Start(5, [&] { again.Set(); }));
  EXPECT_TRUE(again.Wait(10000));
}

TEST(MmTimer, TicksMissedByALateCallbackAreSkippedNotBunched) {
  MmTimer timer;
  std::mutex mu;
  std::vector<uint64_t> starts;
  std::atomic<uint64_t> long_end{0};
  ASSERT_TRUE(timer.Start(20, [&] {
    uint64_t now = platform::GetTickCount64();
    size_t index;
    {
      std::lock_guard<std::mutex> lk(mu);
      starts.push_back(now);
      index = starts.size();
    }
    if (index == 1) {
      // 300 ms is fifteen 20 ms periods. A timer that queued the missed ticks would deliver about
      // fifteen calls right after long_end.
      platform::Sleep(300);  // fifteen ticks late
      long_end = platform::GetTickCount64();
    }
  }));
  platform::Sleep(600);
  timer.Kill();
  std::lock_guard<std::mutex> lk(mu);
  ASSERT_GE(starts.size(), 2u);
  int soon_after = 0;
  for (size_t i = 1; i < starts.size(); ++i)
    if (starts[i] < long_end + 30) ++soon_after;
  EXPECT_LE(soon_after, 2) << "missed ticks were delivered in a burst";
}

TEST(MmTimer, RejectsAZeroPeriodOrNoCallback) {
  MmTimer timer;
  EXPECT_FALSE(timer.Start(0, [] {}));
  EXPECT_FALSE(timer.Start(10, nullptr));
  EXPECT_FALSE(timer.Running());
  timer.Kill();  // harmless when not running
}

}  // namespace
