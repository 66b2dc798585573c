// The NetworkManager backend against python3-dbusmock's NetworkManager template.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "nm_mock.h"
#include "plat/system.h"
#include "plat/wifi.h"

using namespace plat::wifi;
using ovtest::NetworkManagerMock;

namespace {

constexpr const char* kWireless = "org.freedesktop.NetworkManager.Device.Wireless";
constexpr const char* kDevice = "org.freedesktop.NetworkManager.Device";
constexpr const char* kManagerPath = "/org/freedesktop/NetworkManager";
constexpr const char* kManager = "org.freedesktop.NetworkManager";
constexpr const char* kAccessPoint = "org.freedesktop.NetworkManager.AccessPoint";

class NetworkManager : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(mock_.ok()) << mock_.error();
    wlan_ = mock_.addWifiDevice("wlan0", "wlan0", NetworkManagerMock::kDisconnected);
    mock_.addEthernetDevice("eth0", "eth0", NetworkManagerMock::kActivated);
    homeAp_ = mock_.addAccessPoint(wlan_, "home", "home", "02:00:00:00:00:01", 2437, 80, NetworkManagerMock::kWpa2Psk);
    mock_.addAccessPoint(wlan_, "cafe", "cafe", "02:00:00:00:00:02", 5180, 40, NetworkManagerMock::kOpen);
    mock_.addAccessPoint(wlan_, "hidden", "", "02:00:00:00:00:03", 2412, 60, NetworkManagerMock::kWpa2Psk);
    mock_.addAccessPoint(wlan_, "home2", "home", "02:00:00:00:00:04", 2462, 30, NetworkManagerMock::kWpa2Psk);
    mock_.addAccessPoint(wlan_, "six", "six", "02:00:00:00:00:05", 5975, 90, NetworkManagerMock::kWpa2Psk);
    ASSERT_TRUE(mock_.ok()) << mock_.error();
    NetworkManagerBackend::Settings s;
    s.activationTimeout = std::chrono::seconds(30);
    s.pollInterval = std::chrono::milliseconds(50);
    nm_ = NetworkManagerBackend::connect(s);
    ASSERT_TRUE(nm_);
  }
  const Network* find(const std::vector<Network>& list, const std::string& bssid) {
    auto it = std::find_if(list.begin(), list.end(), [&](const Network& n) { return n.bssid == bssid; });
    return it == list.end() ? nullptr : &*it;
  }
  NetworkManagerMock mock_;
  std::string wlan_, homeAp_;
  std::shared_ptr<NetworkManagerBackend> nm_;
};

// First in this file: the process's backend is chosen at its first use.
TEST_F(NetworkManager, WhereItRunsItIsTheDefault) {
  ASSERT_EQ(std::getenv("OV_WIFI_SCRIPT"), nullptr);
  auto b = backend();
  EXPECT_TRUE(std::dynamic_pointer_cast<NetworkManagerBackend>(b));
  EXPECT_EQ(b->interfaceNames(), std::vector<std::string>{"wlan0"});
}

TEST_F(NetworkManager, WifiDevicesAndTheirRadio) {
  EXPECT_EQ(nm_->interfaceNames(), std::vector<std::string>{"wlan0"});
  auto devices = nm_->managedDevices();
  ASSERT_TRUE(devices);
  ASSERT_EQ(devices->size(), 2u);
  EXPECT_TRUE((*devices)[0].wifi);
  EXPECT_TRUE((*devices)[1].ethernet);

  auto st = nm_->state("wlan0");
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->powerOn);
  EXPECT_FALSE(st->serviceActive);
  EXPECT_FALSE(st->current);
  EXPECT_FALSE(nm_->state("eth0"));

  ASSERT_TRUE(nm_->setPower("wlan0", false));
  EXPECT_FALSE(mock_.getBool(kManagerPath, kManager, "WirelessEnabled"));
  EXPECT_FALSE(nm_->state("wlan0")->powerOn);
  EXPECT_FALSE(nm_->scan("wlan0", nullptr));
  ASSERT_TRUE(nm_->setPower("wlan0", true));
  EXPECT_TRUE(nm_->state("wlan0")->powerOn);
  EXPECT_FALSE(nm_->setPower("eth0", true));

  // What the device says it can tune to.
  EXPECT_TRUE(nm_->state("wlan0")->supportedChannels.empty());  // the mock claims no band
  mock_.setUint(wlan_, kWireless, "WirelessCapabilities", 0x100 | 0x200 | 0x400);
  auto channels = nm_->state("wlan0")->supportedChannels;
  EXPECT_NE(std::find(channels.begin(), channels.end(), 36), channels.end());
}

TEST_F(NetworkManager, TheAccessPointList) {
  // One access point's name is not text: it is left out, the others stay.
  std::string notText("caf\xe9", 4);
  mock_.addAccessPoint(wlan_, "latin1", "x", "02:00:00:00:00:06", 2437, 50, NetworkManagerMock::kOpen);
  mock_.setBytes("/org/freedesktop/NetworkManager/AccessPoint/latin1", kAccessPoint, "Ssid", notText);
  ASSERT_TRUE(mock_.ok()) << mock_.error();
  auto list = nm_->scan("wlan0", nullptr);
  ASSERT_TRUE(list) << list.error().message;
  ASSERT_EQ(list->size(), 4u);  // not the 6 GHz one, not the one whose name is not text
  struct Row {
    const char* bssid;
    const char* ssid;
    int channel;
    int rssi;
    uint32_t securities;
  } rows[] = {
      {"02:00:00:00:00:01", "home", 6, -20,
       securityBit(kSecurityWPA2Personal) | securityBit(kSecurityPersonal) | securityBit(kSecurityWPAPersonal) |
           securityBit(kSecurityWPAPersonalMixed)},
      {"02:00:00:00:00:02", "cafe", 36, -60, securityBit(kSecurityNone)},
      {"02:00:00:00:00:03", "", 1, -40, 0},
      {"02:00:00:00:00:04", "home", 11, -70, 0},
  };
  for (const auto& r : rows) {
    const Network* n = find(*list, r.bssid);
    ASSERT_TRUE(n) << r.bssid;
    EXPECT_EQ(n->ssid, r.ssid) << r.bssid;
    EXPECT_EQ(n->channel, r.channel) << r.bssid;
    EXPECT_EQ(n->rssi, r.rssi) << r.bssid;
    if (r.securities) {
      EXPECT_EQ(n->securities, r.securities) << r.bssid;
    }
    EXPECT_FALSE(n->ibss);
  }
  EXPECT_FALSE(find(*list, "02:00:00:00:00:05"));
  std::string home = "home";
  auto homes = nm_->scan("wlan0", &home);
  ASSERT_TRUE(homes);
  EXPECT_EQ(homes->size(), 2u);
  EXPECT_FALSE(nm_->scan("eth0", nullptr));
}

TEST_F(NetworkManager, JoinBecomesTheCurrentNetworkAndLeaveEndsIt) {
  auto list = nm_->scan("wlan0", nullptr).value();
  std::string pw = "correct horse";
  auto joined = nm_->associate("wlan0", *find(list, "02:00:00:00:00:01"), &pw);
  ASSERT_TRUE(joined) << joined.error().message;
  auto st = nm_->state("wlan0");
  ASSERT_TRUE(st && st->current);
  EXPECT_TRUE(st->serviceActive);
  EXPECT_EQ(st->current->ssid, "home");
  EXPECT_EQ(st->current->bssid, "02:00:00:00:00:01");
  EXPECT_EQ(st->current->channel, 6);
  EXPECT_EQ(st->current->security, kSecurityWPA2Personal);
  EXPECT_EQ(mock_.activeConnections().size(), 1u);

  ASSERT_TRUE(nm_->disassociate("wlan0"));
  EXPECT_FALSE(nm_->state("wlan0")->current);
  EXPECT_TRUE(mock_.activeConnections().empty());
  EXPECT_TRUE(nm_->disassociate("wlan0"));  // nothing to leave

  // An open network needs no password; a known one (its profile made by the join) neither.
  ASSERT_TRUE(nm_->associate("wlan0", *find(list, "02:00:00:00:00:02"), nullptr));
  EXPECT_EQ(nm_->state("wlan0")->current->channel, 36);
  ASSERT_TRUE(nm_->associate("wlan0", *find(list, "02:00:00:00:00:04"), nullptr));
  EXPECT_EQ(nm_->state("wlan0")->current->channel, 11);
}

TEST_F(NetworkManager, AnUnknownSecuredNetworkNeedsAPassword) {
  auto list = nm_->scan("wlan0", nullptr).value();
  auto joined = nm_->associate("wlan0", *find(list, "02:00:00:00:00:01"), nullptr);
  ASSERT_FALSE(joined);
  EXPECT_NE(joined.error().message.find("needs a password"), std::string::npos);
  EXPECT_TRUE(mock_.activeConnections().empty());
}

TEST_F(NetworkManager, AWrongPasswordIsAFailedJoinAndItsProfileIsNotKept) {
  // The mock takes any password; this one fails the way NetworkManager does: the connection
  // goes down and the device reports a failure.
  mock_.replaceMethod(kManagerPath, kManager, "AddAndActivateConnection", "a{sa{sv}}oo", "oo",
                      "conn, ac = self.add_and_activate_connection(self, args[0], args[1], args[2])\n"
                      "get_object(ac).Set('org.freedesktop.NetworkManager.Connection.Active', 'State', dbus.UInt32(4))\n"
                      "get_object(args[1]).Set('org.freedesktop.NetworkManager.Device', 'State', dbus.UInt32(120))\n"
                      "ret = (conn, ac)");
  ASSERT_TRUE(mock_.ok()) << mock_.error();
  const size_t stored = mock_.storedConnections().size();
  auto list = nm_->scan("wlan0", nullptr).value();
  std::string pw = "wrong";
  auto joined = nm_->associate("wlan0", *find(list, "02:00:00:00:00:01"), &pw);
  ASSERT_FALSE(joined);
  EXPECT_NE(joined.error().message.find("not joined"), std::string::npos) << joined.error().message;
  EXPECT_TRUE(mock_.activeConnections().empty());
  EXPECT_EQ(mock_.storedConnections().size(), stored);
  EXPECT_FALSE(nm_->state("wlan0")->current);
}

TEST_F(NetworkManager, ANetworkThatWentAwayIsNotJoined) {
  auto list = nm_->scan("wlan0", nullptr).value();
  Network home = *find(list, "02:00:00:00:00:01");
  mock_.removeAccessPoint(wlan_, homeAp_);
  std::string pw = "correct horse";
  auto joined = nm_->associate("wlan0", home, &pw);
  ASSERT_FALSE(joined);
  EXPECT_NE(joined.error().message.find("not in range"), std::string::npos);
  EXPECT_TRUE(mock_.activeConnections().empty());
}

TEST_F(NetworkManager, AnAdHocNetworkOfOurOwn) {
  ASSERT_TRUE(nm_->startAdHoc("wlan0", "orvek-setup-00001a2b", 11, nullptr));
  auto st = nm_->state("wlan0");
  ASSERT_TRUE(st && st->current);
  EXPECT_TRUE(st->current->ibss);
  EXPECT_EQ(st->current->ssid, "orvek-setup-00001a2b");
  EXPECT_EQ(st->current->channel, 11);
  EXPECT_EQ(st->current->security, kSecurityNone);
  EXPECT_FALSE(nm_->startAdHoc("wlan0", "", 11, nullptr));
  EXPECT_FALSE(nm_->startAdHoc("nope", "x", 11, nullptr));
}

TEST_F(NetworkManager, TheSavedPasswordOfAKnownNetwork) {
  mock_.addStoredNetwork("home", "s3cret p\xc3\xa4ss");
  mock_.addStoredNetwork("cafe", "");
  ASSERT_TRUE(mock_.ok()) << mock_.error();
  auto pw = nm_->savedPassword("home");
  ASSERT_TRUE(pw) << pw.error().message;
  EXPECT_EQ(*pw, "s3cret p\xc3\xa4ss");
  EXPECT_EQ(nm_->savedPassword("cafe").error().code, kKeychainItemNotFound);
  EXPECT_EQ(nm_->savedPassword("elsewhere").error().code, kKeychainItemNotFound);

  // The password store asks it for the system's networks, after its own file.
  auto dir = plat::makeTempDirectory("nm-keychain").value();
  setKeychainPath(dir + "/keys.plist");
  setBackend(nm_);
  EXPECT_EQ(findPassword("home", KeychainDomain::System).value(), "s3cret p\xc3\xa4ss");
  EXPECT_EQ(findPassword("home", KeychainDomain::User).error().code, kKeychainItemNotFound);
  ASSERT_TRUE(storePassword("home", "mine", KeychainDomain::System));
  EXPECT_EQ(findPassword("home", KeychainDomain::System).value(), "mine");
  setBackend(nullptr);
  setKeychainPath("");
  (void)plat::removeTree(dir);
}

TEST_F(NetworkManager, AStoredProfileIsUsedWhenNoPasswordIsGiven) {
  mock_.addStoredNetwork("home", "s3cret");
  auto list = nm_->scan("wlan0", nullptr).value();
  ASSERT_TRUE(nm_->associate("wlan0", *find(list, "02:00:00:00:00:01"), nullptr));
  EXPECT_EQ(nm_->state("wlan0")->current->ssid, "home");
}

TEST(NetworkManagerNumbers, ChannelsStrengthAndSecurity) {
  struct {
    uint32_t mhz;
    std::optional<int> channel;
  } bands[] = {{2412, 1}, {2437, 6}, {2472, 13}, {2484, 14}, {5180, 36}, {5825, 165},
               {5895, 179}, {4920, 184}, {5955, std::nullopt}, {6415, std::nullopt}, {0, std::nullopt}};
  for (const auto& b : bands) EXPECT_EQ(channelOfFrequency(b.mhz), b.channel) << b.mhz;
  // Stronger stays strictly stronger, so a thinning by strength keeps its order.
  for (int p = 0; p < 100; ++p) EXPECT_LT(rssiOfStrength(static_cast<uint8_t>(p)), rssiOfStrength(static_cast<uint8_t>(p + 1)));
  EXPECT_EQ(rssiOfStrength(0), -100);
  EXPECT_EQ(rssiOfStrength(255), rssiOfStrength(100));

  struct {
    uint32_t flags, wpa, rsn;
    int inUse;
  } kinds[] = {
      {0, 0, 0, kSecurityNone},
      {1, 0, 0, kSecurityWEP},
      {1, 0x100, 0, kSecurityWPAPersonal},
      {1, 0, 0x100, kSecurityWPA2Personal},
      {1, 0, 0x400, kSecurityWPA2Personal},
      {1, 0x200, 0, kSecurityWPAEnterprise},
      {1, 0, 0x200, kSecurityWPA2Enterprise},
  };
  for (const auto& k : kinds) {
    EXPECT_EQ(securityInUse(k.flags, k.wpa, k.rsn), k.inUse) << k.wpa << "/" << k.rsn;
    EXPECT_TRUE(securitiesOfAccessPoint(k.flags, k.wpa, k.rsn) & securityBit(k.inUse)) << k.wpa << "/" << k.rsn;
  }
  EXPECT_EQ(securitiesOfAccessPoint(1, 0x100, 0x100) & securityBit(kSecurityWPAPersonalMixed),
            securityBit(kSecurityWPAPersonalMixed));
}

}  // namespace
