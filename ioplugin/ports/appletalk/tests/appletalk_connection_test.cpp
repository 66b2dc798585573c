// AppleTalk connections driven through the plug-in as a host does, over the built-in
// AppleTalk module, its PAP port and the simulated network: the job byte-exact behind its
// remote setup, status through PAP and through SNMP over DDP, Control through the tunnel,
// and a printer that vanishes in the middle of a job.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "atalk_network.h"
#include "fake_host_procs/fake_host_procs.h"
#include "ioplex/address.h"
#include "ioplex/printer_commands.h"
#include "plugin_host/ioplex_host.h"

namespace {

using atalk_test::AppleTalkNetwork;
using atalk_test::Pattern;
using Bytes = std::vector<uint8_t>;

const std::string kRemoteStatus = "@BDC ST\r\nST:04;\f";
const std::string kBinaryStatus("@BDC ST2\r\n\x03\x00\x01\x01\x04", 15);

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
template <size_t N>
Bytes B(const std::array<uint8_t, N>& a) {
  return Bytes(a.begin(), a.end());
}

class AppleTalkConnection : public AppleTalkNetwork {
 protected:
  void SetUp() override {
    AppleTalkNetwork::SetUp();
    std::string error;
    host_ = ovsim::IoplexHost::Load(&error);
    ASSERT_TRUE(host_) << error;
    conn_ = host_->Connection();
    ASSERT_TRUE(conn_);
  }
  void TearDown() override {
    if (conn_) T()->IoplexXPrnTerminate(R());
    host_.reset();
    AppleTalkNetwork::TearDown();
  }
  const IoplexConnectionTable* T() const { return conn_.table; }
  IoplexInterfaceRecord* R() const { return conn_.record; }

  // Kind 0, or kind 4 with attribute bits as a string.
  int32_t Init(const std::string& entity, const char* attributes = nullptr) {
    address_ = IoplexAddressCreateToDataRef(
        IoplexAddressCreate(kIoplexNativeAppleTalk, plat::Value::string("ZQ-200"), plat::Value::string(entity)));
    attributes_ = attributes ? plat::Value::string(attributes) : plat::Value();
    IoplexXPrnParameters p{};
    p.address = address_.node();
    p.errorCallback = ovsim::RecordingErrorCallback::Callback;
    p.userData = callback_.userData();
    p.pathOrAttributes = attributes ? attributes_.node() : nullptr;
    return T()->IoplexXPrnInitialize(R(), attributes ? 4 : 0, &p);
  }
  // Writes in pieces, calling again after 1, then flushes. Counts what the host was told.
  int32_t WriteAll(const Bytes& data, size_t piece, size_t* taken = nullptr) {
    size_t done = 0;
    int32_t answer = -98;
    for (int guard = 0; done < data.size() && guard < 100000; ++guard) {
      long length = static_cast<long>(std::min(piece, data.size() - done));
      const int32_t r = T()->IoplexXPrnWrite(R(), reinterpret_cast<const char*>(data.data() + done), &length);
      done += static_cast<size_t>(std::max<long>(length, 0));
      if (r != 0 && r != 1) {
        if (taken) *taken = done;
        return r;
      }
    }
    if (taken) *taken = done;
    for (int guard = 0; guard < 100000; ++guard) {
      answer = T()->IoplexXPrnFlush(R(), 0);
      if (answer != 1) break;
    }
    return answer;
  }

  plat::Value address_, attributes_;
  ovsim::RecordingErrorCallback callback_;
  std::unique_ptr<ovsim::IoplexHost> host_;
  ovsim::IoplexInterface<IoplexConnectionTable> conn_;
};

// A printer that answers its PAP status in words gets the remote setup at open, then answers
// status replies; the job follows byte for byte.
TEST_F(AppleTalkConnection, AJobGoesOutByteExactBehindTheRemoteSetup) {
  auto s = Printer(21, {"Beta:ORVEK-A"}, "Sales", "status: idle; model: ZQ-200;");
  s.remoteStatus = kRemoteStatus;
  auto& printer = Add(s);
  ASSERT_EQ(Init("Beta:ORVEK-A@Sales"), 0);
  ASSERT_EQ(T()->IoplexXPrnOpen(R()), 0);
  IoplexXInfo info{};
  ASSERT_EQ(T()->IoplexXPrnGetInfo(R(), &info), 0);
  EXPECT_EQ(info.ioType, 3);
  EXPECT_EQ(info.reverse, 1);
  EXPECT_TRUE(printer.stats().remoteSwitchSeen);
  char status[256] = {};
  ASSERT_EQ(T()->IoplexXPrnStatus(R(), status), 0);
  // PAP status is the printer's text behind its length byte.
  EXPECT_EQ(std::string(status), std::string(1, static_cast<char>(kRemoteStatus.size())) + kRemoteStatus);
  const Bytes job = Pattern(300000);
  ASSERT_EQ(WriteAll(job, 100000), 0);
  EXPECT_EQ(T()->IoplexXPrnClose(R()), 0);
  const Bytes setup = Cat({{0x1B, 0x40, 0x1B, 0x40}, B(RemoteStatusSwitchCommand(kRemoteStatusAppleTalk))});
  const Bytes sent = printer.stats().data;
  EXPECT_EQ(sent.size(), setup.size() + job.size());
  EXPECT_TRUE(sent == Cat({setup, job}));
  EXPECT_EQ(callback_.count(-1), 0);
  // Without binary status there is no tunnel.
  const uint8_t command[] = {'s', 't', 1, 0, 1};
  uint8_t reply[64];
  ControlElement e{command, sizeof command, reply, sizeof reply};
  ASSERT_EQ(T()->IoplexXPrnOpen(R()), 0);
  EXPECT_EQ(T()->IoplexXPrnControl(R(), &e), -1);
  EXPECT_EQ(T()->IoplexXPrnClose(R()), 0);
}

// Attribute bit 0x4: binary status asked over SNMP in DDP, and printer commands through the
// tunnel; a printer still busy after the retries hands its ":BUSY;" reply on with 0.
TEST_F(AppleTalkConnection, BinaryStatusOverSnmpAndControlThroughTheTunnel) {
  auto s = Printer(21, {"Beta:ORVEK-A"}, "Sales", "status: idle; model: ZQ-200;");
  s.snmpStatus = kBinaryStatus;
  s.tunnelReply = "@BDC PS\r\nvi:01;\f";
  s.tunnelBusy = 2;
  auto& printer = Add(s);
  ASSERT_EQ(Init("Beta:ORVEK-A@Sales", "4"), 0);
  ASSERT_EQ(T()->IoplexXPrnOpen(R()), 0);
  const int papStatus = printer.stats().statusRequests;
  char status[256] = {};
  ASSERT_EQ(T()->IoplexXPrnStatus(R(), status), 0);
  EXPECT_EQ(std::string(status, kBinaryStatus.size()), kBinaryStatus);
  EXPECT_EQ(printer.stats().statusRequests, papStatus);  // not over PAP
  EXPECT_GT(printer.stats().snmpRequests, 0);
  const uint8_t command[] = {'v', 'i', 1, 0, 0};
  uint8_t reply[64] = {};
  ControlElement e{command, sizeof command, reply, sizeof reply};
  ASSERT_EQ(T()->IoplexXPrnControl(R(), &e), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(reply), static_cast<size_t>(e.replyLength)), "@BDC PS\r\nvi:01;\f");
  ASSERT_EQ(printer.stats().tunnelCommands.size(), 3u);  // two busy answers, then the reply
  EXPECT_EQ(printer.stats().tunnelCommands.back(), Bytes(command, command + sizeof command));
  const Bytes job = Pattern(50000);
  ASSERT_EQ(WriteAll(job, 20000), 0);
  EXPECT_EQ(T()->IoplexXPrnClose(R()), 0);
  EXPECT_TRUE(printer.stats().data == job);  // binary printers get no prologue
}

// A printer busy through the whole wait: its last ":BUSY;" reply reaches the host with 0,
// as over TCP/IP, and the host reads the busy state in it.
TEST_F(AppleTalkConnection, AControlStillBusyAfterTheWaitDeliversTheBusyReply) {
  auto s = Printer(21, {"Beta:ORVEK-A"}, "Sales", "status: idle;");
  s.snmpStatus = kBinaryStatus;
  s.tunnelBusy = 1000;
  auto& printer = Add(s);
  ASSERT_EQ(Init("Beta:ORVEK-A@Sales", "4"), 0);
  ASSERT_EQ(T()->IoplexXPrnOpen(R()), 0);
  const uint8_t command[] = {'v', 'i', 1, 0, 0};
  uint8_t reply[64] = {};
  ControlElement e{command, sizeof command, reply, sizeof reply};
  const plat::Duration start = plat::now();
  ASSERT_EQ(T()->IoplexXPrnControl(R(), &e), 0);
  EXPECT_GE(plat::now() - start, std::chrono::seconds(29));  // about 1800 ticks of asking
  EXPECT_EQ(std::string(reinterpret_cast<char*>(reply), static_cast<size_t>(e.replyLength)), ":BUSY;\f");
  const size_t asked = printer.stats().tunnelCommands.size();
  // Asked again a second apart: at most once a second, and more than once (a loaded
  // machine stretches each exchange, so fewer fit in the wait).
  EXPECT_GE(asked, 2u);
  EXPECT_LE(asked, 32u);
  EXPECT_EQ(T()->IoplexXPrnClose(R()), 0);
}

// A host cancel on a printer with job cancel (type 1): the "rj" reset goes once through the
// tunnel in immediate mode, and the connection ends.
TEST_F(AppleTalkConnection, AHostCancelSendsTheJobCancelResetOnce) {
  auto s = Printer(21, {"Beta:ORVEK-A"}, "Sales", "status: idle;");
  s.snmpStatus = kBinaryStatus;
  auto& printer = Add(s);
  ASSERT_EQ(Init("Beta:ORVEK-A@Sales", "14"), 0);
  ASSERT_EQ(T()->IoplexXPrnOpen(R()), 0);
  const uint8_t jh[] = {'J', 'H', 7, 0, 'J', 'O', 'B', '-', '0', '0', '1'};
  ASSERT_EQ(T()->IoplexXPrnIOCTL(R(), 5, reinterpret_cast<intptr_t>(jh)), 0);
  const Bytes job = Pattern(20000);
  long n = static_cast<long>(job.size());
  ASSERT_EQ(T()->IoplexXPrnWrite(R(), reinterpret_cast<const char*>(job.data()), &n), 0);
  ASSERT_EQ(T()->IoplexXPrnFlush(R(), 0), 0);
  ASSERT_EQ(T()->IoplexXPrnCancel(R()), 0);
  n = static_cast<long>(job.size());
  EXPECT_NE(T()->IoplexXPrnWrite(R(), reinterpret_cast<const char*>(job.data()), &n), 0);
  n = static_cast<long>(job.size());
  EXPECT_NE(T()->IoplexXPrnWrite(R(), reinterpret_cast<const char*>(job.data()), &n), 0);
  T()->IoplexXPrnClose(R());
  const Bytes rj = {'r', 'j', 7, 0, 'J', 'O', 'B', '-', '0', '0', '1'};
  const auto stats = printer.stats();
  // SNMP over DDP may bring one request twice: a reply later than the 500 ms try time-out
  // (25 real milliseconds here) is asked for again, at most three tries in all. A copy
  // sooner than a try time-out after the last one would be a second reset.
  std::vector<double> times;
  for (size_t i = 0; i < stats.tunnelCommands.size(); ++i)
    if (stats.tunnelCommands[i] == rj) times.push_back(stats.tunnelTimes[i]);
  ASSERT_GE(times.size(), 1u);
  EXPECT_LE(times.size(), 3u);
  for (size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], 0.45) << "copy " << i;
}

// The back channel: what the printer has to say comes through Read; a printer with
// nothing to say answers 0 with no bytes after the connection's own wait.
TEST_F(AppleTalkConnection, TheBackChannelThroughRead) {
  auto s = Printer(21, {"Beta:ORVEK-A"}, "Sales", kRemoteStatus);
  s.backChannel = "@BDC PS\r\nsn:01;\f";
  Add(s);
  ASSERT_EQ(Init("Beta:ORVEK-A@Sales"), 0);
  ASSERT_EQ(T()->IoplexXPrnOpen(R()), 0);
  const Bytes job = Pattern(1000);
  ASSERT_EQ(WriteAll(job, 1000), 0);  // the connection is made by the first data
  char buffer[4096];
  long n = sizeof buffer;
  ASSERT_EQ(T()->IoplexXPrnRead(R(), buffer, &n), 0);
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)), "@BDC PS\r\nsn:01;\f");
  n = sizeof buffer;
  ASSERT_EQ(T()->IoplexXPrnRead(R(), buffer, &n), 0);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(T()->IoplexXPrnClose(R()), 0);
}

// The printer drops off the network mid-job: the host hears a failure, and what reached
// the printer is the start of the job, no byte more than the host was told went out.
TEST_F(AppleTalkConnection, APrinterThatVanishesMidJobEndsItWithAnError) {
  auto s = Printer(21, {"Beta:ORVEK-A"}, "Sales", kRemoteStatus);
  auto& printer = Add(s);
  ASSERT_EQ(Init("Beta:ORVEK-A@Sales"), 0);
  ASSERT_EQ(T()->IoplexXPrnOpen(R()), 0);
  const Bytes job = Pattern(400000);
  std::thread cutter([&] {
    for (int i = 0; i < 20000 && printer.stats().data.size() < 60000; ++i) plat::sleepFor(std::chrono::milliseconds(1));
    printer.vanish();
  });
  size_t taken = 0;
  const int32_t r = WriteAll(job, 8192, &taken);
  cutter.join();
  EXPECT_NE(r, 0);
  EXPECT_EQ(T()->IoplexXPrnClose(R()), 0);
  EXPECT_GE(callback_.count(-1), 1);
  const Bytes prologue = B(kRemoteStatusModeCommand);
  const Bytes sent = printer.stats().data;
  ASSERT_GE(sent.size(), prologue.size());
  EXPECT_TRUE(std::equal(prologue.begin(), prologue.end(), sent.begin()));
  const size_t got = sent.size() - prologue.size();
  EXPECT_LT(got, job.size());
  EXPECT_LE(got, taken);
  EXPECT_TRUE(std::equal(sent.begin() + static_cast<long>(prologue.size()), sent.end(), job.begin()));
}

TEST_F(AppleTalkConnection, AnEntityThatDoesNotAnswerCannotBeOpened) {
  ASSERT_EQ(Init("Nobody:ORVEK-A@Sales"), 0);
  EXPECT_NE(T()->IoplexXPrnOpen(R()), 0);
}

}  // namespace
