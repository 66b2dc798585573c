// The interface state monitor goes away on one thread while its run loop delivers changes on
// another: no callback may reach it (or its delegate) afterwards.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "kxsf/network_interface.h"
#include "plat/runloop.h"

namespace {

struct Counting : KXSFNetworkInterfaceStateMonitorDelegate {
  std::atomic<int> calls{0};
  std::atomic<KXSFNetworkInterfaceStateMonitor*> expected{nullptr};
  std::atomic<bool> wrongMonitor{false};
  void NetworkInterfaceStateChanged(KXSFNetworkInterfaceStateMonitor* m) override {
    if (m != expected.load()) wrongMonitor = true;
    ++calls;
  }
};

TEST(InterfaceStateMonitorThreads, ACallbackNeverOutlivesItsMonitor) {
  ::signal(SIGPIPE, SIG_IGN);  // the monitor closes the reading end while we still write
  std::atomic<int> writeEnd{-1};
  KXSFNetworkInterfaceStateMonitor::SetChangeSourceForTesting([&] {
    int p[2];
    if (::pipe(p) != 0) return -1;
    writeEnd = p[1];
    return p[0];
  });
  std::promise<plat::RunLoop*> loopReady;
  std::atomic<bool> stop{false};
  std::thread worker([&] {
    plat::RunLoop& loop = plat::RunLoop::current();
    loopReady.set_value(&loop);
    for (int i = 0; i < 100000 && !stop; ++i) loop.runFor(std::chrono::milliseconds(1));
  });
  plat::RunLoop* loop = loopReady.get_future().get();

  for (int round = 0; round < 20; ++round) {
    Counting delegate;
    auto monitor = std::make_unique<KXSFNetworkInterfaceStateMonitor>();
    delegate.expected = monitor.get();
    monitor->SetDelegate(&delegate);
    ASSERT_TRUE(monitor->StartMonitoringWithRunLoop(loop));
    const int fd = writeEnd.exchange(-1);
    ASSERT_GE(fd, 0);
    // Changes keep coming while the monitor is destroyed from this thread.
    for (int i = 0; i < 200 && delegate.calls.load() < 3; ++i) {
      (void)::write(fd, "x", 1);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    (void)::write(fd, "x", 1);
    monitor.reset();
    const int seen = delegate.calls.load();
    for (int i = 0; i < 20; ++i) (void)::write(fd, "x", 1);  // the reading end is closed: nobody reads
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(delegate.calls.load(), seen) << "a callback after the monitor went";
    EXPECT_FALSE(delegate.wrongMonitor.load());
    ::close(fd);
  }
  stop = true;
  worker.join();
  KXSFNetworkInterfaceStateMonitor::SetChangeSourceForTesting({});
}

}  // namespace
