// The authorization runner and the network tool runner over the scripted authority and the
// stand-in network tool.
#include "kxsf/authorization.h"
#include "kxsf/network_setup_command.h"
#include "runner_fixture.h"

#include <signal.h>

#include <cerrno>
#include <thread>

namespace {

using Reply = plat::security::ScriptedAuthority::Reply;

// Quotes, a dollar sign, backticks, a backslash, a leading dash, UTF-8 and a newline: a word would
// be split or changed if a shell expanded it on the way. The first two also serve as network name
// and password in the join tests.
const std::vector<std::string> kHostile{"My Net \"5G\"; $(reboot) `id`", "it's a pa$$word\\ ;|&", "-rf", "caf\xc3\xa9 \n x"};

class KxsfAuthorizationRunner : public RunnerFixture {};

TEST_F(KxsfAuthorizationRunner, TheRightIsAskedForOnceAndRefusalsKeepNone) {
  struct Case {
    Reply reply;
    bool created;
  } cases[] = {{Reply::Grant, true}, {Reply::Refuse, false}, {Reply::Cancel, false}};
  for (const auto& c : cases) {
    authority_->queue(c.reply);
    KXSFAuthorization a(authority_);
    EXPECT_EQ(a.create(), c.created);
    EXPECT_EQ(a.isCreated(), c.created);
    // Filled beforehand so that the check below proves a refused call clears the reply and does
    // not merely leave it alone.
    std::optional<std::string> reply = "stale";
    const char* args[] = {"-getairportpower", "en1", nullptr};
    EXPECT_EQ(a.executeWithPrivileges(tool().c_str(), args, &reply), c.created ? 0 : kKXSFParamErr);
    if (!c.created) {
      EXPECT_FALSE(reply);
    }
  }
  // One request for each create() and none from executeWithPrivileges: a granted right is used
  // again, and a missing one fails without a new question.
  EXPECT_EQ(authority_->requests().size(), 3u);
  EXPECT_EQ(authority_->requests()[0].right, "system.privilege.admin");
}

TEST_F(KxsfAuthorizationRunner, RunsTheToolWithEachWordWholeAndHandsBackItsOutput) {
  KXSFAuthorization a(authority_);
  ASSERT_TRUE(a.create());
  answer("-setairportnetwork", {{"line one\nline two\n", 0}});
  // The array holds the arguments without the tool's path and must end with a null pointer. It
  // borrows the characters of kHostile, which outlives the call.
  std::vector<const char*> args{"-setairportnetwork"};
  for (const auto& w : kHostile) args.push_back(w.c_str());
  args.push_back(nullptr);
  std::optional<std::string> reply;
  int exitCode = 7;
  // A null reply pointer is refused before the tool starts; the single recorded run below belongs
  // to the next call.
  EXPECT_EQ(a.executeWithPrivileges(tool().c_str(), args.data(), nullptr), kKXSFParamErr);
  EXPECT_EQ(a.executeWithPrivileges(tool().c_str(), args.data(), &reply, &exitCode), 0);
  EXPECT_EQ(reply, "line one\nline two\n");
  EXPECT_EQ(exitCode, 0);
  auto r = runs();
  ASSERT_EQ(r.size(), 1u);
  sim::Argv want{tool(), "-setairportnetwork"};
  want.insert(want.end(), kHostile.begin(), kHostile.end());
  EXPECT_EQ(r[0], want);
  ASSERT_EQ(authority_->runs().size(), 1u);
  EXPECT_TRUE(authority_->runs()[0].stdinText == std::nullopt);
}

TEST_F(KxsfAuthorizationRunner, TheReplyIsTheToolsBytesAsTheyCame) {
  KXSFAuthorization a(authority_);
  ASSERT_TRUE(a.create());
  const char* args[] = {"-getairportnetwork", "en1", nullptr};
  // Nothing is trimmed or converted, neither line ends nor trailing blanks. A tool that prints
  // nothing gives an empty string, which is not the same as no reply.
  for (const char* output : {"Current Wi-Fi Network: home", "a\n\nb", "", "\n", "no end\r\n  "}) {
    SCOPED_TRACE(output);
    answer("-getairportnetwork", {{output, 0}});
    ::unlink((root_ + "/var/sim/networksetup/argv.record").c_str());  // the first answer again
    std::optional<std::string> reply;
    ASSERT_EQ(a.executeWithPrivileges(tool().c_str(), args, &reply), 0);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, output);
  }
}

TEST_F(KxsfAuthorizationRunner, AToolThatSaysTooMuchIsEndedAndItsReplyRefused) {
  KXSFAuthorization a(authority_);
  ASSERT_TRUE(a.create());
  const std::string pidFile = root_ + "/tool.pid";
  // The shell writes its own process id, then exec replaces it with yes under the same id, so the
  // file names the process that prints without end.
  const std::string script = "echo $$ > '" + pidFile + "'; exec yes";
  const char* args[] = {"-c", script.c_str(), nullptr};
  std::optional<std::string> reply;
  // Too much output is an error as a whole; no cut-off part of it is handed back.
  EXPECT_EQ(a.executeWithPrivileges("/bin/sh", args, &reply), kKXSFIOErr);
  EXPECT_FALSE(reply);
  auto text = plat::readFile(pidFile, 64);
  ASSERT_TRUE(text);
  const pid_t pid = static_cast<pid_t>(std::stol(*text));
  // Ended, and reaped: no such process within a bounded wait.
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    // Signal 0 only asks whether the process exists. One that has ended but was not reaped still
    // does, so ESRCH proves both. 500 rounds of 10 ms give it about five seconds.
    gone = ::kill(pid, 0) != 0 && errno == ESRCH;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
}

// The right lasts 5 seconds and each wait is 6, so each command has to ask again and meets the
// reply queued for it. Return is 0 for success, 1 for a cancel and 2 for other failures, so a
// caller can tell a user who backed out from a real error.
TEST_F(KxsfAuthorizationRunner, ARightThatRanOutIsAskedForAgainAndACancelIsReturnOne) {
  plat::security::RightsStore store;
  plat::Value rule = plat::security::adminRule();
  rule.set("timeout", plat::Value::integer(5));
  ASSERT_TRUE(store.setRule("system.privilege.admin", rule).ok());
  auto a = std::make_shared<KXSFAuthorization>(authority_);
  authority_->queue(Reply::Grant);
  ASSERT_TRUE(a->create());
  KXSFNetworkSetupCommand cmd(std::make_shared<KXSFNetworkInterface>("en1"), authority_);
  cmd.SetAuthorization(a);
  struct Case {
    Reply reply;
    int want;
  } cases[] = {{Reply::Cancel, 1}, {Reply::Refuse, 2}, {Reply::Grant, 0}};
  for (const auto& c : cases) {
    plat::sleepFor(std::chrono::seconds(6));  // the right runs out
    authority_->queue(c.reply);
    plat::Value v = cmd.DoCommandWithPath(tool(), {"-setdhcp", "Wi-Fi"});
    ASSERT_FALSE(v.isNull());
    EXPECT_EQ(v.get("Return").asInteger(), c.want);
  }
  // The join stops at its DHCP step when the user cancels.
  plat::sleepFor(std::chrono::seconds(6));
  // The last row's grant has run out too, so the first step of the join, the DHCP one, is what
  // asks and is cancelled.
  authority_->queue(Reply::Cancel);
  EXPECT_EQ(cmd.SetAirPortNetworkWithESSIDName("Home", "secret"), 1);
  for (const auto& run : runs()) EXPECT_NE(run[1], "-setairportnetwork");
}

class KxsfNetworkSetupRunner : public RunnerFixture {
 protected:
  // Nothing is queued here: the scripted authority grants a request that has no reply waiting.
  std::shared_ptr<KXSFAuthorization> granted() {
    auto a = std::make_shared<KXSFAuthorization>(authority_);
    EXPECT_TRUE(a->create());
    return a;
  }
  // Without a right, the runner's own methods turn each command into an administrator script
  // instead of running the tool through an authorization.
  KXSFNetworkSetupCommand command(bool withRight = true) {
    KXSFNetworkSetupCommand c(std::make_shared<KXSFNetworkInterface>("en1"), authority_);
    if (withRight) c.SetAuthorization(granted());
    return c;
  }
};

TEST_F(KxsfNetworkSetupRunner, ThePowerIsReadFromThePowerLineOnly) {
  // The state is compared without regard to case, and output without a power line means off. A
  // nonzero exit outweighs the text: the last row prints "On" and still counts as off.
  struct Case {
    Answer a;
    bool on;
  } cases[] = {
      {{"Wi-Fi Power (en1): On\n"}, true},
      {{"Wi-Fi Power (en1): ON\n"}, true},
      {{"Wi-Fi Power (en1): Off\n"}, false},
      {{"Error obtaining wireless information.\n"}, false},
      {{"Wi-Fi Power (en1): On\n", 4}, false},  // the tool said it failed
  };
  for (const auto& c : cases) {
    answer("-getairportpower", {c.a});
    EXPECT_EQ(command().IsAirPortPowerOn(), c.on) << c.a.output;
  }
  // A direct command needs an authorization and answers null without one; it does not fall back to
  // a script as IsAirPortPowerOn does.
  EXPECT_TRUE(KXSFNetworkSetupCommand(std::make_shared<KXSFNetworkInterface>("en1"), authority_)
                  .DoCommandWithPath(tool(), {"-getairportpower", "en1"})
                  .isNull());  // no right: no answer
}

TEST_F(KxsfNetworkSetupRunner, PowerSwitchAndServiceNameByVersion) {
  answer("-setairportpower", {{"", 0}, {"** Error\n", 1}});
  auto c = command();
  EXPECT_EQ(c.SetAirPortPower(false), 0);
  // The tool's exit code is not passed on: it ends with 1 and the answer is 2, since 1 stands for
  // a cancel.
  EXPECT_EQ(c.SetAirPortPower(true), 2);
  auto r = runs();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0], (sim::Argv{tool(), "-setairportpower", "en1", "off"}));
  EXPECT_EQ(r[1], (sim::Argv{tool(), "-setairportpower", "en1", "on"}));
  EXPECT_STREQ(command().NetworkService(), "Wi-Fi");
  // The name depends on the cached version, which setVersion resets. 10.6.8 still gives "AirPort"
  // and 10.7 is the first version here to give "Wi-Fi".
  setVersion("10.6.8");
  EXPECT_STREQ(command().NetworkService(), "AirPort");
  setVersion("10.7");
  EXPECT_STREQ(command().NetworkService(), "Wi-Fi");
  // The command has its right, so the null comes from the number of words: ten are too many.
  EXPECT_TRUE(command().DoCommandWithPath(tool(), std::vector<std::string>(10, "x")).isNull());
}

TEST_F(KxsfNetworkSetupRunner, AJoinConfirmedAtOnceTakesOneTry) {
  answer("-getairportnetwork", {{"Current Wi-Fi Network: My Net \"5G\"; $(reboot) `id`\n"}});
  auto c = command();
  EXPECT_EQ(c.SetAirPortNetworkWithESSIDName(kHostile[0], kHostile[1]), 0);
  auto r = runs();
  // DHCP comes first, then the join, then the question which network is current. The answer names
  // the wanted network at once, so there is no second join.
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0], (sim::Argv{tool(), "-setdhcp", "Wi-Fi"}));
  EXPECT_EQ(r[1], (sim::Argv{tool(), "-setairportnetwork", "en1", kHostile[0], kHostile[1]}));
  EXPECT_EQ(r[2], (sim::Argv{tool(), "-getairportnetwork", "en1"}));
}

TEST_F(KxsfNetworkSetupRunner, AJoinNeverConfirmedOrFailingIsAFailure) {
  // The tool's exit code alone does not make a join: the second row ends with 0 and no network.
  // The current network must match by its whole name, so "Home-5G" does not confirm "Home". In the
  // last row the current network does match, but the failed join still decides.
  struct Case {
    Answer join;
    Answer current;
  } cases[] = {
      {{"", 0}, {"Current Wi-Fi Network: Home-5G\n"}},  // another network whose name holds ours
      {{"Could not find network Home.\n", 0}, {"You are not associated with an AirPort network.\n"}},
      {{"", 1}, {"Current Wi-Fi Network: Home\n"}},  // the join itself failed
  };
  for (const auto& c : cases) {
    ::unlink((root_ + "/var/sim/networksetup/argv.record").c_str());
    answer("-setairportnetwork", {c.join});
    answer("-getairportnetwork", {c.current});
    EXPECT_EQ(command().SetAirPortNetworkWithESSIDName("Home", "pw"), 2) << c.current.output;
    size_t joins = 0;
    for (const auto& run : runs()) joins += run[1] == "-setairportnetwork";
    EXPECT_GE(joins, 1u);
    // An unconfirmed join may be tried again, but ten tries are the limit, so the call ends even
    // if the network never appears.
    EXPECT_LE(joins, 10u);
  }
  // A failing DHCP step is the answer, and no join is tried.
  ::unlink((root_ + "/var/sim/networksetup/argv.record").c_str());
  // The tool's 3 becomes the general failure 2, and the one recorded run is the DHCP step itself.
  answer("-setdhcp", {{"", 3}});
  EXPECT_EQ(command().SetAirPortNetworkWithESSIDName("Home", "pw"), 2);
  EXPECT_EQ(runs().size(), 1u);
}

TEST_F(KxsfNetworkSetupRunner, WithoutAnAuthorizationEachCommandIsAnAdministratorScript) {
  answer("-getairportpower", {{"Wi-Fi Power (en1): On\n"}});
  auto c = command(false);
  EXPECT_TRUE(c.IsAirPortPowerOn());
  EXPECT_EQ(c.SetAirPortNetworkWithESSIDName(kHostile[0], kHostile[1]), 0);  // one join, unconfirmed
  auto r = runs();
  // Power, DHCP and join make three runs. There is no question about the current network on this
  // path, so a 0 means only that the join command succeeded.
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[2], (sim::Argv{tool(), "-setairportnetwork", "en1", kHostile[0], kHostile[1]}));
  EXPECT_EQ(authority_->requests().size(), 3u);  // each script asks
  // A cancelled password dialog fails the script.
  authority_->queue(Reply::Cancel);
  // On the script path a cancel is an ordinary failure, 2, and not the 1 that a command with an
  // authorization gives. The tool is not started, so the number of runs stays at 3.
  EXPECT_EQ(c.SetAirPortPower(true), 2);
  EXPECT_EQ(runs().size(), 3u);
}

TEST_F(KxsfNetworkSetupRunner, OnlyScriptsOfOurOwnFormRun) {
  std::vector<std::string> words{tool(), "-setdhcp"};
  words.insert(words.end(), kHostile.begin(), kHostile.end());
  std::string source = KXSFNetworkSetupCommand::ScriptSource(words);
  // Building a script and reading its words back must be exact inverses, even for quotes and
  // newlines, because the words read back are what gets run.
  EXPECT_EQ(KXSFNetworkSetupCommand::WordsOfScript(source), words);
  auto c = command(false);
  // Each differs from the built form in its own way: a command that is not quoted word by word, a
  // second statement after the end, an escape outside the quoted word, and another kind of
  // statement.
  for (const std::string& bad : {std::string("do shell script \"rm -rf /\" with administrator privileges"),
                                 "do shell script \"'" + tool() + "'\" with administrator privileges; beep",
                                 "do shell script \"'" + tool() + "' \\n\" with administrator privileges",
                                 std::string("display dialog \"hi\"")}) {
    EXPECT_EQ(c.DoScriptWithSource(bad).get("Return").asInteger(), 2) << bad;
  }
  EXPECT_TRUE(runs().empty());
  plat::Value ok = c.DoScriptWithSource(source);
  EXPECT_EQ(ok.get("Return").asInteger(), 0);
  EXPECT_EQ(runs().at(0), words);
}

}  // namespace

namespace {

// Grants the right and runs nothing: the tool's end comes with a status nobody could read
// (another reaper took it), after a line that looks like success.
class LostStatusAuthority : public plat::security::Authority {
 public:
  std::string name() const override { return "lost-status"; }
  plat::security::AuthStatus authenticate(const plat::security::RightRequest&, plat::Duration) override {
    return plat::security::AuthStatus::Success;
  }
  // Output and exit are reported before this returns, and the launch itself counts as a success.
  // That leaves the unknown exit status as the only sign of failure.
  plat::Status runPrivileged(const plat::LaunchSpec&, plat::ProcessCallbacks callbacks) override {
    if (callbacks.onStdoutData) callbacks.onStdoutData("Wi-Fi Power (en1): On\n");
    plat::ExitStatus st;
    st.kind = plat::ExitStatus::Kind::Unknown;
    st.code = -1;
    if (callbacks.onExit) callbacks.onExit(st);
    return plat::okStatus();
  }
};

TEST_F(KxsfNetworkSetupRunner, AToolWhoseExitStatusIsUnknownHasFailed) {
  auto authority = std::make_shared<LostStatusAuthority>();
  auto a = std::make_shared<KXSFAuthorization>(authority);
  ASSERT_TRUE(a->create());
  KXSFNetworkSetupCommand c(std::make_shared<KXSFNetworkInterface>("en1"), authority);
  c.SetAuthorization(a);
  plat::Value v = c.DoCommandWithPath(tool(), {"-getairportpower", "en1"});
  // Null would mean that the command was not run. Here it ran, so the answer is a dictionary whose
  // Return is the failure 2, and the "On" line it printed is not believed.
  ASSERT_FALSE(v.isNull());
  EXPECT_EQ(v.get("Return").asInteger(), 2);
  EXPECT_FALSE(c.IsAirPortPowerOn());
}

}  // namespace
