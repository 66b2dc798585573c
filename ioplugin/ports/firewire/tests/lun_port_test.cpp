#include "ioplex/firewire/lun_port.h"

#include <gtest/gtest.h>

#include <cstring>

#include "fw_fixture.h"

namespace fw = plat::firewire;
using fwtest::Call;
using fwtest::Eventually;

namespace {

const uint8_t kWriteBlock[12] = {0x02, 0, 0, 1, 0, 0, 0x10, 0};
const uint8_t kReadBlock[12] = {0x03, 0, 0, 2};

class LunPort : public ::testing::Test, public fwtest::Bus {
 protected:
  void Attach() {
    printer.attach(*bus);
    port = std::make_unique<OVFWLUNPort>(Lun(0), true, 2);
    ASSERT_EQ(port->Initialize(), 0);
  }
  void OpenAndLogin() {
    Attach();
    ASSERT_EQ(port->Open(-1), 0);
    ASSERT_EQ(port->Login(), 0);
  }
  int32_t Write(const std::vector<uint8_t>& data, uint32_t* residual) {
    *residual = static_cast<uint32_t>(data.size());
    return port->DoTransaction(kWriteBlock, 12, const_cast<uint8_t*>(data.data()), residual, nullptr, nullptr, 1);
  }
  simfw::SimSbp2Printer printer{Options()};
  std::unique_ptr<OVFWLUNPort> port;
};

TEST_F(LunPort, FirstORBIsImmediateThenTheDoorbellAndTheLastAppendedWaits) {
  OpenAndLogin();
  EXPECT_EQ(port->ORBCount(), 3u);
  const auto data = fwtest::Pattern(4096);
  uint32_t residual = 99;
  ASSERT_EQ(Write(data, &residual), 0);
  EXPECT_EQ(residual, 0u);
  // ORB 0 was appended last: the next free one is ORB 1.
  const int index = port->GetFreeORBIndex();
  EXPECT_EQ(index, 1);
  ASSERT_EQ(port->SetupORBData(index, kWriteBlock, 12, const_cast<uint8_t*>(data.data()), 100, 1), 0);
  uint32_t res = 7;
  ASSERT_EQ(port->TransferORB(index, &res, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(res, 0u);
  ASSERT_EQ(Write(data, &residual), 0);
  const auto stats = printer.dataUnit()->stats();
  EXPECT_EQ(stats.immediateOrbs, 1u);
  EXPECT_EQ(stats.doorbells, 2u);
  EXPECT_EQ(printer.received().size(), 4096u + 100u + 4096u);

  // A read gets the reply and the residual; a status block is copied when asked for.
  printer.queueReply("@BDC PS\r\n");
  alignas(4) uint8_t buf[64] = {};
  uint32_t length = sizeof buf;
  uint8_t status[32];
  uint32_t statusLength = sizeof status;
  ASSERT_EQ(port->DoTransaction(kReadBlock, 12, buf, &length, status, &statusLength, 0), 0);
  EXPECT_EQ(length, 64u - 9u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 9), "@BDC PS\r\n");
  EXPECT_EQ(statusLength, 16u);
  // Unaligned data is refused.
  uint32_t odd = 8;
  EXPECT_EQ(port->DoTransaction(kReadBlock, 12, buf + 1, &odd, nullptr, nullptr, 0), -50);
}

TEST_F(LunPort, BusResetMidTransferIsRiddenOut) {
  OpenAndLogin();
  const auto data = fwtest::Pattern(65536);
  printer.resetBusAfter(1);  // the first ORB with data brings a reset
  uint32_t residual = 0;
  ASSERT_EQ(Write(data, &residual), 0);
  EXPECT_EQ(residual, 0u);
  EXPECT_EQ(printer.received(), data);
  // Re-appended after the reconnect as the first ORB of a fresh fetch agent.
  EXPECT_EQ(printer.dataUnit()->stats().immediateOrbs, 2u);
  EXPECT_TRUE(port->IsLogin());
}

TEST_F(LunPort, FailedReconnectEndsTheWaiterAndRefusesLaterTransfers) {
  OpenAndLogin();
  printer.setSilent(true);
  const auto data = fwtest::Pattern(1024);
  Call call([&] {
    uint32_t r = 0;
    return Write(data, &r);
  });
  ASSERT_TRUE(Eventually([&] { return printer.dataUnit()->stats().orbsSubmitted == 1; }));
  printer.node()->busReset(false);
  EXPECT_EQ(call.join(), -1);
  EXPECT_TRUE(port->IsReconnectFailed());
  uint32_t r = 0;
  EXPECT_EQ(Write(data, &r), kOVFWResultGeneral);
}

TEST_F(LunPort, SubmissionsAnsweringBusResetGiveUpAfterTenSeconds) {
  OpenAndLogin();
  printer.dataUnit()->setSubmitsAnswerBusReset(true);
  const auto data = fwtest::Pattern(64);
  uint32_t r = 0;
  const plat::Duration start = plat::now();
  EXPECT_EQ(Write(data, &r), -1);
  EXPECT_GE(plat::now() - start, std::chrono::milliseconds(9900));  // 600 ticks, counted from a tick
  EXPECT_GT(printer.dataUnit()->stats().busResetAnswers, 10u);
}

// A silent printer holds the ORB; Cancel wakes the caller on every system, and only outside
// 10.5.x with a management ORB.
TEST_F(LunPort, CancelOfASilentTarget) {
  struct Case {
    const char* os;
    bool management;
  };
  for (const Case c : {Case{"10.6.8", true}, Case{"10.5.8", false}, Case{"10.4.11", true}}) {
    SCOPED_TRACE(c.os);
    fwtest::OSVersionRoot os(c.os);
    fwtest::Bus here;
    simfw::SimSbp2Printer p(Options());
    p.attach(*here.bus);
    OVFWLUNPort lun(here.Lun(0), true, 2);
    ASSERT_EQ(lun.Initialize(), 0);
    EXPECT_EQ(lun.ManagementAllowed(), c.management);
    ASSERT_EQ(lun.Open(-1), 0);
    ASSERT_EQ(lun.Login(), 0);
    p.setSilent(true);
    alignas(4) uint8_t reply[32];
    std::memset(reply, 0xEE, sizeof reply);
    Call call([&] {
      uint32_t length = sizeof reply;
      return lun.DoTransaction(kReadBlock, 12, reply, &length, nullptr, nullptr, 0);
    });
    ASSERT_TRUE(Eventually([&] { return p.dataUnit()->stats().orbsSubmitted == 1; }));
    EXPECT_EQ(lun.Cancel(1), c.management ? 0 : kOVFWResultGeneral);
    const int32_t r = call.join();
    EXPECT_TRUE(r == -1 || r == -27) << r;  // -27 when the cancel came before the fetch agent answered
    EXPECT_EQ(p.dataUnit()->stats().managementOrbs, c.management ? 1u : 0u);
    EXPECT_EQ(p.taskSetAborts(), c.management ? 1u : 0u);
    // Without an abort the printer still has the ORB; what it sends later never reaches
    // the caller's buffer.
    p.queueReply("late reply");
    p.setSilent(false);
    plat::sleepFor(std::chrono::milliseconds(100));
    for (uint8_t b : reply) ASSERT_EQ(b, 0xEE);
    lun.Close();
  }
}

// Woken without an abort (a cleanup, as the PPDT unit gives after closing a service), an
// ORB stays with the printer: out of the pool until the printer completes it.
TEST_F(LunPort, AnORBWokenWithoutAnAbortStaysOutOfThePool) {
  printer.attach(*bus);
  port = std::make_unique<OVFWLUNPort>(Lun(0), true, 1);  // a pool of two
  ASSERT_EQ(port->Initialize(), 0);
  ASSERT_EQ(port->Open(-1), 0);
  ASSERT_EQ(port->Login(), 0);
  printer.setSilent(true);
  alignas(4) uint8_t replies[2][16];
  std::memset(replies, 0xEE, sizeof replies);
  for (int i = 0; i < 2; ++i) {
    Call call([&] {
      uint32_t length = sizeof replies[i];
      return port->DoTransaction(kReadBlock, 12, replies[i], &length, nullptr, nullptr, 0);
    });
    ASSERT_TRUE(Eventually([&] { return printer.dataUnit()->stats().orbsSubmitted == uint32_t(i + 1); }));
    // The first ORB is immediate: woken before the fetch agent's answer it never reached the
    // printer. The second only rings the doorbell.
    ASSERT_TRUE(Eventually([&] { return printer.dataUnit()->stats().fetchAgentAnswers == 1u; }));
    port->CleanupTransaction();
    EXPECT_EQ(call.join(), -1) << i;
  }
  const auto data = fwtest::Pattern(16);
  uint32_t residual = 0;
  EXPECT_EQ(Write(data, &residual), kOVFWResultGeneral);  // both ORBs are still the printer's
  printer.queueReply("late");
  printer.setSilent(false);
  EXPECT_EQ(Write(data, &residual), 0);
  EXPECT_EQ(printer.received(), data);
  for (auto& r : replies) {
    for (uint8_t b : r) ASSERT_EQ(b, 0xEE);
  }
}

TEST_F(LunPort, CloseEndsABlockedCall) {
  for (const char* version : {"10.6.8", "10.5.8"}) {
    SCOPED_TRACE(version);
    fwtest::OSVersionRoot os(version);
    fwtest::Bus here;
    simfw::SimSbp2Printer p(Options());
    p.attach(*here.bus);
    OVFWLUNPort lun(here.Lun(0), true, 2);
    ASSERT_EQ(lun.Initialize(), 0);
    ASSERT_EQ(lun.Open(-1), 0);
    ASSERT_EQ(lun.Login(), 0);
    p.setSilent(true);
    const auto data = fwtest::Pattern(2048);
    Call call([&] {
      uint32_t length = static_cast<uint32_t>(data.size());
      return lun.DoTransaction(kWriteBlock, 12, const_cast<uint8_t*>(data.data()), &length, nullptr, nullptr, 1);
    });
    ASSERT_TRUE(Eventually([&] { return p.dataUnit()->stats().orbsSubmitted == 1; }));
    lun.Close();
    const int32_t r = call.join();
    EXPECT_TRUE(r == -1 || r == -27) << r;
    EXPECT_FALSE(lun.IsOpen());
    EXPECT_TRUE(p.received().empty());
  }
}

TEST_F(LunPort, OpenRetriesAndLoginBusy) {
  Attach();
  printer.dataUnit()->failOpens(2, kOVFWResultExclusive);
  EXPECT_EQ(port->Open(-1), 0);
  port->Close();
  printer.dataUnit()->failOpens(5, kOVFWResultIOError);
  EXPECT_EQ(port->Open(-1), kOVFWResultIOError);
  EXPECT_EQ(printer.dataUnit()->stats().opens, 1u);
  printer.dataUnit()->failOpens(0, 0);

  // Another client holds the unit: an open given a one-second limit gives up after it.
  auto holder = Lun(0)->createLogicalUnit();
  ASSERT_EQ(holder->open(), fw::kSuccess);
  const plat::Duration start = plat::now();
  EXPECT_EQ(port->Open(1), kOVFWResultExclusive);
  EXPECT_GE(plat::now() - start, std::chrono::milliseconds(980));
  // And CancelOpen ends a retrying open at once.
  const uint32_t refused = printer.dataUnit()->stats().refusedOpens;
  Call call([&] { return port->Open(0); });
  for (int i = 0; i < 20000 && printer.dataUnit()->stats().refusedOpens == refused; ++i)
    plat::sleepFor(std::chrono::milliseconds(1));
  EXPECT_GT(printer.dataUnit()->stats().refusedOpens, refused);
  plat::sleepFor(std::chrono::milliseconds(200));
  port->CancelOpen();
  EXPECT_EQ(call.join(), -27);
  holder->close();

  ASSERT_EQ(port->Open(-1), 0);
  printer.setLoginBusy(1);
  EXPECT_EQ(port->Login(), kOVFWResultBusy);
  EXPECT_FALSE(port->IsLogin());
  EXPECT_EQ(port->Login(), 0);
  EXPECT_EQ(port->Logout(), 0);
  EXPECT_FALSE(port->IsLogin());
}

// A cancel given just before an open starts ends that open; one given to an open that has
// ended does not reach the next.
TEST_F(LunPort, ACancelBeforeTheOpenEndsItAndASpentOneDoesNot) {
  Attach();
  auto holder = Lun(0)->createLogicalUnit();
  ASSERT_EQ(holder->open(), fw::kSuccess);
  const auto openUntilCancelled = [&](bool cancelFirst) {
    if (cancelFirst) port->CancelOpen();
    const uint32_t refused = printer.dataUnit()->stats().refusedOpens;
    Call call([&] { return port->Open(0); });
    // A lost cancel would leave Open(0) retrying for ever: wait a bounded time, then cancel.
    for (int i = 0; i < 5000 && !call.done() && printer.dataUnit()->stats().refusedOpens < refused + 3; ++i)
      plat::sleepFor(std::chrono::milliseconds(1));
    const uint32_t tries = printer.dataUnit()->stats().refusedOpens - refused;
    const bool endedAlone = call.done();
    if (!endedAlone) port->CancelOpen();
    EXPECT_EQ(call.join(), -27);
    return std::make_pair(endedAlone, tries);
  };
  const auto [ended, tries] = openUntilCancelled(true);
  EXPECT_TRUE(ended);
  EXPECT_EQ(tries, 1u);
  // The cancel was spent on that open: the next one retries until it is cancelled itself.
  const auto [endedAgain, triesAgain] = openUntilCancelled(false);
  EXPECT_FALSE(endedAgain);
  EXPECT_GE(triesAgain, 3u);
  // Nor does a cancel spent on an open that succeeded.
  holder->close();
  port->CancelOpen();
  ASSERT_EQ(port->Open(-1), 0);
  port->Close();
  ASSERT_EQ(holder->open(), fw::kSuccess);
  const auto [endedThird, triesThird] = openUntilCancelled(false);
  EXPECT_FALSE(endedThird);
  EXPECT_GE(triesThird, 3u);
  holder->close();
}

TEST_F(LunPort, DeviceIDNeedsItsLengthPlusTwo) {
  OpenAndLogin();
  const std::string id = Options().deviceID;
  uint8_t buf[512];
  for (uint32_t size : {2u, static_cast<uint32_t>(id.size() + 1)}) {
    uint32_t length = size;
    EXPECT_EQ(port->GetDeviceID(buf, &length), -1) << size;
  }
  uint32_t length = static_cast<uint32_t>(id.size() + 2);
  ASSERT_EQ(port->GetDeviceID(buf, &length), 0);
  EXPECT_EQ(length, id.size() + 2);
  EXPECT_EQ((buf[0] << 8) | buf[1], static_cast<int>(id.size() + 2));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf + 2), id.size()), id);
}

TEST(LunPortSettings, PayloadFollowsTheSystemAndTheCPUSetting) {
  struct Case {
    const char* os;
    int32_t cpu;
    uint32_t payload;
  };
  const Case cases[] = {{"10.6.8", 0x100, 512}, {"10.6.8", 267, 512}, {"10.6.8", 268, 2048}, {"10.7", 0x100, 2048}};
  for (const auto& c : cases) {
    fwtest::OSVersionRoot os(c.os);
    OVFWSetNativeCPUType(c.cpu);
    OVFWLUNPort lun(nullptr, true, 0);
    EXPECT_EQ(lun.MaxPayload(), c.payload) << c.os << " " << c.cpu;
    EXPECT_EQ(lun.Initialize(), kOVFWResultGeneral);  // no service
  }
  OVFWSetNativeCPUType(0x4000);
}

}  // namespace
