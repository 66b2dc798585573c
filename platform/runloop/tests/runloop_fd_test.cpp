// Fd watches on pipes, with the real clock.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plat/runloop.h"

using namespace plat;
using namespace std::chrono_literals;

namespace {

struct Pipe {
  int r = -1;
  int w = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() {
    closeRead();
    closeWrite();
  }
  void closeRead() {
    if (r >= 0) ::close(r);
    r = -1;
  }
  void closeWrite() {
    if (w >= 0) ::close(w);
    w = -1;
  }
  void write(const std::string& s) { ASSERT_EQ(::write(w, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
};

std::string readAll(int fd) {
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

TEST(RunloopFd, ReadsPipeUntilHangup) {
  RunLoop& loop = RunLoop::current();
  Pipe p;
  std::string got;
  bool hungUp = false;
  RunLoop::WatchId id = 0;
  id = loop.watchFd(p.r, kReadable, [&](uint32_t ev) {
    got += readAll(p.r);
    if (ev & kHangup) {
      hungUp = true;
      loop.unwatch(id);  // removes itself from inside its callback
    }
  });
  ASSERT_NE(id, 0u);
  loop.addTimer(1ms, [&] { p.write("hello "); });
  loop.addTimer(2ms, [&] {
    p.write("world");
    p.closeWrite();
  });
  EXPECT_EQ(loop.runUntil([&] { return hungUp; }, 10s), RunResult::Done);
  EXPECT_EQ(got, "hello world");
  EXPECT_EQ(loop.run(), RunResult::Finished);  // the watch is gone
}

TEST(RunloopFd, WritableWatch) {
  RunLoop& loop = RunLoop::current();
  Pipe p;
  int calls = 0;
  RunLoop::WatchId id = 0;
  id = loop.watchFd(p.w, kWritable, [&](uint32_t ev) {
    EXPECT_TRUE(ev & kWritable);
    ++calls;
    loop.unwatch(id);
  });
  EXPECT_EQ(loop.run(), RunResult::Finished);
  EXPECT_EQ(calls, 1);
}

TEST(RunloopFd, CallbackRemovesAnotherWatchOfTheSameBatch) {
  RunLoop& loop = RunLoop::current();
  Pipe a;
  Pipe b;
  a.write("x");
  b.write("y");
  std::vector<char> seen;
  RunLoop::WatchId wa = 0;
  RunLoop::WatchId wb = 0;
  // Whichever fires first removes both: the other must not run, though it was ready too.
  wa = loop.watchFd(a.r, kReadable, [&](uint32_t) {
    seen.push_back('a');
    loop.unwatch(wa);
    loop.unwatch(wb);
  });
  wb = loop.watchFd(b.r, kReadable, [&](uint32_t) {
    seen.push_back('b');
    loop.unwatch(wa);
    loop.unwatch(wb);
  });
  EXPECT_EQ(loop.run(), RunResult::Finished);
  EXPECT_EQ(seen.size(), 1u);
}

TEST(RunloopFd, TwoWatchesOnOneFd) {
  RunLoop& loop = RunLoop::current();
  Pipe p;
  p.write("z");
  int reads = 0;
  int second = 0;
  auto wr = loop.watchFd(p.r, kReadable, [&](uint32_t ev) {
    if (ev & kReadable) ++reads;
  });
  // A second watch of the same fd, added later, sees the same readiness.
  RunLoop::WatchId w2 = 0;
  w2 = loop.watchFd(p.r, kReadable, [&](uint32_t) {
    ++second;
    readAll(p.r);
    loop.unwatch(w2);
  });
  // Until both have fired: a loaded machine can spend a short run's whole time before its
  // first wait, and a run that is over dispatches nothing.
  EXPECT_EQ(loop.runUntil([&] { return reads >= 1 && second >= 1; }, 10s), RunResult::Done);
  loop.runFor(20ms);
  loop.unwatch(wr);
  EXPECT_GE(reads, 1);
  EXPECT_EQ(second, 1);
}

TEST(RunloopFd, WatchOnlyFiresInItsModes) {
  RunLoop& loop = RunLoop::current();
  Pipe p;
  p.write("m");
  int fired = 0;
  auto id = loop.watchFd(p.r, kReadable, [&](uint32_t) { ++fired; }, modes(RunMode::ModalPanel));
  EXPECT_EQ(loop.runFor(20ms, RunMode::Default), RunResult::TimedOut);
  EXPECT_EQ(fired, 0);
  EXPECT_EQ(loop.runUntil([&] { return fired > 0; }, 10s, RunMode::ModalPanel), RunResult::Done);
  loop.unwatch(id);
}

TEST(RunloopFd, NestedRunInsideWatchDoesNotReenterIt) {
  RunLoop& loop = RunLoop::current();
  Pipe p;
  p.write("n");
  int depthMax = 0;
  int calls = 0;
  RunLoop::WatchId id = 0;
  id = loop.watchFd(p.r, kReadable, [&](uint32_t) {
    ++calls;
    depthMax = std::max(depthMax, loop.nestingDepth());
    loop.runFor(20ms, RunMode::ModalPanel);  // the fd stays readable meanwhile
    readAll(p.r);
    loop.unwatch(id);
  });
  EXPECT_EQ(loop.run(), RunResult::Finished);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(depthMax, 1);
}

TEST(RunloopFd, RefusesWhatCannotBeWatched) {
  RunLoop& loop = RunLoop::current();
  EXPECT_EQ(loop.watchFd(-1, kReadable, [](uint32_t) {}), 0u);
  Pipe p;
  int closedFd = p.r;
  p.closeRead();
  EXPECT_EQ(loop.watchFd(closedFd, kReadable, [](uint32_t) {}), 0u);
  // A regular file: epoll refuses it, and so do we rather than never firing.
  int f = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(f, 0);
  EXPECT_EQ(loop.watchFd(f, kReadable, [](uint32_t) {}), 0u);
  ::close(f);
  EXPECT_EQ(loop.run(), RunResult::Finished);
}

TEST(RunloopFd, FdClosedAndReusedBehindTheLoop) {
  RunLoop& loop = RunLoop::current();
  auto p1 = std::make_unique<Pipe>();
  int fd = p1->r;
  auto stale = loop.watchFd(fd, kReadable, [](uint32_t) { ADD_FAILURE() << "stale watch fired"; },
                            modes(RunMode::EventTracking));
  p1.reset();  // closed without unwatch
  Pipe p2;     // likely gets the same fd numbers
  p2.write("r");
  int fired = 0;
  RunLoop::WatchId fresh = 0;
  fresh = loop.watchFd(p2.r, kReadable, [&](uint32_t) {
    ++fired;
    readAll(p2.r);
    loop.unwatch(fresh);
  });
  loop.unwatch(stale);
  EXPECT_EQ(loop.runUntil([&] { return fired > 0; }, 10s), RunResult::Done);
}

}  // namespace
