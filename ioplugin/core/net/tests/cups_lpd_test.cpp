// The LPR client against a real line printer daemon: cups-lpd under socat, fed by a private
// cupsd. Real clock; every service is a child of the test, stopped by its pid.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <optional>

#include "cups_lpd_fixture.h"
#include "ioplex/net/lpr_endpoint.h"
#include "ioplex/net/net_settings.h"
#include "plat/clock.h"
#include "plat/process.h"
#include "plat/system.h"

using namespace ionet_test;

namespace {

struct ListDeleter {
  void operator()(tcpip_addrlist_t* l) const { ReleaseTCPIPAddrList(l); }
};
using List = std::unique_ptr<tcpip_addrlist_t, ListDeleter>;

class CupsLpdTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!plat::isExecutableFile("/usr/sbin/cupsd") || !plat::isExecutableFile("/usr/bin/socat") ||
        !plat::isExecutableFile("/usr/lib/cups/daemon/cups-lpd"))
      GTEST_SKIP() << "cupsd, socat or cups-lpd missing";
    ASSERT_TRUE(cups_.ready());
    IoplexSetLPRNames("mac", "ann");
    tcpip_addr_t a{};
    a.in4.sin_family = AF_INET;
    a.in4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    list_.reset(CreateTCPIPAddrListFromAddr(&a));
  }
  void TearDown() override { IoplexSetLPRNames(std::nullopt, std::nullopt); }
  CupsLpd cups_;
  List list_;
};

// A real daemon checks the queue, the control file command, the control file with its
// closing zero byte, and the data file command: it acknowledges every step.
TEST_F(CupsLpdTest, TakesTheJobAnnouncement) {
  ASSERT_TRUE(cups_.Run("/usr/sbin/lpadmin", {"-p", kLPRQueueName, "-E", "-v", "file:///dev/null", "-m", "raw"}));
  LPREndpoint e;
  ASSERT_EQ(e.Open(cups_.port(), list_.get(), 0, kTCPOptionNoDelay), 0);
  EXPECT_EQ(e.Write("%!PS\n", 5), 0);
  EXPECT_TRUE(e.CommandSent());
  // The data file was announced with a length no spooler can take in full: cups-lpd reads
  // exactly that many bytes, so ending the data by closing leaves it without a job.
  EXPECT_EQ(e.Close(10000), 0);
  const auto jobs = cups_.Run("/usr/bin/lpstat", {"-W", "all", "-o", kLPRQueueName});
  ASSERT_TRUE(jobs);
  EXPECT_EQ(*jobs, "");
}

TEST_F(CupsLpdTest, RefusesAJobForAQueueItDoesNotHave) {
  LPREndpoint e;
  ASSERT_EQ(e.Open(cups_.port(), list_.get(), 0, 0), 0);
  EXPECT_EQ(e.Write("data", 4), -1);
  EXPECT_FALSE(e.CommandSent());
  e.Close(5000);
}

}  // namespace
