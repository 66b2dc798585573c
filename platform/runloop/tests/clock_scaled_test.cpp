// The scaled clock: clock time runs 50 times faster than real time.
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "plat/runloop.h"

using namespace plat;
using namespace std::chrono_literals;

namespace {

TEST(ClockScaled, SleepTakesTheScaledTime) {
  EXPECT_EQ(plat::clock().kind(), ClockKind::Scaled);
  EXPECT_EQ(plat::clock().toReal(500ms), 10ms);
  auto real0 = std::chrono::steady_clock::now();
  Duration t0 = now();
  sleepFor(500ms);  // about 10 ms real
  EXPECT_GE(now() - t0, 500ms);
  // Only a loose bound: the point is that it was not 500 ms of real time times anything big.
  EXPECT_LT(std::chrono::steady_clock::now() - real0, std::chrono::seconds(5));
}

TEST(ClockScaled, TimedWaitWokenByAnotherThread) {
  std::mutex m;
  std::condition_variable cv;
  bool ready = false;
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::lock_guard<std::mutex> lock(m);
    ready = true;
    cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(m);
  // An hour of clock time is 72 s real: the notify must end it long before.
  EXPECT_TRUE(plat::clock().waitUntil(cv, lock, now() + 1h, [&] { return ready; }));
  lock.unlock();
  t.join();
}

TEST(ClockScaled, TimedWaitReachesItsDeadline) {
  std::mutex m;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lock(m);
  Duration deadline = now() + 250ms;
  EXPECT_FALSE(plat::clock().waitUntil(cv, lock, deadline, [] { return false; }));
  EXPECT_GE(now(), deadline);
}

TEST(ClockScaled, PollTimeOutIsClockTime) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  struct pollfd p {fds[0], POLLIN, 0};
  Duration t0 = now();
  EXPECT_EQ(pollFor(&p, 1, 200ms), 0);
  EXPECT_GE(now() - t0, 200ms);
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(ClockScaled, RunLoopTimersUseClockTime) {
  RunLoop& loop = RunLoop::current();
  int fired = 0;
  Duration t0 = now();
  auto id = loop.addTimer(100ms, [&] { ++fired; }, 100ms);
  EXPECT_EQ(loop.runUntil([&] { return fired == 5; }, 1h), RunResult::Done);
  EXPECT_GE(now() - t0, 500ms);
  loop.cancelTimer(id);
}

}  // namespace

int main(int argc, char** argv) {
  useScaledClock(50);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
