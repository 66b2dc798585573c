/*
 * Queries the facade through KXSFIFProtocol against a scripted Wi-Fi backend and checks which keys
 * its dictionaries carry, which ReturnCode they give, and when an answer is null. Tests arrange
 * the system first (bundle, system version, addresses, interfaces, passwords) and then ask
 * facade() for an object to query. Address state is read once into a snapshot that live facades
 * share, and releasing one of them drops it. Tests that change addresses therefore call
 * releaseFacades() before the next query, while changes to visible networks are seen by a facade
 * that is already running.
 */
#include "facade_fixture.h"

namespace kxsftest {
namespace {

using Keys = std::set<std::string>;
// Key set of an answer that gives no details. Whole key sets are compared, so a stray extra key
// fails the test too, which a lookup of single keys would miss.
const Keys kCodeOnly = {"ReturnCode"};

Value S(const char* s) { return Value::string(s); }

class KXSFFacade : public Host {};

TEST_F(KXSFFacade, WithoutTheWifiBundle) {
  withoutWifiBundle();
  KXSFIFProtocol& k = facade();
  // The version needs no Wi-Fi bundle, so it is answered in full even here.
  Value version = k.GetVersion();
  EXPECT_EQ(keys(version), (Keys{"MajorVersion", "MinorVersion"}));
  EXPECT_EQ(version.get("MajorVersion"), Value::integer(2));
  EXPECT_EQ(version.get("MinorVersion"), Value::integer(9));

  // These five queries share one failure form: a dictionary with ReturnCode -1 and nothing else. A
  // valid hardware type makes no difference.
  for (Value d : {k.GetNICAvailability(), k.GetWirelessLANStatus(), k.GetCablelessSetupCapabilityWithHWType(Value()),
                  k.GetCablelessSetupCapabilityWithHWType2(S("1A2B")), k.GetSimpleAPSetupCapabilityWithHWType(Value())}) {
    EXPECT_EQ(keys(d), kCodeOnly);
    EXPECT_EQ(code(d), -1);
  }
  // This query has its own failure code: 3 means the check could not be made, since 1 and 2
  // already report what a scan found.
  Value wac2 = k.CheckExistWAC2Network(S("1A2B"));
  EXPECT_EQ(keys(wac2), kCodeOnly);
  EXPECT_EQ(code(wac2), 3);
  EXPECT_FALSE(k.IsPCSupport5GHz());
  // Queries that return a list, a string or an SSID and password pair signal failure with null, so
  // callers must test isNull() before they use the result.
  EXPECT_TRUE(k.GetSSIDList(Value()).isNull());
  EXPECT_TRUE(k.GetWirelessLANKeychainPassword().isNull());
  EXPECT_TRUE(k.GetKeychainPassword(Value()).isNull());
  EXPECT_TRUE(k.GetKeychainPassword(S("home")).isNull());
  // The exception is an empty dictionary in place of null. Checking the kind as well as the size
  // keeps the two apart.
  Value info = k.GetWirelessSSIDInfo(true);
  EXPECT_EQ(info.kind(), plat::ValueKind::Dictionary);
  EXPECT_EQ(info.size(), 0u);

  // The device-file query does not need the Wi-Fi bundle.
  std::string file = std::string(DEVICEFILE_DATA) + "/device_utf8.xml";
  Value found = k.GetDevicePropertyForXMLPath(Value::string(file), S("HardwareType"));
  EXPECT_EQ(code(found), 0);
  EXPECT_EQ(found.get("PropertyValue").str(), "1A2B");
  // -2 says that the file was read but lacks the property; -1 below says that no path was given.
  EXPECT_EQ(code(k.GetDevicePropertyForXMLPath(Value::string(file), S("NoSuch"))), -2);
  EXPECT_EQ(code(k.GetDevicePropertyForXMLPath(Value(), S("HardwareType"))), -1);
}

TEST_F(KXSFFacade, OldSystemsHaveNoWifiBundle) {
  runsOn("10.5.8");  // the legacy bundle is not delivered
  KXSFIFProtocol& k = facade();
  EXPECT_EQ(code(k.GetNICAvailability()), -1);
  EXPECT_TRUE(k.GetSSIDList(Value()).isNull());
  EXPECT_FALSE(k.IsPCSupport5GHz());
}

TEST_F(KXSFFacade, AnswersWhenSetUp) {
  // The network in use is "home" and it is secured, so the capability queries below succeed only
  // because this password is stored.
  ASSERT_TRUE(wifi::storePassword("home", "pw-home", wifi::KeychainDomain::User));
  KXSFIFProtocol& k = facade();

  Value nic = k.GetNICAvailability();
  EXPECT_EQ(keys(nic), (Keys{"ReturnCode", "HasEnableNIC", "HasEnableWirelessNIC", "HasEnableWiredNIC",
                             "HasEnableWiFiDirect"}));
  EXPECT_EQ(code(nic), 0);

  Value status = k.GetWirelessLANStatus();
  EXPECT_EQ(keys(status), (Keys{"ReturnCode", "IsWirelessOn"}));
  EXPECT_EQ(status.get("IsWirelessOn"), Value::boolean(true));

  Keys capability = {"ReturnCode", "CanCablelessSetup", "ESSIDName", "Is5GHz"};
  // On this 2.4 GHz network both forms agree. They part on a 5 GHz one, as FiveGigahertzNetwork
  // shows.
  for (Value d : {k.GetCablelessSetupCapabilityWithHWType(Value()), k.GetCablelessSetupCapabilityWithHWType2(Value())}) {
    EXPECT_EQ(keys(d), capability);
    EXPECT_EQ(code(d), 0);
    EXPECT_EQ(d.get("CanCablelessSetup"), Value::boolean(true));
    EXPECT_EQ(d.get("ESSIDName").str(), "home");
    EXPECT_EQ(d.get("Is5GHz"), Value::boolean(false));
  }

  // The argument asks for the password. With false the Password key is left out altogether, even
  // though one is stored.
  Value info = k.GetWirelessSSIDInfo(true);
  EXPECT_EQ(keys(info), (Keys{"SSID", "Channel", "Is5GHz", "Password"}));
  EXPECT_EQ(info.get("Channel"), Value::integer(6));
  EXPECT_EQ(info.get("Password").str(), "pw-home");
  EXPECT_EQ(keys(k.GetWirelessSSIDInfo(false)), (Keys{"SSID", "Channel", "Is5GHz"}));

  Value lan = k.GetWirelessLANKeychainPassword();
  EXPECT_EQ(keys(lan), (Keys{"SSID", "Password"}));
  EXPECT_EQ(lan.get("SSID").str(), "home");

  // A null or empty name stands for the current network, so both calls find the password of
  // "home".
  EXPECT_EQ(k.GetKeychainPassword(Value()).str(), "pw-home");
  EXPECT_EQ(k.GetKeychainPassword(S("")).str(), "pw-home");
  // Stored in the other keychain domain: a lookup by name has to find entries in System as well as
  // in User.
  ASSERT_TRUE(wifi::storePassword("other", "pw-other", wifi::KeychainDomain::System));
  EXPECT_EQ(k.GetKeychainPassword(S("other")).str(), "pw-other");
  EXPECT_TRUE(k.GetKeychainPassword(S("unknown")).isNull());
  EXPECT_TRUE(k.IsPCSupport5GHz());

  // On an ordinary network the access-point set-up is refused.
  Value ap = k.GetSimpleAPSetupCapabilityWithHWType(Value());
  EXPECT_EQ(keys(ap), kCodeOnly);
  EXPECT_EQ(code(ap), -1);
}

TEST_F(KXSFFacade, SecuredNetworkNeedsAStoredPassword) {
  KXSFIFProtocol& k = facade();
  // No password has been stored, so the secured default network is refused. In the SSID info
  // below, the Password key is then missing rather than null.
  EXPECT_EQ(keys(k.GetCablelessSetupCapabilityWithHWType2(Value())), kCodeOnly);
  EXPECT_TRUE(k.GetWirelessLANKeychainPassword().isNull());
  EXPECT_EQ(keys(k.GetWirelessSSIDInfo(true)), (Keys{"SSID", "Channel", "Is5GHz"}));
  // An open network needs none.
  backend_->setCurrent("wlan0", current("open", wifi::kSecurityNone));
  // The network was switched under a live facade and the answer follows, so this query does not
  // rest on the network seen at set-up.
  EXPECT_EQ(code(k.GetCablelessSetupCapabilityWithHWType2(Value())), 0);
}

TEST_F(KXSFFacade, FiveGigahertzNetwork) {
  backend_->setCurrent("wlan0", current("home5", wifi::kSecurityNone, 36));
  KXSFIFProtocol& k = facade();
  // Channel 36 lies in the 5 GHz band. The first form refuses such a network outright, while the
  // HWType2 form accepts it and reports the band in Is5GHz.
  Value first = k.GetCablelessSetupCapabilityWithHWType(Value());
  EXPECT_EQ(keys(first), kCodeOnly);
  EXPECT_EQ(code(first), -1);
  Value second = k.GetCablelessSetupCapabilityWithHWType2(Value());
  EXPECT_EQ(code(second), 0);
  EXPECT_EQ(second.get("Is5GHz"), Value::boolean(true));
  EXPECT_EQ(k.GetWirelessSSIDInfo(false).get("Is5GHz"), Value::boolean(true));
}

TEST_F(KXSFFacade, InterfaceAvailabilityTable) {
  // One row: the addresses and network to arrange, then the four flags expected from
  // GetNICAvailability and the code expected from GetWirelessLANStatus.
  struct Case {
    const char* name;
    bool wifiAddressed, ethernetAddressed;
    const char* ssid;  // nullptr: Wi-Fi on, no network
    bool nic, wireless, wired, direct;
    int status;
  };
  // The address decides, not the association: in "Ethernet only" Wi-Fi is joined to "home" but has
  // no address, so wireless is false and the status is -1. A name starting with "DIRECT-" moves an
  // addressed interface from the wireless flag to the direct one, though its status stays 0.
  const Case cases[] = {
      {"Wi-Fi only", true, false, "home", true, true, false, false, 0},
      {"Wi-Fi Direct", true, false, "DIRECT-ab-tv", true, false, false, true, 0},
      {"Wi-Fi and Ethernet", true, true, "home", true, true, true, false, 0},
      {"Ethernet only", false, true, "home", true, false, true, false, -1},
      {"nothing addressed", false, false, "home", false, false, false, false, -1},
      {"addressed, no network", true, false, nullptr, true, true, false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    addresses(c.wifiAddressed, c.ethernetAddressed);
    if (c.ssid)
      wifiInterface(true, current(c.ssid));
    else
      wifiInterface(true, std::nullopt);
    KXSFIFProtocol& k = facade();
    Value nic = k.GetNICAvailability();
    // The query itself succeeds in every row. With nothing addressed it still returns 0 and
    // reports that through false flags.
    EXPECT_EQ(code(nic), 0);
    EXPECT_EQ(yes(nic.get("HasEnableNIC")), c.nic);
    EXPECT_EQ(yes(nic.get("HasEnableWirelessNIC")), c.wireless);
    EXPECT_EQ(yes(nic.get("HasEnableWiredNIC")), c.wired);
    EXPECT_EQ(yes(nic.get("HasEnableWiFiDirect")), c.direct);
    EXPECT_EQ(code(k.GetWirelessLANStatus()), c.status);
    releaseFacades();  // next row: a new snapshot
  }
}

TEST_F(KXSFFacade, WAC2NetworkCheck) {
  KXSFIFProtocol& k = facade();
  // A hardware type must be a string of hex digits. Null, empty and "zz" are rejected, and so is
  // the integer 0x1a2b, although its value would match.
  for (Value hw : {Value(), S(""), S("zz"), Value::integer(0x1a2b)}) EXPECT_EQ(code(k.CheckExistWAC2Network(hw)), 3);
  // The codes from here on count matching networks: 1 for none in range, 0 for exactly one, 2 for
  // more than one.
  EXPECT_EQ(code(k.CheckExistWAC2Network(S("1A2B"))), 1);

  backend_->setVisible("wlan0", {{"DIRECT-orvek-1a2b-0-110", "", 6, -50, kWPA2, false}});
  Value one = k.CheckExistWAC2Network(S("1A2B"));
  EXPECT_EQ(keys(one), (Keys{"ReturnCode", "SSIDFormatVersion", "WiFiDirectIs5GHz", "PrinterSupport5GHz",
                             "PrinterSupportWPA3"}));
  EXPECT_EQ(code(one), 0);
  // The flag is handed on as the string "1", not as a boolean.
  EXPECT_EQ(one.get("PrinterSupport5GHz").str(), "1");

  backend_->setVisible("wlan0", {{"DIRECT-orvek-setup-00001a2b-1", "", 6, -50, kWPA2, false}});
  // The type matches by value: "0x1a2b" and the padded "00001a2b" in the name are the same number.
  // This longer name form yields only the band, so the version and printer support keys are
  // absent.
  Value longForm = k.CheckExistWAC2Network(S("0x1a2b"));
  EXPECT_EQ(keys(longForm), (Keys{"ReturnCode", "WiFiDirectIs5GHz"}));

  // The same network seen on two interfaces counts twice.
  wifiInterface(true, std::nullopt, "wlan1");
  backend_->setVisible("wlan1", {{"DIRECT-orvek-setup-00001a2b-1", "", 6, -50, kWPA2, false}});
  Value two = k.CheckExistWAC2Network(S("1A2B"));
  EXPECT_EQ(keys(two), kCodeOnly);
  EXPECT_EQ(code(two), 2);

  // The networks are still listed as visible, but with both interfaces powered off the answer
  // turns from 2 into 3, not into 1.
  backend_->setPower("wlan0", false, false);
  backend_->setPower("wlan1", false, false);
  EXPECT_EQ(code(k.CheckExistWAC2Network(S("1A2B"))), 3);
}

TEST_F(KXSFFacade, SSIDListEntries) {
  ASSERT_TRUE(wifi::storePassword("home", "pw", wifi::KeychainDomain::User));
  backend_->setVisible("wlan0", {{"home", "00:11:22:aa:bb:cc", 6, -40, kWPA2, false},
                                 {"guest", "", 1, -60, kWPA2, false},
                                 {"open", "", 11, -70, 0, false}});
  KXSFIFProtocol& k = facade();
  Value list = k.GetSSIDList(Value());
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(keys(list.at(0)), (Keys{"SSID", "MACAddress", "Channel", "RSSI", "SecurityType", "IsAdhoc", "Is5GHz",
                                    "IsDirectSSID", "HasSecurity", "NativeSecurityType", "HasPassword"}));
  // HasPassword has three states: true for a secured network with a stored password, false for one
  // without, and no key at all for an open network. Check contains() before reading it.
  EXPECT_EQ(list.at(0).get("HasPassword"), Value::boolean(true));
  EXPECT_EQ(list.at(1).get("HasPassword"), Value::boolean(false));
  EXPECT_FALSE(list.at(2).contains("HasPassword"));
  EXPECT_EQ(backend_->counters().scans, 2);
  // The scan counter runs on from 2 to 3, so a call with the OneTime key costs exactly one more
  // scan.
  EXPECT_EQ(k.GetSSIDList(Value::dictionary({{"OneTime", S("x")}})).size(), 3u);
  EXPECT_EQ(backend_->counters().scans, 3);

  backend_->setVisible("wlan0", {});
  // Nothing in range gives null, not an empty list.
  EXPECT_TRUE(k.GetSSIDList(Value()).isNull());
}

TEST_F(KXSFFacade, ReleasingOneFacadeResetsTheLibrary) {
  addresses(false, false);  // Wi-Fi not addressed at the first query
  KXSFIFProtocol& first = facade();
  EXPECT_EQ(code(first.GetWirelessLANStatus()), -1);
  addresses(true, false);
  // Joins the state that the first facade set up, so the new address goes unnoticed.
  KXSFIFProtocol& second = facade();
  EXPECT_EQ(code(second.GetWirelessLANStatus()), -1);  // the snapshot holds
  // The reference `first` must not be used after this line.
  facades_.erase(facades_.begin());                    // the first one goes away
  EXPECT_EQ(code(second.GetWirelessLANStatus()), 0);   // set up again, new snapshot
}

TEST_F(KXSFFacade, FiveGigahertzSupportBySystem) {
  runsOn("10.6.8");
  KXSFIFProtocol& k = facade();
  EXPECT_TRUE(k.IsPCSupport5GHz());  // the bundle's answer: channel 36 is supported
  releaseFacades();
  // Only 2.4 GHz channels now, so on 10.6.8 the answer turns to false.
  wifiInterface(true, current("home"), "wlan0", {1, 6, 11});
  runsOn("10.6.8");
  EXPECT_FALSE(facade().IsPCSupport5GHz());
  releaseFacades();
  runsOn("10.7");
  // The channels were last set to 1, 6 and 11, yet 10.7 answers true: there the result does not
  // depend on the channel list.
  EXPECT_TRUE(facade().IsPCSupport5GHz());
}

TEST_F(KXSFFacade, AccessPointSetUpCapability) {
  // On a Wi-Fi Direct network, or powered but on none, the access-point set-up is possible.
  backend_->setCurrent("wlan0", current("DIRECT-ab-printer"));
  Value direct = facade().GetSimpleAPSetupCapabilityWithHWType(Value());
  EXPECT_EQ(keys(direct), (Keys{"ReturnCode", "CanSimpleAPSetup", "CanAutoSetup"}));
  EXPECT_EQ(code(direct), 0);
  EXPECT_EQ(direct.get("CanAutoSetup"), Value::boolean(true));
  releaseFacades();

  addresses(false, false);
  wifiInterface(true, std::nullopt);
  // No address anywhere and Wi-Fi on without a network: possible, as long as no matching set-up
  // network is in range.
  EXPECT_EQ(code(facade().GetSimpleAPSetupCapabilityWithHWType(S("1A2B"))), 0);
  // A printer's ad hoc set-up network in range blocks it when a hardware type is given.
  backend_->setVisible("wlan0", {{"orvek-setup-00001a2b", "", 11, -40, 0, true}});
  EXPECT_EQ(code(facade().GetSimpleAPSetupCapabilityWithHWType(S("1A2B"))), -1);
  releaseFacades();

  addresses(false, true);  // Ethernet has the address, Wi-Fi none
  // The ad hoc network is still in range but does not count without a hardware type, so the
  // refusal comes from the Ethernet address.
  EXPECT_EQ(code(facade().GetSimpleAPSetupCapabilityWithHWType(Value())), -1);
  releaseFacades();

  wifiInterface(false, std::nullopt);
  // Ethernet loses its address again, which leaves the power state as the only reason for the
  // refusal.
  addresses(false, false);
  EXPECT_EQ(code(facade().GetSimpleAPSetupCapabilityWithHWType(Value())), -1);  // Wi-Fi off
}

}  // namespace
}  // namespace kxsftest
