// KXD4 connections as a host drives them: the plug-in loaded through its factory, the USB
// I/O module stand-in and the simulated KXD4 printer. Jobs of packet types 5, 6 and 7
// byte-exact with control exchanges alongside; on the two-interface printer the control
// interface's channel while data flows, the reset command and the job cancel command.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <string>

#include "host_connection.h"
#include "ioplex/io_procs.h"
#include "ioplex/printer_commands.h"
#include "ioplex/status_reply.h"
#include "kxd4_printer_setup.h"
#include "usb_iomodule/usb_iomodule.h"

using namespace kxd4test;
using namespace std::string_literals;

namespace {

using ports_test::B;
using ports_test::Cat;
const Bytes kEscAt2 = {0x1B, 0x40, 0x1B, 0x40};

class KXD4Connection : public ports_test::HostConnectionTest {
 protected:
  void TearDown() override {
    HostConnectionTest::TearDown();
    module.reset();
    plat::usb::useBus(nullptr);
  }

  void Plug(const std::string& commandSet, const std::string& dds = "") {
    printer = Kxd4Printer(commandSet, dds);
    bus->add(printer);
    plat::usb::useBus(bus);
    address = ports_test::UsbModelAddress();
    module = std::make_unique<ovsim::UsbIOModule>(address.node());
    module->setReadTimeoutMs(100);
  }
  void Unplug() {
    T()->IoplexXPrnTerminate(R());
    module.reset();
    bus->remove(printer);
  }
  // Kind 4 hands the attribute string over; kind 0 has none.
  int32_t Init(const char* attributes = "04", long kind = 4) {
    IoplexXPrnParameters p{};
    p.address = address.node();
    p.hostContext = module->context();
    p.ioProcs = module->table();
    p.errorCallback = ovsim::RecordingErrorCallback::Callback;
    p.userData = callback.userData();
    attributes_ = plat::Value::string(attributes);
    p.pathOrAttributes = attributes_.node();
    return T()->IoplexXPrnInitialize(R(), kind, &p);
  }
  int32_t Open() {
    const int32_t r = T()->IoplexXPrnOpen(R());
    printer->setStatusInterval(std::chrono::milliseconds(500));  // in remote mode it reports on its own
    return r;
  }
  // A control exchange the way the packet type has it: framed on the print interface
  // (IOCTL 10 and 11) or through Control on the control interface.
  std::string Exchange(uint16_t packetType, const std::string& command, long capacity = 64, int32_t* answer = nullptr) {
    std::string reply(static_cast<size_t>(capacity), '\0');
    int32_t r = 0;
    long got = 0;
    if (packetType == 7) {
      ControlElement e{reinterpret_cast<const uint8_t*>(command.data()), static_cast<int64_t>(command.size()),
                       reinterpret_cast<uint8_t*>(reply.data()), capacity};
      r = T()->IoplexXPrnControl(R(), &e);
      got = static_cast<long>(e.replyLength);
    } else {
      IoplexXPrnKXD4Record w{const_cast<char*>(command.data()), static_cast<long>(command.size())};
      r = T()->IoplexXPrnIOCTL(R(), 10, reinterpret_cast<intptr_t>(&w));
      if (r == 0) {
        IoplexXPrnKXD4Record rd{reply.data(), capacity};
        r = T()->IoplexXPrnIOCTL(R(), 11, reinterpret_cast<intptr_t>(&rd));
        got = rd.length;
      }
    }
    if (answer) *answer = r;
    return r == 0 ? reply.substr(0, static_cast<size_t>(std::max<long>(got, 0))) : "#" + std::to_string(r);
  }

  std::shared_ptr<plat::usb::SimBus> bus = std::make_shared<plat::usb::SimBus>();
  std::shared_ptr<ovsim::SimKxd4Printer> printer;
  std::unique_ptr<ovsim::UsbIOModule> module;
  plat::Value address, attributes_;
};

}  // namespace

TEST_F(KXD4Connection, TenMebibyteJobsByteExactWithControlExchanges) {
  struct Row {
    const char* commandSet;
    uint16_t packetType;
    long kind;
  } rows[] = {{"KXD4,D4", 5, 4}, {"KXD4", 6, 0}, {"GENOV", 7, 4}, {"KXD4,D4", 5, 0}};
  const Bytes job = Pattern(10 << 20);
  const size_t half = job.size() / 2;
  const Bytes first(job.begin(), job.begin() + static_cast<long>(half)), second(job.begin() + static_cast<long>(half), job.end());
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.commandSet) + ", kind " + std::to_string(row.kind));
    Plug(row.commandSet, "40");
    ASSERT_EQ(Init("04", row.kind), 0);
    ASSERT_EQ(Open(), 0);
    IoplexXInfo info{};
    ASSERT_EQ(T()->IoplexXPrnGetInfo(R(), &info), 0);
    EXPECT_EQ(info.protocolClass, row.packetType == 7 ? 1 : 3);
    ASSERT_EQ(WriteAll(first), 0);
    EXPECT_EQ(Exchange(row.packetType, "st\x01\x00\x01"s), row.packetType == 7 ? "@BDC ST2\r\n\x03\x00\x01\x01\x04"s : "st:01:OK;\f");
    ASSERT_EQ(WriteAll(second), 0);
    EXPECT_EQ(Exchange(row.packetType, "di\x01\x00\x01"s), row.packetType == 7 ? "di:OK;\f" : "di:01:OK;\f");
    EXPECT_EQ(T()->IoplexXPrnClose(R()), 0);
    const Bytes preamble = Cat({B(kExitPacketModeCommand), kEscAt2, B(RemoteStatusSwitchCommand(kRemoteStatusBinary))});
    // Types 5 and 6 frame their control messages on the print interface: the printer
    // enters KXD4 for them and is brought out again before the rest of the job.
    const Bytes expected = Cat({preamble, job});
    const Bytes plain = printer->plainData();
    EXPECT_EQ(plain.size(), expected.size());
    EXPECT_TRUE(plain == expected);
    EXPECT_EQ(printer->entries(), row.packetType == 7 ? 0 : 2);
    EXPECT_EQ(printer->exits(), row.packetType == 7 ? 0 : 1);
    EXPECT_EQ(printer->fillBytes(), row.packetType == 7 ? 0u : 0x80u);
    EXPECT_EQ(printer->badFrames(), 0u);
    EXPECT_EQ(module->softResets(), 0);
    EXPECT_EQ(callback.count(-1), 0);
    Unplug();
  }
}

// The two-interface printer: printer commands on the control interface while data flows on
// the print interface; busy answers are asked again; the reset command is answered here
// with a soft reset, after which writing is refused.
TEST_F(KXD4Connection, TwoInterfacePrinterControlWhileDataFlowsAndTheResetCommand) {
  Plug("GENOV");
  printer->setThrottle(4e6);
  ASSERT_EQ(Init(), 0);
  ASSERT_EQ(Open(), 0);
  const Bytes job = Pattern(4 << 20);
  auto writer = std::async(std::launch::async, [&] { return WriteAll(job, 256 * 1024); });
  for (const std::string& command : {"di\x01\x00\x01"s, "vi\x01\x00\x01"s, "ii\x01\x00\x01"s})
    EXPECT_EQ(Exchange(7, command), command.substr(0, 2) + ":OK;\f");
  printer->setBusyReplies(2);
  EXPECT_EQ(Exchange(7, "ti\x01\x00\x01"s), "ti:OK;\f");
  ASSERT_EQ(writer.get(), 0);
  EXPECT_TRUE(printer->plainData().size() >= job.size() &&
              std::equal(job.begin(), job.end(), printer->plainData().end() - static_cast<long>(job.size())));
  const auto names = [&] {
    std::vector<std::string> out;
    for (const auto& m : printer->d4().Messages(0x02)) out.emplace_back(m.begin(), m.begin() + std::min<size_t>(2, m.size()));
    return out;
  }();
  EXPECT_EQ(names, (std::vector<std::string>{"di", "vi", "ii", "ti", "ti", "ti"}));
  // A 9-byte buffer cannot take the reset's answer: the reset still goes out, nothing is received.
  std::string small(9, '-');
  ControlElement e{reinterpret_cast<const uint8_t*>("rs\x01\x00\x01"), 5, reinterpret_cast<uint8_t*>(small.data()), 9};
  EXPECT_EQ(T()->IoplexXPrnControl(R(), &e), 0);
  EXPECT_EQ(small, std::string(9, '-'));
  EXPECT_EQ(e.replyLength, 0);
  EXPECT_EQ(Exchange(7, std::string("rs\x01\x00\x01", 5), 10), "rs:01:OK;\f");
  EXPECT_EQ(module->softResets(), 1);  // once per open
  long n = 4;
  EXPECT_EQ(T()->IoplexXPrnWrite(R(), "data", &n), -1);
  EXPECT_EQ(T()->IoplexXPrnClose(R()), 0);
  EXPECT_EQ(module->softResets(), 1);
  // The packet type 7 printer has no framed replies on its print interface.
  char buffer[16];
  IoplexXPrnKXD4Record r{buffer, sizeof buffer};
  EXPECT_EQ(T()->IoplexXPrnIOCTL(R(), 11, reinterpret_cast<intptr_t>(&r)), -1);
}

// "rj" cancels the job only where a job-cancel command is stored; then writing goes on
// until the printer shows the cancel.
TEST_F(KXD4Connection, JobCancelCommandOnTheTwoInterfacePrinter) {
  for (bool stored : {false, true}) {
    SCOPED_TRACE(stored ? "job-cancel command stored" : "none stored");
    Plug("GENOV");
    printer->setThrottle(4e6);
    ASSERT_EQ(Init("14"), 0);
    if (stored) {
      ASSERT_EQ(T()->IoplexXPrnIOCTL(R(), 5, reinterpret_cast<intptr_t>(kJobCancel)), 0);
    }
    ASSERT_EQ(Open(), 0);
    const Bytes chunk = Pattern(128 * 1024);
    long n = static_cast<long>(chunk.size());
    ASSERT_EQ(T()->IoplexXPrnWrite(R(), reinterpret_cast<const char*>(chunk.data()), &n), 0);
    EXPECT_EQ(Exchange(7, "rj", 16), "");
    n = static_cast<long>(chunk.size());
    EXPECT_EQ(T()->IoplexXPrnWrite(R(), reinterpret_cast<const char*>(chunk.data()), &n), 0);  // still writing
    if (stored) {
      printer->setCancelState("81");
      int32_t r = 0;
      for (int i = 0; i < 400 && r == 0; ++i) {
        n = static_cast<long>(chunk.size());
        r = T()->IoplexXPrnWrite(R(), reinterpret_cast<const char*>(chunk.data()), &n);
      }
      EXPECT_NE(r, 0);
    } else {
      EXPECT_EQ(WriteAll(chunk), 0);
    }
    EXPECT_EQ(T()->IoplexXPrnClose(R()), 0);
    EXPECT_EQ(module->softResets(), stored ? 1 : 0);
    Unplug();
  }
}
