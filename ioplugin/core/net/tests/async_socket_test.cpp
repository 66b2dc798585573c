#include "ioplex/net/async_socket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "plat/clock.h"

namespace {

struct Pair {
  int fd[2] = {-1, -1};
  Pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0); }
  ~Pair() {
    ::close(fd[0]);
    ::close(fd[1]);
  }
};

TEST(XAsyncSocket, CancelFromAnotherThreadEndsAnUnlimitedWaitAndStaysUntilReopened) {
  XAsyncSocket s;
  Pair p;
  // A cancel that comes before the wait begins is answered by the flag (-1); on a loaded
  // machine the waiter may start that late, so that case is tried again with a longer pause.
  int32_t r = 0;
  for (int attempt = 0; attempt < 6 && r != -27; ++attempt) {
    if (attempt > 0) {
      ASSERT_EQ(s.Close(), 0);
    }
    ASSERT_EQ(s.Open(), 0);
    const auto start = plat::now();
    std::thread canceller([&s, pause = std::chrono::milliseconds(200) * (1 << attempt)] {
      plat::sleepFor(pause);
      EXPECT_EQ(s.Cancel(), 0);
    });
    r = s.Select(p.fd[0], kSelectReadable, 0);
    canceller.join();
    EXPECT_LT(plat::now() - start, std::chrono::seconds(20));
    if (r != -1) break;
  }
  EXPECT_EQ(r, -27);
  EXPECT_TRUE(s.IsCancel());
  EXPECT_EQ(s.Select(p.fd[0], kSelectReadable, 50), -1);  // the flag answers first
  s.ClearCancel();
  EXPECT_FALSE(s.IsCancel());
  // The wake-up byte is never read back: every wait still ends cancelled.
  for (long kind : {kSelectWritable, kSelectReadable, kSelectConnect, kSelectReadable2})
    EXPECT_EQ(s.Select(p.fd[0], kind, 50), -27) << kind;
  ASSERT_EQ(s.Close(), 0);
  ASSERT_EQ(s.Open(), 0);
  EXPECT_EQ(s.Select(p.fd[0], kSelectReadable, 50), 60);
  EXPECT_EQ(s.Select(p.fd[0], kSelectWritable, 50), 0);
}

TEST(XAsyncSocket, WaitResults) {
  XAsyncSocket s;
  Pair p;
  EXPECT_EQ(s.Select(p.fd[0], kSelectReadable, 10), -1);  // no pair yet
  ASSERT_EQ(s.Open(), 0);
  EXPECT_EQ(s.Select(-1, kSelectReadable, 10), -1);
  EXPECT_EQ(s.Select(p.fd[0], 9, 10), -1);
  EXPECT_EQ(s.Select(p.fd[0], kSelectReadable, 100), 60);
  ASSERT_EQ(::write(p.fd[1], "x", 1), 1);
  EXPECT_EQ(s.Select(p.fd[0], kSelectReadable, 100), 0);
  EXPECT_EQ(s.Select(p.fd[0], kSelectConnect, 100), 0);
  // A second open does not leak the first pair and clears the flag.
  s.Cancel();
  ASSERT_EQ(s.Open(), 0);
  EXPECT_EQ(s.Select(p.fd[0], kSelectReadable, 100), 0);
  EXPECT_EQ(s.Cancel(), 0);
  s.Close();
  EXPECT_EQ(s.Cancel(), 0);  // no pair: nothing to write
}

TEST(XAsyncSocket, DescriptorsAbove1024AreWaitedOn) {
  std::vector<int> filler;
  for (int i = 0; i < 1100; ++i) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    filler.push_back(fd);
  }
  if (filler.size() < 1100) {
    for (int fd : filler) ::close(fd);
    GTEST_SKIP() << "descriptor limit below 1100";
  }
  {
    XAsyncSocket s;
    Pair p;
    ASSERT_EQ(s.Open(), 0);
    EXPECT_GE(p.fd[0], 1024);
    EXPECT_EQ(s.Select(p.fd[0], kSelectReadable, 20), 60);
    ASSERT_EQ(::write(p.fd[1], "x", 1), 1);
    EXPECT_EQ(s.Select(p.fd[0], kSelectReadable, 20), 0);
  }
  for (int fd : filler) ::close(fd);
}

}  // namespace
