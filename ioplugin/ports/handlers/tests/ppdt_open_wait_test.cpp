// How long a job-cancel 2.0 PPDT printer that reports a job being cancelled keeps the data
// service closed: 3600 ticks for cancel state 2, 10800 for state 3. Waits this long run
// on a clock 200 times faster than real time.
#include <gtest/gtest.h>

#include <string>

#include "../../firewire/tests/fw_fixture.h"
#include "host_connection.h"

namespace {

using ports_test::Bytes;
constexpr uint64_t kGuid = 0x0011AA0000000078ull;
constexpr auto kTick = std::chrono::microseconds(1000000 / 60);

class PpdtOpenWait : public ports_test::HostConnectionTest {
 protected:
  void SetUp() override {
    HostConnectionTest::SetUp();
    if (HasFatalFailure()) return;
    printer.attach(*bus.bus);
  }
  // Job cancel 2.0 (connection kind 4 with its attribute string).
  int32_t Init() {
    address = ports_test::FireWireAddress(kGuid);
    attributes = plat::Value::string("10");
    IoplexXPrnParameters p{};
    p.address = address.node();
    p.errorCallback = ovsim::RecordingErrorCallback::Callback;
    p.userData = callback.userData();
    p.pathOrAttributes = attributes.node();
    return T()->IoplexXPrnInitialize(R(), 4, &p);
  }

  fwtest::OSVersionRoot root{"10.4.11"};
  fwtest::Bus bus;
  simfw::SimPpdtPrinter printer{fwtest::Bus::Options(kGuid)};
  plat::Value address, attributes;
};

TEST_F(PpdtOpenWait, AJobBeingCancelledHoldsTheDataServiceForItsTime) {
  struct Row {
    const char* name;
    const char* cancel;
    int minTicks, maxTicks;
  };
  const Row rows[] = {
      {"cancel state 2: 3600 ticks", "CA:81", 3600, 10800},
      {"cancel state 3: 10800 ticks", "CA:A1", 10800, 30000},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    callback.clear();
    ASSERT_EQ(Init(), 0);
    ASSERT_EQ(T()->IoplexXPrnOpen(R()), 0);
    printer.setStatusReply(std::string("@BDC ST\r\nST:02;") + row.cancel + ";\f");
    printer.setResetReply("rs:OK;\f");
    const Bytes data = ports_test::Pattern(10000);
    long n = static_cast<long>(data.size());
    const plat::Duration start = plat::now();
    EXPECT_EQ(T()->IoplexXPrnWrite(R(), reinterpret_cast<const char*>(data.data()), &n), -1);
    const auto took = plat::now() - start;
    EXPECT_GE(took, (row.minTicks - 1) * kTick);  // whole ticks: up to one early
    EXPECT_LT(took, row.maxTicks * kTick);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(callback.count(-1), 1);
    EXPECT_TRUE(printer.received().empty());
    EXPECT_EQ(T()->IoplexXPrnClose(R()), 0);
    T()->IoplexXPrnTerminate(R());
  }
}

}  // namespace

int main(int argc, char** argv) {
  plat::useScaledClock(200);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
