// The network list through the real wireless library and its Wi-Fi bundle, whose scans answer
// from a scripted Wi-Fi world, on the scaled clock: the list's filter and order, the password
// and continue, a list that comes late, one search at a time, the stored-password lookups, and
// the chosen network and password reaching the network set-up application stand-in.
#include <net/if.h>
#include <unistd.h>

#include "plat/bundle.h"
#include "plat/netconfig.h"
#include "plat/plist.h"
#include "plat/runloop.h"
#include "plat/system.h"
#include "plat/ui/testing.h"
#include "plat/wifi.h"
#include "setup_fixture.h"

namespace {

namespace wifi = plat::wifi;
namespace nc = plat::netconfig;
namespace ut = plat::ui::testing;
using namespace std::chrono_literals;

wifi::Network net(const std::string& ssid, int channel, bool secured, const std::string& bssid) {
  wifi::Network n;
  n.ssid = ssid;
  n.bssid = bssid;
  n.channel = channel;
  n.rssi = -50;
  n.securities = secured ? wifi::securityBit(wifi::kSecurityWPA2Personal) : wifi::securityBit(wifi::kSecurityNone);
  return n;
}

class SSIDListTest : public PrinterSetupTest {
 protected:
  void SetUp() override {
    PrinterSetupTest::SetUp();
    ASSERT_TRUE(plat::makeDirectories(contents() + "/PlugIns").ok());
    ASSERT_EQ(::symlink(KXSF_BUNDLE_PATH, (contents() + "/PlugIns/KXSF.bundle").c_str()), 0);
    ASSERT_TRUE(plat::makeDirectories(root_ + "/private/tmp").ok());
    wifi::setKeychainPath(root_ + "/keychain.plist");
    backend_ = std::make_shared<wifi::ScriptedBackend>();
    wifi::setBackend(backend_);
    os("10.14");
    info("NetworkInstallation", "1");
    info("SelectSSIDBoxTitle", "Choose a network");
    info("SSIDTime", "15");
    world({net("Home", 6, true, "00:00:00:00:00:01"), net("home", 1, false, "00:00:00:00:00:02"),
           net("Home", 11, true, "00:00:00:00:00:03"), net("Cafe", 6, false, "00:00:00:00:00:04"),
           net("Office5", 36, true, "00:00:00:00:00:05"), net("", 6, true, "00:00:00:00:00:06"),
           net("Attic", 40, true, "00:00:00:00:00:07"), net("Attic", 1, true, "00:00:00:00:00:08")});
  }
  void TearDown() override {
    // A search thread still running finishes before the world goes.
    plat::RunLoop::main().runUntil([this] { return !section_ || !section_->ssidSearchRunning(); }, 20s);
    nc::setInterfaceSourceForTesting({});
    wifi::setBackend(nullptr);
    wifi::setKeychainPath("");
    PrinterSetupTest::TearDown();
  }
  std::string contents() const { return root_ + "/Installer/Orvek Installer.app/Contents"; }
  std::string tmp() const { return root_ + "/private/tmp"; }
  // The Mac on "Home" (2.4 GHz) with these networks in range.
  void world(std::vector<wifi::Network> visible) {
    wifi::InterfaceState s;
    s.name = "wlan0";
    s.powerOn = true;
    s.serviceActive = true;
    wifi::CurrentNetwork c;
    c.ssid = "Home";
    c.bssid = "00:00:00:00:00:01";
    c.channel = 6;
    c.security = wifi::kSecurityWPA2Personal;
    s.current = c;
    s.supportedChannels = {1, 6, 11, 36, 40};
    backend_->removeInterface("wlan0");
    backend_->addInterface(s);
    backend_->setVisible("wlan0", std::move(visible));
    std::vector<nc::InterfaceAddress> list{
        nc::makeInterfaceAddress("lo", 1, IFF_UP | IFF_RUNNING | IFF_LOOPBACK, "127.0.0.1", "255.0.0.0"),
        nc::makeInterfaceAddress("wlan0", 3, IFF_UP | IFF_RUNNING, "10.0.0.4", "255.255.255.0")};
    nc::setInterfaceSourceForTesting([list] { return plat::Result<std::vector<nc::InterfaceAddress>>(list); });
  }
  // The network set-up application stand-in and a request template beside the installer.
  void withSetupApplication() {
    plat::Value t = plat::Value::dictionary();
    t.set("HardwareType", plat::Value::string("1A2B"));
    t.set("ConnectionType", plat::Value::string("0"));
    ASSERT_TRUE(plat::makeDirectories(root_ + "/Installer/QX").ok());
    ASSERT_TRUE(plat::writePlistFile(root_ + "/Installer/QX/OrvekTempQX.plist", t).ok());
    info("orvekTempQX", "QX/OrvekTempQX.plist");
    const std::string app = root_ + "/Installer/Marbelix Setup.app/Contents";
    ASSERT_TRUE(plat::makeDirectories(app + "/MacOS").ok());
    ASSERT_TRUE(plat::makeDirectories(app + "/Resources").ok());
    ASSERT_EQ(::symlink(OV_SIM_MARBELIX, (app + "/MacOS/Marbelix Setup").c_str()), 0);
    plat::Value info = plat::Value::dictionary();
    info.set("CFBundleExecutable", plat::Value::string("Marbelix Setup"));
    info.set("CFBundleIdentifier", plat::Value::string("com.orvek.test.marbelix"));
    ASSERT_TRUE(plat::writePlistFile(app + "/Info.plist", info).ok());
    plat::Value s = plat::Value::dictionary();
    s.set("RecordPath", plat::Value::string(root_ + "/record.plist"));
    s.set("RequestPath", plat::Value::string(tmp() + "/OrvekTempQX.plist"));
    s.set("ReplyPath", plat::Value::string(tmp() + "/orvektempQX.plist"));
    s.set("Reply", plat::Value::string("code"));
    s.set("ReturnCode", plat::Value::string("0"));
    ASSERT_TRUE(plat::writePlistFile(app + "/Resources/Script.plist", s).ok());
    this->info("MarbelixSetup", "Marbelix Setup.app");
  }
  // The sheet on the network list, reached as on a 5 GHz network: auto-connect, Yes.
  void openList() {
    ASSERT_NO_FATAL_FAILURE(load());
    auto& s = *section_;
    s.mainWindow()->makeKeyAndOrderFront();
    s.setupStart(s.setupStartButton.get());
    ASSERT_TRUE(ut::press(*s.wifiButton).ok());
    ASSERT_TRUE(ut::press(*s.nextUsbNetButton).ok());
    s.tryWac = true;
    s.hasNewWacOption = true;
    s.hasWacOption = 1;
    s.canDo5GHz = false;
    printerSetupGlobals().isNet5G = true;
    for (auto* b : {&s.firstWiFiButton, &s.nextFirstAddWiFiButton, &s.autoConnectYesButton,
                    &s.newAutoConnectContinueButton})
      ASSERT_TRUE(ut::press(**b).ok()) << (*b)->identifier();
    ASSERT_EQ(sheetScreen(), "ssidScreen");
  }
  std::vector<std::string> shown() const {
    std::vector<std::string> out;
    for (const auto& i : section_->listBox2->items()) out.push_back(i.title);
    return out;
  }
  // Bounded in clock time; the set-up stand-in is a real program, which a loaded machine
  // starts slowly whatever the clock's speed.
  bool pumpUntil(const std::function<bool()>& done, plat::Duration limit = 300s) {
    plat::RunLoop::main().runUntil(done, limit);
    return done();
  }
  std::shared_ptr<wifi::ScriptedBackend> backend_;
};

TEST_F(SSIDListTest, TheListHoldsEach24GHzNameOnceInCaseInsensitiveOrder) {
  ASSERT_NO_FATAL_FAILURE(openList());
  auto& s = *section_;
  EXPECT_FALSE(s.listBox2->isEnabled());
  EXPECT_TRUE(s.ssidListProgress->isAnimating());
  EXPECT_FALSE(s.refreshSSIDButton->isEnabled());
  ASSERT_TRUE(pumpUntil([&] { return s.listBox2->isEnabled(); }));
  auto items = shown();
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[0], "Choose a network");
  EXPECT_EQ(items[1], "Attic");
  EXPECT_EQ(items[2], "Cafe");
  // Names that differ only in case are both kept; no hidden or 5 GHz-only name.
  EXPECT_TRUE((items[3] == "Home" && items[4] == "home") || (items[3] == "home" && items[4] == "Home"));
  EXPECT_FALSE(s.ssidListProgress->isAnimating());
  EXPECT_FALSE(s.refreshSSIDImage->isHidden());
  EXPECT_TRUE(s.refreshSSIDButton->isEnabled());
  EXPECT_TRUE(s.sList.size() >= 6u);  // the library's own answer, kept as it came
}

TEST_F(SSIDListTest, AnOpenNetworkStillNeedsTypedTextAndTheChoiceReachesTheSetUpApplication) {
  ASSERT_NO_FATAL_FAILURE(withSetupApplication());
  ASSERT_NO_FATAL_FAILURE(openList());
  auto& s = *section_;
  ASSERT_TRUE(pumpUntil([&] { return s.listBox2->isEnabled(); }));
  EXPECT_FALSE(s.wifiPassField->isEnabled());
  ASSERT_TRUE(ut::choose(*s.listBox2, "Cafe").ok());  // an open network
  EXPECT_EQ(printerSetupGlobals().ssidName, "Cafe");
  EXPECT_TRUE(s.wifiPassField->isEnabled());
  EXPECT_FALSE(s.nextSelectSSID->isEnabled());
  ASSERT_TRUE(ut::typeInto(*s.wifiPassField, "open sesame").ok());
  EXPECT_TRUE(s.nextSelectSSID->isEnabled());
  ASSERT_TRUE(ut::typeInto(*s.wifiPassField, "").ok());
  EXPECT_FALSE(s.nextSelectSSID->isEnabled());
  ASSERT_TRUE(ut::typeInto(*s.wifiPassField, "pass word \"1\"").ok());
  ASSERT_TRUE(ut::press(*s.nextSelectSSID).ok());
  // The cableless run starts with the chosen network and its password.
  EXPECT_FALSE(s.nextSelectSSID->isEnabled());
  EXPECT_FALSE(s.backSelectSSID->isEnabled());
  EXPECT_FALSE(s.isSSIDListPopulated);
  ASSERT_TRUE(pumpUntil([&] { return s.marbelixPid() == 0 && plat::pathExists(root_ + "/record.plist"); }));
  auto record = plat::readPlistFile(root_ + "/record.plist");
  ASSERT_TRUE(record.ok());
  EXPECT_EQ(record->get("Request").get("SSID").str(), "Cafe");
  EXPECT_EQ(record->get("Request").get("ConnectionType").str(), "8");
  ASSERT_EQ(record->get("Args").size(), 2u);
  EXPECT_EQ(record->get("Args").at(1).str(), "pass word \"1\"");
  // The run is over: the section holds the password no longer.
  ASSERT_TRUE(pumpUntil([&] { return printerSetupGlobals().wirelessPassword.empty(); }));
}

TEST_F(SSIDListTest, AListAfterTheTimeOutIsNotShownAndRefreshSearchesAgain) {
  backend_->failScans("wlan0", 1000000);
  ASSERT_NO_FATAL_FAILURE(openList());
  auto& s = *section_;
  ASSERT_TRUE(pumpUntil([&] { return s.listBox2->isEnabled(); }));
  EXPECT_EQ(shown(), (std::vector<std::string>{"Choose a network", ""}));
  EXPECT_TRUE(s.refreshSSIDButton->isEnabled());
  EXPECT_FALSE(s.ssidListProgress->isAnimating());
  // The networks come back; a late search fills the names but not the screen.
  backend_->failScans("wlan0", 0);
  ASSERT_TRUE(pumpUntil([&] { return !s.ssidSearchRunning(); }));
  s.checkForCompatibleSSIDs();
  ASSERT_TRUE(pumpUntil([&] { return s.isSSIDListPopulated; }));
  plat::RunLoop::main().runFor(1s);
  EXPECT_EQ(shown(), (std::vector<std::string>{"Choose a network", ""}));
  ASSERT_TRUE(ut::press(*s.refreshSSIDButton).ok());
  EXPECT_FALSE(s.isSSIDListPopulated);
  EXPECT_FALSE(s.listBox2->isEnabled());
  EXPECT_TRUE(s.ssidListProgress->isAnimating());
  ASSERT_TRUE(pumpUntil([&] { return s.listBox2->isEnabled(); }));
  EXPECT_EQ(shown().size(), 5u);
}

TEST_F(SSIDListTest, OneSearchAtATime) {
  ASSERT_NO_FATAL_FAILURE(load());
  auto& s = *section_;
  s.checkForCompatibleSSIDs();
  ASSERT_TRUE(pumpUntil([&] { return s.isSSIDListPopulated; }));
  const int oneSearch = backend_->counters().scans;
  ASSERT_GT(oneSearch, 0);
  s.isSSIDListPopulated = false;
  s.checkForCompatibleSSIDs();
  EXPECT_TRUE(s.ssidSearchRunning());
  s.checkForCompatibleSSIDs();  // while one runs: none more
  ASSERT_TRUE(pumpUntil([&] { return !s.ssidSearchRunning(); }));
  EXPECT_EQ(backend_->counters().scans, 2 * oneSearch);
  EXPECT_TRUE(s.isSSIDListPopulated);
  // A ready list is not searched again.
  s.checkForCompatibleSSIDs();
  EXPECT_FALSE(s.ssidSearchRunning());
}

TEST_F(SSIDListTest, NoNetworksInRangeLeaveTheListNotReady) {
  world({});
  ASSERT_NO_FATAL_FAILURE(load());
  auto& s = *section_;
  s.checkForCompatibleSSIDs();
  ASSERT_TRUE(pumpUntil([&] { return !s.ssidSearchRunning(); }));
  EXPECT_FALSE(s.isSSIDListPopulated);
  EXPECT_TRUE(s.sList.isNull());
}

TEST_F(SSIDListTest, StoredPasswordLookups) {
  ASSERT_NO_FATAL_FAILURE(load());
  auto& s = *section_;
  s.ssidString = "Home";
  s.pwString = "kept";
  // None stored: the status says so and the password stays.
  std::string bytes, ref;
  size_t length = 0;
  EXPECT_EQ(s.GetPasswordKeychain(bytes, length, ref), wifi::kKeychainItemNotFound);
  EXPECT_EQ(s.getWiFiPassword(), wifi::kKeychainItemNotFound);
  EXPECT_EQ(s.pwString, "kept");

  ASSERT_TRUE(wifi::storePassword("Home", "h0me pass", wifi::KeychainDomain::System).ok());
  EXPECT_EQ(s.GetPasswordKeychain(bytes, length, ref), 0);
  EXPECT_EQ(bytes, "h0me pass");
  EXPECT_EQ(length, 9u);
  EXPECT_EQ(s.getWiFiPassword(), 0);
  EXPECT_EQ(s.pwString, "h0me pass");

  // Through the library: the current network's stored password goes into the field.
  s.pwString.clear();
  s.loadWiFiByPanel();
  s.getNetworkPassword(nullptr);
  EXPECT_EQ(s.pwString, "h0me pass");
  EXPECT_EQ(s.pwTextField->stringValue(), "h0me pass");
}

}  // namespace
