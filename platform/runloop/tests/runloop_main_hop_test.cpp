// Work handed to the main thread by a worker that waits for it (on the scaled clock).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "plat/runloop.h"

using namespace plat;
using namespace std::chrono_literals;

namespace {

class RunloopMainHop : public ::testing::Test {
 protected:
  void SetUp() override { RunLoop::setMainToCurrent(); }
  const std::thread::id mainId_ = std::this_thread::get_id();
};

TEST_F(RunloopMainHop, OnTheMainThreadItRunsInPlace) {
  int ran = 0;
  EXPECT_TRUE(RunLoop::runOnMainAndWait([&] { ++ran; }, 0s));  // no loop run needed
  EXPECT_EQ(ran, 1);
  EXPECT_FALSE(RunLoop::runOnMainAndWait(nullptr));
}

TEST_F(RunloopMainHop, AWorkerWaitsForTheMainThreadToRunIt) {
  std::atomic<bool> finished{false};
  std::thread::id ranOn;
  int value = 0;  // written on the main thread, read by the worker after the wait
  bool ok = false;
  int seen = -1;
  std::thread worker([&] {
    ok = RunLoop::runOnMainAndWait([&] {
      ranOn = std::this_thread::get_id();
      value = 42;
    });
    seen = value;
    finished = true;
    RunLoop::main().post([] {});  // wakes the main loop to see it
  });
  EXPECT_EQ(RunLoop::current().runUntil([&] { return finished.load(); }, 60s), RunResult::Done);
  worker.join();
  EXPECT_TRUE(ok);
  EXPECT_EQ(seen, 42);
  EXPECT_EQ(ranOn, mainId_);
}

TEST_F(RunloopMainHop, NotTakenUpInTimeItNeverRuns) {
  std::atomic<int> ran{0};
  std::atomic<bool> answer{true};
  std::thread worker([&] { answer = RunLoop::runOnMainAndWait([&] { ++ran; }, 2s); });
  worker.join();  // the main loop is not pumped meanwhile
  EXPECT_FALSE(answer.load());
  RunLoop::current().runFor(10ms);  // the call is still queued: it must not run now
  EXPECT_EQ(ran.load(), 0);
}

TEST_F(RunloopMainHop, OnceStartedTheWaitLastsUntilItEnds) {
  std::atomic<bool> finished{false};
  bool ok = false;
  std::atomic<bool> ended{false};
  std::thread worker([&] {
    ok = RunLoop::runOnMainAndWait([&] {
      plat::sleepFor(6s);  // longer than the worker's time-out
      ended = true;
    }, 4s);
    finished = true;
    RunLoop::main().post([] {});  // wakes the main loop to see it
  });
  EXPECT_EQ(RunLoop::current().runUntil([&] { return finished.load(); }, 60s), RunResult::Done);
  worker.join();
  EXPECT_TRUE(ok);
  EXPECT_TRUE(ended.load());
}

}  // namespace
