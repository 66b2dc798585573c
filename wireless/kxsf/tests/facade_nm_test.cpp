// The library's queries through the real KXSF bundle, answered from NetworkManager (its
// dbusmock template on a private bus that stands in as the system bus).
#include "facade_fixture.h"
#include "nm_mock.h"

namespace {

using namespace kxsftest;
using Keys = std::set<std::string>;
using ovtest::NetworkManagerMock;
Value S(const char* s) { return Value::string(s); }

constexpr const char* kManagerPath = "/org/freedesktop/NetworkManager";
constexpr const char* kManager = "org.freedesktop.NetworkManager";
constexpr const char* kWireless = "org.freedesktop.NetworkManager.Device.Wireless";
constexpr const char* kAccessPoint = "org.freedesktop.NetworkManager.AccessPoint";

// Keeps Host's temporary root and scripted addresses but answers Wi-Fi questions from a mocked
// NetworkManager. The access points are chosen so that each one tests a rule of the network list:
// duplicates, hidden names, bands and names that are not text.
class KXSFOnNetworkManager : public Host {
 protected:
  void SetUp() override {
    // Runs first because it installs the scripted backend, which setBackend at the end of this
    // method replaces.
    Host::SetUp();
    mock_ = std::make_unique<NetworkManagerMock>();
    ASSERT_TRUE(mock_->ok()) << mock_->error();
    wlan_ = mock_->addWifiDevice("wlan0", "wlan0", NetworkManagerMock::kDisconnected);
    // A wired port without an address: managed, but no service to count.
    mock_->addEthernetDevice("kxe0", "kxe0", NetworkManagerMock::kDisconnected);
    // Two access points share the name "home" with strengths 80 and 30, so the list has to choose
    // between them.
    mock_->addAccessPoint(wlan_, "home", "home", "02:00:00:00:00:01", 2437, 80, NetworkManagerMock::kWpa2Psk);
    mock_->addAccessPoint(wlan_, "homefar", "home", "02:00:00:00:00:02", 2462, 30, NetworkManagerMock::kWpa2Psk);
    mock_->addAccessPoint(wlan_, "cafe", "cafe", "02:00:00:00:00:03", 5180, 40, NetworkManagerMock::kOpen);
    mock_->addAccessPoint(wlan_, "hidden", "", "02:00:00:00:00:04", 2412, 60, NetworkManagerMock::kWpa2Psk);
    mock_->addAccessPoint(wlan_, "six", "six", "02:00:00:00:00:05", 6115, 90, NetworkManagerMock::kWpa2Psk);
    mock_->addAccessPoint(wlan_, "latin1", "x", "02:00:00:00:00:06", 2437, 50, NetworkManagerMock::kOpen);
    // The name is set as bytes because a lone 0xE9 is not valid UTF-8. The explicit length of 4
    // covers c, a, f and that byte.
    mock_->setBytes("/org/freedesktop/NetworkManager/AccessPoint/latin1", kAccessPoint, "Ssid",
                    std::string("caf\xe9", 4));
    mock_->addStoredNetwork("home", "pw-home");
    ASSERT_TRUE(mock_->ok()) << mock_->error();
    NetworkManagerBackend::Settings s;
    // A short interval keeps waits on the mock's state changes from slowing the tests.
    s.pollInterval = std::chrono::milliseconds(20);
    nm_ = wifi::NetworkManagerBackend::connect(s);
    ASSERT_TRUE(nm_);
    wifi::setBackend(nm_);
  }
  void TearDown() override {
    // Host goes first, releasing the facades and the global backend while the connection still
    // works. The backend follows, and the mock it talks to goes last.
    Host::TearDown();
    nm_.reset();
    mock_.reset();
  }
  // Selects by BSSID because the name "home" belongs to two access points. The loop returns at the
  // match, so FAIL is reached only when no scanned network has that address.
  void join(const char* bssid) {
    auto list = nm_->scan("wlan0", nullptr);
    ASSERT_TRUE(list);
    for (const auto& n : *list)
      if (n.bssid == bssid) {
        auto r = nm_->associate("wlan0", n, nullptr);
        ASSERT_TRUE(r) << r.error().message;
        return;
      }
    FAIL() << "no " << bssid;
  }
  using NetworkManagerBackend = wifi::NetworkManagerBackend;
  std::unique_ptr<NetworkManagerMock> mock_;
  std::string wlan_;
  std::shared_ptr<wifi::NetworkManagerBackend> nm_;
};

TEST_F(KXSFOnNetworkManager, OnAKnownSecuredNetwork) {
  join("02:00:00:00:00:01");
  KXSFIFProtocol& k = facade();

  Value nic = k.GetNICAvailability();
  EXPECT_EQ(code(nic), 0);
  EXPECT_TRUE(yes(nic.get("HasEnableNIC")));
  EXPECT_TRUE(yes(nic.get("HasEnableWirelessNIC")));
  // The wired port is known to NetworkManager but has no IPv4 address, so it does not count.
  EXPECT_FALSE(yes(nic.get("HasEnableWiredNIC")));
  EXPECT_FALSE(yes(nic.get("HasEnableWiFiDirect")));

  Value status = k.GetWirelessLANStatus();
  EXPECT_EQ(code(status), 0);
  EXPECT_TRUE(yes(status.get("IsWirelessOn")));

  // The password comes from NetworkManager's stored secrets of the network.
  for (Value d : {k.GetCablelessSetupCapabilityWithHWType(Value()), k.GetCablelessSetupCapabilityWithHWType2(Value())}) {
    // Both variants agree on this 2.4 GHz network; they differ on 5 GHz, as
    // OnAFiveGigahertzOpenNetwork shows.
    EXPECT_EQ(code(d), 0);
    EXPECT_EQ(d.get("ESSIDName").str(), "home");
    EXPECT_FALSE(yes(d.get("Is5GHz")));
  }
  Value lan = k.GetWirelessLANKeychainPassword();
  EXPECT_EQ(keys(lan), (Keys{"SSID", "Password"}));
  EXPECT_EQ(lan.get("SSID").str(), "home");
  EXPECT_EQ(lan.get("Password").str(), "pw-home");
  EXPECT_TRUE(k.IsPCSupport5GHz());

  Value list = k.GetSSIDList(Value());
  ASSERT_EQ(list.size(), 2u);  // home (the far one is weaker), cafe; not hidden, 6 GHz or not text
  EXPECT_EQ(list.at(0).get("SSID").str(), "home");
  // 2437 MHz is channel 6: (2437 - 2407) / 5. The weaker "home" at 2462 MHz would give 11, so this
  // also shows which of the two was kept.
  EXPECT_EQ(list.at(0).get("Channel"), Value::integer(6));
  // The mock's strength of 80 is expected back as 80 - 100 = -20.
  EXPECT_EQ(list.at(0).get("RSSI"), Value::integer(-20));
  EXPECT_EQ(list.at(0).get("SecurityType"), Value::integer(3));
  EXPECT_EQ(list.at(0).get("MACAddress").str(), "020000000001");
  EXPECT_TRUE(yes(list.at(0).get("HasPassword")));
  EXPECT_EQ(list.at(1).get("SSID").str(), "cafe");
  EXPECT_TRUE(yes(list.at(1).get("Is5GHz")));
  EXPECT_EQ(list.at(1).get("SecurityType"), Value::integer(0));
  // For the open network the key is absent, not false, which yes() could not tell apart.
  EXPECT_FALSE(list.at(1).contains("HasPassword"));

  // Wi-Fi off: the radio switch answers at once.
  ASSERT_TRUE(nm_->setPower("wlan0", false));
  EXPECT_FALSE(yes(k.GetWirelessLANStatus().get("IsWirelessOn")));
  // With the radio off the answer is null, unlike an empty list.
  EXPECT_TRUE(k.GetSSIDList(Value()).isNull());
  // Code 3 belongs to the radio being off; with it on, APrintersSetUpNetworkInRange gets 1 when no
  // such network is in range and 0 when one is.
  EXPECT_EQ(code(k.CheckExistWAC2Network(S("1A2B"))), 3);
}

// The first variant refuses a 5 GHz network and returns nothing but the code, while the second
// accepts it and reports the band.
TEST_F(KXSFOnNetworkManager, OnAFiveGigahertzOpenNetwork) {
  join("02:00:00:00:00:03");
  KXSFIFProtocol& k = facade();
  Value first = k.GetCablelessSetupCapabilityWithHWType(Value());
  EXPECT_EQ(keys(first), (Keys{"ReturnCode"}));
  EXPECT_EQ(code(first), -1);
  Value second = k.GetCablelessSetupCapabilityWithHWType2(Value());
  EXPECT_EQ(code(second), 0);
  EXPECT_TRUE(yes(second.get("Is5GHz")));
  EXPECT_TRUE(k.GetWirelessLANKeychainPassword().isNull());  // an open network has none
}

TEST_F(KXSFOnNetworkManager, APrintersSetUpNetworkInRange) {
  KXSFIFProtocol& k = facade();
  // The facade is created before the access point exists and is asked again afterwards, so the
  // second answer must come from a fresh look at the networks.
  EXPECT_EQ(code(k.CheckExistWAC2Network(S("1A2B"))), 1);
  mock_->addAccessPoint(wlan_, "printer", "DIRECT-orvek-1a2b-0-110", "02:00:00:00:00:07", 2437, 70,
                        NetworkManagerMock::kWpa2Psk);
  Value one = k.CheckExistWAC2Network(S("1A2B"));
  EXPECT_EQ(code(one), 0);
  // Counting from zero, this is position 21 of the name, the middle digit of its final 110.
  EXPECT_EQ(one.get("PrinterSupport5GHz").str(), "1");
  // Not connected anywhere: on, but no current network.
  EXPECT_FALSE(yes(k.GetWirelessLANStatus().get("IsWirelessOn")));
  EXPECT_EQ(code(k.GetCablelessSetupCapabilityWithHWType2(Value())), -1);
}

TEST_F(KXSFOnNetworkManager, FiveGigahertzSupportOn106IsTheDevicesAnswer) {
  runsOn("10.6.8");
  EXPECT_FALSE(facade().IsPCSupport5GHz());  // the device names no band
  // Done before the capabilities change, so that the second question goes to a new facade. The
  // runsOn that follows repeats the same version and matters for its resets, which discard what
  // the library and the bundle held.
  releaseFacades();
  mock_->setUint(wlan_, kWireless, "WirelessCapabilities", 0x100 | 0x200 | 0x400);
  runsOn("10.6.8");
  EXPECT_TRUE(facade().IsPCSupport5GHz());
}

}  // namespace
