// The shared state's set-up runs (ad hoc and WAC2) over the scripted Wi-Fi, on the scaled clock:
// the runs go on a worker and hop to this main thread.
#include "setup_fixture.h"

namespace {

using namespace setuptest;

Value S(const char* s) { return Value::string(s); }
Value I(int v) { return Value::integer(v); }
const Value kHW = S("1A2B");
// The name made from kHW: lower case and padded to eight digits.
const char* const kAdHocName = "orvek-setup-00001a2b";

class CablelessRuns : public SetupFixture {
 protected:
  void SetUp() override {
    SetupFixture::SetUp();
    KXSFSSID_SetWAC2PassphraseSetting("fixedpart123", "0123");
  }
  void TearDown() override {
    // The passphrase setting belongs to no runner or fixture object, so it would stay for the next
    // test if it were not cleared here.
    KXSFSSID_ClearWAC2PassphraseSetting();
    SetupFixture::TearDown();
  }
  // On an open home network, checked before: ready to run.
  std::unique_ptr<KXSFAirPort> ready(int security = wifi::kSecurityNone) {
    wifiInterface(true, network("home", security));
    printers({});
    auto a = std::make_unique<KXSFAirPort>();
    // EXPECT and not ASSERT, because ASSERT needs a function that returns nothing. If the check
    // fails, the test still gets its runner and goes on.
    EXPECT_TRUE(onWorker([&] { return a->CheckBeforeCablelessSetupWithHWType(kHW, nullptr); }));
    return a;
  }
  void printers(std::vector<std::string> names) {
    // The home network stays in range to be rejoined.
    std::vector<wifi::Network> list{{"home", "00:11:22:aa:bb:cc", 6, -50, 0, false}};
    int i = 0;
    // The counter gives the networks different addresses, 02:00:00:00:00:01 for the first and :02
    // for the second. One digit is appended, so the form holds for up to nine names.
    for (const auto& n : names) list.push_back({n, "02:00:00:00:00:0" + std::to_string(++i), 6, -40, kWPA2, false});
    backend_->setVisible("wlan0", list);
  }
};

TEST_F(CablelessRuns, OptionKeys) {
  // Mode 0 is the ad hoc run and 1 is WAC2; 300 and 60 seconds are the defaults. A total below the
  // search time is raised to it: 10 and 40 give 40 and 40, and a total of 30 alone meets the
  // default search of 60 and becomes 60. A wrong mode name refuses the whole dictionary, so the
  // total of 99 beside "wac2" is not taken and 300 stays.
  struct Case {
    const char* name;
    Value options;
    bool answer;
    int mode, total, search;
  } cases[] = {
      {"empty", Value::dictionary(), false, 0, 300, 60},
      {"WAC2", Value::dictionary({{"WACMode", S("WAC2")}}), true, 1, 300, 60},
      {"total raised to the default search", Value::dictionary({{"TotalTimeoutSec", I(30)}}), true, 0, 60, 60},
      {"0 or less gives the defaults",
       Value::dictionary({{"TotalTimeoutSec", I(-5)}, {"SearchTimeoutSec", I(0)}}), true, 0, 300, 60},
      {"both", Value::dictionary({{"WACMode", S("Cableless")}, {"TotalTimeoutSec", I(90)}, {"SearchTimeoutSec", I(20)}}),
       true, 0, 90, 20},
      {"search above total", Value::dictionary({{"TotalTimeoutSec", I(10)}, {"SearchTimeoutSec", I(40)}}), true, 0, 40, 40},
      {"names are exact", Value::dictionary({{"WACMode", S("wac2")}, {"TotalTimeoutSec", I(99)}}), false, 0, 300, 60},
      {"not a text", Value::dictionary({{"WACMode", I(1)}}), false, 0, 300, 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // New options for each case, so values left by an earlier one cannot pass for defaults.
    KXSFSetupOptions o;
    EXPECT_EQ(o.Read(c.options), c.answer);
    EXPECT_EQ(o.mode.load(), c.mode);
    EXPECT_EQ(o.totalTimeoutSec.load(), c.total);
    EXPECT_EQ(o.searchTimeoutSec.load(), c.search);
  }
  // Both runners read them so; the mode stays when the name is wrong.
  wifiInterface(true, network("home"));
  KXSFAirPort a;
  KXSFSimpleAPAirPortSetup ap;
  // The casts give both pointers one type, without which the braced list could not be looped over.
  for (KXSFCablelessSetupProtocol* r : {static_cast<KXSFCablelessSetupProtocol*>(&a), static_cast<KXSFCablelessSetupProtocol*>(&ap)}) {
    EXPECT_TRUE(r->SetOption(Value::dictionary({{"WACMode", S("WAC2")}})));
    EXPECT_FALSE(r->SetOption(Value::dictionary({{"WACMode", S("Wac2")}})));
  }
}

TEST_F(CablelessRuns, CheckBefore) {
  // "home" and "text" have a stored password and "cafe" has none. The second password is "café" in
  // UTF-8, whose last letter takes two bytes outside ASCII.
  ASSERT_TRUE(wifi::storePassword("home", "pw-home", wifi::KeychainDomain::User));
  ASSERT_TRUE(wifi::storePassword("text", "caf\xc3\xa9", wifi::KeychainDomain::User));
  struct Case {
    const char* name;
    const char* version;
    std::optional<wifi::CurrentNetwork> current;
    Address address;
    bool answer;
    const char* reason;  // "" no error object
    bool password;
  } cases[] = {
      {"open", "10.14", network("home"), Address::FollowsWifi, true, "", false},
      {"secured, stored", "10.14", network("home", wifi::kSecurityWPA2Personal), Address::FollowsWifi, true, "", true},
      {"secured, not stored", "10.14", network("cafe", wifi::kSecurityWPA2Personal), Address::FollowsWifi, false,
       "HasKeychainPassword", false},
      // The older lookup answers only an ASCII password.
      {"10.6: stored, not ASCII", "10.6.8", network("text", wifi::kSecurityWPA2Personal), Address::FollowsWifi, false,
       "IsPasswordRequestError", false},
      {"Wi-Fi Direct", "10.14", network("DIRECT-xy-tv"), Address::FollowsWifi, false, "IsIllegalWirelessProperty", false},
      {"no address", "10.14", std::nullopt, Address::Never, false, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Version, bundle, address and interface are all in place before the runner is built, so it
    // sees nothing of the case before.
    setVersion(c.version);
    resetBundle_();
    address_ = c.address;
    wifiInterface(true, c.current);
    KXSFAirPort a;
    Value error;
    EXPECT_EQ(onWorker([&] { return a.CheckBeforeCablelessSetupWithHWType(kHW, &error); }), c.answer);
    // A check that answers NO leaves nothing under way, and the level stays 1 in both outcomes.
    EXPECT_EQ(a.IsCablelessSetupNow(), c.answer);
    EXPECT_EQ(a.ErrorLevel(), 1);
    // NO does not imply an error object: without an address the check refuses and leaves it null,
    // so callers must go by the answer.
    if (*c.reason) {
      EXPECT_TRUE(error.get("UserInfo").contains(c.reason)) << error.get("UserInfo").entries().size();
    } else {
      EXPECT_TRUE(error.isNull());
    }
    auto recorded = a.GetCablelessSetupWirelessProperty();
    // The stored password is taken into the record for the later rejoin. In the other cases, the
    // refused ones included, it reads as empty.
    EXPECT_EQ(recorded->get("apsPassword").str(), c.password ? "pw-home" : "");
  }
}

TEST_F(CablelessRuns, AdHocRunTellsTheDelegateAndTheEndRejoins) {
  auto a = ready();
  RecordingDelegate delegate;
  a->SetDelegate(&delegate);
  EXPECT_FALSE(a->IsMonitoringNetworkInterfaceState());
  double took = 0;
  bool ran = onWorker([&] {
    bool r = false;
    // Timed inside the worker, so starting the worker and waiting for it do not count. The answer
    // leaves through r because the timing call returns the seconds.
    took = seconds([&] { r = a->RunCablelessSetupWithHWType(kHW); });
    return r;
  });
  ASSERT_TRUE(ran);
  EXPECT_TRUE(a->IsIBSSCreatedForCablelessSetup());
  EXPECT_TRUE(a->IsMonitoringNetworkInterfaceState());
  EXPECT_GE(took, 2.0);  // the address went at once, then one more second
  EXPECT_LT(took, 6.0);
  auto st = backend_->state("wlan0");
  ASSERT_TRUE(st && st->current);
  EXPECT_EQ(st->current->ssid, kAdHocName);
  EXPECT_TRUE(st->current->ibss);

  tellChange();
  // The delegate is called on this thread, so the run loop has to turn for the call to arrive; the
  // 20 seconds are just a limit for a call that does not come.
  ASSERT_EQ(plat::RunLoop::current().runUntil([&] { return !delegate.calls().empty(); }, std::chrono::seconds(20)),
            plat::RunResult::Done);
  auto calls = delegate.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].runner, a.get());
  EXPECT_EQ(calls[0].ip, "169.254.7.3");
  EXPECT_EQ(calls[0].mask, "255.255.0.0");
  EXPECT_TRUE(calls[0].onMain);
  Value info = a->GetCurrentIPAddressInfo(true);
  EXPECT_EQ(info.get("IPAddress").str(), "169.254.7.3");

  Value live = *a->GetCablelessSetupWirelessProperty();  // the record itself, not a copy
  // The network name is recorded as data, not as text, so comparing it with a string value would
  // not match.
  EXPECT_EQ(live.get("apsESSID"), Value::data("home"));
  EXPECT_TRUE(onWorker([&] { return a->EndCablelessSetup(); }));
  EXPECT_FALSE(a->IsMonitoringNetworkInterfaceState());
  auto joins = backend_->associations();
  ASSERT_FALSE(joins.empty());
  // The last join is the home network, so the end step really went back and did not just leave the
  // ad hoc one.
  EXPECT_EQ(joins.back().network.ssid, "home");
  EXPECT_TRUE(a->CheckAfterCablelessSetup());
  EXPECT_FALSE(a->IsCablelessSetupNow());
  EXPECT_EQ(a->GetCablelessSetupWirelessProperty()->size(), 0u);
  // The record is emptied in place and not replaced, so whoever still holds it sees it empty too.
  EXPECT_EQ(live.size(), 0u);
  tellChange();  // after the set-up: nobody is told
  // Gives a stray call time to arrive before the count is compared; checking at once would prove
  // nothing.
  plat::RunLoop::current().runFor(std::chrono::milliseconds(50));
  EXPECT_EQ(delegate.calls().size(), 1u);
}

TEST_F(CablelessRuns, AdHocRunWaitsForTheAddressAndFailsToCreate) {
  {
    address_ = Address::Always;  // the address never goes: ten rounds, then one more second
    auto a = ready();
    double took = 0;
    EXPECT_TRUE(onWorker([&] {
      bool r = false;
      took = seconds([&] { r = a->RunCablelessSetupWithHWType(kHW); });
      return r;
    }));
    // Ten rounds of a second and the one more make 11; in the run above a single round and the one
    // more make 2.
    EXPECT_GE(took, 11.0);
    EXPECT_LT(took, 16.0);
  }
  address_ = Address::FollowsWifi;
  auto a = ready();
  // Switched off after the check, which needs a working network, so that the failure falls in
  // creating the ad hoc one.
  backend_->setPower("wlan0", false, false);
  EXPECT_FALSE(onWorker([&] { return a->RunCablelessSetupWithHWType(kHW); }));
  EXPECT_EQ(a->ErrorLevel(), 2);
  EXPECT_FALSE(a->IsIBSSCreatedForCablelessSetup());
  EXPECT_FALSE(a->IsMonitoringNetworkInterfaceState());
  // The end step tries to rejoin; with the Wi-Fi off it cannot.
  EXPECT_FALSE(onWorker([&] { return a->EndCablelessSetup(); }));
  // Level 3 is a failed rejoin and replaces the 2 left by the run. The check after still answers
  // YES and puts the level back to 1.
  EXPECT_EQ(a->ErrorLevel(), 3);
  EXPECT_TRUE(a->CheckAfterCablelessSetup());
  EXPECT_EQ(a->ErrorLevel(), 1);
}

TEST_F(CablelessRuns, WithoutCheckBeforeNothingIsTouched) {
  wifiInterface(true, network("home"));
  KXSFAirPort a;
  EXPECT_FALSE(onWorker([&] { return a.RunCablelessSetupWithHWType(kHW); }));
  // The run is refused before it leaves the home network.
  EXPECT_EQ(backend_->counters().disassociations, 0);
  EXPECT_TRUE(a.EndCablelessSetup());  // nothing under way, level 1
}

TEST_F(CablelessRuns, WAC2Runs) {
  // Bounds follow from the 3 s search and 8 s total set below. With no printer the search runs
  // out, so at least 3 s pass. Two matching names are ambiguous, so the run gives up at once and
  // stays on the home network. In the last case 18 s is well over the total: the failed rejoin
  // takes its own time on top.
  struct Case {
    const char* name;
    std::vector<std::string> printers;
    bool joins;
    bool answer;
    int level;
    double atLeast, below;  // clock seconds
    int disassociations;
  } cases[] = {
      {"no printer network: the search time-out", {}, true, false, 1, 3.0, 6.0, 0},
      {"two: at once", {"DIRECT-orvek-1a2b-0-110", "DIRECT-orvek-setup-00001a2b-0"}, true, false, 1, 0.0, 1.0, 0},
      // Below the 8 s total: a loaded machine stretches the join's tool runs.
      {"one, joined", {"DIRECT-orvek-1a2b-0-010"}, true, true, 1, 1.0, 7.5, 1},
      {"one, never joined: the rejoin fails too", {"DIRECT-orvek-1a2b-0-010"}, false, false, 3, 18.0, 26.0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Put back to success before ready(), so a case placed after a failing one starts the same
    // way.
    backend_->setAssociationResult(true);
    auto a = ready();
    // Set after the check before and still in time, since the run uses the options in force when
    // it starts.
    ASSERT_TRUE(a->SetOption(Value::dictionary(
        {{"WACMode", S("WAC2")}, {"SearchTimeoutSec", I(3)}, {"TotalTimeoutSec", I(8)}})));
    printers(c.printers);
    backend_->setAssociationResult(c.joins);
    // The backend counts over the whole test, so the case is judged by the difference.
    const int before = backend_->counters().disassociations;
    double took = 0;
    bool ran = onWorker([&] {
      bool r = false;
      took = seconds([&] { r = a->RunCablelessSetupWithHWType(kHW); });
      return r;
    });
    EXPECT_EQ(ran, c.answer);
    EXPECT_EQ(a->IsIBSSCreatedForCablelessSetup(), c.answer);
    EXPECT_EQ(a->ErrorLevel(), c.level);
    EXPECT_GE(took, c.atLeast);
    EXPECT_LT(took, c.below);
    EXPECT_EQ(backend_->counters().disassociations - before, c.disassociations);
    EXPECT_FALSE(a->IsMonitoringNetworkInterfaceState());  // the WAC2 run starts none
    if (c.answer) {
      auto joins = backend_->associations();
      ASSERT_FALSE(joins.empty());
      EXPECT_EQ(joins.back().network.ssid, c.printers[0]);
      // The printer's network is secured, and the run has to supply the passphrase itself.
      EXPECT_TRUE(joins.back().withPassword);
    }
    // Closes the set-up whatever the run answered, including after a failed rejoin.
    EXPECT_TRUE(a->CheckAfterCablelessSetup());
  }
}

}  // namespace
