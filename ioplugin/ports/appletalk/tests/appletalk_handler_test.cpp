// The AppleTalk protocol handler over the link manager and scripted host procs: the first
// status and the remote setup at open, the first status served once, a Read that gives up
// never written afterwards, Close after an unfinished job, Status against Close.
#include "ioplex/pap/appletalk_handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>

#include "fake_host_procs/fake_host_procs.h"
#include "ioplex/address.h"
#include "ioplex/ports/link_manager.h"
#include "ioplex/printer_commands.h"
#include "plat/clock.h"

namespace {

using Bytes = std::vector<uint8_t>;

const std::string kRemoteStatus = "@BDC ST\r\nST:04;\f";

std::string Pascal(const std::string& text) { return std::string(1, static_cast<char>(text.size())) + text; }

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
template <size_t N>
Bytes B(const std::array<uint8_t, N>& a) {
  return Bytes(a.begin(), a.end());
}

template <typename F>
bool Eventually(F cond, int seconds = 60) {
  const plat::Duration end = plat::deadlineAfter(std::chrono::seconds(seconds));
  while (!cond()) {
    if (plat::now() > end) return false;
    plat::sleepFor(std::chrono::milliseconds(5));
  }
  return true;
}

struct Connection {
  explicit Connection(const char* attribute = nullptr) {
    host.setConnectionType(std::string("ORVEK AppleTalk"));
    host.setIOMInfo(_IOMInfo{3, 1, 0, 1, {}});
    address = IoplexAddressCreateToDataRef(
        IoplexAddressCreate(kIoplexNativeAppleTalk, plat::Value::string("M"), plat::Value::string("P:ORVEK@Sales")));
    plat::Value attr = attribute ? plat::Value::string(attribute) : plat::Value();
    lm = std::make_unique<IoplexHLM>(0, address.node(), host.context(), host.table(),
                                     ovsim::RecordingErrorCallback::Callback, callback.userData(), attr.node(), nullptr);
  }
  ~Connection() {
    handler.reset();
    if (lm) lm->Close();
  }
  int32_t Open(uint32_t flags = 0) {
    if (!lm->IsReady() || lm->Open(&descriptor) != 0) return -99;
    handler = std::make_unique<IoplexHAppleTalk>(lm.get(), &descriptor);
    return handler->Open(flags);
  }

  ovsim::FakeHostProcs host;
  ovsim::RecordingErrorCallback callback;
  plat::Value address;
  std::unique_ptr<IoplexHLM> lm;
  _IOMInfo descriptor{};
  std::unique_ptr<IoplexHAppleTalk> handler;
};

const Bytes kEscAt2 = {0x1B, 0x40, 0x1B, 0x40};

}  // namespace

// What the printer says at open decides what it is sent before the job.
TEST(AppleTalkHandler, TheFirstStatusDecidesTheRemoteSetup) {
  struct Row {
    const char* name;
    std::string status;
    int32_t open;
    Bytes atOpen;
  } rows[] = {
      {"answers status replies", kRemoteStatus, 0, {}},
      {"another status language", Pascal("status: idle"), 0, Cat({kEscAt2, B(RemoteStatusSwitchCommand(kRemoteStatusAppleTalk))})},
      {"a printer error", Pascal("status: PrinterError; paper out"), -1, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Connection c;
    c.host.setStatusText(row.status);
    // Switched to its remote mode, the printer answers status replies.
    std::atomic<bool> stop{false};
    std::thread printer([&] {
      while (!stop && c.host.bytesWritten() < 33) plat::sleepFor(std::chrono::milliseconds(2));
      if (!stop) c.host.setStatusText(kRemoteStatus);
    });
    EXPECT_EQ(c.Open(), row.open);
    stop = true;
    printer.join();
    EXPECT_EQ(c.host.data(), row.atOpen);
    if (row.open != 0) {
      EXPECT_EQ(c.callback.count(-1), 1);
      continue;
    }
    // The status read at open serves the first Status within 60 ticks, once.
    const int asked = c.host.count("Status");
    char status[256] = {};
    ASSERT_EQ(c.handler->Status(status), 0);
    EXPECT_EQ(std::string(status, kRemoteStatus.size()), kRemoteStatus);
    EXPECT_EQ(c.host.count("Status"), asked);
    ASSERT_EQ(c.handler->Status(status), 0);
    EXPECT_GT(c.host.count("Status"), asked);
    EXPECT_EQ(c.handler->Close(), 0);
  }
}

// Without binary status there is no tunnel: Control answers -1 with the reply cleared.
TEST(AppleTalkHandler, ControlNeedsBinaryStatus) {
  Connection c;
  c.host.setStatusText(kRemoteStatus);
  ASSERT_EQ(c.Open(), 0);
  EXPECT_FALSE(c.handler->IsBinaryStatus());
  const uint8_t command[] = {'s', 't', 1, 0, 1};
  uint8_t reply[16];
  std::memset(reply, 'x', sizeof reply);
  ControlElement e{command, sizeof command, reply, sizeof reply};
  EXPECT_EQ(c.handler->Control(&e), -1);
  EXPECT_EQ(e.replyLength, 0);
  EXPECT_EQ(reply[0], 0);
  EXPECT_EQ(c.handler->Control(nullptr), -1);
}

// Attribute bits given only as a string reach the module; binary status follows bit 0x4.
TEST(AppleTalkHandler, AttributeBitsFromTheStringAreSentOn) {
  Connection c("4");
  c.host.setStatusText(std::string("@BDC ST2\r\n\x03\x00\x01\x01\x04", 15));
  ASSERT_EQ(c.Open(), 0);
  EXPECT_TRUE(c.handler->IsBinaryStatus());
  bool sent = false;
  for (const auto& call : c.host.calls())
    if (call.op == "SetAttribute" && call.key == "SetIoplexAttribute") sent = reinterpret_cast<uintptr_t>(call.value) == 4;
  EXPECT_TRUE(sent);
}

// A Read whose link read outlasts 1800 ticks gives up; the bytes that come later are never
// written into its buffer (freed here) and wait for the next Read.
TEST(AppleTalkHandler, AReadThatGaveUpIsNeverWrittenAfterwards) {
  Connection c;
  c.host.setStatusText(kRemoteStatus);
  ASSERT_EQ(c.Open(), 0);
  c.host.setReadDelay(std::chrono::seconds(40));  // 2400 ticks
  c.host.pushRead("late bytes");
  {
    auto buffer = std::make_unique<char[]>(64);
    long n = 64;
    EXPECT_EQ(c.handler->Read(buffer.get(), &n), -1);
    EXPECT_EQ(n, 0);
  }
  // The host read under way keeps its delay; any read after it answers at once.
  c.host.setReadDelay({});
  ASSERT_TRUE(Eventually([&] { return c.host.readsFinished() >= 1; }));
  // Until the read thread has taken the late bytes in, its link read still counts as the
  // one that outlasted the limit, and a Read gives up at once: ask again for a while.
  char again[64] = {};
  long n = sizeof again;
  int32_t r = -1;
  for (int i = 0; i < 200 && r != 0; ++i) {
    if (i > 0) plat::sleepFor(std::chrono::milliseconds(10));
    n = sizeof again;
    r = c.handler->Read(again, &n);
  }
  ASSERT_EQ(r, 0);
  EXPECT_EQ(std::string(again, static_cast<size_t>(n)), "late bytes");
  // Nothing more: a read of nothing answers 0 with count 0.
  n = sizeof again;
  ASSERT_EQ(c.handler->Read(again, &n), 0);
  EXPECT_EQ(n, 0);
}

TEST(AppleTalkHandler, CloseAfterAWriteWithoutFlushKillsThePortIO) {
  for (bool flush : {true, false}) {
    SCOPED_TRACE(flush);
    Connection c;
    c.host.setStatusText(kRemoteStatus);
    ASSERT_EQ(c.Open(), 0);
    const Bytes job(10000, 0x5A);
    long n = static_cast<long>(job.size());
    ASSERT_EQ(c.handler->Write(reinterpret_cast<const char*>(job.data()), &n), 0);
    EXPECT_EQ(n, 10000);
    if (flush) {
      int32_t r = 1;
      for (int i = 0; i < 1000 && r == 1; ++i) r = c.handler->Flush(0);
      ASSERT_EQ(r, 0);
    }
    EXPECT_EQ(c.handler->Close(), 0);
    EXPECT_EQ(c.host.count("SetAttribute", "KillIO"), flush ? 0 : 1);
    if (flush) {
      EXPECT_EQ(c.host.data(), Cat({B(kRemoteStatusModeCommand), job}));
    }
  }
}

// Status on other host threads while Close runs: Close waits for them to leave before it
// deletes the threads and stopwatches they use.
TEST(AppleTalkHandler, StatusOnOtherThreadsAgainstClose) {
  Connection c;
  c.host.setStatusText(kRemoteStatus);
  ASSERT_EQ(c.Open(), 0);
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::vector<std::thread> askers;
  for (int t = 0; t < 3; ++t)
    askers.emplace_back([&] {
      char status[256];
      for (int i = 0; i < 100000 && !stop; ++i)
        if (c.handler->Status(status) == 0) ++answered;
    });
  ASSERT_TRUE(Eventually([&] { return answered.load() > 3; }));
  EXPECT_EQ(c.handler->Close(), 0);
  stop = true;
  for (auto& t : askers) t.join();
  char status[256];
  EXPECT_EQ(c.handler->Status(status), -1);
}

// A job three times the ring into a slow printer: Flush finishes with every byte sent.
TEST(AppleTalkHandler, AFlushOfAJobLargerThanTheRingSendsEveryByte) {
  Connection c;
  c.host.setStatusText(kRemoteStatus);
  c.host.setThrottle(4.0 * 1024 * 1024);
  c.lm->SetRingQueueTotalSize_MB(1);
  ASSERT_EQ(c.Open(), 0);
  const Bytes job(static_cast<size_t>(c.lm->RingQueueTotalSize()) * 3 - 100, 0x33);
  long n = static_cast<long>(job.size());
  ASSERT_EQ(c.handler->Write(reinterpret_cast<const char*>(job.data()), &n), 0);
  int32_t r = 1;
  for (int i = 0; i < 2000 && r == 1; ++i) r = c.handler->Flush(0);
  ASSERT_EQ(r, 0);
  EXPECT_EQ(c.handler->Close(), 0);
  EXPECT_EQ(c.host.data().size(), job.size() + kRemoteStatusModeCommand.size());
}
