/*
 * Checks the scripted Wi-Fi backend and the password store. The backend tests build a small world,
 * by calls or from a property list, and compare scans, state, joins and counters with it. The
 * store tests run in a fresh temporary folder and change modes, owners and environment variables
 * to see when the store answers, finds nothing or refuses. The backend, the store's path and the
 * environment belong to the whole process, so tests that change them put them back.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <thread>

#include "plat/plist.h"
#include "plat/system.h"
#include "plat/wifi.h"

using namespace plat::wifi;
// A network lists its securities as a bit mask, while a current network holds one plain kSecurity
// value. This is the mask form.
constexpr uint32_t kWPA2Bit = securityBit(kSecurityWPA2Personal);

namespace {

// The common world: "home" on channel 6 with WPA2 and "cafe" on channel 36 with an empty security
// mask. Tests rely on there being exactly two networks.
void fill(ScriptedBackend& b) {
  InterfaceState s;
  s.name = "wlan0";
  s.powerOn = true;
  s.serviceActive = true;
  b.addInterface(s);
  b.setVisible("wlan0", {Network{"home", "00:11:22:33:44:55", 6, -40, securityBit(kSecurityWPA2Personal), false},
                         Network{"cafe", "", 36, -70, 0, false}});
}

TEST(ScriptedBackend, ScanFiltersBySsidAndUsesUpScriptedFailures) {
  ScriptedBackend b;
  fill(b);
  std::string cafe = "cafe";
  // The filter is a pointer, where null means all networks. Channel 36 shows that the right one of
  // the two was kept.
  auto one = b.scan("wlan0", &cafe);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].channel, 36);

  // The next two scans fail whatever they ask for, and the third works again.
  b.failScans("wlan0", 2);
  EXPECT_FALSE(b.scan("wlan0", nullptr));
  EXPECT_FALSE(b.scan("wlan0", nullptr));
  auto all = b.scan("wlan0", nullptr);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2u);
  // Failed scans count too: one filtered, two failed and one full scan make 4.
  EXPECT_EQ(b.counters().scans, 4);
}

TEST(ScriptedBackend, PowerOffEndsServiceAndScans) {
  ScriptedBackend b;
  fill(b);
  ASSERT_TRUE(b.setPower("wlan0", false));
  auto st = b.state("wlan0");
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->powerOn);
  // Service was active in fill(), so switching the power off must have ended it.
  EXPECT_FALSE(st->serviceActive);
  EXPECT_FALSE(b.scan("wlan0", nullptr));
  EXPECT_FALSE(b.state("nope"));
}

TEST(ScriptedBackend, AssociationBecomesCurrentAndKeepsNoPassword) {
  ScriptedBackend b;
  fill(b);
  Network n{"home", "00:11:22:33:44:55", 6, -40, securityBit(kSecurityWPA2Personal), false};
  std::string pw = "secret-pass";
  ASSERT_TRUE(b.associate("wlan0", n, &pw));
  auto st = b.state("wlan0");
  ASSERT_TRUE(st && st->current);
  EXPECT_EQ(st->current->ssid, "home");
  // The mask given to associate has turned into the single security value in the current network.
  EXPECT_EQ(st->current->security, kSecurityWPA2Personal);
  ASSERT_EQ(b.associations().size(), 1u);
  // The record tells only whether a password was passed.
  EXPECT_TRUE(b.associations()[0].withPassword);

  b.setAssociationResult(false);
  EXPECT_FALSE(b.associate("wlan0", n, nullptr));
}

// Two of the three steps leave a set-up network behind: the join marked SetupNetwork and the ad
// hoc network. The later join of "home" neither adds to that count nor clears it.
TEST(ScriptedBackend, SetUpNetworksAreCountedUntilForgotten) {
  ScriptedBackend b;
  InterfaceState st;
  st.name = "wlan0";
  st.powerOn = true;
  b.addInterface(st);
  Network printer{"DIRECT-printer", "02:00:00:00:00:09", 6, -40, securityBit(kSecurityWPA2Personal), false};
  std::string pw = "passphrase";
  ASSERT_TRUE(b.associate("wlan0", printer, &pw, JoinKind::SetupNetwork));
  ASSERT_TRUE(b.startAdHoc("wlan0", "orvek-setup-00001a2b", 11, nullptr));
  Network home{"home", "02:00:00:00:00:01", 1, -50, securityBit(kSecurityNone), false};
  ASSERT_TRUE(b.associate("wlan0", home, nullptr));
  EXPECT_EQ(b.setupNetworksLeft(), 2);
  auto joins = b.associations();
  // The ad hoc network is not an association, so only two joins are listed. The second was made
  // without a kind and shows that Home is the default.
  ASSERT_EQ(joins.size(), 2u);
  EXPECT_EQ(joins[0].kind, JoinKind::SetupNetwork);
  EXPECT_EQ(joins[1].kind, JoinKind::Home);
  b.forgetSetupNetworks();
  EXPECT_EQ(b.setupNetworksLeft(), 0);
  // This counts calls of forgetSetupNetworks, not networks: one call removed two.
  EXPECT_EQ(b.counters().setupForgets, 1);
}

TEST(WifiBackend, DefaultHasNoInterfacesAndInstalledOneIsShared) {
  // Another test or the environment may have installed a backend already, so the default is
  // restored first, and again at the end for the tests that follow.
  setBackend(nullptr);
  EXPECT_TRUE(backend()->interfaceNames().empty());
  auto b = std::make_shared<ScriptedBackend>();
  fill(*b);
  setBackend(b);
  EXPECT_EQ(backend()->interfaceNames(), std::vector<std::string>{"wlan0"});
  setBackend(nullptr);
}

// Gives each test a store of its own, so none sees another's passwords.
class WifiPasswordStore : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = plat::makeTempDirectory("wifi-keychain");
    ASSERT_TRUE(d);
    dir_ = *d;
    // The "sub" folder does not exist yet; the first storePassword has to create it.
    setKeychainPath(dir_ + "/sub/keys.plist");
  }
  void TearDown() override {
    setKeychainPath("");
    (void)plat::removeTree(dir_);
  }
  std::string dir_;
};

TEST_F(WifiPasswordStore, StoresPrivatelyAndFindsByDomain) {
  // The length is needed because of the zero byte inside: without it the string would end after 5
  // of the 7 bytes, and the test would no longer cover such names.
  std::string ssid("caf\xc3\xa9\x00x", 7);  // any bytes
  ASSERT_TRUE(storePassword(ssid, "p\xc3\xa4ss", KeychainDomain::System));
  struct stat st {};
  ASSERT_EQ(::stat(keychainPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto sys = findPassword(ssid, KeychainDomain::System);
  ASSERT_TRUE(sys);
  EXPECT_EQ(*sys, "p\xc3\xa4ss");
  // The same SSID in the other domain is a separate item, so the System password must not turn up
  // here.
  auto user = findPassword(ssid, KeychainDomain::User);
  ASSERT_FALSE(user);
  EXPECT_EQ(user.error().code, kKeychainItemNotFound);

  ASSERT_TRUE(removePassword(ssid, KeychainDomain::System));
  EXPECT_EQ(findPassword(ssid, KeychainDomain::System).error().code, kKeychainItemNotFound);
}

TEST_F(WifiPasswordStore, RefusesAFileOthersCanRead) {
  ASSERT_TRUE(storePassword("home", "pw", KeychainDomain::User));
  ASSERT_EQ(::chmod(keychainPath().c_str(), 0644), 0);
  auto r = findPassword("home", KeychainDomain::User);
  ASSERT_FALSE(r);
  // A refused file must not look like a missing password, or a caller could not tell the two
  // apart.
  EXPECT_NE(r.error().code, kKeychainItemNotFound);
  // Nothing is written over a refused file either.
  EXPECT_FALSE(storePassword("other", "pw", KeychainDomain::User));
}

// Anyone who may write the store's folder could swap the file: such a folder is refused.
TEST_F(WifiPasswordStore, RefusesAFolderOthersMayWriteOrThatIsNotOurs) {
  ASSERT_TRUE(storePassword("home", "pw", KeychainDomain::User));
  const std::string folder = dir_ + "/sub";
  // Group write on the folder is enough for a refusal, although the file itself is unchanged.
  ASSERT_EQ(::chmod(folder.c_str(), 0770), 0);
  EXPECT_NE(findPassword("home", KeychainDomain::User).error().code, kKeychainItemNotFound);
  EXPECT_FALSE(storePassword("other", "pw", KeychainDomain::User));
  // With the mode back at 0700 the old password is found again, so the refusal came from the mode
  // and did no harm to the contents.
  ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
  EXPECT_EQ(findPassword("home", KeychainDomain::User).value(), "pw");
  // Only root may give a folder away. The checks above have already run and still count when the
  // rest is skipped.
  if (::geteuid() != 0) GTEST_SKIP() << "handing the folder to another user needs root";
  ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
  EXPECT_FALSE(findPassword("home", KeychainDomain::User));
  EXPECT_FALSE(storePassword("other", "pw", KeychainDomain::User));
  // The folder returns to root, which this part of the test runs as, before TearDown removes the
  // tree.
  ASSERT_EQ(::chown(folder.c_str(), 0, 0), 0);
}

// Without HOME the store goes to the user's runtime folder, or nowhere: never a shared one.
TEST_F(WifiPasswordStore, WithoutAHomeFolderTheRuntimeFolderOrNothing) {
  setKeychainPath("");
  // Saves a variable and restores it when the scope ends, also when an ASSERT leaves the test
  // early. The optional keeps an unset variable apart from an empty one, and the value is copied
  // because later setenv calls may invalidate getenv's pointer.
  struct Env {
    const char* name;
    std::optional<std::string> old;
    explicit Env(const char* n) : name(n) {
      if (const char* v = std::getenv(n)) old = v;
    }
    ~Env() {
      if (old) setenv(name, old->c_str(), 1);
      else unsetenv(name);
    }
  } home("HOME"), run("XDG_RUNTIME_DIR"), file("OV_WIFI_KEYCHAIN");
  // The three Env objects must exist before this, or they would save the changed values.
  unsetenv("HOME");
  unsetenv("OV_WIFI_KEYCHAIN");
  const std::string runtime = dir_ + "/run";
  ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  EXPECT_EQ(keychainPath(), runtime + "/orvek/wifi-keychain.plist");
  ASSERT_TRUE(storePassword("home", "pw", KeychainDomain::User));
  EXPECT_EQ(findPassword("home", KeychainDomain::User).value(), "pw");

  // The same folder was accepted with 0700; reading rights for others are enough to rule it out.
  ASSERT_EQ(::chmod(runtime.c_str(), 0755), 0);  // not private: not the user's runtime folder
  EXPECT_EQ(keychainPath(), "");
  unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(keychainPath(), "");
  EXPECT_EQ(findPassword("home", KeychainDomain::User).error().code, kKeychainItemNotFound);
  EXPECT_FALSE(storePassword("home", "pw", KeychainDomain::User));
}

TEST_F(WifiPasswordStore, MissingFileFindsNothing) {
  EXPECT_EQ(findPassword("home", KeychainDomain::User).error().code, kKeychainItemNotFound);
}

// Four threads scan and read the state while this one switches the power, so a missing lock can
// show up, above all under a thread sanitizer.
TEST(ScriptedBackendThreads, ConcurrentScansAndChanges) {
  auto b = std::make_shared<ScriptedBackend>();
  fill(*b);
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&] {
      for (int k = 0; k < 200; ++k) {
        (void)b->scan("wlan0", nullptr);
        (void)b->state("wlan0");
      }
    });
  for (int k = 0; k < 200; ++k) b->setPower("wlan0", k % 2 == 0, true);
  // Every thread must be joined before ts is destroyed, and before the counter is read for its
  // final value.
  for (auto& t : ts) t.join();
  // 4 threads with 200 scans each. Scans that met the power off are counted as well, so the sum
  // does not depend on timing.
  EXPECT_EQ(b->counters().scans, 800);
}

}  // namespace

namespace {

// The list gives no power or service key, yet both are expected to be on: these are the defaults.
// Security is a plain number under Current but an array under Visible, which becomes a mask.
TEST(ScriptedWorld, FromAPropertyList) {
  auto world = plat::parsePlist(R"(<plist version="1.0"><dict><key>Interfaces</key><array><dict>
    <key>Name</key><string>wlan0</string>
    <key>SupportedChannels</key><array><integer>1</integer><integer>36</integer></array>
    <key>FailScans</key><integer>1</integer>
    <key>Current</key><dict><key>SSID</key><string>home</string><key>Channel</key><integer>6</integer>
      <key>Security</key><integer>4</integer></dict>
    <key>Visible</key><array><dict><key>SSID</key><string>home</string><key>RSSI</key><integer>-40</integer>
      <key>Channel</key><integer>6</integer><key>Security</key><array><integer>4</integer></array></dict></array>
  </dict></array></dict></plist>)");
  ASSERT_TRUE(world);
  auto b = ScriptedBackend::fromPlist(*world);
  ASSERT_TRUE(b) << b.error().message;
  auto st = (*b)->state("wlan0");
  ASSERT_TRUE(st && st->current);
  EXPECT_TRUE(st->powerOn);
  EXPECT_TRUE(st->serviceActive);
  EXPECT_EQ(st->current->security, kSecurityWPA2Personal);
  EXPECT_EQ(st->supportedChannels, (std::vector<int>{1, 36}));
  // FailScans is 1, so the first scan fails and the second sees the network.
  EXPECT_FALSE((*b)->scan("wlan0", nullptr));
  auto seen = (*b)->scan("wlan0", nullptr);
  ASSERT_TRUE(seen);
  ASSERT_EQ(seen->size(), 1u);
  EXPECT_EQ((*seen)[0].securities, kWPA2Bit);

  // Bad input gives an error rather than an empty world: a root that is no dictionary, an
  // interface without a name, and a file that does not exist.
  EXPECT_FALSE(ScriptedBackend::fromPlist(plat::Value::array()));
  auto nameless = plat::parsePlist(
      "<plist version=\"1.0\"><dict><key>Interfaces</key><array><dict/></array></dict></plist>");
  ASSERT_TRUE(nameless);
  EXPECT_FALSE(ScriptedBackend::fromPlist(*nameless));
  EXPECT_FALSE(ScriptedBackend::fromFile("/nonexistent/world.plist"));
}

}  // namespace
