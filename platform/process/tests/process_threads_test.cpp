// Processes and threads, under the scaled clock (50 times faster than real time).
#include <sys/wait.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "plat/process.h"
#include "plat/runloop.h"

using namespace plat;
using namespace std::chrono_literals;

namespace {

const char* kChild = OV_TEST_CHILD;

LaunchSpec child(std::vector<std::string> args) {
  LaunchSpec s;
  s.path = kChild;
  s.args = std::move(args);
  return s;
}

TEST(ProcessThreads, ManyChildrenInParallelFromAWorker) {
  constexpr int kChildren = 24;
  constexpr int kLines = 200;
  // Filled by callbacks on another thread and read by the test thread, hence a mutex in each.
  struct Seen {
    std::mutex m;
    std::vector<std::string> lines;
    std::optional<ExitStatus> exit;
    std::thread::id deliveredOn;
  };
  // Built at its final size: a mutex cannot be moved, and the callbacks keep pointers to the
  // elements.
  std::vector<Seen> seen(kChildren);
  // Needs no lock: only the worker writes it, and the test thread reads it after the join.
  std::vector<std::string> errors;
  std::thread worker([&] {
    std::vector<Process> started;
    for (int i = 0; i < kChildren; ++i) {
      ProcessCallbacks cb;
      Seen* s = &seen[i];
      cb.onStdout = [s](const std::string& l) {
        std::lock_guard<std::mutex> lock(s->m);
        s->lines.push_back(l);
        s->deliveredOn = std::this_thread::get_id();
      };
      cb.onExit = [s](const ExitStatus& e) {
        std::lock_guard<std::mutex> lock(s->m);
        s->exit = e;
      };
      // Every child has its own prefix and its own line count, 200 to 223, so output that reached
      // the wrong child's callbacks would show.
      auto p = Process::startOnWorker(child({"count", "c" + std::to_string(i), std::to_string(kLines + i)}), cb);
      if (!p) {
        errors.push_back(p.error().message);
        continue;
      }
      started.push_back(*p);
    }
    for (auto& p : started) {
      if (!p.waitFor(600s)) errors.push_back("child " + std::to_string(p.pid()) + " did not finish");
      int st = 0;
      // Anything but -1 means the pid is still our child, running or as a zombie, although waitFor
      // has returned.
      if (::waitpid(p.pid(), &st, WNOHANG) != -1) errors.push_back("child left unreaped");
    }
  });
  worker.join();
  EXPECT_THAT(errors, ::testing::IsEmpty());
  for (int i = 0; i < kChildren; ++i) {
    std::lock_guard<std::mutex> lock(seen[i].m);
    ASSERT_EQ(seen[i].lines.size(), static_cast<size_t>(kLines + i)) << "child " << i;
    for (int k = 0; k < kLines + i; ++k) {
      ASSERT_EQ(seen[i].lines[k], "c" + std::to_string(i) + " " + std::to_string(k));
    }
    ASSERT_TRUE(seen[i].exit.has_value());
    // An exit code keeps only the low 8 bits. The highest count here is 223, so the remainder
    // matters only if the constants grow past 255.
    EXPECT_EQ(seen[i].exit->code, (kLines + i) % 256);
    EXPECT_NE(seen[i].deliveredOn, std::this_thread::get_id());
  }
}

TEST(ProcessThreads, RunAndWaitFromManyThreads) {
  constexpr int kThreads = 8;
  std::vector<std::string> outs(kThreads);
  std::vector<int> ok(kThreads, 0);  // not vector<bool>: its bits share words across threads
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value, since the loop changes it while earlier threads are still using
    // theirs.
    threads.emplace_back([&, t] {
      LaunchSpec s = child({"cat"});
      s.stdinText = "thread " + std::to_string(t) + "\n";
      auto r = runAndWait(s, 600s);
      if (r.ok()) {
        ok[t] = r->status.success();
        outs[t] = r->out;
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_TRUE(ok[t]);
    EXPECT_EQ(outs[t], "thread " + std::to_string(t) + "\n");
  }
}

TEST(ProcessThreads, StartedFromAnotherThreadDeliversOnTheGivenLoop) {
  RunLoop& loop = RunLoop::current();
  std::vector<std::string> lines;
  std::thread::id deliveredOn;
  bool exited = false;
  std::string error;
  std::thread starter([&] {
    ProcessCallbacks cb;
    cb.onStdout = [&](const std::string& l) {
      lines.push_back(l);
      deliveredOn = std::this_thread::get_id();
    };
    cb.onExit = [&](const ExitStatus&) { exited = true; };
    auto p = Process::start(child({"count", "x", "5"}), cb, loop);
    if (!p) error = p.error().message;
  });
  // Nothing is delivered until this thread runs its loop below, so after the join lines,
  // deliveredOn and exited belong to this thread alone and need no lock. The starter's handle is
  // gone by then, and delivery does not depend on it.
  starter.join();
  ASSERT_EQ(error, "");
  EXPECT_EQ(loop.runUntil([&] { return exited; }, 600s), RunResult::Done);
  EXPECT_EQ(lines.size(), 5u);
  EXPECT_EQ(deliveredOn, std::this_thread::get_id());
}

TEST(ProcessThreads, OutputHeldOpenByAGrandchildDoesNotHoldTheExitForever) {
  // The drain grace (two seconds of clock time) ends the wait; the grandchild lives on.
  bool exited = false;
  std::vector<std::string> lines;
  ProcessCallbacks cb;
  cb.onStdout = [&](const std::string& l) { lines.push_back(l); };
  // Set only for a successful exit; with any other status the run below would end by its time
  // limit and fail the test.
  cb.onExit = [&](const ExitStatus& s) { exited = s.success(); };
  auto p = Process::start(child({"orphan", "2000"}), cb, RunLoop::current());
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(RunLoop::current().runUntil([&] { return exited; }, 600s), RunResult::Done);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "parent done");
  pid_t grandchild = std::atoi(lines[0].c_str() + 11);  // "grandchild PID"
  // atoi gives 0 when there is no number, and kill(0, ...) would hit our own process group.
  if (grandchild > 0) ::kill(grandchild, SIGKILL);
}

TEST(ProcessThreads, KillFromAnotherThread) {
  // No callbacks and no loop of ours: waitFor below relies on the worker to notice the end, while
  // this thread just waits.
  auto p = Process::startOnWorker(child({"sleep"}), {});
  ASSERT_TRUE(p.ok());
  std::thread killer([&] { p->kill(SIGKILL); });
  killer.join();
  EXPECT_TRUE(p->waitFor(600s));
  ASSERT_TRUE(p->status().has_value());
  EXPECT_EQ(p->status()->signal, SIGKILL);
}

}  // namespace

int main(int argc, char** argv) {
  // Comes before any test, so that all of them run on the same clock. At this factor a 600 s limit
  // is 12 s of real time and the two-second drain grace is 40 ms.
  useScaledClock(50);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
