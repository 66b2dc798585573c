// FireWire SBP-2 jobs as a host drives them: the plug-in loaded through its factory, the
// built-in FireWire module and port over the simulated bus and printer, no host procs.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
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
  int32_t Init() {
    address = ports_test::FireWireAddress(kGuid);
    IoplexXPrnParameters p{};
    p.address = address.node();
    p.errorCallback = ovsim::RecordingErrorCallback::Callback;
    p.userData = callback.userData();
    return T()->IoplexXPrnInitialize(R(), 0, &p);
  }

  fwtest::OSVersionRoot root{"10.4.11"};
  fwtest::Bus bus;
  simfw::SimSbp2Printer printer{fwtest::Bus::Options(kGuid)};
  plat::Value address;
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

}  // namespace
