// One set-up of each kind end to end over NetworkManager (its dbusmock template on a private
// bus), with our own network tool at /usr/sbin/networksetup: the ad hoc run of the shared state,
// and the access-point runner's WAC2 run and join.
#include "nm_mock.h"
#include "setup_fixture.h"

namespace {

using namespace setuptest;
using ovtest::NetworkManagerMock;

Value S(const char* s) { return Value::string(s); }
constexpr const char* kActive = "org.freedesktop.NetworkManager.Connection.Active";

class SetupOnNetworkManager : public SetupFixture {
 protected:
  // The base set-up goes first because it leaves a file at tool(): unlink has to answer 0, and
  // symlink would fail on a path that still exists. From then on a run that starts the tool gets
  // the real program. Any ASSERT here returns from this function only, so a derived SetUp must
  // check for itself whether it may go on.
  void SetUp() override {
    SetupFixture::SetUp();
    ASSERT_EQ(::unlink(tool().c_str()), 0);
    ASSERT_EQ(::symlink(NETWORKSETUP, tool().c_str()), 0);
    KXSFSSID_SetWAC2PassphraseSetting("fixedpart123", "0123");
    // The mock is asked twice: here whether it came up, and below whether the device and the three
    // access points were added, since those calls' own results are not looked at.
    ASSERT_TRUE(mock_.ok()) << mock_.error();
    wlan_ = mock_.addWifiDevice("wlan0", "wlan0", NetworkManagerMock::kDisconnected);
    // The second argument ends the object path and the third is the SSID: "office" and "Office"
    // give .../AccessPoint/office for the network named Office. The tests compare paths, so the
    // two must not be mixed up.
    mock_.addAccessPoint(wlan_, "home", "home", "02:00:00:00:00:01", 2437, 60, NetworkManagerMock::kOpen);
    mock_.addAccessPoint(wlan_, "office", "Office", "02:00:00:00:00:02", 2462, 70, NetworkManagerMock::kWpa2Psk);
    mock_.addAccessPoint(wlan_, "printer", "DIRECT-orvek-1a2b-0-010", "02:00:00:00:00:03", 2412, 80,
                         NetworkManagerMock::kWpa2Psk);
    ASSERT_TRUE(mock_.ok()) << mock_.error();
    wifi::NetworkManagerBackend::Settings s;
    s.pollInterval = std::chrono::milliseconds(20);
    nm_ = wifi::NetworkManagerBackend::connect(s);
    ASSERT_TRUE(nm_);
    // Comes after the base set-up so that this backend is the one in force when a test builds its
    // runner.
    wifi::setBackend(nm_);
    addressesFollow(nm_);
  }
  void TearDown() override {
    KXSFSSID_ClearWAC2PassphraseSetting();
    SetupFixture::TearDown();
    // Let go after the base tear-down. mock_ is destroyed later, with the fixture object, so this
    // reference does not outlive the bus it talks to.
    nm_.reset();
  }
  // Answers the object path of the access point that the last active connection was made for, or
  // an empty text when nothing is active. It asks the mock and not the backend under test, so a
  // backend with a wrong idea of its state cannot confirm itself.
  std::string activeAccessPoint() {
    auto active = mock_.activeConnections();
    return active.empty() ? "" : mock_.getObject(active.back(), kActive, "SpecificObject");
  }
  // Counts stored profiles by searching the text form of their settings. The newline at the end
  // makes the match exact: "home" does not count a profile for "home2". A profile counts once,
  // however often the text occurs in it.
  size_t profilesNamed(const std::string& ssid) {
    size_t n = 0;
    for (const auto& p : mock_.storedConnections())
      if (mock_.profileSettings(p).find("802-11-wireless.ssid=ay:" + ssid + "\n") != std::string::npos) ++n;
    return n;
  }
  NetworkManagerMock mock_;
  std::string wlan_;
  std::shared_ptr<wifi::NetworkManagerBackend> nm_;
};

TEST_F(SetupOnNetworkManager, AdHocRunAndBackHome) {
  // The Mac has to be on a network before the check, or the end step would have nothing to go back
  // to. "home" is open, so no password is passed.
  auto list = nm_->scan("wlan0", nullptr);
  ASSERT_TRUE(list);
  for (const auto& n : *list) {
    if (n.ssid == "home") {
      ASSERT_TRUE(nm_->associate("wlan0", n, nullptr));
    }
  }
  KXSFAirPort a;
  ASSERT_TRUE(a.IsSetupCompleted());
  Value error;
  // The steps hop to the main thread, so they are called from a worker while this thread stays
  // free to serve them.
  ASSERT_TRUE(onWorker([&] { return a.CheckBeforeCablelessSetupWithHWType(S("1A2B"), &error); }))
      << error.get("UserInfo").entries().size();
  ASSERT_TRUE(onWorker([&] { return a.RunCablelessSetupWithHWType(S("1A2B")); }));
  auto st = nm_->state("wlan0");
  ASSERT_TRUE(st && st->current);
  // The hardware type goes into the name in lower case, padded with zeros to eight digits: 1A2B
  // gives 00001a2b.
  EXPECT_EQ(st->current->ssid, "orvek-setup-00001a2b");
  EXPECT_TRUE(st->current->ibss);
  EXPECT_TRUE(onWorker([&] { return a.EndCablelessSetup(); }));
  EXPECT_EQ(activeAccessPoint(), "/org/freedesktop/NetworkManager/AccessPoint/home");
  EXPECT_TRUE(a.CheckAfterCablelessSetup());
}

TEST_F(SetupOnNetworkManager, AccessPointRunnerJoinsThePrinterThenTheNamedNetwork) {
  KXSFSimpleAPAirPortSetup r;
  ASSERT_TRUE(r.IsSetupCompleted());
  // WAC2 makes the run join the printer's own network; without this option it would create an ad
  // hoc one.
  ASSERT_TRUE(r.SetOption(Value::dictionary({{"WACMode", S("WAC2")}})));
  ASSERT_TRUE(onWorker([&] { return r.CheckBeforeCablelessSetupWithHWType(S("1A2B"), nullptr); }));
  ASSERT_TRUE(onWorker([&] { return r.RunCablelessSetupWithHWType(S("1A2B")); }));
  EXPECT_EQ(activeAccessPoint(), "/org/freedesktop/NetworkManager/AccessPoint/printer");
  EXPECT_FALSE(r.IsWiFiDirect5GHz());
  Value info = r.GetCurrentIPAddressInfo(true);
  EXPECT_EQ(info.get("IPAddress").str(), "169.254.7.3");

  // The password holds a space, quotes, a semicolon and $( ), which a shell would split or expand
  // if the text reached one unquoted.
  Value office = Value::dictionary({{"ESSIDName", S("Office")}, {"ESSIDPassword", S("pass \"word\"; $(x)")}});
  ASSERT_TRUE(onWorker([&] { return r.SetAirPortCablelessSetupWithProperty(office); }));
  EXPECT_EQ(activeAccessPoint(), "/org/freedesktop/NetworkManager/AccessPoint/office");
  // The join step also ends the set-up, so nothing is under way and the right has been given back
  // although the test calls neither the end step nor the check after.
  EXPECT_EQ(r.ErrorLevel(), 1);
  EXPECT_FALSE(r.IsCablelessSetupNow());
  EXPECT_GE(auth_->releases(), 1);
}

// Profiles of a network: the stored connections whose settings name it.
class SetupProfiles : public SetupOnNetworkManager {
 protected:
  void SetUp() override {
    SetupOnNetworkManager::SetUp();
    // A fatal failure in the base SetUp does not stop this one, and nm_ may then still be null.
    if (HasFatalFailure()) return;
    officeProfile_ = mock_.addStoredNetwork("Office", "office key");
    mock_.setAutoconnect(true);
    ASSERT_TRUE(mock_.ok()) << mock_.error();
    auto list = nm_->scan("wlan0", nullptr);
    ASSERT_TRUE(list);
    for (const auto& n : *list)
      if (n.ssid == "Office") {
        // Office is secured but no password is passed: the key is in the profile stored above.
        // Joining through that profile is what lets the tests expect it to be the single one left.
        ASSERT_TRUE(nm_->associate("wlan0", n, nullptr));
      }
  }
  std::string officeProfile_;
};

// Every WAC2 run ends by rejoining the secured home network: it keeps its one profile, and
// the printer's network leaves none, whether the run worked or not.
TEST_F(SetupProfiles, WAC2RunsLeaveOnlyTheHomeProfile) {
  KXSFAirPort a;
  ASSERT_TRUE(a.IsSetupCompleted());
  ASSERT_TRUE(a.SetOption(Value::dictionary({{"WACMode", S("WAC2")}})));
  // The same runner goes round three times, so a profile left behind by one run would show in the
  // comparison at the end of that round.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(onWorker([&] { return a.CheckBeforeCablelessSetupWithHWType(S("1A2B"), nullptr); }));
    ASSERT_TRUE(onWorker([&] { return a.RunCablelessSetupWithHWType(S("1A2B")); }));
    EXPECT_EQ(activeAccessPoint(), "/org/freedesktop/NetworkManager/AccessPoint/printer");
    EXPECT_TRUE(onWorker([&] { return a.EndCablelessSetup(); }));
    EXPECT_TRUE(a.CheckAfterCablelessSetup());
    EXPECT_EQ(activeAccessPoint(), "/org/freedesktop/NetworkManager/AccessPoint/office");
    // Compares paths, not a count: deleting the home profile and storing an equal one under a new
    // path would fail too.
    EXPECT_EQ(mock_.storedConnections(), std::vector<std::string>{officeProfile_});
  }
  // The printer's network was joined with a profile that does not autoconnect.
  bool sawPrinter = false;
  // The printer's profile is gone by now, so its settings are read from the record of what was
  // sent. sawPrinter keeps the loop from passing when nothing matched.
  for (const auto& c : mock_.settingsSent())
    if (c.text.find("ssid=ay:DIRECT-orvek-1a2b-0-010") != std::string::npos) {
      sawPrinter = true;
      EXPECT_NE(c.text.find("connection.autoconnect=b:false"), std::string::npos) << c.text;
    }
  EXPECT_TRUE(sawPrinter);

  // A run whose join fails rejoins home and leaves nothing of the printer either.
  mock_.setAccessPointKey("/org/freedesktop/NetworkManager/AccessPoint/printer", "not the passphrase");
  // Short time-outs keep the failing run brief. The total stays above the search time, so it is
  // not raised.
  ASSERT_TRUE(a.SetOption(Value::dictionary({{"TotalTimeoutSec", Value::integer(2)}, {"SearchTimeoutSec", Value::integer(1)}})));
  ASSERT_TRUE(onWorker([&] { return a.CheckBeforeCablelessSetupWithHWType(S("1A2B"), nullptr); }));
  EXPECT_FALSE(onWorker([&] { return a.RunCablelessSetupWithHWType(S("1A2B")); }));
  // Level 1 although the run answered NO: the run itself got back to the home network, before the
  // end step. A rejoin that failed would give 3.
  EXPECT_EQ(a.ErrorLevel(), 1);
  EXPECT_EQ(activeAccessPoint(), "/org/freedesktop/NetworkManager/AccessPoint/office");
  EXPECT_EQ(profilesNamed("DIRECT-orvek-1a2b-0-010"), 0u);
  EXPECT_TRUE(onWorker([&] { return a.EndCablelessSetup(); }));
  EXPECT_TRUE(a.CheckAfterCablelessSetup());
  EXPECT_EQ(mock_.storedConnections(), std::vector<std::string>{officeProfile_});
}

TEST_F(SetupProfiles, AnAdHocRunLeavesNoProfile) {
  KXSFAirPort a;
  ASSERT_TRUE(onWorker([&] { return a.CheckBeforeCablelessSetupWithHWType(S("1A2B"), nullptr); }));
  ASSERT_TRUE(onWorker([&] { return a.RunCablelessSetupWithHWType(S("1A2B")); }));
  // Shows that the profile exists while the run is up, so that its absence afterwards means it was
  // removed.
  EXPECT_EQ(profilesNamed("orvek-setup-00001a2b"), 1u);
  EXPECT_TRUE(onWorker([&] { return a.EndCablelessSetup(); }));
  EXPECT_TRUE(a.CheckAfterCablelessSetup());
  EXPECT_EQ(activeAccessPoint(), "/org/freedesktop/NetworkManager/AccessPoint/office");
  EXPECT_EQ(mock_.storedConnections(), std::vector<std::string>{officeProfile_});

  // A run whose ad hoc network does not come up leaves none of it either.
  mock_.setAccessPointKey("/", "a key the ad hoc network was not given");
  ASSERT_TRUE(onWorker([&] { return a.CheckBeforeCablelessSetupWithHWType(S("1A2B"), nullptr); }));
  EXPECT_FALSE(onWorker([&] { return a.RunCablelessSetupWithHWType(S("1A2B")); }));
  // Level 2 is a set-up network that could not be created.
  EXPECT_EQ(a.ErrorLevel(), 2);
  EXPECT_EQ(profilesNamed("orvek-setup-00001a2b"), 0u);
  EXPECT_TRUE(onWorker([&] { return a.EndCablelessSetup(); }));  // the Mac is back on its network
  EXPECT_TRUE(a.CheckAfterCablelessSetup());
  EXPECT_EQ(activeAccessPoint(), "/org/freedesktop/NetworkManager/AccessPoint/office");
  EXPECT_EQ(mock_.storedConnections(), std::vector<std::string>{officeProfile_});
}

// A second set-up started while one runs answers NO and changes nothing; the first one ends
// as if it had been alone.
TEST_F(SetupProfiles, ASecondSetUpDuringARunAnswersNo) {
  KXSFAirPort a;
  ASSERT_TRUE(onWorker([&] { return a.CheckBeforeCablelessSetupWithHWType(S("1A2B"), nullptr); }));
  // The getter hands out the live record, so a deep copy is needed: without it the later
  // comparison would set the record against itself.
  const Value recorded = (*a.GetCablelessSetupWirelessProperty()).deepCopy(plat::Mutability::Immutable);
  ASSERT_TRUE(onWorker([&] { return a.RunCablelessSetupWithHWType(S("1A2B")); }));
  Value error;
  EXPECT_FALSE(onWorker([&] { return a.CheckBeforeCablelessSetupWithHWType(S("1A2B"), &error); }));
  // The refusal leaves the error object empty, unlike a check that fails for a missing password.
  EXPECT_FALSE(error);
  EXPECT_TRUE(a.IsCablelessSetupNow());
  EXPECT_EQ(*a.GetCablelessSetupWirelessProperty(), recorded);
  EXPECT_EQ(a.ErrorLevel(), 1);
  EXPECT_TRUE(onWorker([&] { return a.EndCablelessSetup(); }));
  EXPECT_EQ(activeAccessPoint(), "/org/freedesktop/NetworkManager/AccessPoint/office");
  EXPECT_TRUE(a.CheckAfterCablelessSetup());
  // Once it is over, the next set-up may begin.
  EXPECT_TRUE(onWorker([&] { return a.CheckBeforeCablelessSetupWithHWType(S("1A2B"), nullptr); }));
  EXPECT_TRUE(a.CheckAfterCablelessSetup());
}

TEST_F(SetupOnNetworkManager, TheAccessPointRunnerRefusesASecondCheckBeforeToo) {
  KXSFSimpleAPAirPortSetup r;
  ASSERT_TRUE(r.SetOption(Value::dictionary({{"WACMode", S("WAC2")}})));
  ASSERT_TRUE(onWorker([&] { return r.CheckBeforeCablelessSetupWithHWType(S("1A2B"), nullptr); }));
  ASSERT_TRUE(onWorker([&] { return r.RunCablelessSetupWithHWType(S("1A2B")); }));
  EXPECT_FALSE(onWorker([&] { return r.CheckBeforeCablelessSetupWithHWType(S("1A2B"), nullptr); }));
  EXPECT_TRUE(r.IsCablelessSetupNow());
  // The flag is set for a joined WAC2 network as well, although no ad hoc network was created.
  EXPECT_TRUE(r.IsIBSSCreatedForCablelessSetup());
  EXPECT_EQ(activeAccessPoint(), "/org/freedesktop/NetworkManager/AccessPoint/printer");
  EXPECT_TRUE(onWorker([&] { return r.EndCablelessSetup(); }));
  EXPECT_TRUE(r.CheckAfterCablelessSetup());
  EXPECT_EQ(profilesNamed("DIRECT-orvek-1a2b-0-010"), 0u);
}

}  // namespace
