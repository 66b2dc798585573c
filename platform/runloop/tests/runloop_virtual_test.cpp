// Run loop behaviour under the virtual clock: time moves only when the loop waits, so every
// timer test here is exact and takes no real time.
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plat/runloop.h"

using namespace plat;
using namespace std::chrono_literals;

namespace {

// First due at 1 ms and then every 1 ms, the timer makes its 1000th firing at 1000 ms and cancels
// itself there. That leaves the loop without a source, which is what lets run() return Finished.
TEST(RunloopVirtual, RepeatingTimerFiresAThousandTimes) {
  RunLoop& loop = RunLoop::current();
  int fired = 0;
  Duration start = now();
  // Declared before the call and captured by reference, because the callback needs the id that
  // addTimer has yet to return.
  RunLoop::TimerId id = 0;
  id = loop.addTimer(
      1ms,
      [&] {
        if (++fired == 1000) loop.cancelTimer(id);
      },
      1ms, kDefaultModes);
  EXPECT_EQ(loop.run(), RunResult::Finished);
  EXPECT_EQ(fired, 1000);
  EXPECT_EQ(now() - start, 1000ms);
}

// Firings fall at 10, 20, ... 1000 ms, which makes 100. The timer is still pending at the end, so
// the result is TimedOut and not Finished.
TEST(RunloopVirtual, RunForCountsTimerFiringsExactly) {
  RunLoop& loop = RunLoop::current();
  int fired = 0;
  auto id = loop.addTimer(10ms, [&] { ++fired; }, 10ms);
  Duration start = now();
  EXPECT_EQ(loop.runFor(1s), RunResult::TimedOut);
  EXPECT_EQ(fired, 100);  // the one due exactly at the end fires before the run ends
  EXPECT_EQ(now() - start, 1s);
  // The callback refers to the local counter, so the timer must not outlive the test. Left in
  // place, it would also keep a later run() on this loop from finishing.
  loop.cancelTimer(id);
  EXPECT_FALSE(loop.timerPending(id));
}

// The timers are created in the order c, a, b, 0 but are due at 20, 10, 10 and 0 ms. Due time
// sorts them first, and a goes before b only because it was created earlier.
TEST(RunloopVirtual, TimersFireByDueTimeThenByCreation) {
  RunLoop& loop = RunLoop::current();
  std::string order;
  loop.addTimer(20ms, [&] { order += 'c'; });
  loop.addTimer(10ms, [&] { order += 'a'; });
  loop.addTimer(10ms, [&] { order += 'b'; });
  loop.addTimer(0ms, [&] { order += '0'; });
  EXPECT_EQ(loop.run(), RunResult::Finished);
  EXPECT_EQ(order, "0abc");
}

// A stop() made while nothing runs is remembered and ends the next run before its 1 ms timer can
// fire. The timer itself stays pending.
TEST(RunloopVirtual, StopBeforeRunIsNotLost) {
  RunLoop& loop = RunLoop::current();
  int fired = 0;
  auto id = loop.addTimer(1ms, [&] { ++fired; });
  loop.stop();
  EXPECT_EQ(loop.run(), RunResult::Stopped);
  EXPECT_EQ(fired, 0);
  EXPECT_TRUE(loop.timerPending(id));
  // The stop was used up: the next run goes on normally.
  EXPECT_EQ(loop.run(), RunResult::Finished);
  EXPECT_EQ(fired, 1);
}

// The stop at 5 ms ends the run with the 6 ms timer still waiting. Stopping does not cancel
// timers, so the test has to do that itself.
TEST(RunloopVirtual, StopFromTimerEndsRun) {
  RunLoop& loop = RunLoop::current();
  int later = 0;
  loop.addTimer(5ms, [&] { loop.stop(); });
  auto id = loop.addTimer(6ms, [&] { ++later; });
  EXPECT_EQ(loop.run(), RunResult::Stopped);
  EXPECT_EQ(later, 0);
  EXPECT_TRUE(loop.timerPending(id));
  loop.cancelTimer(id);
}

// A posted call runs even when there is no timer or watch to keep the loop alive. Afterwards depth
// and mode must be back at their idle values.
TEST(RunloopVirtual, RunWithoutSourcesFinishesAfterPostedCalls) {
  RunLoop& loop = RunLoop::current();
  int ran = 0;
  loop.post([&] { ++ran; });
  EXPECT_EQ(loop.run(), RunResult::Finished);
  EXPECT_EQ(ran, 1);
  EXPECT_FALSE(loop.isRunning());
  EXPECT_EQ(loop.nestingDepth(), 0);
  EXPECT_EQ(loop.currentMode(), RunMode::Default);
}

// Unlike run(), runFor() does not end early for want of sources: it lets the full 100 ms pass and
// reports TimedOut.
TEST(RunloopVirtual, RunForWithoutSourcesWaitsItsTime) {
  RunLoop& loop = RunLoop::current();
  Duration start = now();
  EXPECT_EQ(loop.runFor(100ms), RunResult::TimedOut);
  EXPECT_EQ(now() - start, 100ms);
}

// The outer callback starts at 10 ms and its nested run lasts until 110 ms. The 50 ms timer falls
// inside that span, so it fires at depth 2, before the outer callback goes on.
TEST(RunloopVirtual, NestedRunForInsideTimer) {
  RunLoop& loop = RunLoop::current();
  std::vector<std::string> trace;
  loop.addTimer(10ms, [&] {
    trace.push_back("outer depth " + std::to_string(loop.nestingDepth()));
    Duration t0 = now();
    EXPECT_EQ(loop.runFor(100ms), RunResult::TimedOut);
    EXPECT_EQ(now() - t0, 100ms);
    trace.push_back("outer back");
  });
  loop.addTimer(50ms, [&] { trace.push_back("inner depth " + std::to_string(loop.nestingDepth())); });
  EXPECT_EQ(loop.run(), RunResult::Finished);
  std::vector<std::string> want = {"outer depth 1", "inner depth 2", "outer back"};
  EXPECT_EQ(trace, want);
}

// The modal run lasts from 10 to 110 ms. The 20 ms timer comes due in it but is limited to the
// default modes, so it is held back, not dropped, and fires once the outer run resumes. The 30 ms
// timer, added without a mode argument, fires inside the modal run.
TEST(RunloopVirtual, DefaultOnlyTimerWaitsOutModalRun) {
  RunLoop& loop = RunLoop::current();
  std::vector<std::string> trace;
  loop.addTimer(10ms, [&] {
    // An alert: a nested modal run.
    EXPECT_EQ(loop.runFor(100ms, RunMode::ModalPanel), RunResult::TimedOut);
    trace.push_back("alert closed");
  }, Duration::zero(), kDefaultModes);
  loop.addTimer(20ms, [&] { trace.push_back("default timer"); }, Duration::zero(), kDefaultModes);
  loop.addTimer(30ms, [&] {
    trace.push_back(std::string("common timer in ") +
                    (loop.currentMode() == RunMode::ModalPanel ? "modal" : "default"));
  });
  EXPECT_EQ(loop.run(), RunResult::Finished);
  std::vector<std::string> want = {"common timer in modal", "alert closed", "default timer"};
  EXPECT_EQ(trace, want);
}

// Only sources of the mode being run keep a run going. A pending timer of other modes neither
// fires nor holds this one open, and it survives the run.
TEST(RunloopVirtual, RunInModeFinishesWhenNoSourceOfThatMode) {
  RunLoop& loop = RunLoop::current();
  auto id = loop.addTimer(10ms, [] {}, Duration::zero(), kDefaultModes);
  EXPECT_EQ(loop.run(RunMode::EventTracking), RunResult::Finished);
  EXPECT_TRUE(loop.timerPending(id));
  loop.cancelTimer(id);
}

// The timer comes due again during its own 10 ms nested run, in a mode it is allowed to fire in.
// It must still wait until its callback has returned, so the depth seen on entry never exceeds 1.
TEST(RunloopVirtual, RepeatingTimerIsNotReenteredByItsNestedRun) {
  RunLoop& loop = RunLoop::current();
  int entered = 0;
  int maxDepth = 0;
  RunLoop::TimerId id = 0;
  id = loop.addTimer(
      1ms,
      [&] {
        ++entered;
        maxDepth = std::max(maxDepth, loop.nestingDepth());
        loop.runFor(10ms, RunMode::ModalPanel);
        // Cancelled after the third nested run, while its own callback is still active, so there
        // is no fourth entry.
        if (entered == 3) loop.cancelTimer(id);
      },
      1ms);
  EXPECT_EQ(loop.run(), RunResult::Finished);
  EXPECT_EQ(entered, 3);
  EXPECT_EQ(maxDepth, 1);
}

// Both timers are due at 5 ms and ta goes first. Cancelling tb must take effect although tb is
// already due, so the loop has to check again before each callback. With both gone the run
// finishes.
TEST(RunloopVirtual, CallbackCancelsItselfAndAnother) {
  RunLoop& loop = RunLoop::current();
  int a = 0;
  int b = 0;
  RunLoop::TimerId ta = 0;
  RunLoop::TimerId tb = 0;
  ta = loop.addTimer(
      5ms,
      [&] {
        ++a;
        loop.cancelTimer(ta);
        loop.cancelTimer(tb);
      },
      5ms);
  tb = loop.addTimer(5ms, [&] { ++b; }, 5ms);  // due at the same time, behind ta
  EXPECT_EQ(loop.run(), RunResult::Finished);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 0);
}

// Calls 1 to 49 each add the next timer and the 50th adds none, so the run ends there. The lambda
// reaches step by reference, so step must outlive the run.
TEST(RunloopVirtual, TimerAddedFromCallbackWithNoDelayRunsOnNextPass) {
  RunLoop& loop = RunLoop::current();
  int chain = 0;
  std::function<void()> step = [&] {
    if (++chain < 50) loop.addTimer(Duration::zero(), step);
  };
  loop.addTimer(Duration::zero(), step);
  EXPECT_EQ(loop.run(), RunResult::Finished);
  EXPECT_EQ(chain, 50);
}

// The condition turns true at 30 ms and ends the first wait long before its 1 s limit. The second
// wait uses up its 200 ms, giving 230 ms. The third finds its condition true at the start and
// takes no time.
TEST(RunloopVirtual, RunUntilConditionAndTimeout) {
  RunLoop& loop = RunLoop::current();
  bool flag = false;
  loop.addTimer(30ms, [&] { flag = true; });
  Duration t0 = now();
  EXPECT_EQ(loop.runUntil([&] { return flag; }, 1s), RunResult::Done);
  EXPECT_EQ(now() - t0, 30ms);
  EXPECT_EQ(loop.runUntil([] { return false; }, 200ms), RunResult::TimedOut);
  EXPECT_EQ(now() - t0, 230ms);
  EXPECT_EQ(loop.runUntil([] { return true; }, 1s), RunResult::Done);
  EXPECT_EQ(now() - t0, 230ms);
}

// Calls 1, 2 and 3 are queued before the nested run starts, and 4 joins the end of the queue while
// 2 runs. The modal run empties the queue before it returns, so m comes last.
TEST(RunloopVirtual, PostedCallsRunInAnyModeInOrder) {
  RunLoop& loop = RunLoop::current();
  std::string order;
  loop.addTimer(1ms, [&] {
    loop.post([&] { order += '1'; });
    loop.post([&] {
      order += '2';
      loop.post([&] { order += '4'; });  // posted from inside a posted call: after 3
    });
    loop.post([&] { order += '3'; });
    loop.runFor(5ms, RunMode::ModalPanel);
    order += 'm';
  });
  EXPECT_EQ(loop.run(), RunResult::Finished);
  EXPECT_EQ(order, "1234m");
}

// While a is still on the stack, the nested run must take over the same queue, in which b and c
// stand ahead of d. If the outer run kept b and c in a batch of its own, d would overtake them.
TEST(RunloopVirtual, NestedRunInsidePostedCallKeepsOrder) {
  RunLoop& loop = RunLoop::current();
  std::string order;
  loop.post([&] {
    order += 'a';
    loop.post([&] { order += 'd'; });
    loop.runFor(1ms);  // runs b and c (already queued), then d
    order += '|';
  });
  loop.post([&] { order += 'b'; });
  loop.post([&] { order += 'c'; });
  loop.runFor(10ms);
  EXPECT_EQ(order, "abcd|");
}

// Sleeping and waiting on a condition variable move the same clock: 250 ms plus 2 s gives 2250 ms.
// waitUntil takes a point in time, not a length, and a predicate that is already true costs
// nothing.
TEST(RunloopVirtual, SleepAndTimedWaitAdvanceTime) {
  Duration t0 = now();
  sleepFor(250ms);
  EXPECT_EQ(now() - t0, 250ms);
  std::mutex m;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lock(m);
  EXPECT_FALSE(plat::clock().waitUntil(cv, lock, now() + 2s, [] { return false; }));
  EXPECT_EQ(now() - t0, 2250ms);
  EXPECT_TRUE(plat::clock().waitUntil(cv, lock, now() + 2s, [] { return true; }));
  EXPECT_EQ(now() - t0, 2250ms);
  EXPECT_EQ(plat::clock().kind(), ClockKind::Virtual);
}

// The empty pipe makes the first poll use its whole 300 ms. Once a byte is waiting, the second
// returns at once and the clock stays at 300 ms.
TEST(RunloopVirtual, PollForAdvancesOnlyWhenNothingIsReady) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  struct pollfd p {fds[0], POLLIN, 0};
  Duration t0 = now();
  EXPECT_EQ(pollFor(&p, 1, 300ms), 0);
  EXPECT_EQ(now() - t0, 300ms);
  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  EXPECT_EQ(pollFor(&p, 1, 300ms), 1);
  EXPECT_EQ(now() - t0, 300ms);
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace

int main(int argc, char** argv) {
  // Set before any test runs, since the exact comparisons of elapsed time would not hold on a real
  // clock.
  useVirtualClock();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
