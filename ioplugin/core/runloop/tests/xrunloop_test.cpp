#include "ioplex/xrunloop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "plat/clock.h"

namespace {

// Pumps until cond holds or the clock deadline passes.
template <typename F>
bool eventually(F cond, std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) {
  const plat::Duration end = plat::deadlineAfter(limit);
  while (!cond()) {
    if (plat::now() > end) return false;
    plat::sleepFor(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(XRunLoopTest, PostedWorkRunsOnTheWorkerThread) {
  XRunLoop loop(true);
  ASSERT_EQ(loop.OpenResult(), 0);
  plat::RunLoop* ref = loop.GetRunLoopRef();
  ASSERT_NE(ref, nullptr);
  ASSERT_EQ(loop.Run(), 0);
  EXPECT_EQ(loop.RunState(), 1);

  std::atomic<std::thread::id> ranOn{};
  std::atomic<int> timerFired{0};
  ref->post([&] { ranOn = std::this_thread::get_id(); });
  ref->addTimer(std::chrono::milliseconds(10), [&] { ++timerFired; });
  ASSERT_TRUE(eventually([&] { return ranOn.load() != std::thread::id{} && timerFired.load() == 1; }));
  EXPECT_NE(ranOn.load(), std::this_thread::get_id());

  EXPECT_EQ(loop.Stop(), 0);
  EXPECT_EQ(loop.RunState(), -1);
  // Work posted while stopped waits for the next Run.
  std::atomic<bool> later{false};
  ref->post([&] { later = true; });
  plat::sleepFor(std::chrono::milliseconds(20));
  EXPECT_FALSE(later.load());
  ASSERT_EQ(loop.Run(), 0);
  ASSERT_TRUE(eventually([&] { return later.load(); }));
}

TEST(XRunLoopTest, RunTwiceAndStopWithoutRun) {
  XRunLoop loop(true);
  EXPECT_EQ(loop.Stop(), 0);  // nothing to stop
  EXPECT_EQ(loop.RunState(), -1);
  EXPECT_EQ(loop.Run(), 0);
  EXPECT_EQ(loop.Run(), 0);
  EXPECT_EQ(loop.RunState(), 1);
  EXPECT_EQ(loop.Stop(), 0);
  EXPECT_EQ(loop.Stop(), 0);
  EXPECT_EQ(loop.RunState(), -1);
}

TEST(XRunLoopTest, WithoutKeepAliveAnEmptyLoopReturnsAndWaitsForTheNextRun) {
  XRunLoop loop(false);
  const int first = loop.Run();
  EXPECT_TRUE(first == 0 || first == -1) << first;
  ASSERT_TRUE(eventually([&] { return loop.RunState() == -1; }));
  loop.Stop();
  // With a source the next Run keeps running.
  std::atomic<int> ticks{0};
  loop.GetRunLoopRef()->addTimer(std::chrono::milliseconds(5), [&] { ++ticks; },
                                 std::chrono::milliseconds(5));
  EXPECT_EQ(loop.Run(), 0);
  ASSERT_TRUE(eventually([&] { return ticks.load() >= 2; }));
  EXPECT_EQ(loop.RunState(), 1);
  EXPECT_EQ(loop.Stop(), 0);
  EXPECT_EQ(loop.RunState(), -1);
}

TEST(XRunLoopTest, RunAndStopBackToBackNeverHang) {
  XRunLoop loop(true);
  for (int i = 0; i < 500; ++i) {
    ASSERT_EQ(loop.Run(), 0) << i;
    ASSERT_EQ(loop.Stop(), 0) << i;
    ASSERT_EQ(loop.RunState(), -1) << i;
  }
  // And the loop still serves work afterwards.
  std::atomic<bool> ran{false};
  ASSERT_EQ(loop.Run(), 0);
  loop.GetRunLoopRef()->post([&] { ran = true; });
  EXPECT_TRUE(eventually([&] { return ran.load(); }));
}

TEST(XRunLoopTest, StopFromAnotherThreadWhileRunning) {
  XRunLoop loop(true);
  ASSERT_EQ(loop.Run(), 0);
  std::thread other([&] { loop.Stop(); });
  other.join();
  EXPECT_EQ(loop.RunState(), -1);
}

TEST(XRunLoopTest, DestroyingARunningLoopStopsAndJoinsIt) {
  std::atomic<int> fired{0};
  {
    auto loop = std::make_unique<XRunLoop>(true);
    ASSERT_EQ(loop->Run(), 0);
    loop->GetRunLoopRef()->addTimer(std::chrono::milliseconds(1), [&] { ++fired; },
                                    std::chrono::milliseconds(1));
    ASSERT_TRUE(eventually([&] { return fired.load() > 0; }));
  }
  const int after = fired.load();
  plat::sleepFor(std::chrono::milliseconds(20));
  EXPECT_EQ(fired.load(), after);  // the worker is gone with its timer
  // Destroying one that never ran ends as well.
  { XRunLoop idle(false); }
}

// The owner's last source goes just before its Stop: the loop may run out of sources while
// the stop is given. No stop may be left over to end the next Run at once.
TEST(XRunLoopTest, StopAsTheLoopRunsOutOfSourcesLeavesNoStopBehind) {
  XRunLoop loop(false);
  plat::RunLoop* ref = loop.GetRunLoopRef();
  ASSERT_NE(ref, nullptr);
  for (int i = 0; i < 300; ++i) {
    // A one-shot timer is the only source: once it fires, the loop finishes on its own.
    ref->addTimer(std::chrono::microseconds(20 * (i % 40)), [] {});
    const int r = loop.Run();  // -1 when the timer had fired before Run looked
    ASSERT_TRUE(r == 0 || r == -1) << i;
    plat::sleepFor(std::chrono::microseconds(20 * (i % 37)));
    loop.Stop();
    // The next run lives until stopped.
    std::atomic<int> ticks{0};
    const plat::RunLoop::TimerId t =
        ref->addTimer(std::chrono::milliseconds(1), [&] { ++ticks; }, std::chrono::milliseconds(1));
    ASSERT_EQ(loop.Run(), 0) << i;
    ASSERT_TRUE(eventually([&] { return ticks.load() >= 2; }, std::chrono::milliseconds(5000))) << i;
    loop.Stop();
    ref->cancelTimer(t);
  }
}

}  // namespace
