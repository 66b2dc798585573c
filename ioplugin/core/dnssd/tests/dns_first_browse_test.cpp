// The first-browse rule over the scripted backend: a browse that finds nothing ends at 5 s,
// one that keeps finding ends at 8 s. Its own program on a gentler scaled clock (4 times
// faster): the 2 s quiet window must outlast a loaded machine's stalls, which at the suite's
// usual 20 times were only 100 real milliseconds.
#include <gtest/gtest.h>

#include "ioplex/dnssd/dns_helper.h"
#include "plat/clock.h"
#include "test_records.h"

namespace {

class FirstBrowse : public ::testing::Test {
 protected:
  FirstBrowse() : script_(backend_->SharedScript()), helper_(std::unique_ptr<SafeCFNetService>(backend_)) {}
  void TearDown() override { helper_.Close(); }

  ScriptedNetService* backend_ = new ScriptedNetService();
  ScriptedNetService script_;
  DNSHelper helper_;
};

TEST_F(FirstBrowse, EndsAtFiveSecondsWhenQuiet) {
  const plat::Duration start = plat::now();
  ASSERT_EQ(helper_.Open(kDNSSDTypeIPP, nullptr, nullptr), 0);
  EXPECT_EQ(helper_.IsFirstBrowsing(), 0);
  ASSERT_TRUE(WaitFor([&] { return helper_.IsFirstBrowsing() == 1; }));
  const double s = std::chrono::duration<double>(plat::now() - start).count();
  EXPECT_GE(s, 5.0);
  EXPECT_LT(s, 7.5);
}

TEST_F(FirstBrowse, EndsAtEightSecondsWithATrickle) {
  const plat::Duration start = plat::now();
  ASSERT_EQ(helper_.Open(kDNSSDTypeIPP, nullptr, nullptr), 0);
  int added = 0;
  ASSERT_TRUE(WaitFor([&] {
    // A new service every second keeps the browse busy.
    const double s = std::chrono::duration<double>(plat::now() - start).count();
    while (added < s && added < 12) script_.AddService(Printer("T" + std::to_string(added++), "_ipp._tcp.", {{"product", "(ORVEK PX-1)"}}));
    return helper_.IsFirstBrowsing() == 1;
  }));
  const double s = std::chrono::duration<double>(plat::now() - start).count();
  EXPECT_GE(s, 8.0);
  EXPECT_LT(s, 10.5);
}

}  // namespace

int main(int argc, char** argv) {
  plat::useScaledClock(4);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
