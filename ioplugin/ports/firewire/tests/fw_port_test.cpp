// The FireWire port over the simulated bus: the printer list, the descriptor, finding a
// printer by GUID, the unit dropped and rebuilt by OS version, and ForceUniD.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>

#include "fw_fixture.h"
#include "ioplex/address.h"
#include "ioplex/firewire/fw_port.h"
#include "plat/clock.h"

namespace {

using fwtest::Bus;

constexpr uint64_t kSbpA = 0x0011AA0000000001ull, kSbpB = 0x0011AA0000000002ull, kPpdt = 0x0011AA0000000003ull;

struct Listed {
  std::map<int64_t, int64_t> ppdtByGuid;
  std::map<int64_t, int> times;
  std::map<int64_t, std::string> model;
};

void Collect(void* context, const _MakeFireWireListCallBackResult* r) {
  auto* listed = static_cast<Listed*>(context);
  const IoplexAddress a(r->address);
  const int64_t guid = IoplexAddressCopyValue(a, "Target").asInteger().value_or(0);
  listed->times[guid]++;
  listed->ppdtByGuid[guid] = r->ppdt;
  listed->model[guid] = IoplexAddressCopyValue(a, "Product").str();
  EXPECT_NE(r->deviceID.str().find("MDL:"), std::string::npos);
}

simfw::FwPrinterOptions Named(uint64_t guid, const char* model) {
  auto o = Bus::Options(guid);
  o.deviceID = std::string("MFG:Orvek;CMD:ORVEKSCRIPT;MDL:") + model + ";CLS:PRINTER;";
  return o;
}

TEST(FireWirePort, ListsEachPrinterOnceAndDescribesItsProtocol) {
  fwtest::OSVersionRoot root("10.4.11");
  Bus b;
  simfw::SimSbp2Printer a(Named(kSbpA, "FW A")), c(Named(kSbpB, "FW B"));
  simfw::SimPpdtPrinter p(Named(kPpdt, "FW P"));
  a.attach(*b.bus);
  c.attach(*b.bus);
  p.attach(*b.bus);

  OVFWPort port;
  Listed listed;
  port.MakeFireWireList(Collect, &listed);
  ASSERT_EQ(listed.times.size(), 3u);
  for (auto [guid, n] : listed.times) EXPECT_EQ(n, 1) << std::hex << guid;
  EXPECT_EQ(listed.ppdtByGuid[static_cast<int64_t>(kSbpA)], 0);
  EXPECT_EQ(listed.ppdtByGuid[static_cast<int64_t>(kPpdt)], 1);
  EXPECT_EQ(listed.model[static_cast<int64_t>(kSbpB)], "FW B");

  struct Row {
    uint64_t guid;
    uint16_t packetType;
  };
  for (const Row row : {Row{kSbpA, 0}, Row{kPpdt, 1}}) {
    OVFWPort q;
    ASSERT_EQ(q.Initialize(plat::Value::integer(static_cast<int64_t>(row.guid))), 0);
    ASSERT_EQ(q.Open(), 0);
    _IOMInfo info{};
    ASSERT_EQ(q.GetInfo(&info), 0);
    EXPECT_EQ(info.ioType, 2);
    EXPECT_EQ(info.reverse, 1);
    EXPECT_EQ(info.packetType, row.packetType);
    EXPECT_EQ(info.flag, 1);
    EXPECT_EQ(q.Close(0), 0);
  }
  EXPECT_EQ(port.GetInfo(nullptr), -1);
}

TEST(FireWirePort, WritesReachTheSbp2PrinterAndForceUniDKeepsOnlyWriting) {
  fwtest::OSVersionRoot root("10.4.11");
  Bus b;
  simfw::SimSbp2Printer printer(Bus::Options(kSbpA));
  printer.attach(*b.bus);
  printer.setStatusText("@BDC ST\r\nST:04;\f");
  OVFWPort port;
  ASSERT_EQ(port.Initialize(plat::Value::integer(static_cast<int64_t>(kSbpA))), 0);
  ASSERT_EQ(port.Open(), 0);
  auto data = fwtest::Pattern(100000);
  long n = static_cast<long>(data.size());
  ASSERT_EQ(port.Write(data.data(), &n), 0);
  EXPECT_EQ(n, static_cast<long>(data.size()));
  EXPECT_EQ(printer.received(), data);
  char status[256];
  ASSERT_EQ(port.Status(status), 0);
  EXPECT_EQ(std::string(status), "@BDC ST\r\nST:04;\f");

  port.ForceUniD();
  char reply[64];
  long r = sizeof reply;
  EXPECT_EQ(port.Read(reply, &r), -1);
  EXPECT_EQ(port.Status(status), -1);
  n = 10;
  EXPECT_EQ(port.Write(data.data(), &n), 0);
  EXPECT_EQ(port.Close(0), 0);
  EXPECT_EQ(port.Terminate(), 0);
  EXPECT_EQ(port.Open(), OVFWControlPort::kNoUnitOpen);
}

// From 10.3 on every open finds the printer again; before, the unit stays across a close
// unless a quick terminate or an error intervened.
TEST(FireWirePort, TheUnitIsRebuiltByOSVersion) {
  struct Row {
    const char* version;
    bool quickTerminate;
    bool keptAfterClose;
  };
  for (const Row row : {Row{"10.4.11", false, false}, Row{"10.2.8", false, true}, Row{"10.2.8", true, false}}) {
    SCOPED_TRACE(std::string(row.version) + (row.quickTerminate ? " quick terminate" : ""));
    fwtest::OSVersionRoot root(row.version);
    Bus b;
    simfw::SimSbp2Printer printer(Bus::Options(kSbpA));
    printer.attach(*b.bus);
    OVFWPort port;
    ASSERT_EQ(port.Initialize(plat::Value::integer(static_cast<int64_t>(kSbpA))), 0);
    ASSERT_EQ(port.Open(), 0);
    if (row.quickTerminate) port.SetQuickTerminate();
    port.Close(0);
    EXPECT_EQ(port.HasUnit(), row.keptAfterClose);
    ASSERT_EQ(port.Open(), 0);
    port.Close(0);
  }
}

TEST(FireWirePort, APrinterThatIsNotThereIsSearchedSixTimesAndACancelEndsTheSearch) {
  fwtest::OSVersionRoot root("10.4.11");
  Bus b;
  OVFWPort port;
  ASSERT_EQ(port.Initialize(plat::Value::integer(static_cast<int64_t>(kSbpA))), 0);
  const plat::Duration start = plat::now();
  EXPECT_EQ(port.Open(), -1);
  EXPECT_GE(plat::now() - start, std::chrono::milliseconds(2500));  // five pauses of 500 ms

  // The search forgets a cancel given before it starts, and the thread may start late on a
  // loaded machine: cancel until the open ends. Only a cancel ends it with -27.
  fwtest::Call open([&] { return port.Open(); });
  plat::sleepFor(std::chrono::milliseconds(200));
  for (int i = 0; i < 2000 && !open.done(); ++i) {
    port.Cancel();
    plat::sleepFor(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(open.join(), -27);
}

// A cancel from another thread while Close drops the unit reaches a unit still alive.
TEST(FireWirePort, CancelDuringCloseFindsTheUnitOrNothing) {
  fwtest::OSVersionRoot root("10.4.11");
  Bus b;
  simfw::SimPpdtPrinter printer(Bus::Options(kPpdt));
  printer.attach(*b.bus);
  OVFWPort port;
  ASSERT_EQ(port.Initialize(plat::Value::integer(static_cast<int64_t>(kPpdt))), 0);
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(port.Open(), 0);
    std::atomic<bool> stop{false};
    std::thread canceller([&] {
      for (int k = 0; k < 1000 && !stop.load(); ++k) {
        port.Cancel();
        plat::sleepFor(std::chrono::milliseconds(1));
      }
    });
    port.Close(0);
    stop = true;
    canceller.join();
  }
}

// An SBP-2 printer needs both logical units: with only unit 1 on the bus the search runs its
// six passes and gives up.
TEST(FireWirePort, AnSbp2PrinterWithOnlyLogicalUnit1IsNotFound) {
  fwtest::OSVersionRoot root("10.4.11");
  Bus b;
  simfw::SimSbp2Printer printer(Bus::Options(kSbpA));
  printer.attach(*b.bus, false);
  ASSERT_EQ(b.bus->services("IOFireWireSBP2LUN").size(), 1u);
  OVFWPort port;
  ASSERT_EQ(port.Initialize(plat::Value::integer(static_cast<int64_t>(kSbpA))), 0);
  const plat::Duration start = plat::now();
  EXPECT_EQ(port.Open(), -1);
  EXPECT_GE(plat::now() - start, std::chrono::milliseconds(2500));  // five pauses of 500 ms
  EXPECT_FALSE(port.HasUnit());
  EXPECT_EQ(port.ProtocolKind(), 0u);
}

// Which cancels hold: one given between Open and Close holds until Close; one given before
// an open that rebuilds the unit is forgotten, because finding the printer clears the flag;
// on a system before 10.3 the wait for a unit dropped less than 3 s ago comes before that
// search, and an earlier cancel ends it.
TEST(FireWirePort, ACancelHoldsFromOpenToClose) {
  struct Row {
    const char* name;
    const char* version;
    bool quickTerminate;
    int32_t reopened;
  };
  const Row rows[] = {
      {"10.4: the rebuild forgets a cancel given before the open", "10.4.11", false, 0},
      {"10.2 after a quick terminate: the wait for the drop sees it", "10.2.8", true, -27},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fwtest::OSVersionRoot root(row.version);
    Bus b;
    simfw::SimSbp2Printer printer(Bus::Options(kSbpA));
    printer.attach(*b.bus);
    printer.setStatusText("@BDC ST\r\nST:04;\f");
    OVFWPort port;
    ASSERT_EQ(port.Initialize(plat::Value::integer(static_cast<int64_t>(kSbpA))), 0);
    ASSERT_EQ(port.Open(), 0);
    EXPECT_EQ(port.SleepWithCancel(100), 0);
    port.Cancel();
    EXPECT_EQ(port.SleepWithCancel(2000), -27) << "the cancel holds while open";
    if (row.quickTerminate) port.SetQuickTerminate();
    EXPECT_EQ(port.Close(0), 0);
    EXPECT_EQ(port.SleepWithCancel(100), 0) << "Close clears the cancel";
    port.Cancel();  // before the next open
    EXPECT_EQ(port.Open(), row.reopened);
    if (row.reopened == 0) {
      EXPECT_EQ(port.SleepWithCancel(100), 0);
      auto data = fwtest::Pattern(1000);
      long n = static_cast<long>(data.size());
      EXPECT_EQ(port.Write(data.data(), &n), 0);
    }
    port.Close(0);
    port.Terminate();
  }
}

}  // namespace
