// The closing road's stand-ins as real child processes, with a private session bus.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plat/notify.h"
#include "plat/process.h"
#include "plat/runloop.h"
#include "plat/system.h"
#include "session_bus.h"
#include "sim/argv_record.h"

using namespace std::chrono_literals;

namespace {

// Each test gets its own bus, directory and argv record. A child posts its notifications on that
// bus, the observers copy them into seen, and the tests turn the loop after run() to let them
// arrive.
class StandIns : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus.ok()) << bus.error();
    auto d = plat::makeTempDirectory("ov-sim-");
    ASSERT_TRUE(d.ok());
    dir = *d;
    record = dir + "/argv";
    // The centre opens on the private bus address that run() also hands to the children, so both
    // ends meet there and not on the user's session bus.
    auto c = plat::notify::Center::open(loop, bus.address());
    ASSERT_TRUE(c.ok()) << c.error().message;
    centre = std::move(*c);
    for (const char* n : {"ZQVSubscriptionDidRecievedNotification", "ZQVWindowDidClosedNotification",
                          "ZQVDidTerminatedNotification"})
      centre->addObserver(n, [this](const plat::notify::Notification& n) { seen.push_back(n); });
  }
  void TearDown() override { (void)plat::removeTree(dir); }

  plat::ExitStatus run(const char* program, std::vector<std::string> args,
                       std::vector<std::pair<std::string, std::string>> env = {}) {
    plat::LaunchSpec spec;
    spec.path = program;
    spec.args = std::move(args);
    spec.env = std::move(env);
    spec.env.emplace_back("DBUS_SESSION_BUS_ADDRESS", bus.address());
    for (const char* k : {"OV_AGENT_ARGV_FILE", "OV_LAUNCHCTL_ARGV_FILE", "OV_REGISTRATION_ARGV_FILE"})
      spec.env.emplace_back(k, record);
    auto r = plat::runAndWait(spec, 10s);
    EXPECT_TRUE(r.ok());
    // EXPECT is used above because gtest's ASSERT macros cannot return from a function that gives
    // a value. A failed launch therefore returns a default status and the test goes on.
    return r.ok() ? r->status : plat::ExitStatus{};
  }

  // Declared before centre, so it is destroyed after it: the bus is still there while the centre
  // closes.
  ovtest::SessionBus bus;
  plat::RunLoop& loop = plat::RunLoop::current();
  std::unique_ptr<plat::notify::Center> centre;
  // Notifications in order of arrival. A test that runs several children must clear it between
  // them, or seen[0] would still be the earlier one.
  std::vector<plat::notify::Notification> seen;
  std::string dir, record;
};

TEST_F(StandIns, AgentAnswersAStatusCheckForItsSerialNumber) {
  // The space in "SN 42" shows that the serial stays one argument: it must come back whole both in
  // the notification and in the record.
  auto st = run(OV_SIM_ZQV_AGENT, {"--zqvalaunchd", "--serial", "SN 42", "--model", "KX-100"},
                {{"OV_AGENT_OPT_IN", "0"}, {"OV_AGENT_LINK", "https://example.invalid/t"}});
  EXPECT_TRUE(st.success()) << st.describe();
  // ASSERT, since the lines below read seen[0] and must not run on an empty vector.
  ASSERT_EQ(loop.runUntil([&] { return !seen.empty(); }, 5s), plat::RunResult::Done);
  EXPECT_EQ(seen[0].name, "ZQVSubscriptionDidRecievedNotification");
  EXPECT_EQ(seen[0].userInfo.get("serialNumber").str(), "SN 42");
  // The environment holds the text "0", but the notification must carry a number.
  EXPECT_EQ(seen[0].userInfo.get("isOptIn").asInteger(), 0);
  EXPECT_EQ(seen[0].userInfo.get("link").str(), "https://example.invalid/t");
  auto runs = sim::readArgvRecords(record);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0], (sim::Argv{OV_SIM_ZQV_AGENT, "--zqvalaunchd", "--serial", "SN 42", "--model", "KX-100"}));
}

TEST_F(StandIns, AgentEndsATermsRequestAsItIsTold) {
  struct Case {
    const char* mode;
    const char* expected;  // nullptr: nothing is posted
    // How the child must end. The code below is compared only for Exited, so the 0 in the crash
    // row is never checked.
    plat::ExitStatus::Kind kind;
    int code;
  } cases[] = {
      {"answer", "ZQVWindowDidClosedNotification", plat::ExitStatus::Kind::Exited, 0},
      {"terminate", "ZQVDidTerminatedNotification", plat::ExitStatus::Kind::Exited, 0},
      {"silent", nullptr, plat::ExitStatus::Kind::Exited, 0},
      {"fail", nullptr, plat::ExitStatus::Kind::Exited, 3},
      {"crash", nullptr, plat::ExitStatus::Kind::Signaled, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    seen.clear();
    auto st = run(OV_SIM_ZQV_AGENT, {"--zqvalaunchd", "--serial", "S1", "--url", "https://t.invalid/?a=1&b=2"},
                  {{"OV_AGENT_MODE", c.mode}});
    EXPECT_EQ(st.kind, c.kind) << st.describe();
    if (c.kind == plat::ExitStatus::Kind::Exited) {
      EXPECT_EQ(st.code, c.code);
    }
    if (c.expected) {
      ASSERT_EQ(loop.runUntil([&] { return !seen.empty(); }, 5s), plat::RunResult::Done);
      EXPECT_EQ(seen[0].name, c.expected);
    } else {
      // There is no event to wait for when nothing should be posted, so the loop gets 30 ms in
      // which a stray notification would show up.
      loop.runFor(30ms);
      EXPECT_TRUE(seen.empty());
    }
  }
  // The record is not cleared between cases, so five runs must leave five entries. This also
  // requires the failing and crashing runs to write their argv before they end.
  EXPECT_EQ(sim::readArgvRecords(record).size(), std::size(cases));
}

// Each call breaks one rule and must exit with 2: the leading --zqvalaunchd is absent, --bogus is
// unknown, or --model and --url are given together.
TEST_F(StandIns, AgentRefusesArgumentsItDoesNotKnow) {
  EXPECT_EQ(run(OV_SIM_ZQV_AGENT, {"--serial", "S"}).code, 2);
  EXPECT_EQ(run(OV_SIM_ZQV_AGENT, {"--zqvalaunchd", "--serial", "S", "--bogus"}).code, 2);
  EXPECT_EQ(run(OV_SIM_ZQV_AGENT, {"--zqvalaunchd", "--serial", "S", "--model", "M", "--url", "U"}).code, 2);
}

TEST_F(StandIns, LaunchctlAndRegistrationRecordTheirArgv) {
  EXPECT_TRUE(run(OV_SIM_LAUNCHCTL, {"load", "-w", "/Library/LaunchAgents/com.orvek.zqv.launcher.plist"}).success());
  EXPECT_TRUE(run(OV_SIM_LAUNCHCTL, {"start", "com.orvek.zqv.launcher"}).success());
  // A refused subcommand is still recorded. It is runs[2], which is why the count below is 4 and
  // the registration run is found at index 3.
  EXPECT_EQ(run(OV_SIM_LAUNCHCTL, {"bootstrap"}).code, 1);
  // Tab, newline and backslash inside arguments must survive the trip through the record file
  // without splitting an argument or a run.
  EXPECT_TRUE(run(OV_SIM_REGISTRATION, {"tab\there", "line\nbreak", "back\\slash"}).success());
  auto runs = sim::readArgvRecords(record);
  ASSERT_EQ(runs.size(), 4u);
  EXPECT_EQ(runs[0], (sim::Argv{OV_SIM_LAUNCHCTL, "load", "-w", "/Library/LaunchAgents/com.orvek.zqv.launcher.plist"}));
  EXPECT_EQ(runs[1], (sim::Argv{OV_SIM_LAUNCHCTL, "start", "com.orvek.zqv.launcher"}));
  EXPECT_EQ(runs[3], (sim::Argv{OV_SIM_REGISTRATION, "tab\there", "line\nbreak", "back\\slash"}));
}

}  // namespace
