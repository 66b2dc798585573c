// The network tool runner with our own networksetup at /usr/sbin/networksetup under the test
// root, over the NetworkManager mock: the runner's commands end to end.
#include "kxsf/authorization.h"
#include "kxsf/network_setup_command.h"
#include "nm_mock.h"
#include "runner_fixture.h"

namespace {

using ovtest::NetworkManagerMock;

class KxsfRunnerOnNetworkManager : public RunnerFixture {
 protected:
  void SetUp() override {
    RunnerFixture::SetUp();
    ASSERT_EQ(::unlink(tool().c_str()), 0);
    ASSERT_EQ(::symlink(NETWORKSETUP, tool().c_str()), 0);
    ASSERT_TRUE(mock_.ok()) << mock_.error();
    wlan_ = mock_.addWifiDevice("wlan0", "wlan0", NetworkManagerMock::kDisconnected);
    mock_.addAccessPoint(wlan_, "home", "home", "02:00:00:00:00:01", 2437, 60, NetworkManagerMock::kWpa2Psk);
    mock_.addAccessPoint(wlan_, "home5", "home-5G", "02:00:00:00:00:02", 5180, 90, NetworkManagerMock::kWpa2Psk);
    ASSERT_TRUE(mock_.ok()) << mock_.error();
  }
  NetworkManagerMock mock_;
  std::string wlan_;
};

TEST_F(KxsfRunnerOnNetworkManager, PowerAndAConfirmedJoin) {
  auto nic = std::make_shared<KXSFNetworkInterface>("wlan0");
  KXSFNetworkSetupCommand command(nic, authority_);
  auto a = std::make_shared<KXSFAuthorization>(authority_);
  ASSERT_TRUE(a->create());
  command.SetAuthorization(a);
  EXPECT_TRUE(command.IsAirPortPowerOn());
  EXPECT_EQ(command.SetAirPortPower(false), 0);
  EXPECT_FALSE(command.IsAirPortPowerOn());
  EXPECT_EQ(command.SetAirPortPower(true), 0);
  EXPECT_TRUE(command.IsAirPortPowerOn());

  // Joined and confirmed by the current-network answer: "home", not "home-5G".
  EXPECT_EQ(command.SetAirPortNetworkWithESSIDName("home", "pass \"word\"; $(x)"), 0);
  auto active = mock_.activeConnections();
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(mock_.getObject(active[0], "org.freedesktop.NetworkManager.Connection.Active", "SpecificObject"),
            "/org/freedesktop/NetworkManager/AccessPoint/home");
  // A network that is not there: the tool says so and the runner answers a failure.
  EXPECT_NE(command.SetAirPortNetworkWithESSIDName("elsewhere", "pw"), 0);
}

TEST_F(KxsfRunnerOnNetworkManager, WithoutTheRightEachCommandRunsAsAnAdministratorScript) {
  auto nic = std::make_shared<KXSFNetworkInterface>("wlan0");
  KXSFNetworkSetupCommand command(nic, authority_);
  EXPECT_TRUE(command.IsAirPortPowerOn());
  EXPECT_EQ(command.SetAirPortNetworkWithESSIDName("home", "pw"), 0);
  EXPECT_EQ(mock_.activeConnections().size(), 1u);
}

}  // namespace
