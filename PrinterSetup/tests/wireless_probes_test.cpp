// The wireless library's probes against the scripted library: Wi-Fi Direct, 5 GHz, the
// cableless capability probe and the firewall state.
#include <net/if.h>

#include "netroad_fixture.h"
#include "plat/log.h"
#include "plat/netconfig.h"
#include "plat/plist.h"
#include "plat/system.h"
#include "plat/ui/testing.h"

namespace {

namespace nc = plat::netconfig;
using plat::Value;

// Scripts the KXSF library's answers by query name, runs a probe of section_ and checks the fields
// it leaves and the queries it made. withLibrary() comes before load() where the library should be
// found. Host addresses come from a replaced interface source and the firewall state from a plist
// under root_. The tables run their rows on one section_, so state that could carry over is
// cleared at the top of each row.
Value dict(std::initializer_list<std::pair<const char*, Value>> entries) {
  Value d = Value::dictionary();
  for (const auto& [k, v] : entries) d.set(k, v);
  return d;
}

// Puts the addresses on one interface, in order, with indexes from 2 up. The source keeps its own
// copy of the list, because it is called after this function has returned, and it stays in place
// until the next call.
void hostAddresses(const std::vector<std::string>& addresses) {
  std::vector<nc::InterfaceAddress> list;
  unsigned index = 2;
  for (const auto& a : addresses) list.push_back(nc::makeInterfaceAddress("wlan0", index++, IFF_UP | IFF_RUNNING, a));
  nc::setInterfaceSourceForTesting([list] { return plat::Result<std::vector<nc::InterfaceAddress>>(list); });
}

class WirelessProbesTest : public NetRoadTest {};

TEST_F(WirelessProbesTest, WifiDirectTakesTheNICAnswerAndTheFirstPrivateAddress) {
  struct Case {
    const char* name;
    std::optional<bool> direct;  // none: the library answers nil
    std::vector<std::string> addresses;
    bool wifiDirect, autoIP;
  } cases[] = {
      {"direct with a 192.168 address", true, {"fe80::1", "192.168.223.5"}, true, true},
      {"direct on link-local only", true, {"169.254.3.4", "fe80::2"}, true, false},
      {"not direct", false, {"192.168.1.2"}, false, false},
      {"no answer", std::nullopt, {"192.168.1.2"}, false, false},
      {"a look-alike address", true, {"10.192.168.1"}, true, false},
  };
  withLibrary();
  load();
  for (const auto& c : cases) {
    // The probe does not turn this off itself, so the first row's true would otherwise carry into
    // the link-local row.
    section_->isAutoIP = false;
    // Drops the script of the row before. Without it the "no answer" row would get the earlier
    // false and no longer test a nil answer.
    kxsf().reset();
    if (c.direct) kxsf().set("GetNICAvailability", dict({{"HasEnableWiFiDirect", Value::boolean(*c.direct)}}));
    hostAddresses(c.addresses);
    EXPECT_EQ(section_->checkForWifiDirect(), c.wifiDirect) << c.name;
    EXPECT_EQ(section_->isWifiDirect, c.wifiDirect) << c.name;
    EXPECT_EQ(section_->isAutoIP, c.autoIP) << c.name;
  }
  // Once on, a later probe on another network leaves it on.
  kxsf().set("GetNICAvailability", dict({{"HasEnableWiFiDirect", Value::boolean(true)}}));
  hostAddresses({"192.168.0.9"});
  section_->checkForWifiDirect();
  // Only a link-local address is left, so a probe that worked the flag out afresh would clear it
  // here.
  hostAddresses({"fe80::3"});
  section_->checkForWifiDirect();
  EXPECT_TRUE(section_->isAutoIP);
}

// The three calls change one input at a time: Wi-Fi off gives false, Wi-Fi on gives true, and
// taking away the Mac's 5 GHz support gives false again.
TEST_F(WirelessProbesTest, FiveGHzProbeWithWifiOffStillAsksForTheCapability) {
  withLibrary();
  load();
  kxsf().set("GetWirelessLANStatus", dict({{"IsWirelessOn", Value::boolean(false)}}));
  kxsf().set("GetCablelessSetupCapabilityWithHWType2", dict({{"Is5GHz", Value::boolean(true)}}));
  kxsf().supports5GHz = true;
  EXPECT_FALSE(section_->checkNetworkIs5G());
  EXPECT_EQ(kxsf().count("IsPCSupport5GHz"), 0);
  EXPECT_EQ(kxsf().count("GetCablelessSetupCapabilityWithHWType2"), 1);

  kxsf().set("GetWirelessLANStatus", dict({{"IsWirelessOn", Value::boolean(true)}}));
  EXPECT_TRUE(section_->checkNetworkIs5G());
  kxsf().supports5GHz = false;
  EXPECT_FALSE(section_->checkNetworkIs5G());
  // Counted over the whole test: none from the call with Wi-Fi off and one from each of the two
  // with it on.
  EXPECT_EQ(kxsf().count("IsPCSupport5GHz"), 2);
}

TEST_F(WirelessProbesTest, MissingLibraryIsLoggedAndAnswersNo) {
  load();
  plat::startLogCapture();
  EXPECT_FALSE(section_->checkForWifiDirect());
  EXPECT_FALSE(section_->checkNetworkIs5G());
  auto lines = plat::stopLogCapture();
  int logged = 0;
  // Each matching line adds 1, so 2 means one line from each of the two probes.
  for (const auto& l : lines) logged += l.find("Unable to load KXSF library") != std::string::npos;
  EXPECT_EQ(logged, 2);
  // The capability probe makes no query and keeps what it had, without a word.
  section_->tryWac = true;
  // Neither value is a default, so a probe that cleared the fields before finding the library
  // missing would show.
  section_->ssidString = "before";
  plat::startLogCapture();
  section_->initWAC();
  lines = plat::stopLogCapture();
  for (const auto& l : lines) EXPECT_EQ(l.find("Unable to load"), std::string::npos) << l;
  EXPECT_TRUE(section_->tryWac);
  EXPECT_EQ(section_->ssidString, "before");
}

TEST_F(WirelessProbesTest, InitWACReadsTheFormForTheNetworkAndStopsAtTheFirewall) {
  struct Case {
    const char* name;
    int firewall;  // globalstate written; 0: no file
    // Goes into isNet5G. It alone separates the second row from the third, which have the same
    // scripted answers and opposite results.
    bool net5G;
    bool tryWac;
    const char* ssid;
    int capabilityQueries;
  } cases[] = {
      {"2.4 GHz network", 0, false, true, "home", 2},
      {"5 GHz network, the Mac lacks 5 GHz", 0, false, false, "", 2},
      {"5 GHz network, the Mac has it", 0, true, true, "home-5G", 2},
      {"firewall not blocking", 1, false, true, "home", 2},
      {"firewall blocking", 2, true, false, "", 0},
  };
  withLibrary();
  load();
  section_->hasWacOption = 2;
  for (const auto& c : cases) {
    kxsf().reset();
    // The row's name chooses the script: only names that begin with "5 GHz network" get the 5 GHz
    // answers, so renaming a row can change what it tests.
    const bool on5GHz = std::string(c.name).find("5 GHz network") == 0;
    kxsf().set("GetCablelessSetupCapabilityWithHWType",
               on5GHz ? dict({{"ReturnCode", Value::integer(-1)}})
                      : dict({{"ReturnCode", Value::integer(0)}, {"CanCablelessSetup", Value::boolean(true)},
                              {"ESSIDName", Value::string("home")}}));
    // This form succeeds in each row, also on 2.4 GHz. Expecting "home" there proves that the name
    // is taken from the first form.
    kxsf().set("GetCablelessSetupCapabilityWithHWType2",
               dict({{"ReturnCode", Value::integer(0)}, {"CanCablelessSetup", Value::boolean(true)},
                     {"ESSIDName", Value::string("home-5G")}, {"Is5GHz", Value::boolean(on5GHz)}}));
    std::string fw = root_ + "/Library/Preferences/firewall.plist";
    (void)plat::removeTree(fw);
    // 0 writes nothing and relies on the removal above, which also keeps one row's file from
    // reaching the next.
    if (c.firewall) {
      ASSERT_TRUE(plat::makeDirectories(root_ + "/Library/Preferences").ok());
      ASSERT_TRUE(plat::writePlistFile(fw, dict({{"globalstate", Value::integer(c.firewall)}})).ok());
    }
    printerSetupGlobals().isNet5G = c.net5G;
    // The row before the blocking one ends with tryWac on. If initWAC stopped at the firewall
    // without touching the field, that old value would fail the row.
    section_->tryWac = false;
    section_->ssidString.clear();
    // A WAC2 check would start a thread: the SSID list search stands for it here.
    section_->isSSIDSearchInProgress = true;
    section_->initWAC();
    EXPECT_EQ(section_->tryWac, c.tryWac) << c.name;
    EXPECT_EQ(section_->isFireWallBlocking, c.firewall == 2) << c.name;
    if (c.tryWac) {
      EXPECT_EQ(section_->ssidString, c.ssid) << c.name;
    }
    // The sum covers both forms of the query. The reset at the top of the row starts the counts
    // again, so 2 is per row, and 0 shows that a blocking firewall ends the probe before it asks
    // the library.
    EXPECT_EQ(kxsf().count("GetCablelessSetupCapabilityWithHWType") +
                  kxsf().count("GetCablelessSetupCapabilityWithHWType2"),
              c.capabilityQueries)
        << c.name;
    EXPECT_FALSE(section_->wac2CheckRunning()) << c.name;
  }
}

// Only a globalstate of 2 blocks, whether stored as an integer or as text. A file that is missing,
// empty or of the wrong shape counts as not blocking.
TEST_F(WirelessProbesTest, FirewallFileTable) {
  struct Case {
    const char* name;
    std::optional<std::string> text;  // none: no file
    bool blocking;
  } cases[] = {
      {"missing", std::nullopt, false},
      {"off", "<plist><dict><key>globalstate</key><integer>0</integer></dict></plist>", false},
      {"on for signed programs", "<plist><dict><key>globalstate</key><integer>1</integer></dict></plist>", false},
      {"blocking", "<plist><dict><key>globalstate</key><integer>2</integer></dict></plist>", true},
      {"blocking as text", "<plist><dict><key>globalstate</key><string>2</string></dict></plist>", true},
      {"not a dictionary", "<plist><array><integer>2</integer></array></plist>", false},
      {"not a property list", "globalstate = 2", false},
      {"empty", "", false},
  };
  // Set before load(). The path is absolute in the setting but is looked up below root_.
  info("FirewallPrefsPath", "/etc/fw/state.plist");
  load();
  for (const auto& c : cases) {
    std::string path = root_ + "/etc/fw/state.plist";
    (void)plat::removeTree(path);
    // Tests for presence, not content: the "empty" row does write a file, of zero length.
    if (c.text) {
      ASSERT_TRUE(plat::makeDirectories(root_ + "/etc/fw").ok());
      ASSERT_TRUE(plat::writeFileAtomic(path, *c.text).ok());
    }
    EXPECT_EQ(section_->checkFW(), c.blocking) << c.name;
  }
}

TEST_F(WirelessProbesTest, FirewallAlertLeavesNoNetworkButtonSelected) {
  withLibrary();
  load();
  section_->firewallAlertText = "The firewall blocks the printer.";
  // Both controls start in the state opposite to the one expected, so the checks below prove that
  // the panel changed them.
  section_->wifiButton->setState(plat::ui::kStateOn);
  section_->nextUsbNetButton->setEnabled(true);
  // Queued first, because the alert takes its answer while showFirewallAlertPanel() runs. No
  // pending answer afterwards shows that the alert really ran.
  plat::ui::testing::answerNextAlert("OK");
  section_->showFirewallAlertPanel();
  EXPECT_EQ(plat::ui::testing::pendingAnswers(), 0u);
  ASSERT_TRUE(section_->alert);
  EXPECT_EQ(section_->alert->messageText(), "The firewall blocks the printer.");
  EXPECT_EQ(section_->wifiButton->state(), plat::ui::kStateOff);
  EXPECT_EQ(section_->ethernetButton->state(), plat::ui::kStateOff);
  EXPECT_FALSE(section_->nextUsbNetButton->isEnabled());
}

}  // namespace
