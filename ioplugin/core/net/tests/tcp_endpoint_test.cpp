#include "ioplex/net/tcp_endpoint.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "plat/clock.h"

namespace {

struct ListDeleter {
  void operator()(tcpip_addrlist_t* l) const { ReleaseTCPIPAddrList(l); }
};
using List = std::unique_ptr<tcpip_addrlist_t, ListDeleter>;

List loopback(uint16_t port) {
  tcpip_addr_t a{};
  a.in4.sin_family = AF_INET;
  a.in4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.in4.sin_port = htons(port);
  return List(CreateTCPIPAddrListFromAddr(&a));
}

// A listener on 127.0.0.1; backlog 0 and never accepting leaves later connects pending.
struct Listener {
  int fd = -1;
  uint16_t port = 0;
  explicit Listener(int backlog = 8) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, backlog), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  int Accept(int ms = 5000) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) != 1) return -1;
    return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  }
  ~Listener() { ::close(fd); }
};

// A port nobody listens on: connects are refused at once. The socket stays bound until the
// program ends, so that no other program takes the port and no connect of ours gets it as
// its own source port (a connection to itself) while the test retries.
uint16_t refusedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

double seconds(plat::Duration d) { return std::chrono::duration<double>(d).count(); }

TEST(TCPEndpoint, WritesAndReadsWithALoopbackPeer) {
  Listener l;
  List list = loopback(0);
  TCPEndpoint t;
  ASSERT_EQ(t.Open(l.port, list.get(), 0, kTCPOptionNoDelay | kTCPOptionReuseAddress), 0);
  const int peer = l.Accept();
  ASSERT_GE(peer, 0);
  ASSERT_EQ(t.Write("hello", 5, 1000), 0);
  char buf[16];
  ASSERT_EQ(::recv(peer, buf, sizeof buf, 0), 5);
  ASSERT_EQ(::send(peer, "world", 5, 0), 5);
  long len = sizeof buf;
  ASSERT_EQ(t.Read(buf, &len, 2000), 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(len)), "world");
  // Nothing comes: an empty successful read.
  len = sizeof buf;
  EXPECT_EQ(t.Read(buf, &len, 100), 0);
  EXPECT_EQ(len, 0);
  EXPECT_EQ(t.LastWaitResult(), 60);
  std::vector<char> big(65537);
  len = 65537;
  EXPECT_EQ(t.Read(big.data(), &len, 100), -1);
  len = 65536;
  EXPECT_EQ(t.Read(big.data(), &len, 10), 0);
  // The peer closes: the read fails.
  ::close(peer);
  len = sizeof buf;
  EXPECT_EQ(t.Read(buf, &len, 2000), -1);
  EXPECT_EQ(t.Close(1000), 0);
}

TEST(TCPEndpoint, CancelEndsABlockedReadAndABlockedWrite) {
  Listener l;
  List list = loopback(0);
  // A cancel that comes before the read waits is answered at once with -1; on a loaded
  // machine the reader may start that late, so that case is tried again with a longer pause.
  for (int attempt = 0; attempt < 6; ++attempt) {
    TCPEndpoint t;
    ASSERT_EQ(t.Open(l.port, list.get(), 0, 0), 0);
    const int peer = l.Accept();
    ASSERT_GE(peer, 0);
    std::thread canceller([&t, pause = std::chrono::milliseconds(300) * (1 << attempt)] {
      plat::sleepFor(pause);
      t.Cancel();
    });
    char buf[16];
    long len = sizeof buf;
    const int32_t r = t.Read(buf, &len, 0);
    canceller.join();
    if (r == -1 && attempt < 5) {
      t.Close(0);
      ::close(peer);
      continue;
    }
    EXPECT_EQ(r, 0);
    EXPECT_EQ(len, 0);
    EXPECT_EQ(t.LastWaitResult(), -27);
    EXPECT_EQ(t.Write("x", 1, 0), -1);
    EXPECT_EQ(t.Close(1000), 0);  // cancelled: closed hard, no drain
    ::close(peer);
    break;
  }

  // A peer that never reads: the write blocks until the cancel.
  TCPEndpoint w;
  ASSERT_EQ(w.Open(l.port, list.get(), 0, 0), 0);
  const int stuck = l.Accept();
  ASSERT_GE(stuck, 0);
  std::vector<char> data(64 << 20, 'd');
  std::thread c2([&] {
    plat::sleepFor(std::chrono::milliseconds(500));
    w.Cancel();
  });
  const auto start = plat::now();
  EXPECT_EQ(w.Write(data.data(), static_cast<long>(data.size()), 0), -1);
  c2.join();
  EXPECT_LT(seconds(plat::now() - start), 60.0);
  w.Close(100);
  ::close(stuck);
}

TEST(TCPEndpoint, TimedWriteGivesUp) {
  Listener l;
  List list = loopback(0);
  TCPEndpoint w;
  ASSERT_EQ(w.Open(l.port, list.get(), 0, 0), 0);
  const int stuck = l.Accept();
  std::vector<char> data(64 << 20, 'd');
  const auto start = plat::now();
  EXPECT_EQ(w.Write(data.data(), static_cast<long>(data.size()), 2000), -1);
  EXPECT_GE(seconds(plat::now() - start), 1.9);
  w.Close(100);
  ::close(stuck);
}

TEST(TCPEndpoint, AResetPeerRaisesNoSignal) {
  Listener l;
  List list = loopback(0);
  TCPEndpoint t;
  ASSERT_EQ(t.Open(l.port, list.get(), 0, 0), 0);
  const int peer = l.Accept();
  const linger hard = {1, 0};
  ::setsockopt(peer, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(peer);
  plat::sleepFor(std::chrono::milliseconds(100));
  // With SIGPIPE at its default a send on the reset socket would end the process.
  std::vector<char> data(1 << 20, 'x');
  int r = 0;
  for (int i = 0; i < 5 && r == 0; ++i) r = t.Write(data.data(), static_cast<long>(data.size()), 1000);
  EXPECT_EQ(r, -1);
  t.Close(100);
}

TEST(TCPEndpoint, RefusedConnectsRetryUntilTheTimeOut) {
  const uint16_t port = refusedPort();
  List list = loopback(0);
  TCPEndpoint t;
  const auto start = plat::now();
  EXPECT_EQ(t.Open(port, list.get(), 0, 0), -1);
  const double took = seconds(plat::now() - start);
  EXPECT_GE(took, 14.9);
  EXPECT_LT(took, 40.0);
  EXPECT_EQ(t.Socket(), -1);

  // No overall limit: only a cancel ends it.
  TCPEndpoint forever;
  forever.SetConnectTimeout(0);
  std::thread canceller([&] {
    plat::sleepFor(std::chrono::seconds(40));
    forever.CancelRequest();
  });
  const auto s2 = plat::now();
  EXPECT_EQ(forever.Open(port, list.get(), 0, 0), -1);
  EXPECT_GE(seconds(plat::now() - s2), 39.0);
  canceller.join();
}

TEST(TCPEndpoint, IPv6EntriesAreTriedFirst) {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  tcpip_addr_t six{};
  six.in6 = a;
  List list = loopback(0);  // 127.0.0.1 first in the list, where nobody listens on that port
  list->next = CreateTCPIPAddrListFromAddr(&six);
  TCPEndpoint t;
  ASSERT_EQ(t.Open(ntohs(a.sin6_port), list.get(), 0, 0), 0);
  EXPECT_EQ(t.GetTargetPtr()->sa.sa_family, AF_INET6);
  EXPECT_FALSE(t.IsConnectError());
  t.Close(100);
  ::close(fd);
}

TEST(TCPEndpoint, ConnectTimeOutSetting) {
  TCPEndpoint a;
  EXPECT_EQ(a.ConnectTimeout(), 15000);
  a.SetConnectTimeout(1000);
  EXPECT_EQ(a.ConnectTimeout(), 15000);
  a.SetConnectTimeout(30000);
  EXPECT_EQ(a.ConnectTimeout(), 30000);
  a.SetConnectTimeout(0);
  EXPECT_EQ(a.ConnectTimeout(), 0);
  TCPEndpoint b(20);
  b.SetConnectTimeout(1000);
  EXPECT_EQ(b.ConnectTimeout(), 30000);
}

TEST(TCPEndpoint, AConnectThatNeverCompletesTimesOut) {
  Listener l(0);
  // Fill the accept queue; later handshakes are left unanswered.
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(l.port);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(fd);
  }
  plat::sleepFor(std::chrono::milliseconds(200));
  List list = loopback(0);
  TCPEndpoint t;
  const auto start = plat::now();
  EXPECT_EQ(t.Open(l.port, list.get(), 0, 0), -1);
  const double took = seconds(plat::now() - start);
  EXPECT_GE(took, 14.9);
  EXPECT_LT(took, 40.0);
  EXPECT_TRUE(t.IsConnectError()) << "a time-out is a connect error, for the busy retry";

  // A cancel request from another thread ends it early.
  TCPEndpoint c;
  std::thread stopper([&] {
    plat::sleepFor(std::chrono::seconds(2));
    c.CancelRequest();
  });
  const auto s2 = plat::now();
  EXPECT_EQ(c.Open(l.port, list.get(), 0, 0), -1);
  EXPECT_LT(seconds(plat::now() - s2), 10.0);
  EXPECT_FALSE(c.IsConnectError());
  stopper.join();
  for (int fd : fillers) ::close(fd);
}

TEST(TCPEndpoint, CloseDrainsAndWaitsForThePeer) {
  Listener l;
  List list = loopback(0);
  TCPEndpoint t;
  ASSERT_EQ(t.Open(l.port, list.get(), 0, 0), 0);
  const int peer = l.Accept();
  ASSERT_GE(peer, 0);
  ASSERT_EQ(::send(peer, "left over", 9, 0), 9);
  EXPECT_EQ(t.Close(300), 1);  // the peer has not closed yet
  EXPECT_GE(t.Socket(), 0);
  char buf[16];
  EXPECT_EQ(::recv(peer, buf, sizeof buf, 0), 0);  // our side was shut down
  ::close(peer);
  EXPECT_EQ(t.Close(2000), 0);
  EXPECT_EQ(t.Socket(), -1);
  EXPECT_EQ(t.Close(10), 0);
}

}  // namespace
