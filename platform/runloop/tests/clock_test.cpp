// The OV_CLOCK setting and the real clock.
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "plat/clock.h"

using namespace plat;
using namespace std::chrono_literals;

namespace {

TEST(ClockSetting, ParsesTheThreeKinds) {
  struct Case {
    const char* text;
    ClockKind kind;
    double factor;
  };
  // Factors below 1 and exponent notation are both accepted: 0.5 makes clock time run at half real
  // speed, 1e3 a thousand times faster.
  const Case cases[] = {
      {"real", ClockKind::Real, 1.0},
      {"virtual", ClockKind::Virtual, 1.0},
      {"scaled:50", ClockKind::Scaled, 50.0},
      {"scaled:0.5", ClockKind::Scaled, 0.5},
      {"scaled:1e3", ClockKind::Scaled, 1000.0},
  };
  for (const Case& c : cases) {
    auto r = parseClockSetting(c.text);
    // Must stop here on failure, since the checks below read the parsed value through r.
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message;
    EXPECT_EQ(r->kind, c.kind) << c.text;
    EXPECT_DOUBLE_EQ(r->factor, c.factor) << c.text;
  }
}

TEST(ClockSetting, RejectsBadTextWithAReadableError) {
  // Matching is exact in case and spacing, and a factor must be positive and finite; 1e300 is
  // finite yet still refused as too large.
  const char* bad[] = {"", "Real", "virtual ", "scaled", "scaled:", "scaled:0", "scaled:-2",
                       "scaled:50x", "scaled:nan", "scaled:inf", "scaled:1e300", "fast", "scaled: 5"};
  for (const char* text : bad) {
    auto r = parseClockSetting(text);
    ASSERT_FALSE(r.ok()) << "'" << text << "' was accepted";
    EXPECT_FALSE(r.error().message.empty());
  }
  auto r = parseClockSetting("scaled:abc");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find("abc"), std::string::npos) << r.error().message;
}

TEST(RealClock, IsTheDefaultAndMovesForward) {
  // Holds only while OV_CLOCK does not select another kind in the environment.
  EXPECT_EQ(plat::clock().kind(), ClockKind::Real);
  EXPECT_EQ(plat::clock().scale(), 1.0);
  Duration a = now();
  sleepFor(2ms);
  Duration b = now();
  EXPECT_GE(b - a, 2ms);
  EXPECT_EQ(plat::clock().toReal(7ms), 7ms);
}

TEST(RealClock, DeadlineAfterSaturates) {
  EXPECT_EQ(deadlineAfter(kNever), kNever);
  // Adding the current time to a value 1 ns below the maximum would overflow, so the result is
  // clamped to kNever.
  EXPECT_EQ(deadlineAfter(Duration::max() - 1ns), kNever);
  EXPECT_GE(deadlineAfter(1s), 1s);
}

TEST(RealClock, TimedWaitEndsAtDeadlineOrWhenTheConditionHolds) {
  std::mutex m;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lock(m);
  Duration deadline = now() + 3ms;
  EXPECT_FALSE(plat::clock().waitUntil(cv, lock, deadline, [] { return false; }));
  EXPECT_GE(now(), deadline);
  // Nobody notifies cv, so this returns only because the condition is tested before blocking.
  EXPECT_TRUE(plat::clock().waitUntil(cv, lock, kNever, [] { return true; }));
}

TEST(RealClock, PollForReportsReadyAndTimesOut) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  struct pollfd p {fds[0], POLLIN, 0};
  Duration t0 = now();
  // The pipe is empty and its write end still open, so only the time-out can end this poll.
  EXPECT_EQ(pollFor(&p, 1, 2ms), 0);
  EXPECT_GE(now() - t0, 2ms);
  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  // The byte is already waiting, so one ready descriptor is reported even with a negative
  // time-out.
  EXPECT_EQ(pollFor(&p, 1, -1ms), 1);
  EXPECT_TRUE(p.revents & POLLIN);
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
