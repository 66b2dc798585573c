// The connection object and its dispatcher in-process, where a test can reach the link
// manager: the close request of a handler, the keep-open flag, open flags and teardown.
#include <gtest/gtest.h>

#include "fake_host_procs/fake_host_procs.h"
#include "ioplex/ports/connection.h"
#include "ioplex/ports/link_manager.h"
#include "test_support.h"

using namespace ports_test;

namespace {

// Drives one IoplexA over fake host procs, so a test can act on the connection from above and
// check below whether the port is really open. SetUp hands Initialize a TCP/IP address with the
// fake's context and table, and a non-zero answer ends the test before its body. It stops short of
// Open because some tests need an IOCTL or a Cancel to come first. The object is declared last, so
// it is destroyed before the procs and address it was given.
struct ConnectionObject : testing::Test {
  ovsim::FakeHostProcs procs;
  plat::Value address = TcpipAddress();
  IoplexA a;

  void SetUp() override {
    procs.setIOMInfo(_IOMInfo{1, 0, 0, 0, {}});
    IoplexXPrnParameters p{};
    p.address = address.node();
    p.hostContext = procs.context();
    p.ioProcs = procs.table();
    ASSERT_EQ(a.Initialize(500, &p), 0);
  }
};

TEST_F(ConnectionObject, AfterACloseRequestTheNextCallsAnswerMinusOne) {
  ASSERT_EQ(a.Open(), 0);
  a.LinkManager()->SetCloseRequested(true);
  long length = 3;
  EXPECT_EQ(a.Write("abc", &length), 0);  // the handler's own answer, once
  EXPECT_FALSE(procs.isOpen());           // and the dispatcher closed the port
  length = 3;
  EXPECT_EQ(a.Write("abc", &length), -1);
  EXPECT_EQ(a.Flush(0), -1);
  EXPECT_EQ(a.Close(), 0);
  // The Close above clears the refusal even though the port was already shut, so a new Open works.
  ASSERT_EQ(a.Open(), 0);
  length = 3;
  EXPECT_EQ(a.Write("abc", &length), 0);
  EXPECT_EQ(a.Close(), 0);
}

TEST_F(ConnectionObject, KeepOpenLeavesThePortToTheConnectionsClose) {
  // Set before Open: the close request then still refuses later calls, but the port stays open
  // until Close.
  EXPECT_EQ(a.IOCTL(105, 1), 0);
  ASSERT_EQ(a.Open(), 0);
  a.LinkManager()->SetCloseRequested(true);
  long length = 3;
  EXPECT_EQ(a.Write("abc", &length), 0);
  EXPECT_TRUE(procs.isOpen());
  length = 3;
  EXPECT_EQ(a.Write("abc", &length), -1);
  EXPECT_EQ(a.Close(), 0);
  EXPECT_FALSE(procs.isOpen());
}

TEST_F(ConnectionObject, OpenFlagsFromTheirCodes) {
  struct Step {
    long code;
    intptr_t value;
    uint32_t flags;
  };
  // The steps share one object, so order matters: 20000 with 1 drops only Flag2, and 113 then adds
  // Flag3 to what is left.
  const std::vector<Step> steps = {
      {1, 0, kIoplexOpenFlag0},
      {20000, 0, kIoplexOpenFlag0 | kIoplexOpenFlag1 | kIoplexOpenFlag2},
      {20000, 1, kIoplexOpenFlag0 | kIoplexOpenFlag1},
      {113, 0, kIoplexOpenFlag0 | kIoplexOpenFlag1 | kIoplexOpenFlag3},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(a.IOCTL(s.code, s.value), 0);
    EXPECT_EQ(a.OpenFlags(), s.flags);
  }
}

TEST_F(ConnectionObject, SettingsReachTheLinkManager) {
  IoplexHLM* lm = a.LinkManager();
  // The stored type is one less than the value: 3 gives 2, while 0 would give -1.
  EXPECT_EQ(a.IOCTL(4, 3), 0);
  EXPECT_EQ(lm->ManualPacketType(), 2);
  EXPECT_EQ(a.IOCTL(4, 0), 0);  // below 0: ignored
  EXPECT_EQ(lm->ManualPacketType(), 2);
  EXPECT_EQ(a.IOCTL(103, 5), -1);
  EXPECT_EQ(lm->BlackPrintMode(), 0);
  EXPECT_EQ(a.IOCTL(103, 0), 0);
  EXPECT_EQ(lm->BlackPrintMode(), 103);
  EXPECT_EQ(a.IOCTL(106, 2), 0);
  EXPECT_TRUE(lm->IsWriteStatusDisabled());
  EXPECT_EQ(a.IOCTL(107, 0), 0);
  EXPECT_FALSE(lm->IsWriteStatusDisabled());
  EXPECT_EQ(a.IOCTL(110, 12), 0);
  // The value is scaled by 1048576, so 12 becomes 12582912.
  EXPECT_EQ(lm->RingQueueTotalSize(), 12 << 20);
  EXPECT_EQ(a.IOCTL(111, 45), 0);
  EXPECT_EQ(lm->ReadTimeoutSec(), 45);
  EXPECT_EQ(a.IOCTL(2, 9), 0);
  EXPECT_EQ(lm->ArbitrationTimeout(), 9);
}

TEST_F(ConnectionObject, CancelAfterTerminateFindsNoLinkManager) {
  ASSERT_EQ(a.Open(), 0);
  EXPECT_EQ(a.Cancel(), 0);
  // No Close comes first, so Terminate itself has to shut the open port, as the last check
  // confirms.
  EXPECT_EQ(a.Terminate(), 0);
  EXPECT_EQ(a.LinkManager(), nullptr);
  EXPECT_EQ(a.Cancel(), 0);
  EXPECT_EQ(a.Open(), -1);
  EXPECT_EQ(a.IOCTL(1, 0), -1);
  EXPECT_FALSE(procs.isOpen());
}

TEST_F(ConnectionObject, OpenAfterCancelFailsUntilClose) {
  // A Cancel with nothing open is remembered: Open fails before a dispatcher exists or the host's
  // Open is called.
  EXPECT_EQ(a.Cancel(), 0);
  EXPECT_EQ(a.Open(), -1);
  EXPECT_FALSE(a.HasDispatcher());
  EXPECT_EQ(procs.count("Open"), 0);
  EXPECT_EQ(a.Close(), 0);
  EXPECT_EQ(a.Open(), 0);
  EXPECT_EQ(a.Close(), 0);
}

}  // namespace
