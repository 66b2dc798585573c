// The shared Wi-Fi state's capability check, reason by reason, over the built Wi-Fi bundle.
#include <gtest/gtest.h>
#include <net/if.h>

#include "kxsf/airport.h"
#include "kxsf/os_version.h"
#include "plat/netconfig.h"
#include "plat/system.h"
#include "plat/wifi.h"

namespace {

using plat::Value;
namespace wifi = plat::wifi;
namespace nc = plat::netconfig;
constexpr unsigned kUp = IFF_UP | IFF_RUNNING;

Value data(std::string_view s) { return Value::data(s); }

// Builds a private machine for each test: a temporary system root, a keychain file inside it, and
// one powered wlan0 that alone holds an address, on version 10.14. An open network passes the
// capability check in this state, so a test can change one condition and attribute the result to
// it.
class CablelessCapability : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = plat::makeTempDirectory("kxsf-airport");
    // ASSERT leaves SetUp on failure, so the dereference below is reached only with a directory.
    ASSERT_TRUE(d);
    root_ = *d;
    // Saved before the root is replaced, because TearDown has to put it back for tests that run
    // later in the same process.
    oldRoot_ = plat::systemRoot();
    plat::setSystemRoot(root_);
    wifi::setKeychainPath(root_ + "/keychain.plist");
    backend_ = std::make_shared<wifi::ScriptedBackend>();
    wifi::InterfaceState s;
    s.name = "wlan0";
    s.powerOn = s.serviceActive = true;
    backend_->addInterface(s);
    wifi::setBackend(backend_);
    KXSFAirPort::SetPlugInsFolderForTesting(std::string(KXSF_BUNDLE_PATH) + "/Contents/PlugIns");
    auto w = plat::Bundle::open(std::string(KXSF_BUNDLE_PATH) + "/Contents/PlugIns/KXSFCWL.bundle");
    ASSERT_TRUE(w && (*w)->load());
    // Must be set before runsOn is called below, since runsOn calls through this pointer.
    resetBundle_ = reinterpret_cast<void (*)()>((*w)->symbol("KXSFCWL_ResetForTesting"));
    runsOn("10.14");
    addresses(true, false);
  }
  // Undoes the process-wide settings. The temporary tree goes last, when neither the keychain path
  // nor the system root points into it any more.
  void TearDown() override {
    KXSFAirPort::SetPlugInsFolderForTesting("");
    nc::setInterfaceSourceForTesting({});
    wifi::setBackend(nullptr);
    wifi::setKeychainPath("");
    plat::setSystemRoot(oldRoot_);
    KXSFResetOSVersionForTesting();
    resetBundle_();
    (void)plat::removeTree(root_);
  }
  // The version is written before the two resets, so whatever is read after them comes from the
  // new value. Tests call this before constructing the KXSFAirPort they examine.
  void runsOn(const char* v) {
    ASSERT_TRUE(plat::writeProductVersion(v));
    KXSFResetOSVersionForTesting();
    resetBundle_();
  }
  void addresses(bool wifiAddressed, bool ethernetAddressed) {
    std::vector<nc::InterfaceAddress> list;
    if (ethernetAddressed) list.push_back(nc::makeInterfaceAddress("kxe0", 2, kUp, "192.168.7.2", "255.255.255.0"));
    if (wifiAddressed) list.push_back(nc::makeInterfaceAddress("wlan0", 3, kUp, "192.168.8.3", "255.255.255.0"));
    // The lambda holds its own copy of the list, because it is called after this function has
    // returned.
    nc::setInterfaceSourceForTesting([list] { return plat::Result<std::vector<nc::InterfaceAddress>>(list); });
  }
  // The defaults describe a secured infrastructure network with a BSSID; the cases pass mode 0 for
  // an open one. With bssid false the key is left out altogether, not set to an empty value.
  static Value property(std::string_view ssid, int mode = 9, bool ibss = false, bool bssid = true) {
    Value p = Value::dictionary();
    p.set("apsESSID", data(ssid));
    p.set("apsSecurityMode", Value::integer(mode));
    p.set("apsIsIBSS", Value::boolean(ibss));
    p.set("apsChannel", Value::integer(6));
    const uint8_t b[6] = {0, 0x11, 0x22, 0x33, 0x44, 0x55};
    if (bssid) p.set("apsBSSID", Value::data(std::span<const uint8_t>(b)));
    return p;
  }
  // The reason the check gives, "pass" when it passes, "" when it fails without an error.
  static std::string reason(KXSFAirPort& a, const Value& p, const Value& hw, Value* valueOut = nullptr) {
    Value error;
    // The third argument follows from hw, so passing a null hw both withholds the hardware type
    // and turns that flag off.
    if (a.CheckCablelessSetupCapabilityWithWirelessProperty(p, hw, !hw.isNull(), &error)) return "pass";
    if (!error) return "";
    EXPECT_EQ(error.get("Domain").str(), "KXSFErrorDomain");
    EXPECT_EQ(error.get("Code"), Value::integer(1));
    const auto& info = error.get("UserInfo").entries();
    EXPECT_EQ(info.size(), 1u);
    // The EXPECT above records a failure but carries on, so this test keeps begin() from being
    // read on an empty map.
    if (info.empty()) return "?";
    if (valueOut) *valueOut = info.begin()->second;
    return info.begin()->first;
  }

  std::string root_, oldRoot_;
  std::shared_ptr<wifi::ScriptedBackend> backend_;
  void (*resetBundle_)() = nullptr;
};

// Runs the check over a table in which each failing row names one reason and the value reported
// with it. A single KXSFAirPort serves all rows, so the results differ by property and hardware
// type alone.
TEST_F(CablelessCapability, ReasonsInOrder) {
  // Only this name has a password, which is what separates the "stored" row from the "home" row;
  // their properties are otherwise the same.
  ASSERT_TRUE(wifi::storePassword("stored", "pw", wifi::KeychainDomain::User));
  Value none;
  Value hw = Value::string("1A2B");
  KXSFAirPort a;
  // Without a completed set-up the check fails with no error, and every reason below would come
  // back as an empty string.
  ASSERT_TRUE(a.IsSetupCompleted());
  struct Case {
    const char* name;
    Value property, hw;
    const char* reason;
    // The state the check found, not a verdict: a missing password is reported as
    // HasKeychainPassword false, an ad hoc network as IsIBSSEnabled true.
    bool value;
  };
  const Case cases[] = {
      {"no BSSID from 10.14 is fine", property("open", 0, false, false), none, "pass", false},
      {"not ASCII", property("caf\xc3\xa9"), none, "IsESSIDNotASCIIString", true},
      {"Wi-Fi Direct", property("DIRECT-ab-tv", 0), none, "IsIllegalWirelessProperty", true},
      {"the printer's own WAC2 network", property("DIRECT-orvek-1a2b-0-110", 0), hw, "IsIllegalWirelessProperty", true},
      {"ad hoc", property("adhoc", 0, true), none, "IsIBSSEnabled", true},
      {"open", property("open", 0), none, "pass", false},
      {"secured with a stored password", property("stored"), none, "pass", false},
      {"secured without", property("home"), none, "HasKeychainPassword", false},
      {"missing keys", Value::dictionary({{"apsESSID", data("x")}}), none, "IsIllegalWirelessProperty", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Value v;
    EXPECT_EQ(reason(a, c.property, c.hw, &v), c.reason);
    // A pass leaves v untouched, so there is a value to compare only for failures. The std::string
    // makes this a comparison of text, not of pointers.
    if (std::string(c.reason) != "pass") {
      EXPECT_EQ(v, Value::boolean(c.value));
    }
  }
  // With the printer's ad hoc set-up network in range.
  backend_->setVisible("wlan0", {{"orvek-setup-00001a2b", "", 11, -40, 0, true}});
  // The visible name ends in 1A2B padded to eight digits, 00001a2b. The next call leaves the
  // hardware type out and passes with the same network still in range.
  EXPECT_EQ(reason(a, property("open", 0), hw), "IsExistIBSS");
  EXPECT_EQ(reason(a, property("open", 0), none), "pass");
}

// The property without a BSSID is the one that passes on 10.14 in ReasonsInOrder, so only the
// version accounts for the refusal.
TEST_F(CablelessCapability, BSSIDRequiredBefore1014) {
  runsOn("10.13.6");
  KXSFAirPort a;
  EXPECT_EQ(reason(a, property("open", 0, false, false), Value()), "IsIllegalWirelessProperty");
  EXPECT_EQ(reason(a, property("open", 0), Value()), "pass");
}

// Each block changes the machine before constructing its own KXSFAirPort, so no object carries
// over what an earlier one found.
TEST_F(CablelessCapability, SnapshotReasons) {
  {
    addresses(false, true);
    KXSFAirPort a;
    Value v;
    EXPECT_EQ(reason(a, property("open", 0), Value(), &v), "IsNetworkEnabled");
    EXPECT_EQ(v, Value::boolean(false));
  }
  {
    addresses(true, true);
    KXSFAirPort a;
    // Wi-Fi and Ethernet both hold an address here; Wi-Fi alone is the passing baseline.
    EXPECT_EQ(reason(a, property("open", 0), Value()), "HasEnableMultiNIC");
  }
  {
    // The temporary root has no KXSFCWL.bundle. The check then fails without an error, which
    // reason() returns as an empty string. TearDown resets the folder.
    KXSFAirPort::SetPlugInsFolderForTesting(root_);  // no Wi-Fi bundle: not set up
    KXSFAirPort a;
    EXPECT_FALSE(a.IsSetupCompleted());
    EXPECT_EQ(a.AirPortBundleKind(), 0);
    EXPECT_EQ(reason(a, property("open", 0), Value()), "");
  }
}

// Asks for the same stored items under 10.6.8 and then 10.9. The inner block ends the first
// object's life before the version changes.
TEST_F(CablelessCapability, KeychainBeforeAndFrom107) {
  ASSERT_TRUE(wifi::storePassword("home", "caf\xc3\xa9", wifi::KeychainDomain::User));
  // Stored in the System domain, while "home" is in the User domain; the lookups below find both.
  ASSERT_TRUE(wifi::storePassword("plain", "pw", wifi::KeychainDomain::System));
  runsOn("10.6.8");
  {
    KXSFAirPort a;
    // The older search answers the bytes only when they read as ASCII.
    Value nonAscii = a.GetKeychainPasswordWithESSID(data("home"));
    EXPECT_EQ(nonAscii.size(), 0u);
    Value plain = a.GetKeychainPasswordWithESSID(data("plain"));
    EXPECT_EQ(plain.get("apsPassword").str(), "pw");
    EXPECT_EQ(plain.get("apsPasswordRaw"), data("pw"));
    EXPECT_TRUE(a.HasKeychainPasswordWithESSID(data("plain")));
    EXPECT_TRUE(a.GetKeychainPasswordInAttributes(Value()).isNull());
    // An item is an item, whatever its password holds.
    EXPECT_TRUE(a.HasKeychainPasswordWithESSID(data("home")));
    ASSERT_TRUE(wifi::storePassword("empty", "", wifi::KeychainDomain::User));
    EXPECT_TRUE(a.HasKeychainPasswordWithESSID(data("empty")));
    EXPECT_FALSE(a.HasKeychainPasswordWithESSID(data("none")));
  }
  runsOn("10.9");
  KXSFAirPort a;
  // The same item that gave an empty answer under 10.6.8 now returns its raw bytes.
  EXPECT_EQ(a.GetKeychainPasswordWithESSID(data("home")).get("apsPasswordRaw"), data("caf\xc3\xa9"));
  EXPECT_TRUE(a.HasKeychainPasswordWithESSID(data("home")));
  EXPECT_FALSE(a.HasKeychainPasswordWithESSID(data("none")));
}

TEST_F(CablelessCapability, RequireAdministratorFlags) {
  wifi::InterfaceState s;
  s.name = "wlan0";
  s.powerOn = true;
  // The flag concerns who may switch Wi-Fi on or off; the last expectation shows that the
  // interface still counts as supported.
  s.configuration = Value::dictionary({{"RequireAdminPowerToggle", Value::boolean(true)}});
  backend_->addInterface(s);
  KXSFAirPort a;
  EXPECT_TRUE(a.IsRequireAdminForAirPortControl());
  EXPECT_TRUE(a.IsSupported());
}

TEST_F(CablelessCapability, SetUpNetworkTakesItsPasswordFromTheKeychain) {
  ASSERT_TRUE(wifi::storePassword("home", "pw", wifi::KeychainDomain::User));
  KXSFAirPort a;
  a.AddPasswordInCablelessSetupWirelessPropertyFromKeychain();  // nothing running: nothing added
  EXPECT_EQ(a.CablelessSetupWirelessProperty().size(), 0u);
  // The network name in this property selects the keychain item. The password is then added in two
  // forms, as text and as raw bytes.
  a.SetCablelessSetupWirelessProperty(property("home"));
  a.AddPasswordInCablelessSetupWirelessPropertyFromKeychain();
  Value p = a.CablelessSetupWirelessProperty();
  EXPECT_EQ(p.get("apsPassword").str(), "pw");
  EXPECT_EQ(p.get("apsPasswordRaw"), data("pw"));
  EXPECT_EQ(a.ErrorLevel(), 1);
}

TEST_F(CablelessCapability, MonitorStartsOnTheCallersLoop) {
  KXSFAirPort a;
  EXPECT_FALSE(a.IsMonitoringNetworkInterfaceState());
  EXPECT_TRUE(a.StartMonitoringForNetworkInterfaceState());
  EXPECT_TRUE(a.IsMonitoringNetworkInterfaceState());
  // A second start is refused while monitoring is already running.
  EXPECT_FALSE(a.StartMonitoringForNetworkInterfaceState());
}

// Needs no fixture, since the error is built by a static method from its arguments alone.
TEST(CablelessSetupError, DomainLevelAndOneReason) {
  Value e = KXSFAirPort::MakeCablelessSetupErrorWithLevel(3, "IsIBSSEnabled", Value::boolean(true));
  EXPECT_EQ(e.get("Domain").str(), "KXSFErrorDomain");
  EXPECT_EQ(e.get("Code"), Value::integer(3));
  EXPECT_EQ(e.get("UserInfo").get("IsIBSSEnabled"), Value::boolean(true));
  // UserInfo needs both a key and a value; when either is null the entry is absent, not an empty
  // dictionary.
  EXPECT_FALSE(KXSFAirPort::MakeCablelessSetupErrorWithLevel(2, nullptr, Value::boolean(true)).contains("UserInfo"));
  EXPECT_FALSE(KXSFAirPort::MakeCablelessSetupErrorWithLevel(2, "k", Value()).contains("UserInfo"));
}

}  // namespace
