// RunLoop::main() asked for by a worker before the main thread has a loop.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "plat/runloop.h"

using namespace plat;
using namespace std::chrono_literals;

namespace {

RunLoop* gFromWorker = nullptr;
std::atomic<bool> gPostRan{false};

TEST(RunloopMain, WorkerAskedFirstAndTheMainThreadTakesItUp) {
  ASSERT_NE(gFromWorker, nullptr);
  EXPECT_EQ(&RunLoop::current(), gFromWorker);
  EXPECT_EQ(&RunLoop::main(), gFromWorker);
  // What the worker posted before the main thread had its loop is delivered here.
  EXPECT_EQ(RunLoop::current().runUntil([] { return gPostRan.load(); }, 1h), RunResult::Done);
}

}  // namespace

int main(int argc, char** argv) {
  useScaledClock(50);
  std::thread worker([] {
    gFromWorker = &RunLoop::main();
    gFromWorker->post([] { gPostRan = true; });
  });
  worker.join();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
