// The Wi-Fi bundle as the library meets it: loaded by path, its class created by name,
// over the scripted Wi-Fi backend.
#include <gtest/gtest.h>

#include "kxsf/airport_settings.h"
#include "plat/bundle.h"
#include "plat/object.h"
#include "plat/system.h"
#include "plat/wifi.h"

namespace {

using plat::Value;
namespace wifi = plat::wifi;

// A scanned network carries a mask with one bit for each security kind it offers, while a current
// network carries the bare kind number. This mask is for scanned networks.
constexpr uint32_t kWPA2 = wifi::securityBit(wifi::kSecurityWPA2Personal);

// ESSIDs go into the class as raw bytes, not as string values, so the tests wrap them here.
Value data(std::string_view s) { return Value::data(s); }

// Each test gets a temporary system root, a keychain path in it, a scripted backend and a new
// instance, while the bundle itself is loaded once for the suite. The tests script what the
// backend shows, call the instance through its protocols, then check the answers or the backend's
// counters. Root, keychain path and backend are process-wide settings, so SetUp installs them
// before the instance is created and TearDown takes them back.
class WifiBundle : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto b = plat::Bundle::open(std::string(KXSF_BUNDLE_PATH) + "/Contents/PlugIns/KXSFCWL.bundle");
    ASSERT_TRUE(b) << b.error().message;
    ASSERT_TRUE((*b)->load());
    bundle_ = *b;
    // The symbol is looked up by name and cast, so nothing checks its signature: the bundle must
    // export it as a function without arguments or result. The pointer leads into the bundle's
    // code, which is why bundle_ is held as long as reset_ is in use.
    reset_ = reinterpret_cast<void (*)()>(bundle_->symbol("KXSFCWL_ResetForTesting"));
    ASSERT_NE(reset_, nullptr);
  }
  void SetUp() override {
    auto d = plat::makeTempDirectory("kxsfcwl");
    ASSERT_TRUE(d);
    root_ = *d;
    oldRoot_ = plat::systemRoot();
    plat::setSystemRoot(root_);
    wifi::setKeychainPath(root_ + "/keychain.plist");
    backend_ = std::make_shared<wifi::ScriptedBackend>();
    wifi::setBackend(backend_);
    useVersion("10.14");
  }
  // The process-wide settings are put back before the directory is removed, so that none of them
  // still points into it when the next test starts.
  void TearDown() override {
    wifi::setBackend(nullptr);
    wifi::setKeychainPath("");
    plat::setSystemRoot(oldRoot_);
    reset_();
    (void)plat::removeTree(root_);
  }
  // A fresh instance on the given system (the scan-twice default is fixed at creation).
  void useVersion(const char* version) {
    ASSERT_TRUE(plat::writeProductVersion(version));
    reset_();
    // The new instance replaces the one before it, so a test that changes the version in mid-run
    // goes on with the same backend and its counters but with a fresh object.
    object_ = plat::ClassRegistry::create("KXSFCWL");
    ASSERT_TRUE(object_);
    // Both pointers look into object_, which alone owns the instance. They have to be taken again
    // whenever object_ is replaced, or they would dangle.
    cwl_ = dynamic_cast<KXSFAirPortSettingsProtocol*>(object_.get());
    cls_ = dynamic_cast<KXSFAirPortSettingsClassMethods*>(object_.get());
    ASSERT_TRUE(cwl_ && cls_);
  }
  // Tests call this again with the same name to change what an interface reports, for example from
  // channels 1, 6, 11 to 1, 36.
  void addInterface(const std::string& name, bool power, bool active,
                    std::optional<wifi::CurrentNetwork> current = std::nullopt, std::vector<int> channels = {1, 6, 11}) {
    wifi::InterfaceState s;
    s.name = name;
    s.powerOn = power;
    // An interface that is off is never marked active, whatever the caller passes: power false
    // with active true gives false.
    s.serviceActive = power && active;
    s.current = std::move(current);
    s.supportedChannels = std::move(channels);
    backend_->addInterface(s);
  }
  // The defaults match the access point that the tests make visible for "home" (channel 6, the
  // same BSSID), so a scan can find the record of the current network. The security argument is a
  // kind number, not a mask.
  static wifi::CurrentNetwork current(std::string ssid, int security = wifi::kSecurityWPA2Personal, int channel = 6,
                                      std::string bssid = "00:11:22:aa:bb:cc") {
    wifi::CurrentNetwork c;
    c.ssid = std::move(ssid);
    c.bssid = std::move(bssid);
    c.channel = channel;
    c.security = security;
    return c;
  }

  static inline std::shared_ptr<plat::Bundle> bundle_;
  static inline void (*reset_)() = nullptr;
  std::string root_, oldRoot_;
  std::shared_ptr<wifi::ScriptedBackend> backend_;
  std::shared_ptr<plat::Object> object_;
  KXSFAirPortSettingsProtocol* cwl_ = nullptr;
  KXSFAirPortSettingsClassMethods* cls_ = nullptr;
};

TEST_F(WifiBundle, PrincipalClassAndBothContracts) {
  EXPECT_EQ(bundle_->principalClass(), "KXSFCWL");
  // useVersion checks the other two interfaces for each instance; the extended protocol is checked
  // only here.
  EXPECT_TRUE(dynamic_cast<KXSFAirPortSettingsExtendProtocol*>(object_.get()));
}

// The rows pin down who decides the number of scans. On 10.12 two scans are made even with the
// option, on 10.11.6 the option brings two down to one, and on 10.13 and 10.14 the option gives
// one.
TEST_F(WifiBundle, ScansOnceOrTwiceBySystemAndOptions) {
  struct Case {
    const char* version;
    bool oneTime;
    int scans;
  };
  const Case cases[] = {
      {"10.12.6", true, 2}, {"10.12", false, 2}, {"10.11.6", true, 1},
      {"10.11.6", false, 2}, {"10.13", true, 1}, {"10.14", true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.version) + (c.oneTime ? " OneTime" : ""));
    // A new backend for each row starts the scan counter at zero, so c.scans can be compared
    // directly. It must be installed again, because the library would otherwise keep using the one
    // from the row before.
    backend_ = std::make_shared<wifi::ScriptedBackend>();
    wifi::setBackend(backend_);
    addInterface("wlan0", true, true);
    backend_->setVisible("wlan0", {{"home", "00:11:22:33:44:55", 6, -40, kWPA2, false}});
    useVersion(c.version);
    // The option's value is false on purpose: the presence of the key is what asks for a single
    // scan. On 10.11.6 the key gives one scan and its absence two.
    Value options = c.oneTime ? Value::dictionary({{"OneTime", Value::boolean(false)}}) : Value();
    Value list = cwl_->GetSSIDList(options);
    EXPECT_EQ(list.size(), 1u);
    EXPECT_EQ(backend_->counters().scans, c.scans);
  }
}

// Seven networks are visible and five are listed. The one with an empty SSID is left out although
// it is the strongest at -20. Of "strong-then-weak" the -70 entry falls to the -50 one before it
// on the same band, while -80 on channel 36 stays because it has no rival on its band.
// "weak-then-strong" keeps both entries, since a stronger later one does not remove what was
// already kept.
TEST_F(WifiBundle, SSIDListEntriesAndThinning) {
  addInterface("wlan0", true, true);
  backend_->setVisible("wlan0", {
                                    {"", "00:00:00:00:00:01", 1, -20, 0, false},  // hidden
                                    {"weak-then-strong", "", 6, -70, kWPA2, false},
                                    {"weak-then-strong", "", 6, -50, kWPA2, false},
                                    {"strong-then-weak", "aa:bb:cc:dd:ee:0f", 1, -50, 0, false},
                                    {"strong-then-weak", "", 1, -70, 0, false},
                                    {"strong-then-weak", "", 36, -80, 0, false},  // other band
                                    {"DIRECT-ab-printer", "", 11, -60, wifi::securityBit(wifi::kSecurityWEP), true},
                                });
  Value list = cwl_->GetSSIDList(Value());
  std::vector<std::string> names;
  for (const auto& e : list.items()) names.push_back(std::string(e.get("SSID").str()));
  EXPECT_EQ(names, (std::vector<std::string>{"weak-then-strong", "weak-then-strong", "strong-then-weak",
                                             "strong-then-weak", "DIRECT-ab-printer"}));
  // Index 2 is the channel 1 entry with a BSSID. The address comes out in upper case without
  // colons, and the key is absent, not empty, when the BSSID is unknown, as for index 0.
  Value open = list.at(2);
  EXPECT_EQ(open.get("MACAddress").str(), "AABBCCDDEE0F");
  EXPECT_EQ(open.get("SecurityType"), Value::integer(0));
  EXPECT_EQ(open.get("HasSecurity"), Value::boolean(false));
  EXPECT_EQ(open.get("NativeSecurityType"), Value::integer(0));
  EXPECT_FALSE(list.at(0).contains("MACAddress"));
  EXPECT_EQ(list.at(0).get("SecurityType"), Value::integer(3));
  EXPECT_EQ(list.at(3).get("Is5GHz"), Value::boolean(true));
  Value direct = list.at(4);
  EXPECT_EQ(direct.get("IsDirectSSID"), Value::boolean(true));
  EXPECT_EQ(direct.get("IsAdhoc"), Value::boolean(true));
  EXPECT_EQ(direct.get("SecurityType"), Value::integer(1));

  useVersion("10.6.8");
  EXPECT_FALSE(cwl_->GetSSIDList(Value()).at(0).contains("NativeSecurityType"));
}

// Inactive wlan1 is powered and sees "b", yet it never adds to the list. When the scan of the one
// active interface fails, the answer is null and not an empty array.
TEST_F(WifiBundle, SSIDListSkipsFailedAndInactiveInterfaces) {
  addInterface("wlan0", true, true);
  addInterface("wlan1", true, false);
  backend_->setVisible("wlan0", {{"a", "", 6, -40, 0, false}});
  backend_->setVisible("wlan1", {{"b", "", 6, -40, 0, false}});
  // Two failures are needed because a call without options scans twice here. The first call uses
  // up both, so the second one succeeds.
  backend_->failScans("wlan0", 2);
  EXPECT_TRUE(cwl_->GetSSIDList(Value()).isNull());
  Value list = cwl_->GetSSIDList(Value());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list.at(0).get("SSID").str(), "a");
}

// Mixed kinds share the mode of their plain form (7 personal, 8 enterprise), and an unknown kind
// reads as 0, like an open network. The last row holds the kinds without a mode of their own,
// which all give 255.
TEST_F(WifiBundle, SecurityModeOfTheCurrentNetwork) {
  const std::pair<int, int> table[] = {
      {wifi::kSecurityNone, 0},           {wifi::kSecurityUnknown, 0},         {wifi::kSecurityWEP, 2},
      {wifi::kSecurityWPAPersonal, 7},    {wifi::kSecurityWPAPersonalMixed, 7}, {wifi::kSecurityWPA2Personal, 9},
      {wifi::kSecurityWPAEnterprise, 8},  {wifi::kSecurityWPAEnterpriseMixed, 8}, {wifi::kSecurityWPA2Enterprise, 10},
      {wifi::kSecurityPersonal, 255},     {wifi::kSecurityDynamicWEP, 255},    {wifi::kSecurityEnterprise, 255},
  };
  addInterface("wlan0", true, true);
  for (auto [kind, mode] : table) {
    SCOPED_TRACE(kind);
    backend_->setCurrent("wlan0", current("home", kind));
    EXPECT_EQ(cwl_->MakeWirelessPropertyWithScannable(false).get("apsSecurityMode"), Value::integer(mode));
  }
}

// A powered-off interface gives null even though the backend still holds a current network for it.
// Once it is on, the property is built from that network alone, which the scan counter of 0
// confirms.
TEST_F(WifiBundle, CurrentNetworkProperty) {
  addInterface("wlan0", false, false, current("home"));
  EXPECT_TRUE(cwl_->MakeWirelessPropertyWithScannable(false).isNull());  // off
  backend_->setPower("wlan0", true, true);
  Value p = cwl_->MakeWirelessPropertyWithScannable(false);
  EXPECT_EQ(p.get("apsESSID"), data("home"));
  // The BSSID is delivered as six raw bytes, parsed from the 17-character text, and not as the
  // text itself.
  const uint8_t bssid[] = {0x00, 0x11, 0x22, 0xaa, 0xbb, 0xcc};
  EXPECT_EQ(p.get("apsBSSID"), Value::data(std::span<const uint8_t>(bssid)));
  EXPECT_EQ(p.get("apsChannel"), Value::integer(6));
  EXPECT_EQ(p.get("apsIsIBSS"), Value::boolean(false));
  EXPECT_FALSE(p.contains("apsNetwork"));
  EXPECT_EQ(backend_->counters().scans, 0);

  // With a scan: the matching record, or nothing when the access point is not seen.
  EXPECT_TRUE(cwl_->MakeWirelessPropertyWithScannable(true).isNull());
  backend_->setVisible("wlan0", {{"home", "00:11:22:aa:bb:cc", 6, -40, kWPA2, false}});
  EXPECT_TRUE(cwl_->MakeWirelessPropertyWithScannable(true).contains("apsNetwork"));

  // These bytes are valid UTF-8, so it is the character outside ASCII, not broken text, that makes
  // the answer null.
  backend_->setCurrent("wlan0", current("caf\xc3\xa9"));
  EXPECT_TRUE(cwl_->MakeWirelessPropertyWithScannable(false).isNull());  // not ASCII
}

// Unlike the SSID list, this search includes interfaces that are powered but not active, so wlan0
// counts here.
TEST_F(WifiBundle, WAC2NetworksOnEveryPoweredInterface) {
  // One device is looked for under two name forms, a 28-character prefix and a 20-character one.
  // The length of the rest counts too: after the short prefix, "110" is accepted and "110abcdef"
  // is not.
  Value prefixes = Value::array({Value::string("DIRECT-orvek-setup-00001a2b-"), Value::string("DIRECT-orvek-1a2b-0-")});
  EXPECT_TRUE(cwl_->GetExistWAC2SSIDArray(prefixes).isNull());  // no powered interface
  addInterface("wlan0", true, false);
  addInterface("wlan1", true, true);
  std::vector<wifi::Network> seen = {
      {"DIRECT-orvek-1a2b-0-110", "02:00:00:00:00:01", 6, -50, kWPA2, false},
      {"DIRECT-orvek-1a2b-0-111", "", 6, -50, wifi::securityBit(wifi::kSecurityWPAPersonal), false},  // not WPA2
      {"DIRECT-orvek-1a2b-0-110abcdef", "", 6, -50, kWPA2, false},  // short prefix, long length
      {"home", "", 6, -50, kWPA2, false},
  };
  backend_->setVisible("wlan0", seen);
  backend_->setVisible("wlan1", seen);
  Value found = cwl_->GetExistWAC2SSIDArray(prefixes);
  // One match for each interface: the same SSID seen by wlan0 and wlan1 is listed twice, not
  // merged.
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found.at(0).str(), "DIRECT-orvek-1a2b-0-110");
  EXPECT_EQ(found.at(1).str(), "DIRECT-orvek-1a2b-0-110");
  // An empty prefix list matches nothing and gives null, even with suitable networks in sight.
  EXPECT_TRUE(cwl_->GetExistWAC2SSIDArray(Value::array()).isNull());

  Value p = cwl_->MakeWirelessPropertyForWAC2Array(prefixes);
  // The count is 1 although both interfaces see the SSID, so sightings on different interfaces are
  // not added up.
  EXPECT_EQ(p.get("apsCountSSID"), Value::integer(1));
  EXPECT_EQ(p.get("apsESSID"), data("DIRECT-orvek-1a2b-0-110"));
  EXPECT_EQ(p.get("apsChannel"), Value::integer(6));
}

// Joining needs an SSID together with a BSSID or a channel. The visible network has an empty
// BSSID, so whether the channel alone is enough to match it depends on the system version.
TEST_F(WifiBundle, AssociationRules) {
  addInterface("wlan0", true, true);
  backend_->setVisible("wlan0", {{"home", "", 6, -40, kWPA2, false}});
  Value p = Value::dictionary({{"apsESSID", data("home")}, {"apsPassword", Value::string("pw")}}, plat::Mutability::Mutable);
  EXPECT_FALSE(cwl_->WirelessAssociateWithProperty(p));  // neither BSSID nor channel
  p.set("apsChannel", Value::integer(6));
  // 10.14: the hidden BSSID is matched by channel.
  EXPECT_TRUE(cwl_->WirelessAssociateWithProperty(p));
  ASSERT_EQ(backend_->associations().size(), 1u);
  EXPECT_TRUE(backend_->associations()[0].withPassword);

  // The same property and the same network are refused on 10.13, where the channel does not stand
  // in for an empty BSSID.
  useVersion("10.13");
  EXPECT_FALSE(cwl_->WirelessAssociateWithProperty(p));

  backend_->failScans("wlan0", 1);
  // Earlier steps have already joined once, so the counter is compared with a snapshot. An
  // unchanged value shows that a failed scan ends the request before any join is tried.
  int before = backend_->counters().associations;
  EXPECT_FALSE(cwl_->WirelessAssociateWithProperty(p));
  EXPECT_EQ(backend_->counters().associations, before);

  // The scanned record is used as it is, without another scan.
  Value withRecord = cwl_->MakeWirelessPropertyWithScannable(false);
  backend_->setVisible("wlan0", {{"home", "00:11:22:aa:bb:cc", 6, -40, kWPA2, false}});
  // The current network has to agree with the visible one, otherwise the next call finds no record
  // and returns null instead of a property with "apsNetwork".
  backend_->setCurrent("wlan0", current("home"));
  withRecord = cwl_->MakeWirelessPropertyWithScannable(true);
  int scans = backend_->counters().scans;
  EXPECT_TRUE(cwl_->WirelessAssociateWithProperty(withRecord));
  EXPECT_EQ(backend_->counters().scans, scans);
}

TEST_F(WifiBundle, SearchAndAdHoc) {
  addInterface("wlan0", true, true);
  // With both flags false there is nothing to look for, so the answer is false without a scan.
  EXPECT_FALSE(cwl_->IsExistESSID(data("orvek-setup-00001a2b"), false, false));
  EXPECT_EQ(backend_->counters().scans, 0);
  backend_->setVisible("wlan0", {{"orvek-setup-00001a2b", "", 11, -40, 0, true}});
  // The last field of the visible network marks it as ad hoc. The third argument admits such
  // networks and the second the ordinary ones, so the same SSID is found here and missed in the
  // next call.
  EXPECT_TRUE(cwl_->IsExistESSID(data("orvek-setup-00001a2b"), false, true));
  EXPECT_FALSE(cwl_->IsExistESSID(data("orvek-setup-00001a2b"), true, false));

  EXPECT_TRUE(cwl_->EnableIBSSWithProperty(Value::dictionary({{"apsESSID", data("orvek-setup-00001a2b")}})));
  auto st = backend_->state("wlan0");
  ASSERT_TRUE(st && st->current);
  EXPECT_TRUE(st->current->ibss);
  // The property names no channel, so the new network gets 11.
  EXPECT_EQ(st->current->channel, 11);
  EXPECT_TRUE(cwl_->WirelessDisassociate());
  EXPECT_FALSE(cwl_->WirelessDisassociate());  // nothing active now
}

TEST_F(WifiBundle, ClassMethods) {
  addInterface("wlan0", true, true, std::nullopt, {1, 6, 11});
  EXPECT_FALSE(cls_->IsPCSupport5GHz());
  // Channel 36 lies in the 5 GHz band, while 1, 6 and 11 are all in the 2.4 GHz one. A single such
  // channel is enough for a yes.
  addInterface("wlan0", true, true, std::nullopt, {1, 36});
  EXPECT_TRUE(cls_->IsPCSupport5GHz());

  EXPECT_EQ(cls_->NewInterfaceWithBSDName("nope"), nullptr);
  auto bound = cls_->NewInterfaceWithBSDName("wlan0");
  ASSERT_TRUE(bound);
  EXPECT_TRUE(bound->IsPowerOn());
  Value error;
  EXPECT_TRUE(bound->SetPower(false, &error));
  EXPECT_FALSE(bound->IsPowerOn());
  EXPECT_FALSE(bound->HasPreferredWirelessNetworks());
  // Disassociating a bound interface succeeds even when it is off and has no network, whereas
  // WirelessDisassociate on the principal instance returns false when nothing is active.
  EXPECT_TRUE(bound->Disassociate());
}

// A password in the system domain is found when it is the only one, but one in the user domain
// wins once both exist. An SSID without a password gives an answer with no entries, a null SSID
// gives null, and on 10.6.8 the answer is null although both passwords are stored.
TEST_F(WifiBundle, KeychainBySystem) {
  ASSERT_TRUE(wifi::storePassword("home", "p\xc3\xa4ss", wifi::KeychainDomain::System));
  Value found = cls_->GetPasswordFromKeyChain(data("home"));
  EXPECT_EQ(found.get("apsPassword").str(), "p\xc3\xa4ss");
  // The raw form holds five bytes for the four characters, because the second one takes two bytes
  // in UTF-8.
  EXPECT_EQ(found.get("apsPasswordRaw"), data("p\xc3\xa4ss"));  // every UTF-8 byte
  EXPECT_TRUE(cls_->HasKeychainPasswordMatchingWithESSID(data("home")));
  EXPECT_FALSE(cls_->HasKeychainPasswordMatchingWithESSID(data("caf\xc3\xa9")));
  ASSERT_TRUE(wifi::storePassword("home", "user-pw", wifi::KeychainDomain::User));
  EXPECT_EQ(cls_->GetPasswordFromKeyChain(data("home")).get("apsPassword").str(), "user-pw");
  EXPECT_EQ(cls_->GetPasswordFromKeyChain(data("other")).size(), 0u);
  EXPECT_TRUE(cls_->GetPasswordFromKeyChain(Value()).isNull());
  useVersion("10.6.8");
  EXPECT_TRUE(cls_->GetPasswordFromKeyChain(data("home")).isNull());
}

}  // namespace

namespace {

// Builds the mask of a network that offers several kinds at once. An empty list would give 0, the
// value the tests use for an open network.
constexpr uint32_t bits(std::initializer_list<int> kinds) {
  uint32_t out = 0;
  for (int k : kinds) out |= wifi::securityBit(k);
  return out;
}

// The first framework's numbering, on 10.6: a mode number per network and per interface.
TEST_F(WifiBundle, On106SecurityReadsByModeNumber) {
  useVersion("10.6.8");
  const std::pair<int, int> modes[] = {
      {wifi::kSecurityNone, 0},           {wifi::kSecurityUnknown, 0},          {wifi::kSecurityWEP, 2},
      {wifi::kSecurityWPAPersonal, 7},    {wifi::kSecurityWPA2Personal, 9},     {wifi::kSecurityDynamicWEP, 255},
      {wifi::kSecurityWPAEnterprise, 8},  {wifi::kSecurityWPA2Enterprise, 10},
  };
  addInterface("wlan0", true, true);
  for (auto [kind, mode] : modes) {
    SCOPED_TRACE(kind);
    backend_->setCurrent("wlan0", current("home", kind));
    EXPECT_EQ(cwl_->MakeWirelessPropertyWithScannable(false).get("apsSecurityMode"), Value::integer(mode));
  }

  // Enterprise networks get the same type as personal ones (2 for WPA, 3 for WPA2), and one that
  // offers both WPA and WPA2 counts as WPA2. Dynamic WEP is type 1 in the list, although it has no
  // mode of its own when in use and gives 255 above.
  struct Row {
    const char* ssid;
    uint32_t securities;
    int type;
  } rows[] = {
      {"open", 0, 0},
      {"wep", bits({wifi::kSecurityWEP}), 1},
      {"wpa", bits({wifi::kSecurityWPAPersonal}), 2},
      {"wpa2", bits({wifi::kSecurityWPA2Personal}), 3},
      {"dynwep", bits({wifi::kSecurityDynamicWEP}), 1},
      {"wpaent", bits({wifi::kSecurityWPAEnterprise}), 2},
      {"wpa2ent", bits({wifi::kSecurityWPA2Enterprise}), 3},
      {"mixed", bits({wifi::kSecurityWPAPersonal, wifi::kSecurityWPA2Personal}), 3},
  };
  std::vector<wifi::Network> seen;
  // Equal strength and distinct SSIDs keep the thinning from dropping anything, so entry i of the
  // list belongs to row i.
  for (const auto& r : rows) seen.push_back({r.ssid, "", 6, -40, r.securities, false});
  backend_->setVisible("wlan0", seen);
  Value list = cwl_->GetSSIDList(Value());
  ASSERT_EQ(list.size(), std::size(rows));
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].ssid);
    EXPECT_EQ(list.at(i).get("SecurityType"), Value::integer(rows[i].type));
    EXPECT_FALSE(list.at(i).contains("NativeSecurityType"));
  }
}

TEST_F(WifiBundle, On106TheSetUpNetworkFilterWantsModeThree) {
  Value prefixes = Value::array({Value::string("DIRECT-orvek-1a2b-0-")});
  addInterface("wlan0", true, true);
  backend_->setVisible("wlan0", {
                                    {"DIRECT-orvek-1a2b-0-110", "", 6, -40, bits({wifi::kSecurityWPA2Personal}), false},
                                    {"DIRECT-orvek-1a2b-0-111", "", 6, -40, bits({wifi::kSecurityWPAPersonal}), false},
                                    // WPA2 enterprise is mode 6 there, not 3
                                    {"DIRECT-orvek-1a2b-0-112", "", 6, -40, bits({wifi::kSecurityWPA2Enterprise}), false},
                                    {"DIRECT-orvek-1a2b-0-113", "", 6, -40, 0, false},
                                });
  useVersion("10.6.8");
  Value found = cwl_->GetExistWAC2SSIDArray(prefixes);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found.at(0).str(), "DIRECT-orvek-1a2b-0-110");
  // The same four networks give one match on 10.9 as well, so WPA2 enterprise is refused on both
  // systems.
  useVersion("10.9");
  EXPECT_EQ(cwl_->GetExistWAC2SSIDArray(prefixes).size(), 1u);
}

TEST_F(WifiBundle, On106AnAdHocNetworkTakesItsChannelFromTheProperty) {
  addInterface("wlan0", true, true);
  struct Case {
    const char* version;
    std::optional<int> channel;
    // On 10.6.8 the channel of the property is used, with 11 as the fallback when there is none.
    // From 10.7 on the property's channel is ignored: 6 and 1 both end as 11.
    int expected;
  } cases[] = {{"10.6.8", 6, 6}, {"10.6.8", std::nullopt, 11}, {"10.7", 6, 11}, {"10.14", 1, 11}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.version) + " " + std::to_string(c.channel.value_or(0)));
    useVersion(c.version);
    Value p = Value::dictionary({{"apsESSID", data("orvek-setup-00001a2b")}}, plat::Mutability::Mutable);
    if (c.channel) p.set("apsChannel", Value::integer(*c.channel));
    ASSERT_TRUE(cwl_->EnableIBSSWithProperty(p));
    EXPECT_EQ(backend_->state("wlan0")->current->channel, c.expected);
  }
}

// On 10.6 the answer follows the interface's own list: false while it is empty, true once it holds
// "home". On 10.7 the same list no longer counts, so the answer is false again.
TEST_F(WifiBundle, On106PreferredNetworksComeFromTheInterface) {
  wifi::InterfaceState s;
  s.name = "wlan0";
  s.powerOn = true;
  backend_->addInterface(s);
  useVersion("10.6.8");
  EXPECT_FALSE(cls_->NewInterfaceWithBSDName("wlan0")->HasPreferredWirelessNetworks());
  s.preferredNetworks = {"home"};
  backend_->addInterface(s);
  EXPECT_TRUE(cls_->NewInterfaceWithBSDName("wlan0")->HasPreferredWirelessNetworks());
  useVersion("10.7");
  EXPECT_FALSE(cls_->NewInterfaceWithBSDName("wlan0")->HasPreferredWirelessNetworks());
}

TEST_F(WifiBundle, KeychainPasswordIn107And109Forms) {
  ASSERT_TRUE(wifi::storePassword("home", "sys-pw", wifi::KeychainDomain::System));
  ASSERT_TRUE(wifi::storePassword("both", "sys-both", wifi::KeychainDomain::System));
  ASSERT_TRUE(wifi::storePassword("both", "user-both", wifi::KeychainDomain::User));
  // The versions lie on both sides of 10.9, where the lookup changes form. Both forms must agree
  // that the user's password wins and that a missing one gives no entries.
  for (const char* v : {"10.7.5", "10.8", "10.9", "10.14"}) {
    SCOPED_TRACE(v);
    useVersion(v);
    EXPECT_EQ(cls_->GetPasswordFromKeyChain(data("home")).get("apsPassword").str(), "sys-pw");
    EXPECT_EQ(cls_->GetPasswordFromKeyChain(data("both")).get("apsPassword").str(), "user-both");
    EXPECT_EQ(cls_->GetPasswordFromKeyChain(data("none")).size(), 0u);
  }
}

TEST_F(WifiBundle, SSIDsThatAreNotTextAreLeftOut) {
  addInterface("wlan0", true, true);
  // A lone 0xE9 at the end of a string is cut-off UTF-8, and 0xFF never occurs in UTF-8. The
  // second SSID would otherwise pass the set-up filter, having the right prefix, the accepted
  // length of 23 bytes and WPA2, so only its last byte can exclude it.
  backend_->setVisible("wlan0", {{std::string("caf\xe9", 4), "", 6, -40, 0, false},
                                 {"DIRECT-orvek-1a2b-0-11\xff", "", 6, -40, kWPA2, false},
                                 {"cafe", "", 6, -50, 0, false}});
  Value list = cwl_->GetSSIDList(Value());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list.at(0).get("SSID").str(), "cafe");
  EXPECT_EQ(cwl_->GetExistWAC2SSIDArray(Value::array({Value::string("DIRECT-orvek-1a2b-0-")})).size(), 0u);
}

}  // namespace
