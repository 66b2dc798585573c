// A simulated AppleTalk internet for the port and handler tests: a hub, a router serving the
// zones "Sales" and "Lab", and printers on nodes of their own. The system root says 10.5.8,
// so AppleTalk is there, unless a test writes another version.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ioplex/appletalk/ddp_endpoint.h"
#include "ioplex/net/snmp_endpoint.h"
#include "ioplex/os_version.h"
#include "plat/ddp.h"
#include "plat/system.h"
#include "sim/appletalk_printer.h"
#include "sim/appletalk_router.h"

namespace atalk_test {

inline constexpr uint8_t kOurNode = 5;
inline constexpr uint8_t kRouterNode = 10;

class AppleTalkNetwork : public testing::Test {
 protected:
  void SetUp() override {
    savedRoot_ = plat::systemRoot();
    auto root = plat::makeTempDirectory("atalk-net");
    ASSERT_TRUE(root.ok());
    root_ = *root;
    plat::setSystemRoot(root_);
    SetVersion("10.5.8");
    ASSERT_TRUE(hub_.start());
    plat::ddp::setHubPort(hub_.port());
    router_ = std::make_unique<sim::AppleTalkRouter>(sim::AppleTalkRouter::Settings{kRouterNode, {"Sales", "Lab"}, 20});
    ASSERT_TRUE(router_->start());
    AppleTalkInitialize();
  }
  void TearDown() override {
    for (auto& p : printers_) p->stop();
    router_->stop();
    AppleTalkTerminate();
    hub_.stop();
    plat::ddp::setHubPort(0);
    plat::setSystemRoot(savedRoot_);
    ResetOSVersionCacheForTesting();
    (void)plat::removeTree(root_);
  }
  void SetVersion(const std::string& version) {
    ASSERT_TRUE(plat::writeProductVersion(version).ok());
    ResetOSVersionCacheForTesting();
  }
  // A printer of the given zone; status is its PAP status text.
  static sim::AppleTalkPrinter::Settings Printer(uint8_t node, std::vector<std::string> names, std::string zone,
                                                 std::string status) {
    sim::AppleTalkPrinter::Settings s;
    s.node = node;
    s.names = std::move(names);
    s.zone = std::move(zone);
    s.status = std::move(status);
    s.deviceIDOID = IoplexSNMPDeviceIDOID();
    s.statusOID = IoplexSNMPStatusOID();
    s.tunnelOID = IoplexSNMPTunnelOID();
    return s;
  }
  sim::AppleTalkPrinter& Add(sim::AppleTalkPrinter::Settings s) {
    printers_.push_back(std::make_unique<sim::AppleTalkPrinter>(std::move(s)));
    EXPECT_TRUE(printers_.back()->start());
    return *printers_.back();
  }

  plat::ddp::Hub hub_{{100, kOurNode, true, 100, kRouterNode, "Sales"}};
  std::unique_ptr<sim::AppleTalkRouter> router_;
  std::vector<std::unique_ptr<sim::AppleTalkPrinter>> printers_;
  std::string savedRoot_, root_;
};

inline std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>((i * 131 + i / 251) & 0xFF);
  return out;
}

}  // namespace atalk_test
