// The run loop across threads, under the scaled clock (time 50 times faster than real).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <memory>
#include <thread>
#include <vector>

#include "plat/log.h"
#include "plat/runloop.h"

using namespace plat;
using namespace std::chrono_literals;

namespace {

TEST(RunloopThreads, PostsFromEightThreadsArriveOnceInOrder) {
  constexpr int kThreads = 8;
  constexpr int kEach = 10000;
  RunLoop& loop = RunLoop::current();
  std::vector<int> next(kThreads, 0);  // touched only on the loop's thread
  int outOfOrder = 0;
  int delivered = 0;
  std::atomic<int> started{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      started.fetch_add(1);
      for (int i = 0; i < kEach; ++i) {
        loop.post([&, t, i] {
          if (next[t] != i) ++outOfOrder;
          next[t] = i + 1;
          ++delivered;
        });
      }
    });
  }
  // A few timers keep the loop busy with its own work while posts arrive.
  int ticks = 0;
  auto tick = loop.addTimer(1ms, [&] { ++ticks; }, 1ms);
  RunResult r = loop.runUntil([&] { return delivered == kThreads * kEach; }, 600s);
  for (auto& th : posters) th.join();
  loop.cancelTimer(tick);
  EXPECT_EQ(r, RunResult::Done);
  EXPECT_EQ(delivered, kThreads * kEach);
  EXPECT_EQ(outOfOrder, 0);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kEach);
  // Nothing is delivered twice: a further pump finds no call left.
  loop.runFor(1ms);
  EXPECT_EQ(delivered, kThreads * kEach);
}

TEST(RunloopThreads, StopFromAnotherThreadEndsInnermostRun) {
  RunLoop& loop = RunLoop::current();
  std::atomic<bool> inNested{false};
  std::vector<RunResult> results;
  auto keepAlive = loop.addTimer(1h, [] {});
  loop.addTimer(1ms, [&] {
    inNested = true;
    results.push_back(loop.run(RunMode::ModalPanel));  // ended by the other thread
    inNested = false;
  });
  std::thread stopper([&] {
    for (int i = 0; i < 100000 && !inNested; ++i) std::this_thread::sleep_for(std::chrono::microseconds(100));
    loop.stop();  // the nested run
  });
  loop.addTimer(2ms, [&] { loop.stop(); }, Duration::zero(), kDefaultModes);  // then the outer one
  results.push_back(loop.run());
  stopper.join();
  loop.cancelTimer(keepAlive);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0], RunResult::Stopped);
  EXPECT_EQ(results[1], RunResult::Stopped);
}

TEST(RunloopThreads, PostWakesABlockedLoop) {
  RunLoop& loop = RunLoop::current();
  bool done = false;
  std::thread poster([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    loop.post([&] { done = true; });
  });
  // No timer: only the post can end this wait (well before the hour of clock time).
  EXPECT_EQ(loop.runUntil([&] { return done; }, 1h), RunResult::Done);
  poster.join();
}

TEST(RunloopThreads, TimerAddedFromAnotherThreadWakesLoop) {
  RunLoop& loop = RunLoop::current();
  std::atomic<bool> fired{false};
  std::thread adder([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    loop.addTimer(10ms, [&] { fired = true; });
  });
  EXPECT_EQ(loop.runUntil([&] { return fired.load(); }, 1h), RunResult::Done);
  adder.join();
}

TEST(RunloopThreads, EachThreadHasItsOwnLoopAndMainIsTheMainThreads) {
  RunLoop* mine = &RunLoop::current();
  EXPECT_EQ(&RunLoop::main(), mine);
  RunLoop* other = nullptr;
  RunLoop* otherMain = nullptr;
  std::thread t([&] {
    other = &RunLoop::current();
    otherMain = &RunLoop::main();
  });
  t.join();
  EXPECT_NE(other, mine);
  EXPECT_EQ(otherMain, mine);
}

TEST(RunloopThreads, WorkerLoopRunsPostedWorkAndStops) {
  RunLoop* workerLoop = nullptr;
  std::mutex m;
  std::condition_variable cv;
  std::atomic<int> ran{0};
  RunResult result = RunResult::Finished;
  std::thread worker([&] {
    {
      std::lock_guard<std::mutex> lock(m);
      workerLoop = &RunLoop::current();
    }
    cv.notify_all();
    auto keep = workerLoop->addTimer(1h, [] {});
    result = workerLoop->run();
    workerLoop->cancelTimer(keep);
  });
  {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return workerLoop != nullptr; });
  }
  for (int i = 0; i < 100; ++i) workerLoop->post([&] { ran.fetch_add(1); });
  workerLoop->post([&] { workerLoop->stop(); });
  worker.join();
  EXPECT_EQ(result, RunResult::Stopped);
  EXPECT_EQ(ran.load(), 100);
}

// A thread that ends as soon as its loop stops destroys the loop at once: stop() from
// another thread must be done with the loop by then (TSan saw the wake-up write race the
// close of the loop's descriptor).
TEST(RunloopThreads, StopFromAnotherThreadOutlivesNothing) {
  for (int round = 0; round < 200; ++round) {
    std::atomic<RunLoop*> workerLoop{nullptr};
    std::thread worker([&] {
      RunLoop& loop = RunLoop::current();
      auto keep = loop.addTimer(1h, [] {});
      workerLoop.store(&loop);
      loop.run();
      loop.cancelTimer(keep);
    });
    for (int i = 0; i < 100000 && !workerLoop.load(); ++i) std::this_thread::yield();
    ASSERT_NE(workerLoop.load(), nullptr);
    workerLoop.load()->stop();
    worker.join();
  }
}

TEST(RunloopThreads, LoopDestroyedWithPostsPendingDropsThem) {
  auto token = std::make_shared<int>(0);
  std::atomic<bool> ran{false};
  std::mutex m;
  std::condition_variable cv;
  bool posted = false;
  std::thread worker([&] {
    RunLoop& loop = RunLoop::current();
    for (int i = 0; i < 10; ++i) {
      loop.post([token, &ran] { ran = true; });
    }
    // One whose destruction posts again to the dying loop: it must be dropped, not deadlock.
    struct Repost {
      RunLoop* loop;
      ~Repost() { loop->post([] {}); }
    };
    std::shared_ptr<Repost> repost(new Repost{&loop});
    loop.post([repost] {});
    repost.reset();
    std::unique_lock<std::mutex> lock(m);
    posted = true;
    cv.notify_all();
  });  // the thread ends without running its loop
  {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return posted; });
  }
  worker.join();
  EXPECT_FALSE(ran.load());
  EXPECT_EQ(token.use_count(), 1);  // every dropped call was destroyed
}

// Out of descriptors, a new thread's loop says it cannot start and refuses work at once
// instead of sleeping forever. `spare` descriptors are left free: one lets epoll succeed so
// the wake-up counter is what fails.
struct StartFailure {
  int spare;
  const char* says;
};

class RunloopStartFailure : public ::testing::TestWithParam<StartFailure> {};

TEST_P(RunloopStartFailure, TheLoopIsUnusableAndSaysWhy) {
  bool usable = true;
  RunResult ran = RunResult::Finished, runFor = RunResult::Finished;
  RunLoop::TimerId timer = 1;
  bool postRan = false;
  std::mutex m;
  std::condition_variable cv;
  enum class Step { Start, Go, Done, Leave } step = Step::Start;
  auto advance = [&](Step to) {
    {
      std::lock_guard<std::mutex> lock(m);
      step = to;
    }
    cv.notify_all();
  };
  auto await = [&](Step s) {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return step == s; });
  };
  // The thread starts and ends (with the sanitizers' checks, which need descriptors too)
  // while descriptors are to spare; only its loop is made while they have run out.
  std::thread t([&] {
    (void)plat::clock().now();
    await(Step::Go);
    RunLoop& loop = RunLoop::current();
    usable = loop.usable();
    timer = loop.addTimer(1ms, [] {});
    loop.post([&] { postRan = true; });
    ran = loop.run();
    runFor = loop.runFor(1h);
    advance(Step::Done);
    await(Step::Leave);
  });
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  struct rlimit low = old;
  low.rlim_cur = std::min<rlim_t>(old.rlim_cur, 512);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> held;
  for (int i = 0; i < 512; ++i) {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    held.push_back(fd);
  }
  for (int i = 0; i < GetParam().spare && !held.empty(); ++i) {
    ::close(held.back());
    held.pop_back();
  }
  startLogCapture();
  advance(Step::Go);
  await(Step::Done);
  auto lines = stopLogCapture();
  for (int fd : held) ::close(fd);
  EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  advance(Step::Leave);
  t.join();

  EXPECT_FALSE(usable);
  EXPECT_EQ(ran, RunResult::Unusable);
  EXPECT_EQ(runFor, RunResult::Unusable);
  EXPECT_EQ(timer, 0u);
  EXPECT_FALSE(postRan);
  size_t said = 0;
  for (const auto& l : lines)
    said += l.find("run loop: cannot start") != std::string::npos && l.find(GetParam().says) != std::string::npos;
  EXPECT_EQ(said, 1u) << ::testing::PrintToString(lines);
  // The main thread's loop, made with descriptors to spare, works.
  EXPECT_TRUE(RunLoop::current().usable());
}

INSTANTIATE_TEST_SUITE_P(Descriptors, RunloopStartFailure,
                         ::testing::Values(StartFailure{0, "epoll_create1"}, StartFailure{1, "eventfd"}),
                         [](const auto& info) { return std::string(info.param.spare ? "NoneForTheWakeUp" : "NoneAtAll"); });

}  // namespace

int main(int argc, char** argv) {
  useScaledClock(50);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
