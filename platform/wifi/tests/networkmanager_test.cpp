// The NetworkManager backend against python3-dbusmock's NetworkManager template.
#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <cstdlib>

#include "nm_mock.h"
#include "plat/system.h"
#include "plat/wifi.h"

using namespace plat::wifi;
using ovtest::NetworkManagerMock;

namespace {

// Runs the Wi-Fi backend against a mock daemon on the system bus and checks both sides of each
// exchange: what the backend returns, and what the mock holds or was sent. A base fixture builds
// one wireless and one wired device with five access points, then connects the backend. Two
// derived fixtures add helpers for custom access points, fresh scans and stored profiles. A
// typical test scans, hands an entry from that list to a join, then reads back the state, the
// active connections and the recorded settings. The pure conversion functions are tested without a
// mock.
constexpr const char* kWireless = "org.freedesktop.NetworkManager.Device.Wireless";
constexpr const char* kDevice = "org.freedesktop.NetworkManager.Device";
constexpr const char* kManagerPath = "/org/freedesktop/NetworkManager";
constexpr const char* kManager = "org.freedesktop.NetworkManager";
constexpr const char* kAccessPoint = "org.freedesktop.NetworkManager.AccessPoint";

// Each test gets a new mock and a new backend, so profiles, keys and call records start afresh.
// Derived fixtures inherit these devices and access points, so their scans list them too.
class NetworkManager : public ::testing::Test {
 protected:
  // The order matters: the access points need the device path that addWifiDevice returns, and the
  // backend connects only once the mock is fully populated. A failed ASSERT here makes GoogleTest
  // skip the test body, so tests may use nm_ without checking it.
  void SetUp() override {
    ASSERT_TRUE(mock_.ok()) << mock_.error();
    wlan_ = mock_.addWifiDevice("wlan0", "wlan0", NetworkManagerMock::kDisconnected);
    mock_.addEthernetDevice("eth0", "eth0", NetworkManagerMock::kActivated);
    homeAp_ = mock_.addAccessPoint(wlan_, "home", "home", "02:00:00:00:00:01", 2437, 80, NetworkManagerMock::kWpa2Psk);
    mock_.addAccessPoint(wlan_, "cafe", "cafe", "02:00:00:00:00:02", 5180, 40, NetworkManagerMock::kOpen);
    mock_.addAccessPoint(wlan_, "hidden", "", "02:00:00:00:00:03", 2412, 60, NetworkManagerMock::kWpa2Psk);
    // A second access point with the name "home" but another address and channel. Tests rely on it
    // to tell a match by name from a match by address.
    mock_.addAccessPoint(wlan_, "home2", "home", "02:00:00:00:00:04", 2462, 30, NetworkManagerMock::kWpa2Psk);
    mock_.addAccessPoint(wlan_, "six", "six", "02:00:00:00:00:05", 5975, 90, NetworkManagerMock::kWpa2Psk);
    ASSERT_TRUE(mock_.ok()) << mock_.error();
    NetworkManagerBackend::Settings s;
    // The short poll keeps waits brief, while the long timeout leaves room for a slow machine
    // before a join counts as failed.
    s.activationTimeout = std::chrono::seconds(30);
    s.pollInterval = std::chrono::milliseconds(50);
    nm_ = NetworkManagerBackend::connect(s);
    ASSERT_TRUE(nm_);
  }
  // Looks up by address because the name "home" occurs twice. The result points into the caller's
  // vector, so that vector must outlive it; an address that is not in the list gives nullptr.
  const Network* find(const std::vector<Network>& list, const std::string& bssid) {
    auto it = std::find_if(list.begin(), list.end(), [&](const Network& n) { return n.bssid == bssid; });
    return it == list.end() ? nullptr : &*it;
  }
  // Declared before nm_ on purpose: members are destroyed in reverse order, so the fixture drops
  // its backend while the mock is still there.
  NetworkManagerMock mock_;
  std::string wlan_, homeAp_;
  std::shared_ptr<NetworkManagerBackend> nm_;
};

// First in this file: the process's backend is chosen at its first use.
TEST_F(NetworkManager, WhereItRunsItIsTheDefault) {
  // Checked before the first call to backend(), so that a run with this variable set stops here
  // instead of fixing its choice of backend for the whole process.
  ASSERT_EQ(std::getenv("OV_WIFI_SCRIPT"), nullptr);
  auto b = backend();
  EXPECT_TRUE(std::dynamic_pointer_cast<NetworkManagerBackend>(b));
  EXPECT_EQ(b->interfaceNames(), std::vector<std::string>{"wlan0"});
}

TEST_F(NetworkManager, WifiDevicesAndTheirRadio) {
  EXPECT_EQ(nm_->interfaceNames(), std::vector<std::string>{"wlan0"});
  // Unlike interfaceNames, this list includes the wired device. The size is asserted before the
  // two entries are indexed, and they are expected in the order SetUp added them.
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
  // A device that exists but is not wireless gives an error, not a state with empty fields. Scan
  // and setPower treat eth0 the same way.
  EXPECT_FALSE(nm_->state("eth0"));

  ASSERT_TRUE(nm_->setPower("wlan0", false));
  // Read from the mock rather than through the backend, which shows that the power switch for
  // wlan0 is the manager's own WirelessEnabled property and not a setting of the device.
  EXPECT_FALSE(mock_.getBool(kManagerPath, kManager, "WirelessEnabled"));
  EXPECT_FALSE(nm_->state("wlan0")->powerOn);
  // With the radio off, a scan is an error. An empty list would look like a place without
  // networks.
  EXPECT_FALSE(nm_->scan("wlan0", nullptr));
  ASSERT_TRUE(nm_->setPower("wlan0", true));
  EXPECT_TRUE(nm_->state("wlan0")->powerOn);
  EXPECT_FALSE(nm_->setPower("eth0", true));

  // What the device says it can tune to.
  EXPECT_TRUE(nm_->state("wlan0")->supportedChannels.empty());  // the mock claims no band
  // The next state call must already reflect the changed property: the channel list was empty just
  // before and must now contain 36, the channel at 5180 MHz.
  mock_.setUint(wlan_, kWireless, "WirelessCapabilities", 0x100 | 0x200 | 0x400);
  auto channels = nm_->state("wlan0")->supportedChannels;
  EXPECT_NE(std::find(channels.begin(), channels.end(), 36), channels.end());
}

TEST_F(NetworkManager, TheAccessPointList) {
  // One access point's name is not text: it is left out, the others stay.
  std::string notText("caf\xe9", 4);
  // The access point is created with a plain name, then its Ssid bytes are replaced. The new name
  // ends in 0xe9, which in UTF-8 opens a three-byte sequence, so the bytes are not valid text.
  mock_.addAccessPoint(wlan_, "latin1", "x", "02:00:00:00:00:06", 2437, 50, NetworkManagerMock::kOpen);
  mock_.setBytes("/org/freedesktop/NetworkManager/AccessPoint/latin1", kAccessPoint, "Ssid", notText);
  ASSERT_TRUE(mock_.ok()) << mock_.error();
  auto list = nm_->scan("wlan0", nullptr);
  ASSERT_TRUE(list) << list.error().message;
  // SetUp added five access points and this test one more; without the two named here, four
  // remain.
  ASSERT_EQ(list->size(), 4u);  // not the 6 GHz one, not the one whose name is not text
  struct Row {
    const char* bssid;
    const char* ssid;
    int channel;
    int rssi;
    // Zero means that the securities are not compared for this row, not that none are expected.
    uint32_t securities;
  } rows[] = {
      {"02:00:00:00:00:01", "home", 6, -20,
       securityBit(kSecurityWPA2Personal) | securityBit(kSecurityPersonal) | securityBit(kSecurityWPAPersonal) |
           securityBit(kSecurityWPAPersonalMixed)},
      {"02:00:00:00:00:02", "cafe", 36, -60, securityBit(kSecurityNone)},
      {"02:00:00:00:00:03", "", 1, -40, 0},
      {"02:00:00:00:00:04", "home", 11, -70, 0},
  };
  // The expected signal is the strength minus 100: "home" was added with strength 80 and must read
  // -20, "cafe" with 40 must read -60.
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
  // Given a name, the scan returns the access points with that name, one entry per address, so
  // "home" yields two and is not merged into one.
  auto homes = nm_->scan("wlan0", &home);
  ASSERT_TRUE(homes);
  EXPECT_EQ(homes->size(), 2u);
  EXPECT_FALSE(nm_->scan("eth0", nullptr));
}

TEST_F(NetworkManager, JoinBecomesTheCurrentNetworkAndLeaveEndsIt) {
  // The list is kept in a variable because find returns pointers into it, and the joins further
  // down use it again.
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
  // The wired device was set up as activated, yet it does not count here; the one entry comes from
  // the join.
  EXPECT_EQ(mock_.activeConnections().size(), 1u);

  ASSERT_TRUE(nm_->disassociate("wlan0"));
  EXPECT_FALSE(nm_->state("wlan0")->current);
  EXPECT_TRUE(mock_.activeConnections().empty());
  EXPECT_TRUE(nm_->disassociate("wlan0"));  // nothing to leave

  // An open network needs no password; a known one (its profile made by the join) neither.
  ASSERT_TRUE(nm_->associate("wlan0", *find(list, "02:00:00:00:00:02"), nullptr));
  EXPECT_EQ(nm_->state("wlan0")->current->channel, 36);
  // The profile was made by joining the access point ending in 01 and now serves the one ending in
  // 04, so a profile belongs to the name, not the address. Channel 11 proves that the requested
  // access point was used. The device moves straight over from "cafe" without a disassociate in
  // between.
  ASSERT_TRUE(nm_->associate("wlan0", *find(list, "02:00:00:00:00:04"), nullptr));
  EXPECT_EQ(nm_->state("wlan0")->current->channel, 11);
}

TEST_F(NetworkManager, AnUnknownSecuredNetworkNeedsAPassword) {
  auto list = nm_->scan("wlan0", nullptr).value();
  // Nothing is stored for "home" in this test, so without a password there is no key to use. The
  // join must fail with a clear message and leave no active connection.
  auto joined = nm_->associate("wlan0", *find(list, "02:00:00:00:00:01"), nullptr);
  ASSERT_FALSE(joined);
  EXPECT_NE(joined.error().message.find("needs a password"), std::string::npos);
  EXPECT_TRUE(mock_.activeConnections().empty());
}

TEST_F(NetworkManager, AWrongPasswordIsAFailedJoinAndItsProfileIsNotKept) {
  // A wrong key fails the way NetworkManager does: the connection goes down and the device
  // reports a failure.
  mock_.setAccessPointKey(homeAp_, "correct horse");
  ASSERT_TRUE(mock_.ok()) << mock_.error();
  // Counted before the join and compared afterwards, so the test holds however many profiles the
  // mock starts with.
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
  // A copy of the scan result, used after its access point is gone. The second "home" is still on
  // the air, but it must not be joined in place of the address that was asked for.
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
  // An empty name and an unknown interface are both refused.
  EXPECT_FALSE(nm_->startAdHoc("wlan0", "", 11, nullptr));
  EXPECT_FALSE(nm_->startAdHoc("nope", "x", 11, nullptr));
}

TEST_F(NetworkManager, TheSavedPasswordOfAKnownNetwork) {
  // The password contains a space and a two-byte UTF-8 character; both must come back byte for
  // byte.
  mock_.addStoredNetwork("home", "s3cret p\xc3\xa4ss");
  mock_.addStoredNetwork("cafe", "");
  ASSERT_TRUE(mock_.ok()) << mock_.error();
  auto pw = nm_->savedPassword("home");
  ASSERT_TRUE(pw) << pw.error().message;
  EXPECT_EQ(*pw, "s3cret p\xc3\xa4ss");
  // A profile without a password to give and a name with no profile end in the same error code, so
  // callers need only one check for "no password known".
  EXPECT_EQ(nm_->savedPassword("cafe").error().code, kKeychainItemNotFound);
  EXPECT_EQ(nm_->savedPassword("elsewhere").error().code, kKeychainItemNotFound);

  // The password store asks it for the system's networks, after its own file.
  auto dir = plat::makeTempDirectory("nm-keychain").value();
  setKeychainPath(dir + "/keys.plist");
  // The path and the backend set here are process-wide, not part of the fixture. They are put back
  // at the end so that later tests do not use this temporary directory or this mock.
  setBackend(nm_);
  EXPECT_EQ(findPassword("home", KeychainDomain::System).value(), "s3cret p\xc3\xa4ss");
  // Passwords held by the daemon belong to the System domain, so the same name asked for in the
  // User domain is not found.
  EXPECT_EQ(findPassword("home", KeychainDomain::User).error().code, kKeychainItemNotFound);
  ASSERT_TRUE(storePassword("home", "mine", KeychainDomain::System));
  // Once the store has its own entry, that entry wins over the "home" profile, which still holds
  // the other password.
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

// Uses plain TEST because these functions only compute; no mock, bus or device is involved.
TEST(NetworkManagerNumbers, ChannelsStrengthAndSecurity) {
  // In the 2.4 GHz band the channel is (MHz - 2407) / 5, so 2437 gives 6, with 2484 as the
  // exception at 14. From 5000 MHz it is (MHz - 5000) / 5, so 5180 gives 36; 4920 counts from 4000
  // and gives 184. The 6 GHz frequencies give no channel, because their numbers would clash with
  // those of the lower bands.
  struct {
    uint32_t mhz;
    std::optional<int> channel;
  } bands[] = {{2412, 1}, {2437, 6}, {2472, 13}, {2484, 14}, {5180, 36}, {5825, 165},
               {5895, 179}, {4920, 184}, {5955, std::nullopt}, {6415, std::nullopt}, {0, std::nullopt}};
  for (const auto& b : bands) EXPECT_EQ(channelOfFrequency(b.mhz), b.channel) << b.mhz;
  // Stronger stays strictly stronger, so a thinning by strength keeps its order.
  for (int p = 0; p < 100; ++p) EXPECT_LT(rssiOfStrength(static_cast<uint8_t>(p)), rssiOfStrength(static_cast<uint8_t>(p + 1)));
  EXPECT_EQ(rssiOfStrength(0), -100);
  // Strengths above 100 are held at the value for 100, so a value out of range cannot produce a
  // signal above the top of the scale.
  EXPECT_EQ(rssiOfStrength(255), rssiOfStrength(100));

  // Each row gives the three flag words of an access point and the one security to report as in
  // use. The privacy flag alone, {1, 0, 0}, means WEP. The row with 0x400 is reported as WPA2
  // Personal, although a join to such a network uses the key management "sae".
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
      {1, 0, 0x800, kSecurityNone},  // enhanced open: encrypted, but no key to give
      {0, 0, 0x1000, kSecurityNone},
  };
  for (const auto& k : kinds) {
    EXPECT_EQ(securityInUse(k.flags, k.wpa, k.rsn), k.inUse) << k.wpa << "/" << k.rsn;
    // The single answer must also be a member of the set computed from the same flags, so the two
    // functions cannot drift apart.
    EXPECT_TRUE(securitiesOfAccessPoint(k.flags, k.wpa, k.rsn) & securityBit(k.inUse)) << k.wpa << "/" << k.rsn;
  }
  // The same key management in both words means that old and new clients are accepted, so the
  // mixed bit must be set as well.
  EXPECT_EQ(securitiesOfAccessPoint(1, 0x100, 0x100) & securityBit(kSecurityWPAPersonalMixed),
            securityBit(kSecurityWPAPersonalMixed));
  // Compared whole, not masked: although the privacy flag is set, no WEP bit may appear beside the
  // open one.
  EXPECT_EQ(securitiesOfAccessPoint(1, 0, 0x800), securityBit(kSecurityNone));

  // Type 1 is a key as it stands: 5 or 13 characters of text, or 10 or 26 hex digits. Anything
  // else is type 2: "ghijklmnop" has ten characters but they are not hex digits, and "abcd" is one
  // character short.
  struct {
    const char* key;
    uint32_t type;
  } weps[] = {{"abcde", 1}, {"abcdefghijklm", 1}, {"0123456789", 1}, {"0123456789ABCDEFabcdef0123", 1},
              {"ghijklmnop", 2}, {"abcd", 2}, {"a phrase of words", 2}, {"", 2}};
  for (const auto& w : weps) EXPECT_EQ(wepKeyType(w.key), w.type) << w.key;
}

}  // namespace

namespace {

using Lines = std::vector<std::string>;

// Splits at line breaks, keeps the order and drops empty lines, so a final line break makes no
// difference: "a\n\nb" gives "a" and "b". When no break is left, end becomes the text size and
// start moves past it, which ends the loop.
Lines lines(const std::string& text) {
  Lines out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Prefix of the mock's access point paths; the object name given to addAccessPoint follows it.
constexpr const char* kApPath = "/org/freedesktop/NetworkManager/AccessPoint/";

// Adds helpers for access points with chosen flags and for looking into stored profiles. The five
// access points of the base fixture are present here too, so names passed to addAp should differ
// from theirs if scanned is to find the new one.
class NetworkManagerJoins : public NetworkManager {
 protected:
  // An access point whose flags the test sets as NetworkManager reports them.
  std::string addAp(const std::string& name, uint32_t flags, uint32_t wpa, uint32_t rsn, uint32_t mhz = 2437) {
    // Static, so the counter runs on across the tests of one process and each access point gets a
    // new address. The addresses start at 02:00:00:00:01:10 and differ from those in SetUp in the
    // fifth byte.
    static int n = 0x10;
    char bssid[32];
    std::snprintf(bssid, sizeof bssid, "02:00:00:00:01:%02x", n++);
    std::string object = name;
    std::replace(object.begin(), object.end(), '-', '_');  // object paths take no '-'
    // Only the object name is altered. "DIRECT-printer" becomes the object DIRECT_printer but
    // keeps its hyphen as the network name.
    std::string ap = mock_.addAccessPoint(wlan_, object, name, bssid, mhz, 70, 0);
    mock_.setUint(ap, kAccessPoint, "Flags", flags);
    mock_.setUint(ap, kAccessPoint, "WpaFlags", wpa);
    mock_.setUint(ap, kAccessPoint, "RsnFlags", rsn);
    return ap;
  }
  // Makes a new scan on each call and returns a copy, so the result stays valid on its own. Where
  // names repeat, as with "home", the first entry wins. A missing name marks the test as failed
  // but does not stop it; the caller carries on with an empty Network.
  Network scanned(const std::string& ssid) {
    auto list = nm_->scan("wlan0", nullptr).value();
    for (const auto& n : list)
      if (n.ssid == ssid) return n;
    ADD_FAILURE() << "not in the list: " << ssid;
    return {};
  }
  std::vector<std::string> profilesNamed(const std::string& ssid) {
    std::vector<std::string> out;
    for (const auto& p : mock_.storedConnections())
      if (mock_.profileSettings(p).find("802-11-wireless.ssid=ay:" + ssid + "\n") != std::string::npos) out.push_back(p);
    return out;
  }
};

// What a join sends is what NetworkManager needs for that kind of network, setting by setting.
TEST_F(NetworkManagerJoins, EachKindOfNetworkGetsItsOwnSettings) {
  const Lines common = {"802-11-wireless.mode=s:infrastructure", "connection.type=s:802-11-wireless"};
  struct Case {
    const char* ssid;
    uint32_t flags, wpa, rsn;
    const char* password;
    Lines security;  // the lines beside the common ones, the SSID and the id
  } cases[] = {
      {"wpa", 1, 0x100, 0x100, "correct horse",
       {"802-11-wireless-security.key-mgmt=s:wpa-psk", "802-11-wireless-security.psk=s:correct horse"}},
      {"sae", 1, 0, 0x400, "correct horse",
       {"802-11-wireless-security.key-mgmt=s:sae", "802-11-wireless-security.psk=s:correct horse"}},
      // WEP keys of the two lengths go as keys (type 1), in text or in hex; anything else is a
      // passphrase NetworkManager hashes (type 2).
      {"wep40", 1, 0, 0, "abcde",
       {"802-11-wireless-security.key-mgmt=s:none", "802-11-wireless-security.wep-key-type=u:1",
        "802-11-wireless-security.wep-key0=s:abcde"}},
      {"wep104", 1, 0, 0, "0123456789abcdef0123456789",
       {"802-11-wireless-security.key-mgmt=s:none", "802-11-wireless-security.wep-key-type=u:1",
        "802-11-wireless-security.wep-key0=s:0123456789abcdef0123456789"}},
      {"wepphrase", 1, 0, 0, "a phrase of words",
       {"802-11-wireless-security.key-mgmt=s:none", "802-11-wireless-security.wep-key-type=u:2",
        "802-11-wireless-security.wep-key0=s:a phrase of words"}},
      {"open", 0, 0, 0, nullptr, {}},
      // Enhanced open: privacy flag and OWE key management, no key.
      {"owe", 1, 0, 0x800, nullptr, {"802-11-wireless-security.key-mgmt=s:owe"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ssid);
    std::string ap = addAp(c.ssid, c.flags, c.wpa, c.rsn);
    ASSERT_TRUE(mock_.ok()) << mock_.error();
    // Cleared in each round, so that exactly one set of settings can be expected below and is sure
    // to come from this join.
    mock_.clearRecorded();
    std::string pw = c.password ? c.password : "";
    // A null pointer, not an empty string, says that no password was given; pw exists only to have
    // something to point to.
    auto joined = nm_->associate("wlan0", scanned(c.ssid), c.password ? &pw : nullptr);
    ASSERT_TRUE(joined) << joined.error().message;
    auto sent = mock_.settingsSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "AddAndActivateConnection");
    // The expected text is built from the two common lines, three that depend on the network, and
    // those of the case: five lines for "open", eight for "wep40".
    Lines want = common;
    want.push_back(std::string("802-11-wireless.ssid=ay:") + c.ssid);
    want.push_back(std::string("connection.id=s:") + c.ssid);
    // The path of the access point itself, which ties the activation to the scanned entry and not
    // just to its name.
    want.push_back("specific-object=s:" + ap);
    want.insert(want.end(), c.security.begin(), c.security.end());
    std::sort(want.begin(), want.end());
    // Compares the full list, so an extra setting fails as surely as a missing one. Only want is
    // sorted here; the mock's text must already arrive in sorted order.
    EXPECT_EQ(lines(sent[0].text), want);
    ASSERT_TRUE(nm_->disassociate("wlan0"));
  }
}

TEST_F(NetworkManagerJoins, AnEnterpriseNetworkIsRefusedNotJoinedWithAKey) {
  addAp("corp", 1, 0, 0x200);
  ASSERT_TRUE(mock_.ok()) << mock_.error();
  Network corp = scanned("corp");
  EXPECT_EQ(corp.securities & securityBit(kSecurityWPA2Enterprise), securityBit(kSecurityWPA2Enterprise));
  // Cleared after the scan, so the empty record below shows that the refusal came before the join
  // sent the daemon a recorded call.
  mock_.clearRecorded();
  std::string pw = "a password";
  auto joined = nm_->associate("wlan0", corp, &pw);
  ASSERT_FALSE(joined);
  EXPECT_NE(joined.error().message.find("enterprise (802.1X)"), std::string::npos) << joined.error().message;
  EXPECT_TRUE(mock_.recorded().empty());
  EXPECT_TRUE(mock_.activeConnections().empty());
}

TEST_F(NetworkManagerJoins, AdHocNetworksWithAndWithoutAKey) {
  struct Case {
    const char* ssid;
    const char* password;
    Lines security;
  } cases[] = {
      {"adhoc-open", nullptr, {}},
      {"adhoc-key", "abcdefghijklm",
       {"802-11-wireless-security.key-mgmt=s:none", "802-11-wireless-security.wep-key-type=u:1",
        "802-11-wireless-security.wep-key0=s:abcdefghijklm"}},
  };
  // The second round starts while the first ad hoc network is still up, so starting one must also
  // work as a replacement for another.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ssid);
    mock_.clearRecorded();
    std::string pw = c.password ? c.password : "";
    ASSERT_TRUE(nm_->startAdHoc("wlan0", c.ssid, 11, c.password ? &pw : nullptr));
    auto sent = mock_.settingsSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "AddAndActivateConnection2");
    // Ad hoc profiles carry more than joins do: a fixed band and channel, link-local addressing
    // because no router hands out addresses, and no autoconnect. They are volatile, and the
    // specific object is "/" because there is no access point to name.
    Lines want = {"802-11-wireless.band=s:bg",
                  "802-11-wireless.channel=u:11",
                  "802-11-wireless.mode=s:adhoc",
                  std::string("802-11-wireless.ssid=ay:") + c.ssid,
                  "connection.autoconnect=b:false",
                  std::string("connection.id=s:") + c.ssid,
                  "connection.type=s:802-11-wireless",
                  "ipv4.method=s:link-local",
                  "options.persist=s:volatile",
                  "specific-object=s:/"};
    want.insert(want.end(), c.security.begin(), c.security.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(lines(sent[0].text), want);
    auto st = nm_->state("wlan0");
    ASSERT_TRUE(st && st->current);
    EXPECT_EQ(st->current->security, c.password ? kSecurityWEP : kSecurityNone);
  }
}

// A current network on an access point we leave out is no usable network, not an open one.
TEST_F(NetworkManagerJoins, ACurrentNetworkOnA6GHzAccessPointIsNoUsableNetwork) {
  std::string profile = mock_.addStoredNetwork("six", "s3cret");
  // Activated through the mock, because the backend's own scan leaves this access point out and so
  // offers no entry to join.
  mock_.activate(profile, wlan_, std::string(kApPath) + "six");
  ASSERT_TRUE(mock_.ok()) << mock_.error();
  // Confirms the starting point: without it, an empty current network could simply mean that the
  // activation never happened.
  ASSERT_EQ(mock_.getObject(wlan_, kWireless, "ActiveAccessPoint"), std::string(kApPath) + "six");
  auto st = nm_->state("wlan0");
  ASSERT_TRUE(st);
  // The two fields are independent: the connection is up, so the service is active, while no
  // network is reported as current.
  EXPECT_TRUE(st->serviceActive);
  EXPECT_FALSE(st->current);
}

// The scan waits for NetworkManager's LastScan to move on: what the scan found is in the answer.
TEST_F(NetworkManagerJoins, AScanAnswersWhatTheNewScanFound) {
  std::string late = addAp("late", 0, 0, 0);
  // Holds the access point back until a scan has run. An answer taken from the list as it stood
  // before the scan would miss it.
  mock_.deferAccessPoint(wlan_, late);
  ASSERT_TRUE(mock_.ok()) << mock_.error();
  auto list = nm_->scan("wlan0", nullptr);
  ASSERT_TRUE(list);
  EXPECT_TRUE(std::any_of(list->begin(), list->end(), [](const Network& n) { return n.ssid == "late"; }));
}

}  // namespace

namespace {

// Adds nothing to its base; it gives the tests about which profiles remain afterwards a suite name
// of their own.
class NetworkManagerProfiles : public NetworkManagerJoins {};

// The end of every set-up rejoins the home network with its password: one profile, not a pile.
TEST_F(NetworkManagerProfiles, ASecuredNetworkRejoinedThreeTimesKeepsOneProfile) {
  std::string pw = "correct horse";
  for (int i = 0; i < 3; ++i) {
    auto joined = nm_->associate("wlan0", scanned("home"), &pw);
    ASSERT_TRUE(joined) << i << ": " << joined.error().message;
    ASSERT_TRUE(nm_->disassociate("wlan0"));
  }
  auto profiles = profilesNamed("home");
  ASSERT_EQ(profiles.size(), 1u);
  EXPECT_NE(mock_.profileSettings(profiles[0]).find("802-11-wireless-security.psk=s:correct horse"), std::string::npos);
  // The record is not cleared between the rounds, so a count of one covers all three joins: the
  // second and third activated the stored profile without sending settings.
  EXPECT_EQ(mock_.settingsSent().size(), 1u);  // the key went out once, with the first join
}

// A new password is tried on a profile of its own; the stored key changes only once it worked.
TEST_F(NetworkManagerProfiles, AMistypedPasswordNeverOverwritesAWorkingKey) {
  std::string stored = mock_.addStoredNetwork("home", "old key");
  mock_.setAccessPointKey(homeAp_, "new key");
  ASSERT_TRUE(mock_.ok()) << mock_.error();
  std::string typo = "new kye";
  ASSERT_FALSE(nm_->associate("wlan0", scanned("home"), &typo));
  // Compares the path, not just the number: the profile that remains must be the original one,
  // with its old key untouched.
  EXPECT_EQ(profilesNamed("home"), std::vector<std::string>{stored});
  EXPECT_NE(mock_.profileSettings(stored).find("psk=s:old key"), std::string::npos);

  std::string right = "new key";
  auto joined = nm_->associate("wlan0", scanned("home"), &right);
  ASSERT_TRUE(joined) << joined.error().message;
  auto profiles = profilesNamed("home");
  // One profile must remain, holding the new key. The test does not fix whether that is the old
  // object or a new one, so its path is not compared.
  ASSERT_EQ(profiles.size(), 1u);
  const std::string text = mock_.profileSettings(profiles[0]);
  EXPECT_NE(text.find("psk=s:new key"), std::string::npos) << text;
  EXPECT_EQ(text.find("autoconnect"), std::string::npos) << text;  // a home network comes back by itself
  // It stays stored after the connection goes down (it is no longer volatile).
  ASSERT_TRUE(nm_->disassociate("wlan0"));
  EXPECT_EQ(profilesNamed("home").size(), 1u);
  // The same key again reuses it.
  mock_.clearRecorded();
  ASSERT_TRUE(nm_->associate("wlan0", scanned("home"), &right));
  EXPECT_TRUE(mock_.settingsSent().empty());
}

// A printer's set-up network: a profile that does not autoconnect and that goes at the run's end.
TEST_F(NetworkManagerProfiles, ASetUpNetworkLeavesNothingBehind) {
  std::string printer = addAp("DIRECT-printer", 1, 0, 0x100);
  ASSERT_TRUE(mock_.ok()) << mock_.error();
  std::string pw = "passphrase0123456";
  mock_.clearRecorded();
  // The last argument makes the difference: an ordinary join goes out as AddAndActivateConnection,
  // this one as AddAndActivateConnection2, which also carries options such as persist.
  ASSERT_TRUE(nm_->associate("wlan0", scanned("DIRECT-printer"), &pw, JoinKind::SetupNetwork));
  auto sent = mock_.settingsSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "AddAndActivateConnection2");
  auto got = lines(sent[0].text);
  for (const char* want : {"connection.autoconnect=b:false", "options.persist=s:volatile"})
    EXPECT_NE(std::find(got.begin(), got.end(), want), got.end()) << want;
  EXPECT_EQ(profilesNamed("DIRECT-printer").size(), 1u);
  // Called while the connection is still up, so it must take down the connection as well as remove
  // the profile.
  nm_->forgetSetupNetworks();
  EXPECT_TRUE(profilesNamed("DIRECT-printer").empty());
  EXPECT_TRUE(mock_.activeConnections().empty());

  // A failed join leaves nothing either, nor does an ad hoc network once it is left.
  mock_.setAccessPointKey(printer, "another passphrase");
  EXPECT_FALSE(nm_->associate("wlan0", scanned("DIRECT-printer"), &pw, JoinKind::SetupNetwork));
  EXPECT_TRUE(profilesNamed("DIRECT-printer").empty());
  ASSERT_TRUE(nm_->startAdHoc("wlan0", "orvek-setup-00001a2b", 11, nullptr));
  EXPECT_EQ(profilesNamed("orvek-setup-00001a2b").size(), 1u);
  ASSERT_TRUE(nm_->disassociate("wlan0"));
  EXPECT_TRUE(profilesNamed("orvek-setup-00001a2b").empty());
  // Started again to cover the other way out: this time the network is not left first, and the
  // clean-up call alone must remove it.
  ASSERT_TRUE(nm_->startAdHoc("wlan0", "orvek-setup-00001a2b", 11, nullptr));
  nm_->forgetSetupNetworks();
  EXPECT_TRUE(profilesNamed("orvek-setup-00001a2b").empty());
  // An ad hoc network that does not come up leaves nothing either ("/": the one without an
  // access point takes this key alone).
  mock_.setAccessPointKey("/", "a key it was not given");
  EXPECT_FALSE(nm_->startAdHoc("wlan0", "orvek-setup-00001a2b", 11, nullptr));
  EXPECT_TRUE(profilesNamed("orvek-setup-00001a2b").empty());
}

// Leaving a network must not let the daemon autoconnect the device to another stored network.
TEST_F(NetworkManagerProfiles, LeavingANetworkBlocksAutoconnect) {
  // The stored "home" is the candidate the daemon could switch to. The test joins "cafe" so that
  // leaving it gives autoconnect a reason to act.
  mock_.addStoredNetwork("home", "s3cret");
  mock_.setAutoconnect(true);
  ASSERT_TRUE(mock_.ok()) << mock_.error();
  ASSERT_TRUE(nm_->associate("wlan0", scanned("cafe"), nullptr));
  ASSERT_TRUE(nm_->disassociate("wlan0"));
  auto st = nm_->state("wlan0");
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->current);
  EXPECT_TRUE(mock_.activeConnections().empty());
  auto calls = mock_.recorded();
  // Checks how the network was left, not just the result: Disconnect acts on the device and keeps
  // it from autoconnecting, while DeactivateConnection ends just the one connection.
  EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [](const auto& c) { return c.method == "Disconnect"; }));
  EXPECT_TRUE(std::none_of(calls.begin(), calls.end(), [](const auto& c) { return c.method == "DeactivateConnection"; }));
}

// The mock does autoconnect after a plain deactivation, so the test above means something.
TEST_F(NetworkManagerProfiles, TheMockAutoconnectsAfterADeactivation) {
  mock_.addStoredNetwork("home", "s3cret");
  mock_.setAutoconnect(true);
  ASSERT_TRUE(nm_->associate("wlan0", scanned("cafe"), nullptr));
  auto active = mock_.activeConnections();
  ASSERT_EQ(active.size(), 1u);
  // A bus connection of the test's own, because the backend leaves networks by Disconnect and so
  // cannot produce this case.
  sd_bus* bus = nullptr;
  ASSERT_GE(sd_bus_open_system(&bus), 0);
  ASSERT_GE(sd_bus_call_method(bus, "org.freedesktop.NetworkManager", kManagerPath, kManager, "DeactivateConnection",
                               nullptr, nullptr, "o", active[0].c_str()),
            0);
  sd_bus_flush_close_unref(bus);
  auto st = nm_->state("wlan0");
  ASSERT_TRUE(st && st->current);
  EXPECT_EQ(st->current->ssid, "home");
}

// A query reads the stored profiles once, however many entries ask about their passwords.
TEST_F(NetworkManagerProfiles, StoredProfilesAreReadOncePerQuery) {
  for (const char* ssid : {"home", "cafe", "office", "attic"}) mock_.addStoredNetwork(ssid, "pw");
  // Uses the stored profile, so no fifth one appears and the counts below stay at four. The
  // counters are cleared only after this join.
  ASSERT_TRUE(nm_->associate("wlan0", scanned("home"), nullptr));
  mock_.clearCallCounts();
  ASSERT_TRUE(nm_->state("wlan0"));
  EXPECT_EQ(mock_.callCount("ListConnections"), 1u);
  EXPECT_EQ(mock_.callCount("GetSettings"), 4u);
  mock_.clearCallCounts();
  {
    // While this object lives, the profiles are read once and shared. Four password questions and
    // one state call then cost one ListConnections and four GetSettings, one per profile.
    StoredProfilesOnce once;
    for (const char* ssid : {"home", "cafe", "office", "nowhere"}) (void)nm_->savedPassword(ssid);
    (void)nm_->state("wlan0");
  }
  EXPECT_EQ(mock_.callCount("ListConnections"), 1u);
  EXPECT_EQ(mock_.callCount("GetSettings"), 4u);
  // Secrets are fetched only for names that are asked about and have a profile: "home", "cafe" and
  // "office". "nowhere" has no profile, and nobody asks about "attic".
  EXPECT_EQ(mock_.callCount("GetSecrets"), 3u);
  // Outside the scope every question reads them again.
  mock_.clearCallCounts();
  (void)nm_->savedPassword("home");
  EXPECT_EQ(mock_.callCount("ListConnections"), 1u);
}

}  // namespace
