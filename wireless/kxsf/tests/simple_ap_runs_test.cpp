// The access-point set-up runner's whole life over the scripted Wi-Fi, the stand-in network tool
// and the scripted authority, on the scaled clock: the steps go on workers, hop to this main
// thread and are aborted from other threads.
#include "kxsf/network_setup_command.h"
#include "setup_fixture.h"

namespace {

using namespace setuptest;

Value S(const char* s) { return Value::string(s); }
Value I(int v) { return Value::integer(v); }
const Value kHW = S("1A2B");
const char* const kPrinter = "DIRECT-orvek-1a2b-0-010";
const char* const kPrinter5GHz = "DIRECT-orvek-1a2b-0-110";

Value join(const char* name, const char* password) {
  return Value::dictionary({{"ESSIDName", S(name)}, {"ESSIDPassword", S(password)}});
}

class SimpleAPRuns : public SetupFixture {
 protected:
  void SetUp() override {
    SetupFixture::SetUp();
    KXSFSSID_SetWAC2PassphraseSetting("fixedpart123", "0123");
    // Wi-Fi on, on no network; the tool confirms a join of "Home".
    wifiInterface(true, std::nullopt);
    answer("-getairportnetwork", {{"Current Wi-Fi Network: Home\n", 0}});
  }
  void TearDown() override {
    KXSFSSID_ClearWAC2PassphraseSetting();
    KXSFNetworkSetupCommand::SetJoinTimeForTesting({});
    SetupFixture::TearDown();
  }
  void visible(std::vector<std::string> names) {
    std::vector<wifi::Network> list;
    int i = 0;
    for (const auto& n : names) list.push_back({n, "02:00:00:00:00:0" + std::to_string(++i), 6, -40, kWPA2, false});
    backend_->setVisible("wlan0", list);
  }
  // Checked before and taken to the printer's WAC2 network.
  std::unique_ptr<KXSFSimpleAPAirPortSetup> onPrinterNetwork(int totalTimeoutSec = 300) {
    auto r = std::make_unique<KXSFSimpleAPAirPortSetup>();
    EXPECT_TRUE(r->IsSetupCompleted());
    EXPECT_TRUE(r->SetOption(Value::dictionary({{"WACMode", S("WAC2")}, {"TotalTimeoutSec", I(totalTimeoutSec)}})));
    visible({kPrinter});
    EXPECT_TRUE(onWorker([&] { return r->CheckBeforeCablelessSetupWithHWType(kHW, nullptr); }));
    EXPECT_TRUE(onWorker([&] { return r->RunCablelessSetupWithHWType(kHW); }));
    EXPECT_TRUE(r->IsIBSSCreatedForCablelessSetup());
    return r;
  }
};

TEST_F(SimpleAPRuns, TheRightIsAskedForOnTheMainThread) {
  struct Case {
    Reply reply;
    bool answer;
  } cases[] = {{Reply::Refuse, false}, {Reply::Cancel, false}, {Reply::Grant, true}};
  for (const auto& c : cases) {
    KXSFSimpleAPAirPortSetup r;
    auth_->queue(c.reply);
    Value error;
    EXPECT_EQ(onWorker([&] { return r.CheckBeforeCablelessSetupWithHWType(kHW, &error); }), c.answer);
    EXPECT_EQ(r.IsCablelessSetupNow(), c.answer);
    if (!c.answer) {
      EXPECT_EQ(error.get("UserInfo"), Value::dictionary({{"kIsUserCanceledCFStr", Value::boolean(true)}}));
      EXPECT_EQ(error.get("Code"), I(1));
    }
  }
  EXPECT_EQ(auth_->requests().size(), 3u);
  EXPECT_TRUE(auth_->allOnMain());
}

TEST_F(SimpleAPRuns, OptionsAndTheFiveGigahertzSkip) {
  setVersion("10.6.8");  // before 10.7 the Mac's 5 GHz support is its own answer
  resetBundle_();
  wifiInterface(true, std::nullopt, {1, 6, 11});
  struct Opt {
    Value value;
    bool answer;
  } opts[] = {{S("YES"), true}, {S(""), false}, {S("NO"), true}};
  {
    KXSFSimpleAPAirPortSetup r;
    for (const auto& o : opts)
      EXPECT_EQ(r.SetOption(Value::dictionary({{"SkipChangeWirelessLANConnection", o.value}})), o.answer);
    EXPECT_FALSE(r.SetOption(Value::dictionary({{"WACMode", S("x")}, {"SkipChangeWirelessLANConnection", S("YES")}})));
  }
  for (bool skip : {true, false}) {
    SCOPED_TRACE(skip);
    KXSFSimpleAPAirPortSetup r;
    ASSERT_TRUE(r.SetOption(Value::dictionary(
        {{"WACMode", S("WAC2")}, {"SkipChangeWirelessLANConnection", S(skip ? "YES" : "NO")}})));
    visible({kPrinter5GHz});
    ASSERT_TRUE(onWorker([&] { return r.CheckBeforeCablelessSetupWithHWType(kHW, nullptr); }));
    const int before = backend_->counters().associations;
    EXPECT_EQ(onWorker([&] { return r.RunCablelessSetupWithHWType(kHW); }), !skip);
    EXPECT_TRUE(r.IsWiFiDirect5GHz());
    EXPECT_EQ(r.IsSkipedConnectionWiFiDirect5GHz(), skip);
    EXPECT_EQ(backend_->counters().associations - before, skip ? 0 : 1);  // skipped: the Mac stays
    EXPECT_EQ(r.ErrorLevel(), 1);
    EXPECT_TRUE(r.CheckAfterCablelessSetup());
  }
}

TEST_F(SimpleAPRuns, AdHocRunAndTheMonitorsCalls) {
  KXSFSimpleAPAirPortSetup r;
  RecordingDelegate delegate;
  r.SetDelegate(&delegate);
  ASSERT_TRUE(onWorker([&] { return r.CheckBeforeCablelessSetupWithHWType(kHW, nullptr); }));
  ASSERT_TRUE(onWorker([&] { return r.RunCablelessSetupWithHWType(kHW); }));
  auto st = backend_->state("wlan0");
  ASSERT_TRUE(st && st->current);
  EXPECT_EQ(st->current->ssid, "orvek-setup-00001a2b");
  tellChange();
  ASSERT_EQ(plat::RunLoop::current().runUntil([&] { return !delegate.calls().empty(); }, std::chrono::seconds(20)),
            plat::RunResult::Done);
  ASSERT_EQ(delegate.calls().size(), 1u);
  EXPECT_EQ(delegate.calls()[0].runner, &r);
  EXPECT_EQ(delegate.calls()[0].ip, "169.254.7.3");
  EXPECT_TRUE(delegate.calls()[0].onMain);
  EXPECT_TRUE(r.EndCablelessSetup());  // leaves the set-up network, stops the monitor
  EXPECT_FALSE(backend_->state("wlan0")->current);
  tellChange();
  plat::RunLoop::current().runFor(std::chrono::milliseconds(50));
  EXPECT_EQ(delegate.calls().size(), 1u);
  EXPECT_TRUE(r.CheckAfterCablelessSetup());

  // The ad hoc network cannot be made with the Wi-Fi off.
  ASSERT_TRUE(onWorker([&] { return r.CheckBeforeCablelessSetupWithHWType(kHW, nullptr); }));
  backend_->setPower("wlan0", false, false);
  EXPECT_FALSE(onWorker([&] { return r.RunCablelessSetupWithHWType(kHW); }));
  EXPECT_EQ(r.ErrorLevel(), 2);
}

TEST_F(SimpleAPRuns, TheJoinStep) {
  struct Case {
    const char* name;
    bool networkVisible;
    int toolExit;
    Address address;
    bool answer;
    int level;
    int toolJoins;
    int totalTimeoutSec;
  } cases[] = {
      // Only the time-out cases wait the run out; the others get a time-out that a loaded
      // machine's slow tool starts cannot reach on the fast clock.
      {"joined once it has an address", true, 0, Address::AfterToolJoin, true, 1, 1, 300},
      {"the tool fails (it tries ten times)", true, 1, Address::AfterToolJoin, false, 4, 10, 300},
      {"the network never shows: the total time-out", false, 0, Address::AfterToolJoin, false, 4, 0, 10},
      {"no address ever: the total time-out", true, 0, Address::Never, false, 4, 1, 10},
  };
  // Ten real tool starts must not outlast the join's own time-out on the fast clock.
  KXSFNetworkSetupCommand::SetJoinTimeForTesting(std::chrono::hours(1));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    address_ = Address::FollowsWifi;
    answer("-setairportnetwork", {{"", c.toolExit}});
    auto r = onPrinterNetwork(c.totalTimeoutSec);
    const int joinsBefore = toolJoins();
    markToolJoins();
    const int releasesBefore = auth_->releases();
    visible(c.networkVisible ? std::vector<std::string>{"Home"} : std::vector<std::string>{});
    address_ = c.address;
    bool answer = onWorker([&] { return r->SetAirPortCablelessSetupWithProperty(join("Home", "pw")); });
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(r->ErrorLevel(), c.level);
    EXPECT_EQ(toolJoins() - joinsBefore, c.toolJoins);
    // End and check-after ran: nothing under way, the right given back.
    EXPECT_FALSE(r->IsCablelessSetupNow());
    EXPECT_FALSE(r->IsIBSSCreatedForCablelessSetup());
    EXPECT_GT(auth_->releases(), releasesBefore);
  }
}

TEST_F(SimpleAPRuns, AbortChecks) {
  auto r = onPrinterNetwork();
  visible({});  // the named network never shows
  const auto counters = backend_->counters();
  // Aborted from another thread while the step waits for the network.
  std::atomic<bool> stepDone{false};
  std::thread aborter([&] {
    for (int i = 0; i < 2000 && backend_->counters().scans < counters.scans + 3 && !stepDone; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    r->AbortAirPortCablelessSetup();
  });
  double took = 0;
  bool answer = onWorker([&] {
    bool a = true;
    took = seconds([&] { a = r->SetAirPortCablelessSetupWithProperty(join("Home", "pw")); });
    stepDone = true;
    return a;
  });
  aborter.join();
  EXPECT_FALSE(answer);
  EXPECT_EQ(r->ErrorLevel(), 4);
  EXPECT_LT(took, 30.0);
  EXPECT_FALSE(r->IsCablelessSetupNow());
  EXPECT_EQ(toolJoins(), 0);

  // The next check-before starts clean.
  ASSERT_TRUE(onWorker([&] { return r->CheckBeforeCablelessSetupWithHWType(kHW, nullptr); }));
  EXPECT_EQ(r->ErrorLevel(), 1);
  // An abort that came before the step: NO at once, the Wi-Fi untouched.
  r->AbortAirPortCablelessSetup();
  const auto before = backend_->counters();
  EXPECT_FALSE(onWorker([&] { return r->SetAirPortCablelessSetupWithProperty(join("Home", "pw")); }));
  EXPECT_EQ(backend_->counters().scans, before.scans);
  EXPECT_EQ(backend_->counters().disassociations, before.disassociations);
  EXPECT_TRUE(r->IsCablelessSetupNow());
  // A property without its keys: NO, and still under way.
  EXPECT_TRUE(r->CheckAfterCablelessSetup());
  ASSERT_TRUE(onWorker([&] { return r->CheckBeforeCablelessSetupWithHWType(kHW, nullptr); }));
  EXPECT_FALSE(onWorker([&] { return r->SetAirPortCablelessSetupWithProperty(Value::dictionary({{"ESSIDName", S("Home")}})); }));
  EXPECT_TRUE(r->IsCablelessSetupNow());
}

TEST_F(SimpleAPRuns, OneStepAtATime) {
  auto r = onPrinterNetwork();
  visible({});
  std::atomic<bool> secondTried{false};
  bool second = true, firstAnswer = true;
  const int base = backend_->counters().scans;
  std::thread other([&] {
    // Once the join step is looking for its network, a run may not start.
    for (int i = 0; i < 2000 && backend_->counters().scans <= base; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    second = r->RunCablelessSetupWithHWType(kHW);
    secondTried = true;
    r->AbortAirPortCablelessSetup();
  });
  firstAnswer = onWorker([&] { return r->SetAirPortCablelessSetupWithProperty(join("Home", "pw")); });
  other.join();
  EXPECT_TRUE(secondTried.load());
  EXPECT_FALSE(second);
  EXPECT_FALSE(firstAnswer);
}

TEST_F(SimpleAPRuns, ARightThatRanOutIsAskedForAgainOnTheMainThread) {
  plat::security::RightsStore store;
  Value rule = plat::security::adminRule();
  rule.set("timeout", I(5));
  ASSERT_TRUE(store.setRule("system.privilege.admin", rule).ok());
  auto r = onPrinterNetwork();
  ASSERT_EQ(auth_->requests().size(), 1u);
  plat::sleepFor(std::chrono::seconds(6));  // the right runs out
  // The right asked for again lasts past a join slowed by a loaded machine: asked for once more.
  rule.set("timeout", I(3600));
  ASSERT_TRUE(store.setRule("system.privilege.admin", rule).ok());
  visible({"Home"});
  address_ = Address::AfterToolJoin;
  markToolJoins();
  // The join step's tool runs on the worker; the right is asked for again on this thread.
  EXPECT_TRUE(onWorker([&] { return r->SetAirPortCablelessSetupWithProperty(join("Home", "pw")); }));
  EXPECT_EQ(auth_->requests().size(), 2u);
  EXPECT_TRUE(auth_->allOnMain());
}

TEST(SetupJoin, AnAddressMakesAJoin) {
  EXPECT_TRUE(KXSFJoinHasAddress("10.0.0.2", "255.0.0.0"));
  EXPECT_TRUE(KXSFJoinHasAddress("10.0.0.2", ""));
  EXPECT_FALSE(KXSFJoinHasAddress("", "255.255.255.0"));  // a mask alone is no join
  EXPECT_FALSE(KXSFJoinHasAddress("", ""));
}

}  // namespace
