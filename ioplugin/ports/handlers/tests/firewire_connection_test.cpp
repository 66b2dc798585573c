// FireWire SBP-2 jobs as a host drives them: the plug-in loaded through its factory, the
// built-in FireWire module and port over the simulated bus and printer, no host procs.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "../../firewire/tests/fw_fixture.h"
#include "host_connection.h"
#include "ioplex/printer_commands.h"

namespace {

using ports_test::B;
using ports_test::Bytes;
using ports_test::Cat;
constexpr uint64_t kGuid = 0x0011AA0000000042ull;
const std::string kIdle = "@BDC ST\r\nST:04;\f";
const Bytes kEscAt = {0x1B, 0x40};

class FireWireConnection : public ports_test::HostConnectionTest {
 protected:
  explicit FireWireConnection(const char* version = "10.4.11") : root(version) {
    if (FirstVersion().empty()) FirstVersion() = version;
  }
  // The plug-in reads the OS version once per process; ctest runs each test in a process
  // of its own, a run of the whole program sees the first test's version.
  static std::string& FirstVersion() {
    static std::string v;
    return v;
  }
  int32_t Init() {
    address = ports_test::FireWireAddress(kGuid);
    IoplexXPrnParameters p{};
    p.address = address.node();
    p.errorCallback = ovsim::RecordingErrorCallback::Callback;
    p.userData = callback.userData();
    return T()->IoplexXPrnInitialize(R(), 0, &p);
  }

  fwtest::OSVersionRoot root;
  fwtest::Bus bus;
  simfw::SimSbp2Printer printer{fwtest::Bus::Options(kGuid)};
  plat::Value address;
};

class FireWireConnectionOn105 : public FireWireConnection {
 protected:
  FireWireConnectionOn105() : FireWireConnection("10.5.8") {}
};

// The preamble goes once before the data, in the form the open asks for; the data follows
// byte for byte.
TEST_F(FireWireConnection, JobsCarryTheirPreambleAndTheDataByteExact) {
  const Bytes sw = B(RemoteStatusSwitchCommand(kRemoteStatusFireWire));
  const Bytes filler(kFillerLength, kFillerByte);
  struct Row {
    const char* name;
    bool filler;
    long openStatusMode;
    Bytes preamble;
  };
  const Row rows[] = {
      {"status at open: the preamble with the first write", false, 0, Cat({kEscAt, kEscAt, sw})},
      {"filler asked by IOCTL 1", true, 0, Cat({filler, B(kExitPacketModeCommand), kEscAt, sw})},
      {"open status mode 2 without filler: nothing", false, 2, {}},
      {"open status mode 2 with filler: at open", true, 2, Cat({filler, B(kExitPacketModeCommand), kEscAt, sw})},
  };
  printer.attach(*bus.bus);
  printer.setStatusText(kIdle);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    printer.setKeepData(true);
    ASSERT_EQ(Init(), 0);
    if (row.filler) {
      ASSERT_EQ(T()->IoplexXPrnIOCTL(R(), 1, 0), 0);
    }
    if (row.openStatusMode) {
      ASSERT_EQ(T()->IoplexXPrnIOCTL(R(), 106, row.openStatusMode), 0);
    }
    const size_t before = printer.received().size();
    ASSERT_EQ(T()->IoplexXPrnOpen(R()), 0);
    IoplexXInfo info{};
    ASSERT_EQ(T()->IoplexXPrnGetInfo(R(), &info), 0);
    EXPECT_EQ(info.ioType, 2);
    EXPECT_EQ(info.reverse, 1);
    const Bytes data = fwtest::Pattern(3 << 20);
    ASSERT_EQ(WriteAll(data, 100000), 0);
    EXPECT_EQ(T()->IoplexXPrnClose(R()), 0);
    const Bytes all = printer.received();
    const Bytes sent(all.begin() + static_cast<long>(before), all.end());
    EXPECT_EQ(sent.size(), row.preamble.size() + data.size());
    EXPECT_TRUE(sent == Cat({row.preamble, data}));
    EXPECT_EQ(callback.count(-1), 0);
    T()->IoplexXPrnTerminate(R());
  }
}

// Status comes from the status unit, parsed; replies in the data stream never reach Read.
TEST_F(FireWireConnection, StatusIsParsedAndRepliesStayOutOfRead) {
  printer.attach(*bus.bus);
  printer.setStatusText("@BDC ST\r\nST:03;\f");
  ASSERT_EQ(Init(), 0);
  ASSERT_EQ(T()->IoplexXPrnOpen(R()), 0);
  char status[256] = {};
  ASSERT_EQ(T()->IoplexXPrnStatus(R(), status), 0);
  EXPECT_EQ(std::string(status), "@BDC ST\r\nST:03;\f");

  printer.queueReply("@BDC ST\r\nST:04;\fhello");
  char buffer[4096];
  long n = sizeof buffer;
  ASSERT_EQ(T()->IoplexXPrnRead(R(), buffer, &n), 0);
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)), "hello");
  n = 4097;
  EXPECT_EQ(T()->IoplexXPrnRead(R(), buffer, &n), -1);
  EXPECT_EQ(T()->IoplexXPrnClose(R()), 0);
}

// A printer that holds every command: the host cancels from a second thread, the flush ends,
// and Close ends the transfer still inside the port within its bound.
TEST_F(FireWireConnection, CancelAndCloseEndABlockedTransfer) {
  printer.attach(*bus.bus);
  printer.setStatusText(kIdle);
  ASSERT_EQ(Init(), 0);
  ASSERT_EQ(T()->IoplexXPrnOpen(R()), 0);
  printer.setSilent(true);
  const Bytes data = fwtest::Pattern(1 << 20);
  long n = static_cast<long>(data.size());
  ASSERT_EQ(T()->IoplexXPrnWrite(R(), reinterpret_cast<const char*>(data.data()), &n), 0);
  std::atomic<int32_t> flushed{99};
  std::thread flusher([&] { flushed = T()->IoplexXPrnFlush(R(), 0); });
  plat::sleepFor(std::chrono::milliseconds(300));
  EXPECT_EQ(flushed.load(), 99);  // still waiting for the printer
  ASSERT_EQ(T()->IoplexXPrnCancel(R()), 0);
  flusher.join();
  EXPECT_EQ(flushed.load(), -1);
  const plat::Duration start = plat::now();
  EXPECT_EQ(T()->IoplexXPrnClose(R()), 0);
  EXPECT_LT(plat::now() - start, std::chrono::seconds(16));  // the dispatcher's close wait
  EXPECT_LT(printer.received().size(), data.size());
}

// A printer that gives no status at open gets the preamble at open, before any write; the
// first write then sends only its data.
TEST_F(FireWireConnection, APrinterSilentAtOpenGetsThePreambleAtOpen) {
  const Bytes preamble = Cat({kEscAt, kEscAt, B(RemoteStatusSwitchCommand(kRemoteStatusFireWire))});
  printer.attach(*bus.bus);
  printer.setStatusText(kIdle, 1000000);  // every status read comes back empty
  ASSERT_EQ(Init(), 0);
  fwtest::Call open([&] { return T()->IoplexXPrnOpen(R()); });
  EXPECT_TRUE(fwtest::Eventually([&] { return printer.received().size() >= preamble.size(); }));
  printer.setStatusText(kIdle);  // answers the status asked after the preamble
  ASSERT_EQ(open.join(), 0);
  EXPECT_TRUE(printer.received() == preamble);
  const Bytes data = fwtest::Pattern(300000);
  ASSERT_EQ(WriteAll(data, 100000), 0);
  EXPECT_TRUE(printer.received() == Cat({preamble, data}));
  EXPECT_EQ(T()->IoplexXPrnClose(R()), 0);
}

// The status taken at open serves a Status within 60 ticks without asking the printer,
// once; the next Status asks again.
TEST_F(FireWireConnection, AStatusRightAfterOpenIsTheOneTakenAtOpen) {
  printer.attach(*bus.bus);
  printer.setStatusText(kIdle);
  ASSERT_EQ(Init(), 0);
  ASSERT_EQ(T()->IoplexXPrnOpen(R()), 0);
  const size_t asked = printer.statusCommands().size();
  ASSERT_GE(asked, 1u);
  printer.setStatusText("@BDC ST\r\nST:03;\f");
  char status[256] = {};
  ASSERT_EQ(T()->IoplexXPrnStatus(R(), status), 0);
  EXPECT_EQ(std::string(status), kIdle);
  EXPECT_EQ(printer.statusCommands().size(), asked);
  ASSERT_EQ(T()->IoplexXPrnStatus(R(), status), 0);
  EXPECT_EQ(std::string(status), "@BDC ST\r\nST:03;\f");
  EXPECT_GT(printer.statusCommands().size(), asked);
  EXPECT_EQ(T()->IoplexXPrnClose(R()), 0);
}

// Read waits up to 900 ticks for reply data, then answers 0 with nothing.
TEST_F(FireWireConnection, AReadWithNothingToReadEndsEmptyAfter900Ticks) {
  printer.attach(*bus.bus);
  printer.setStatusText(kIdle);
  ASSERT_EQ(Init(), 0);
  ASSERT_EQ(T()->IoplexXPrnOpen(R()), 0);
  char buffer[4096];
  long n = sizeof buffer;
  const plat::Duration start = plat::now();
  EXPECT_EQ(T()->IoplexXPrnRead(R(), buffer, &n), 0);
  EXPECT_EQ(n, 0);
  EXPECT_GE(plat::now() - start, std::chrono::milliseconds(899 * 1000 / 60));  // whole ticks: up to one early
  EXPECT_EQ(T()->IoplexXPrnClose(R()), 0);
}

// A write after a host cancel, where management requests are allowed: -27 at once, the
// length as given.
TEST_F(FireWireConnection, AWriteAfterACancelAnswersCancelled) {
  printer.attach(*bus.bus);
  printer.setStatusText(kIdle);
  ASSERT_EQ(Init(), 0);
  ASSERT_EQ(T()->IoplexXPrnOpen(R()), 0);
  const Bytes data = fwtest::Pattern(1 << 16);
  long n = static_cast<long>(data.size());
  ASSERT_EQ(T()->IoplexXPrnWrite(R(), reinterpret_cast<const char*>(data.data()), &n), 0);
  ASSERT_EQ(T()->IoplexXPrnCancel(R()), 0);
  EXPECT_EQ(T()->IoplexXPrnWrite(R(), reinterpret_cast<const char*>(data.data()), &n), -27);
  EXPECT_EQ(n, static_cast<long>(data.size()));
  T()->IoplexXPrnClose(R());
}

// On OS 10.5.x the queue takes the data after a cancel and drops what follows the first
// boundary not yet sent, until the cancel time-out (480 ticks); then the write answers -1.
// The printer holds everything meanwhile, so what the writes took after the cancel is far
// more than the queue could keep.
TEST_F(FireWireConnectionOn105, WritesAfterACancelGoOnUntilTheCancelTimeOut) {
  if (FirstVersion() != "10.5.8") GTEST_SKIP() << "the plug-in read another OS version in this process";
  printer.attach(*bus.bus);
  printer.setStatusText(kIdle);
  ASSERT_EQ(Init(), 0);
  ASSERT_EQ(T()->IoplexXPrnOpen(R()), 0);
  printer.setSilent(true);
  const Bytes data = fwtest::Pattern(1 << 16);
  long n = static_cast<long>(data.size());
  ASSERT_EQ(T()->IoplexXPrnWrite(R(), reinterpret_cast<const char*>(data.data()), &n), 0);
  ASSERT_EQ(T()->IoplexXPrnTab(R()), 0);  // a page boundary, still queued
  ASSERT_EQ(T()->IoplexXPrnWrite(R(), reinterpret_cast<const char*>(data.data()), &n), 0);
  ASSERT_EQ(T()->IoplexXPrnCancel(R()), 0);
  const plat::Duration cancelled = plat::now();
  int32_t r = 0;
  uint64_t accepted = 0;
  for (int guard = 0; guard < 1000000 && r == 0; ++guard) {
    n = static_cast<long>(data.size());
    r = T()->IoplexXPrnWrite(R(), reinterpret_cast<const char*>(data.data()), &n);
    if (r == 0) {
      accepted += static_cast<uint64_t>(n);
      EXPECT_EQ(n, static_cast<long>(data.size()));
    }
  }
  EXPECT_EQ(r, -1);
  // Tick counts are whole ticks: the time-out may fire up to a tick early on this clock.
  EXPECT_GE(plat::now() - cancelled, std::chrono::milliseconds(479 * 1000 / 60));
  EXPECT_GT(accepted, 16u << 20) << "taken and dropped: the queue holds 5 MiB";
  printer.setSilent(false);
  T()->IoplexXPrnClose(R());
}

// A hand-over that stalls more than 180 ticks asks the status; an error is shown to the host
// and checked again every 60 ticks while it lasts; the check that finds it cleared is the
// last one.
TEST_F(FireWireConnection, AStalledHandOverAsksTheStatusAndRechecksAnError) {
  const std::string error = "@BDC ST\r\nST:00;\f";
  printer.attach(*bus.bus);
  printer.setKeepData(false);
  printer.setStatusText(kIdle);
  ASSERT_EQ(Init(), 0);
  ASSERT_EQ(T()->IoplexXPrnOpen(R()), 0);
  printer.setStatusText(error);
  printer.setSilent(true);
  const Bytes data = fwtest::Pattern(16 << 20);
  fwtest::Call writer([&] { return WriteAll(data, 1 << 20); });
  const auto reportsOf = [&](const std::string& text) {
    const auto all = callback.reports();
    return std::count_if(all.begin(), all.end(), [&](const auto& r) { return r.code == 0 && r.text == text; });
  };
  EXPECT_TRUE(fwtest::Eventually([&] { return reportsOf(error) >= 3; })) << "first report and two re-checks";
  printer.setStatusText(kIdle);
  EXPECT_TRUE(fwtest::Eventually([&] { return reportsOf(kIdle) >= 1; }));
  const size_t afterClear = callback.reports().size();
  plat::sleepFor(std::chrono::milliseconds(4000));  // 240 ticks: no re-check once it cleared
  EXPECT_EQ(callback.reports().size(), afterClear);
  printer.setSilent(false);
  EXPECT_EQ(writer.join(), 0);
  EXPECT_EQ(reportsOf(kIdle), 1);
  EXPECT_EQ(T()->IoplexXPrnClose(R()), 0);
}

}  // namespace
