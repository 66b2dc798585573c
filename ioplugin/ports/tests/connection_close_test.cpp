// The connection object's Close while host calls run on other threads, through the whole
// stack (connection object, dispatcher, test handler over the fake host procs): nothing a
// running call still uses is freed, and the calls after Close are refused as before. ASan
// sees a freed dispatcher or queue used, TSan the pointers shared unsynchronised.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fake_host_procs/fake_host_procs.h"
#include "ioplex/ports/connection.h"
#include "plat/log.h"
#include "test_support.h"

using namespace std::chrono_literals;

namespace {

const char kReady[] = "@BDC ST\r\nST:04;\f";
const char kInError[] = "@BDC ST\r\nST:05;WR:0101;\f";

struct TestTransport : testing::Test {
  ovsim::FakeHostProcs procs;
  ovsim::RecordingErrorCallback callback;
  plat::Value address = ports_test::TcpipAddress();
  IoplexA a;

  void SetUp() override {
    procs.setIOMInfo(_IOMInfo{1000, 1, 0, 0, {}});
    procs.setStatusText(kReady);
    IoplexXPrnParameters p{};
    p.address = address.node();
    p.hostContext = procs.context();
    p.ioProcs = procs.table();
    p.errorCallback = ovsim::RecordingErrorCallback::Callback;
    p.userData = callback.userData();
    ASSERT_EQ(a.Initialize(0, &p), 0);
    ASSERT_EQ(a.IOCTL(110, 1), 0);  // a small queue
    plat::startLogCapture();
  }
  void TearDown() override {
    procs.releaseWrites();
    // Every caller left in time: no Close gave up waiting.
    for (const std::string& line : plat::stopLogCapture())
      EXPECT_EQ(line.find("did not leave"), std::string::npos) << line;
  }
  void ExpectRefused() {
    char status[256];
    EXPECT_EQ(a.Status(status), -1);
    long n = 3;
    EXPECT_EQ(a.Write("abc", &n), -1);
    char buffer[16];
    n = sizeof buffer;
    EXPECT_EQ(a.Read(buffer, &n), -1);
    EXPECT_EQ(a.Flush(0), -1);
    EXPECT_EQ(a.Tab(), -1);
    IoplexXInfo info{};
    EXPECT_EQ(a.GetInfo(&info), -1);
    EXPECT_EQ(a.IOCTL(102, 0), -1);
    EXPECT_FALSE(a.HasDispatcher());
  }
};

// Close lands while a Write waits for a printer in error, or while a Flush waits for a
// queue the printer does not take, at several points of the call.
TEST_F(TestTransport, CloseWhileAWriteOrFlushRunsInTheHandler) {
  struct Row {
    const char* name;
    bool flush;
    int delayMs;  // from the call's start to Close
  };
  const Row rows[] = {
      {"Write, Close at once", false, 0},  {"Write, Close soon", false, 3},
      {"Write, Close later", false, 30},   {"Flush, Close at once", true, 0},
      {"Flush, Close soon", true, 3},      {"Flush, Close later", true, 30},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    procs.setStatusText(row.flush ? kReady : kInError);
    procs.setWritesBlock(row.flush);
    ASSERT_EQ(a.Open(), 0);
    const std::vector<char> data(20000, 'x');
    if (row.flush) {
      long n = static_cast<long>(data.size());
      ASSERT_EQ(a.Write(data.data(), &n), 0);  // queued; the printer holds the first chunk
    }
    std::atomic<bool> started{false};
    std::atomic<int32_t> result{99};
    std::thread caller([&] {
      started = true;
      if (row.flush) {
        result = a.Flush(0);
      } else {
        long n = static_cast<long>(data.size());
        result = a.Write(data.data(), &n);
      }
    });
    while (!started.load()) std::this_thread::yield();
    if (row.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(row.delayMs));
    std::thread closer([&] { EXPECT_EQ(a.Close(), 0); });
    // The handler's Close waits for the write thread, which is inside the printer's write.
    if (row.flush) {
      std::this_thread::sleep_for(5ms);
      procs.releaseWrites();
    }
    closer.join();
    caller.join();
    EXPECT_TRUE(result.load() == -1 || result.load() == 0) << result.load();
    ExpectRefused();
    procs.setWritesBlock(false);
  }
}

// Calls on another thread over and over while the host opens and closes the connection:
// Close lands before, at and after the moment a call reaches the dispatcher.
TEST_F(TestTransport, CloseAmidRepeatedCalls) {
  constexpr int kRounds = 300;
  std::atomic<int> openRound{0}, closedRound{0}, ackedRound{0};
  std::atomic<int> calls{0};
  std::atomic<bool> unexpected{false};
  std::thread caller([&] {
    for (int seen = 1; seen <= kRounds; ++seen) {
      for (int i = 0; i < 2000000 && openRound.load() < seen; ++i) std::this_thread::yield();
      for (int i = 0; closedRound.load() < seen && i < 1000000; ++i) {
        int32_t r = 0;
        switch (i % 5) {
          case 0: {
            char status[256];
            r = a.Status(status);
            break;
          }
          case 1: {
            char buffer[64];
            long n = sizeof buffer;
            r = a.Read(buffer, &n);
            break;
          }
          case 2: {
            IoplexXInfo info{};
            r = a.GetInfo(&info);
            break;
          }
          case 3:
            r = a.IOCTL(102, 0);
            if (r == -1) r = 0;  // the test handler has no such code
            break;
          default:
            r = a.Tab();  // marks the queue Close frees
        }
        if (r != 0 && r != -1) unexpected = true;
        ++calls;
      }
      ackedRound = seen;
    }
  });
  for (int round = 1; round <= kRounds; ++round) {
    ASSERT_EQ(a.Open(), 0);
    const int before = calls.load();
    openRound = round;
    for (int i = 0; i < 200000 && calls.load() < before + round % 5; ++i) std::this_thread::yield();
    EXPECT_EQ(a.Close(), 0);
    closedRound = round;
    for (int i = 0; i < 2000000 && ackedRound.load() < round; ++i) std::this_thread::yield();
    ASSERT_EQ(ackedRound.load(), round);
  }
  caller.join();
  EXPECT_FALSE(unexpected.load());
  ExpectRefused();
}

// The Bluetooth handler (I/O type 5): its Write and Flush use the queue its Close frees.
struct BluetoothTransport : TestTransport {
  void SetUp() override {
    procs.setIOMInfo(_IOMInfo{5, 0, 0, 0, {}});
    procs.setStatusText(kReady);
    IoplexXPrnParameters p{};
    p.address = address.node();
    p.hostContext = procs.context();
    p.ioProcs = procs.table();
    p.errorCallback = ovsim::RecordingErrorCallback::Callback;
    p.userData = callback.userData();
    ASSERT_EQ(a.Initialize(0, &p), 0);
    ASSERT_EQ(a.IOCTL(110, 1), 0);  // a small queue
    plat::startLogCapture();
  }
};

// Close lands while a Write waits for room in a queue the printer does not take, or while a
// Flush waits for it to drain, at several points of the call.
TEST_F(BluetoothTransport, CloseWhileAWriteOrFlushRunsInTheHandler) {
  struct Row {
    const char* name;
    bool flush;
    int delayMs;  // from the call's start to Close
  };
  const Row rows[] = {
      {"Write, Close at once", false, 0},  {"Write, Close soon", false, 3},
      {"Write, Close later", false, 30},   {"Flush, Close at once", true, 0},
      {"Flush, Close soon", true, 3},      {"Flush, Close later", true, 30},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    procs.setWritesBlock(true);
    ASSERT_EQ(a.Open(), 0);
    const std::vector<char> data(row.flush ? 20000 : 2000000, 'x');
    if (row.flush) {
      long n = static_cast<long>(data.size());
      ASSERT_EQ(a.Write(data.data(), &n), 0);  // queued; the printer holds the first chunk
    }
    std::atomic<bool> started{false};
    std::atomic<int32_t> result{99};
    std::thread caller([&] {
      started = true;
      if (row.flush) {
        result = a.Flush(0);
      } else {
        long n = static_cast<long>(data.size());
        result = a.Write(data.data(), &n);
      }
    });
    while (!started.load()) std::this_thread::yield();
    if (row.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(row.delayMs));
    std::thread closer([&] { EXPECT_EQ(a.Close(), 0); });
    std::this_thread::sleep_for(5ms);
    procs.releaseWrites();
    closer.join();
    caller.join();
    EXPECT_TRUE(result.load() == -1 || result.load() == 0) << result.load();
    ExpectRefused();
    procs.setWritesBlock(false);
  }
}

// Write, Flush and Tab over and over on another thread while the host opens and closes.
TEST_F(BluetoothTransport, CloseAmidRepeatedCalls) {
  constexpr int kRounds = 200;
  std::atomic<int> openRound{0}, closedRound{0}, ackedRound{0};
  std::atomic<int> calls{0};
  std::atomic<bool> unexpected{false};
  std::thread caller([&] {
    const std::string data(3000, 'x');
    for (int seen = 1; seen <= kRounds; ++seen) {
      for (int i = 0; i < 2000000 && openRound.load() < seen; ++i) std::this_thread::yield();
      for (int i = 0; closedRound.load() < seen && i < 1000000; ++i) {
        int32_t r = 0;
        switch (i % 3) {
          case 0: {
            long n = static_cast<long>(data.size());
            r = a.Write(data.data(), &n);
            break;
          }
          case 1:
            r = a.Flush(1);
            break;
          default:
            r = a.Tab();
        }
        if (r != 0 && r != -1) unexpected = true;
        ++calls;
      }
      ackedRound = seen;
    }
  });
  for (int round = 1; round <= kRounds; ++round) {
    ASSERT_EQ(a.Open(), 0);
    const int before = calls.load();
    openRound = round;
    for (int i = 0; i < 200000 && calls.load() < before + round % 5; ++i) std::this_thread::yield();
    EXPECT_EQ(a.Close(), 0);
    closedRound = round;
    for (int i = 0; i < 2000000 && ackedRound.load() < round; ++i) std::this_thread::yield();
    ASSERT_EQ(ackedRound.load(), round);
  }
  caller.join();
  EXPECT_FALSE(unexpected.load());
  ExpectRefused();
}

}  // namespace
