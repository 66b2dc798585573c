// A waiter (a toolkit's loop) that waits in the run loop's stead: it is given the loop's
// descriptor and the time to the next timer, and timers, posts and fd watches still fire in
// their modes, nested runs included.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "plat/runloop.h"

namespace {

using namespace std::chrono_literals;

struct PollingWaiter {
  std::vector<plat::Duration> timeouts;
  int fd = -1;
  void operator()(int epfd, plat::Duration timeout) {
    fd = epfd;
    timeouts.push_back(timeout);
    pollfd p{epfd, POLLIN, 0};
    int ms = timeout < plat::Duration::zero() ? -1 : static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(timeout).count());
    ::poll(&p, 1, ms);
  }
};

class RunLoopWaiter : public ::testing::Test {
 protected:
  void SetUp() override {
    loop().setWaiter([this](int fd, plat::Duration t) { waiter_(fd, t); });
  }
  void TearDown() override { loop().setWaiter({}); }
  static plat::RunLoop& loop() { return plat::RunLoop::current(); }
  PollingWaiter waiter_;
};

TEST_F(RunLoopWaiter, TheWaiterGetsTheDescriptorAndWaitsNoLongerThanTheNextTimer) {
  // Long enough that a loaded machine cannot make the timer due before the first wait.
  bool fired = false;
  loop().addTimer(200ms, [&] { fired = true; });
  loop().runUntil([&] { return fired; }, 5s);
  EXPECT_TRUE(fired);
  ASSERT_FALSE(waiter_.timeouts.empty());
  EXPECT_GE(waiter_.fd, 0);
  for (auto t : waiter_.timeouts) {
    EXPECT_GE(t, plat::Duration::zero());
    EXPECT_LE(t, plat::Duration(200ms));
  }
}

TEST_F(RunLoopWaiter, APostFromAnotherThreadAndAReadableFdEndTheWait) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  std::vector<std::string> got;
  auto watch = loop().watchFd(p[0], plat::kReadable, [&](uint32_t) {
    char c;
    if (::read(p[0], &c, 1) == 1) got.push_back("fd");
  });
  plat::RunLoop* target = &loop();
  std::thread t([&] {
    target->post([&] {
      got.push_back("post");
      ASSERT_EQ(::write(p[1], "x", 1), 1);
    });
  });
  loop().runUntil([&] { return got.size() == 2; }, 5s);
  t.join();
  EXPECT_EQ(got, (std::vector<std::string>{"post", "fd"}));
  loop().unwatch(watch);
  ::close(p[0]);
  ::close(p[1]);
}

TEST_F(RunLoopWaiter, ANestedRunKeepsItsModeThroughTheWaiter) {
  std::vector<std::string> got;
  loop().addTimer(5ms, [&] {
    got.push_back("outer");
    loop().addTimer(5ms, [&] { got.push_back("default-only"); }, plat::Duration::zero(), plat::kDefaultModes);
    loop().addTimer(10ms, [&] { got.push_back("modal"); }, plat::Duration::zero(), plat::modes(plat::RunMode::ModalPanel));
    loop().runUntil([&] { return got.size() == 2; }, 5s, plat::RunMode::ModalPanel);
  });
  loop().runUntil([&] { return got.size() == 3; }, 5s);
  EXPECT_EQ(got, (std::vector<std::string>{"outer", "modal", "default-only"}));
}

}  // namespace
