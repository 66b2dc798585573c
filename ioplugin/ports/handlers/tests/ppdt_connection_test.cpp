// FireWire PPDT jobs as a host drives them: the plug-in, the built-in FireWire module and
// port, and the simulated PPDT printer's control and data services.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>

#include "../../firewire/tests/fw_fixture.h"
#include "host_connection.h"
#include "ioplex/printer_commands.h"
#include "ioplex/status_reply.h"

namespace {

using ports_test::Bytes;
constexpr uint64_t kGuid = 0x0011AA0000000077ull;
const std::string kIdle = "@BDC ST\r\nST:04;\f";
const Bytes kStatusCommand = {'s', 't', 1, 0, 1};
const Bytes kResetCommand = {'r', 's', 1, 0, 1};

bool Contains(const Bytes& hay, const Bytes& needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

class PpdtConnection : public ports_test::HostConnectionTest {
 protected:
  void SetUp() override {
    HostConnectionTest::SetUp();
    if (HasFatalFailure()) return;
    printer.attach(*bus.bus);
  }

  int32_t Init(long kind = 0, const char* attributes = nullptr) {
    address = ports_test::FireWireAddress(kGuid);
    IoplexXPrnParameters p{};
    p.address = address.node();
    p.errorCallback = ovsim::RecordingErrorCallback::Callback;
    p.userData = callback.userData();
    attributes_ = attributes ? plat::Value::string(attributes) : plat::Value();
    p.pathOrAttributes = attributes ? attributes_.node() : nullptr;
    return T()->IoplexXPrnInitialize(R(), kind, &p);
  }
  int32_t ControlOf(const Bytes& command, std::string* reply) {
    uint8_t buffer[256] = {};
    ControlElement e{command.data(), static_cast<int64_t>(command.size()), buffer, sizeof buffer};
    const int32_t r = T()->IoplexXPrnControl(R(), &e);
    if (reply) *reply = std::string(reinterpret_cast<char*>(buffer), static_cast<size_t>(std::max<int64_t>(e.replyLength, 0)));
    return r;
  }

  fwtest::OSVersionRoot root{"10.4.11"};
  fwtest::Bus bus;
  simfw::SimPpdtPrinter printer{fwtest::Bus::Options(kGuid)};
  plat::Value address, attributes_;
};

// Status goes out as "st" 01 00 01 on the control service; the data service carries the job
// unchanged, or behind the filler, the exit-packet-mode command and ESC @ when asked.
TEST_F(PpdtConnection, JobsReachTheDataServiceByteExact) {
  const Bytes filler(kFillerLength, kFillerByte);
  Bytes withFiller = filler;
  withFiller.insert(withFiller.end(), kExitPacketModeCommand.begin(), kExitPacketModeCommand.end());
  withFiller.insert(withFiller.end(), kEscAtCommand.begin(), kEscAtCommand.end());
  struct Row {
    const char* name;
    bool filler;
    Bytes preamble;
  };
  const Row rows[] = {{"without filler", false, {}}, {"with filler", true, withFiller}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const size_t before = printer.received().size();
    ASSERT_EQ(Init(), 0);
    if (row.filler) {
      ASSERT_EQ(T()->IoplexXPrnIOCTL(R(), 1, 0), 0);
    }
    ASSERT_EQ(T()->IoplexXPrnOpen(R()), 0);
    for (int i = 0; i < 4; ++i) printer.queueControlReply(kIdle);
    // A slow machine (a sanitizer) stretches the job over more status checks than the
    // replies queued: the printer answers each one, as a printer does.
    printer.setStatusReply(kIdle);
    IoplexXInfo info{};
    ASSERT_EQ(T()->IoplexXPrnGetInfo(R(), &info), 0);
    EXPECT_EQ(info.ioType, 2);
    EXPECT_EQ(info.protocolClass, 1);
    const Bytes data = fwtest::Pattern(2 << 20);
    ASSERT_EQ(WriteAll(data, 300000), 0);
    EXPECT_EQ(T()->IoplexXPrnClose(R()), 0);
    const Bytes all = printer.received();
    Bytes expected = row.preamble;
    expected.insert(expected.end(), data.begin(), data.end());
    EXPECT_TRUE(Bytes(all.begin() + static_cast<long>(before), all.end()) == expected);
    EXPECT_TRUE(Contains(printer.controlReceived(), kStatusCommand));
    T()->IoplexXPrnTerminate(R());
  }
}

TEST_F(PpdtConnection, StatusParsesTextAndBinaryReplies) {
  ASSERT_EQ(Init(), 0);
  ASSERT_EQ(T()->IoplexXPrnOpen(R()), 0);
  const std::string binary = std::string("@BDC ST2\r\n") + std::string("\x03\x00\x01\x01\x04", 5);
  for (const std::string& reply : {kIdle, binary}) {
    printer.queueControlReply(reply);
    char status[256] = {};
    ASSERT_EQ(T()->IoplexXPrnStatus(R(), status), 0);
    EXPECT_EQ(std::string(status, reply.size()), reply);
  }
  const Bytes sent = printer.controlReceived();
  ASSERT_GE(sent.size(), 10u);
  EXPECT_TRUE(Bytes(sent.end() - 5, sent.end()) == kStatusCommand);
  EXPECT_EQ(T()->IoplexXPrnClose(R()), 0);
}

// A reset before the data started stops the data thread; it runs again when the data
// service connects, so the job still prints. A bad Control argument leaves the connection
// as it was.
TEST_F(PpdtConnection, AResetBeforeTheDataStartedLeavesTheJobWhole) {
  ASSERT_EQ(Init(), 0);
  ASSERT_EQ(T()->IoplexXPrnOpen(R()), 0);
  uint8_t room[16];
  ControlElement bad{kStatusCommand.data(), 5, room, 5000};  // more reply room than a frame holds
  EXPECT_EQ(T()->IoplexXPrnControl(R(), &bad), -50);
  printer.queueControlReply("rs:OK;\f");
  std::string reply;
  ASSERT_EQ(ControlOf(kResetCommand, &reply), 0);
  EXPECT_EQ(reply, "rs:OK;\f");
  for (int i = 0; i < 4; ++i) printer.queueControlReply(kIdle);
  const Bytes data = fwtest::Pattern(1 << 20);
  const size_t before = printer.received().size();
  ASSERT_EQ(WriteAll(data, 100000), 0);
  const Bytes all = printer.received();
  EXPECT_TRUE(Bytes(all.begin() + static_cast<long>(before), all.end()) == data);

  // After the data started, a reset ends the data thread: writing then fails at once.
  printer.queueControlReply("rs:OK;\f");
  ASSERT_EQ(ControlOf(kResetCommand, &reply), 0);
  long n = 100;
  EXPECT_EQ(T()->IoplexXPrnWrite(R(), reinterpret_cast<const char*>(data.data()), &n), -1);
  EXPECT_EQ(T()->IoplexXPrnClose(R()), 0);
}

// A printer that refuses the data-service connect is busy or in error: each refusal takes
// a status and shows it to the host, who says whether to go on; a job being cancelled on
// the printer is reported as a job-cancel state and ends the open.
TEST_F(PpdtConnection, ARefusedDataConnectAsksTheStatusAndReportsIt) {
  const std::string cancelling = "@BDC ST\r\nST:02;CA:81;\f";
  struct Row {
    const char* name;
    uint32_t refusals;
    std::string statusAtRefusal;
    int32_t hostAnswer;
    int32_t written;
    int statusReports, cancelReports;
    uint32_t refused;
  };
  const Row rows[] = {
      {"refused twice while idle: two reports, then the job prints", 2, kIdle, 0, 0, 2, 0, 2},
      {"refused while the printer cancels a job: -1000 once, the open fails", 5, cancelling, 0, -1, 1, 1, 1},
      {"refused and the host says stop: the open fails", 5, kIdle, 1, -1, 1, 0, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    callback.clear();
    callback.setAnswer(row.hostAnswer);
    const uint32_t refusedBefore = printer.refusedDataConnects();
    const size_t before = printer.received().size();
    ASSERT_EQ(Init(), 0);
    ASSERT_EQ(T()->IoplexXPrnOpen(R()), 0);
    printer.queueControlReply(kIdle);  // the status asked before the first connect
    printer.setStatusReply(row.statusAtRefusal);
    printer.refuseDataConnects(row.refusals);
    const Bytes data = fwtest::Pattern(200000);
    EXPECT_EQ(WriteAll(data, 100000), row.written);
    EXPECT_EQ(printer.refusedDataConnects() - refusedBefore, row.refused);
    const auto reports = callback.reports();
    const int withStatus = static_cast<int>(std::count_if(reports.begin(), reports.end(), [&](const auto& r) {
      return r.code == 0 && r.hadText && r.text == row.statusAtRefusal;
    }));
    EXPECT_EQ(withStatus, row.statusReports);
    EXPECT_EQ(callback.count(-1000), row.cancelReports);
    const Bytes all = printer.received();
    const Bytes sent(all.begin() + static_cast<long>(before), all.end());
    EXPECT_TRUE(row.written == 0 ? sent == data : sent.empty());
    printer.refuseDataConnects(0);
    printer.setStatusReply(kIdle);
    callback.setAnswer(0);
    if (row.written != 0) printer.queueControlReply("rs:OK;\f");  // the close resets the printer
    EXPECT_EQ(T()->IoplexXPrnClose(R()), 0);
    T()->IoplexXPrnTerminate(R());
  }
}

// A control reply longer than the caller's buffer: -108, and the handler has failed, so the
// next status is refused without asking the printer.
TEST_F(PpdtConnection, AControlReplyTooLongFailsTheHandler) {
  ASSERT_EQ(Init(), 0);
  ASSERT_EQ(T()->IoplexXPrnOpen(R()), 0);
  printer.queueControlReply(std::string(40, 'x'));
  uint8_t room[16] = {};
  ControlElement e{kStatusCommand.data(), 5, room, sizeof room};
  EXPECT_EQ(T()->IoplexXPrnControl(R(), &e), -108);
  EXPECT_EQ(e.replyLength, 0);
  const size_t sent = printer.controlReceived().size();
  char status[256];
  EXPECT_EQ(T()->IoplexXPrnStatus(R(), status), -1);
  EXPECT_EQ(printer.controlReceived().size(), sent);
  EXPECT_EQ(T()->IoplexXPrnClose(R()), 0);
}

// In status-record mode the first write returns 1 with nothing accepted while the data
// service is not open yet; the calls after it go on from there and the job prints whole.
TEST_F(PpdtConnection, StatusRecordWritesReturnNotFinishedUntilTheDataServiceOpens) {
  address = ports_test::FireWireAddress(kGuid);
  IoplexStatusRecord record{};
  IoplexXPrnParameters p{};
  p.address = address.node();
  p.userData = &record;  // no error callback: reports go to the record
  ASSERT_EQ(T()->IoplexXPrnInitialize(R(), 5, &p), 0);
  ASSERT_EQ(T()->IoplexXPrnOpen(R()), 0);
  printer.setStatusReply(kIdle);
  const Bytes data = fwtest::Pattern(300000);
  long n = static_cast<long>(data.size());
  EXPECT_EQ(T()->IoplexXPrnWrite(R(), reinterpret_cast<const char*>(data.data()), &n), 1);
  EXPECT_EQ(n, 0);
  EXPECT_TRUE(printer.received().empty());
  EXPECT_EQ(std::string(record.text, kIdle.size()), kIdle) << "the status went to the record";
  ASSERT_EQ(WriteAll(data, 100000), 0);
  EXPECT_TRUE(printer.received() == data);
  EXPECT_EQ(T()->IoplexXPrnClose(R()), 0);
}

// A printer whose status shows a cancel state is checked every 180 ticks while writing; a
// job being cancelled on it is reported as the job-cancel state and ends the write.
TEST_F(PpdtConnection, ACancelCapablePrinterCancellingTheJobEndsTheWrite) {
  ASSERT_EQ(Init(), 0);
  ASSERT_EQ(T()->IoplexXPrnOpen(R()), 0);
  printer.setKeepData(false);
  printer.setStatusReply("@BDC ST\r\nST:04;CA:01;\f");
  const Bytes data = fwtest::Pattern(1 << 20);
  long n = static_cast<long>(data.size());
  ASSERT_EQ(T()->IoplexXPrnWrite(R(), reinterpret_cast<const char*>(data.data()), &n), 0);
  const size_t asked = printer.controlReceived().size();
  printer.setStatusReply("@BDC ST\r\nST:02;CA:81;\f");
  int32_t r = 0;
  const plat::Duration start = plat::now();
  for (int guard = 0; guard < 100000 && r == 0 && plat::now() - start < std::chrono::seconds(120); ++guard) {
    n = static_cast<long>(data.size());
    r = T()->IoplexXPrnWrite(R(), reinterpret_cast<const char*>(data.data()), &n);
  }
  EXPECT_EQ(r, -1);
  EXPECT_EQ(callback.count(-1000), 1);
  EXPECT_GT(printer.controlReceived().size(), asked) << "the status was asked while writing";
  printer.setResetReply("rs:OK;\f");
  EXPECT_EQ(T()->IoplexXPrnClose(R()), 0);
}

// A cancel-capable printer that keeps reporting a job being cancelled holds the data service
// closed: the reset command goes out at the 5th report and the open fails after the 10th.
TEST_F(PpdtConnection, APrinterThatKeepsCancellingIsResetOnceThenTheOpenFails) {
  ASSERT_EQ(Init(), 0);
  ASSERT_EQ(T()->IoplexXPrnOpen(R()), 0);
  printer.setStatusReply("@BDC ST\r\nST:02;CA:81;\f");
  printer.setResetReply("rs:OK;\f");
  const Bytes data = fwtest::Pattern(10000);
  long n = static_cast<long>(data.size());
  EXPECT_EQ(T()->IoplexXPrnWrite(R(), reinterpret_cast<const char*>(data.data()), &n), -1);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(callback.count(-1), 1);
  EXPECT_TRUE(printer.received().empty());
  // The control service's commands in order: s for status, r for reset.
  const Bytes sent = printer.controlReceived();
  std::string order;
  for (size_t i = 0; i + 5 <= sent.size(); ++i) {
    const Bytes at(sent.begin() + static_cast<long>(i), sent.begin() + static_cast<long>(i) + 5);
    if (at == kStatusCommand) order += 's';
    if (at == kResetCommand) order += 'r';
  }
  EXPECT_EQ(order, "sssssrssssss");
  EXPECT_EQ(T()->IoplexXPrnClose(R()), 0);
}

// A host cancel in the middle of a job: the close resets the printer with "rs".
TEST_F(PpdtConnection, AHostCancelSendsTheReset) {
  ASSERT_EQ(Init(), 0);
  ASSERT_EQ(T()->IoplexXPrnOpen(R()), 0);
  for (int i = 0; i < 4; ++i) printer.queueControlReply(kIdle);
  const Bytes data = fwtest::Pattern(300000);
  long n = static_cast<long>(data.size());
  ASSERT_EQ(T()->IoplexXPrnWrite(R(), reinterpret_cast<const char*>(data.data()), &n), 0);
  ASSERT_EQ(T()->IoplexXPrnCancel(R()), 0);
  EXPECT_EQ(T()->IoplexXPrnWrite(R(), reinterpret_cast<const char*>(data.data()), &n), -1);
  printer.queueControlReply("rs:OK;\f");
  EXPECT_EQ(T()->IoplexXPrnClose(R()), 0);
  const Bytes sent = printer.controlReceived();
  ASSERT_GE(sent.size(), 5u);
  EXPECT_TRUE(Bytes(sent.end() - 5, sent.end()) == kResetCommand);
}

// With job cancel 2.0 and a job-cancel command set up, a host cancel sends it in its "rj"
// form on the control service and the write ends.
TEST_F(PpdtConnection, AHostCancelWithJobCancelSendsRj) {
  ASSERT_EQ(Init(4, "10"), 0);
  const Bytes jobCancel = {'r', 'j', 7, 0, 'J', 'O', 'B', '0', '0', '0', '1'};
  ASSERT_EQ(T()->IoplexXPrnIOCTL(R(), 5, reinterpret_cast<intptr_t>(jobCancel.data())), 0);
  ASSERT_EQ(T()->IoplexXPrnOpen(R()), 0);
  for (int i = 0; i < 4; ++i) printer.queueControlReply(kIdle);
  const Bytes data = fwtest::Pattern(300000);
  long n = static_cast<long>(data.size());
  ASSERT_EQ(T()->IoplexXPrnWrite(R(), reinterpret_cast<const char*>(data.data()), &n), 0);
  ASSERT_EQ(T()->IoplexXPrnCancel(R()), 0);
  printer.queueControlReply("rj:OK;\f");
  n = static_cast<long>(data.size());
  EXPECT_EQ(T()->IoplexXPrnWrite(R(), reinterpret_cast<const char*>(data.data()), &n), -1);
  const Bytes sent = printer.controlReceived();
  EXPECT_TRUE(Contains(sent, jobCancel));
  EXPECT_FALSE(Contains(sent, kResetCommand));
  EXPECT_EQ(T()->IoplexXPrnClose(R()), 0);
}

}  // namespace
