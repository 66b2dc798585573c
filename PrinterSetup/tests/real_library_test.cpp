// The probes through the real wireless library, its Wi-Fi answers from a scripted world.
#include <net/if.h>
#include <unistd.h>

#include "plat/bundle.h"
#include "plat/netconfig.h"
#include "plat/system.h"
#include "plat/wifi.h"
#include "setup_fixture.h"

namespace {

namespace wifi = plat::wifi;
namespace nc = plat::netconfig;

// Runs the section's network probes through the real bundles while the Wi-Fi state and the
// interface list are both made up. SetUp links the library in and installs the scripted backend; a
// test then loads the section and calls onNetwork before each round of probes, which describes one
// network and clears what the bundles remember.
class RealLibraryTest : public PrinterSetupTest {
 protected:
  void SetUp() override {
    PrinterSetupTest::SetUp();
    const std::string plugins = root_ + "/Installer/Orvek Installer.app/Contents/PlugIns";
    ASSERT_TRUE(plat::makeDirectories(plugins).ok());
    ASSERT_EQ(::symlink(KXSF_BUNDLE_PATH, (plugins + "/KXSF.bundle").c_str()), 0);
    wifi::setKeychainPath(root_ + "/keychain.plist");
    backend_ = std::make_shared<wifi::ScriptedBackend>();
    wifi::setBackend(backend_);
    os("10.14");
  }
  void TearDown() override {
    // These overrides are set through free functions, not held by the fixture, so they are undone
    // here to keep them from reaching the next test.
    nc::setInterfaceSourceForTesting({});
    wifi::setBackend(nullptr);
    wifi::setKeychainPath("");
    PrinterSetupTest::TearDown();
  }
  void onNetwork(const std::string& ssid, int channel, const std::string& address) {
    wifi::InterfaceState s;
    s.name = "wlan0";
    s.powerOn = true;
    s.serviceActive = true;
    wifi::CurrentNetwork c;
    c.ssid = ssid;
    c.bssid = "00:11:22:aa:bb:cc";
    c.channel = channel;
    c.security = wifi::kSecurityWPA2Personal;
    s.current = c;
    s.supportedChannels = {1, 6, 11, 36, 40};
    // Taking the old wlan0 out first lets a second call in one test replace the network.
    backend_->removeInterface("wlan0");
    backend_->addInterface(s);
    std::vector<nc::InterfaceAddress> list{
        nc::makeInterfaceAddress("lo", 1, IFF_UP | IFF_RUNNING | IFF_LOOPBACK, "127.0.0.1", "255.0.0.0"),
        nc::makeInterfaceAddress("wlan0", 3, IFF_UP | IFF_RUNNING, address, "255.255.255.0")};
    // The list is captured by value because the source is called after this function has returned.
    nc::setInterfaceSourceForTesting([list] { return plat::Result<std::vector<nc::InterfaceAddress>>(list); });
    resetLibrary();
  }
  // The library keeps what it learnt for the whole run; a new network here is a new run.
  static void resetLibrary() {
    auto k = plat::Bundle::open(KXSF_BUNDLE_PATH);
    auto w = plat::Bundle::open(std::string(KXSF_BUNDLE_PATH) + "/Contents/PlugIns/KXSFCWL.bundle");
    ASSERT_TRUE(k.ok() && (*k)->load().ok() && w.ok() && (*w)->load().ok());
    auto resetK = reinterpret_cast<void (*)(const char*)>((*k)->symbol("KXSF_ResetForTesting"));
    auto resetW = reinterpret_cast<void (*)()>((*w)->symbol("KXSFCWL_ResetForTesting"));
    // Both symbols are looked up by name and cast, so a missing one must stop here before it is
    // called through a null pointer.
    ASSERT_TRUE(resetK && resetW);
    resetK(nullptr);
    resetW();
  }
  std::shared_ptr<wifi::ScriptedBackend> backend_;
};

TEST_F(RealLibraryTest, WifiDirectFromTheWifiWorld) {
  load();
  onNetwork("DIRECT-7a-KX100", 6, "192.168.223.4");
  EXPECT_TRUE(section_->checkForWifiDirect());
  EXPECT_TRUE(section_->isAutoIP);
  // Channel 6 is in the 2.4 GHz band, hence not 5G.
  EXPECT_FALSE(section_->checkNetworkIs5G());

  // The same section is asked again, so a Wi-Fi Direct answer left over from the first network
  // would fail here.
  onNetwork("home", 6, "10.0.0.4");
  EXPECT_FALSE(section_->checkForWifiDirect());
  EXPECT_FALSE(section_->isWifiDirect);
}

}  // namespace
