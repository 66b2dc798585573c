/*
 * Checks the clock, timer, back-off and OS-version helpers against fixed numbers. The timing tests
 * sleep through OVSleep and then read ticks or deadlines, so their bounds leave room for rounding
 * and late wake-ups. The OS-version tests share a fixture that points the system root at a
 * temporary directory and empties the cached version, because a version read earlier would
 * otherwise hide the file a test writes.
 */
#include <gtest/gtest.h>

#include "ioplex/os_version.h"
#include "ioplex/ticks.h"
#include "plat/clock.h"
#include "plat/system.h"

namespace {

// ctest runs every test in a process of its own, so this is the process's first reading.
TEST(TickCount, FirstReadingIsBetween60And119) {
  const uint32_t first = XTickCount();
  EXPECT_GE(first, 60u);
  EXPECT_LE(first, 119u);
}

TEST(TickCount, OneSecondIsSixtyTicks) {
  const uint32_t a = XTickCount();
  OVSleep(1000);
  // Unsigned subtraction keeps the difference right even if the tick count wraps between the two
  // readings.
  const uint32_t d = XTickCount() - a;
  EXPECT_GE(d, 60u);
  // A loaded machine oversleeps (a clock second is 50 real milliseconds here); the bound
  // only catches a count in the wrong unit.
  EXPECT_LE(d, 300u);
}

TEST(IoplexTimerTest, StoppedAnswersZero) {
  IoplexTimer t;
  EXPECT_EQ(t.Get(3), 0u);
  t.Start(3);
  OVSleep(500);
  // Half a second is 30 ticks at 60 a second; 29 allows for a start that falls between two ticks.
  EXPECT_GE(t.Get(3), 29u);
  t.Stop(3);
  EXPECT_EQ(t.Get(3), 0u) << "a stopwatch that once ran";
  t.Reset(3);
  EXPECT_EQ(t.Get(3), 0u) << "Reset leaves it stopped";
  t.Start(15);
  t.ALLClear();
  EXPECT_EQ(t.Get(15), 0u);
}

TEST(XGTimer, AddCarriesIntoSeconds) {
  // 999500 + 1000 microseconds is 1000500, so one second carries over and 500 microseconds remain.
  const XGTimerValue v = XGTimerAddMilliSec({10, 999500}, 1);
  EXPECT_EQ(v.tv_sec, 11);
  EXPECT_EQ(v.tv_usec, 500);
  const XGTimerValue w = XGTimerAddMilliSec({10, 0}, 2500);
  EXPECT_EQ(w.tv_sec, 12);
  EXPECT_EQ(w.tv_usec, 500000);
}

TEST(XGTimer, FiresStrictlyAfterTheDeadline) {
  const XGTimerValue now = XGTimerGetCurrent();
  // The one-argument check takes a deadline; XGTimerIsFiredWithStart takes a start and a length in
  // milliseconds.
  EXPECT_FALSE(XGTimerIsFiredWithEnd(XGTimerGetTimeFromCurrent(60000)));
  // The last microsecond of the previous second is before now, whatever now.tv_usec holds.
  EXPECT_TRUE(XGTimerIsFiredWithEnd({now.tv_sec - 1, 999999}));
  EXPECT_FALSE(XGTimerIsFiredWithEnd({now.tv_sec + 1, 0}));
  EXPECT_FALSE(XGTimerIsFiredWithStart(now, 60000));
  OVSleep(30);
  EXPECT_TRUE(XGTimerIsFiredWithStart(now, 10));
}

TEST(OVSleepBackOff, BackOffDoublesToItsCap) {
  uint32_t delay = 2;
  std::vector<uint32_t> slept;
  for (int i = 0; i < 6; ++i) {
    slept.push_back(delay);
    OVSleepTimeIncrease(&delay, 25);
  }
  // 16 doubles to 32, which is cut to the cap of 25, and the delay then stays there.
  EXPECT_EQ(slept, (std::vector<uint32_t>{2, 4, 8, 16, 25, 25}));
  // A null delay must be accepted without being written through.
  OVSleepTimeIncrease(nullptr, 10);
}

TEST(OSVersionText, Rules) {
  // Versions encode as major * 10000 + minor * 100 + patch, so 10.10.5 gives 101005. Text outside
  // the accepted form gives 100900, the same number as 10.9. One trailing dot passes after three
  // parts ("10.4.11.") but not after one ("10.").
  struct Case {
    const char* text;
    int32_t version;
  } cases[] = {
      {"10.4", 100400},    {"10.5", 100500},      {"10.6.8", 100608},   {"10.10.5", 101005},
      {"10.14", 101400},   {"10.4.11.", 100411},  {"9.2", 100900},      {"10.4.11.1", 100900},
      {"10.", 100900},     {"00.4", 100900},      {"10.123", 100900},   {"10.4.5x", 100900},
      {"1.4.5", 100900},   {"10.4..", 100900},    {"", 100900},         {"11.2.3", 110203},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseOSVersionText(c.text), c.version) << '"' << c.text << '"';
}

class OSVersionFile : public testing::Test {
 protected:
  void SetUp() override {
    auto dir = plat::makeTempDirectory("iocore-os");
    ASSERT_TRUE(dir.ok());
    root_ = *dir;
    plat::setSystemRoot(root_);
    // Must follow setSystemRoot, so that the next OSVersion call reads from the new root.
    ResetOSVersionCacheForTesting();
  }
  void TearDown() override {
    // Keeps a version read from this tree from reaching a later test in the same process.
    ResetOSVersionCacheForTesting();
    (void)plat::removeTree(root_);
  }
  std::string root_;
};

TEST_F(OSVersionFile, ReadOncePerProcessUntilReset) {
  ASSERT_TRUE(plat::writeProductVersion("10.5").ok());
  EXPECT_EQ(OSVersion(), 100500);
  ASSERT_TRUE(plat::writeProductVersion("10.14").ok());
  EXPECT_EQ(OSVersion(), 100500) << "cached";
  ResetOSVersionCacheForTesting();
  EXPECT_EQ(OSVersion(), 101400);
}

TEST_F(OSVersionFile, UnreadableFileGivesFallback) {
  EXPECT_EQ(InitializeOSVersion(), 100900) << "missing";
  const std::string path = plat::resolvePath(plat::kSystemVersionPath);
  // The parent directory, cut at the last slash, has to exist before the file can be written.
  ASSERT_TRUE(plat::makeDirectories(path.substr(0, path.rfind('/'))).ok());
  ASSERT_TRUE(plat::writeFileAtomic(path, "").ok());
  EXPECT_EQ(InitializeOSVersion(), 100900) << "empty";
  ASSERT_TRUE(plat::writeFileAtomic(path, "not a property list").ok());
  EXPECT_EQ(InitializeOSVersion(), 100900) << "not a property list";
  InitializePatchCarbonCore();
  EXPECT_EQ(OSVersion(), 100900);
}

}  // namespace
