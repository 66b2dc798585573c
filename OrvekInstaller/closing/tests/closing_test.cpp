// The closing road with real peers: a private session bus, the stand-ins as child processes,
// and a loopback HTTP server for the internet probe.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "closing_fixture.h"
#include "http_server.h"
#include "ov/closing/agent_bridge.h"
#include "ov/closing/closing_checks.h"
#include "ov/closing/closing_settings.h"
#include "ov/closing/outside_program.h"
#include "ov/wizard/agent_notifications.h"
#include "ov/wizard/settings.h"
#include "plat/log.h"
#include "plat/notify.h"
#include "plat/system.h"
#include "plat/ui/testing.h"
#include "session_bus.h"
#include "sim/argv_record.h"

using namespace std::chrono_literals;
using sim::Argv;

namespace {

constexpr const char* kAgentPath = "/Library/Application Support/Orvek/ZQV/zqvagent";
constexpr const char* kPlist = "/Library/LaunchAgents/com.orvek.zqv.launcher.plist";

void linkUnder(const std::string& root, const std::string& path, const std::string& target) {
  std::string full = root + path;
  ASSERT_TRUE(plat::makeDirectories(full.substr(0, full.rfind('/'))).ok());
  ASSERT_EQ(symlink(target.c_str(), full.c_str()), 0) << full;
}

class Closing : public ClosingTest {
 protected:
  void SetUp() override {
    ClosingTest::SetUp();
    ASSERT_TRUE(bus.ok()) << bus.error();
    bus.exportAddress();
    ov::OVAgentBridge::shared().disconnect();  // each test has a bus of its own
    agentRecord = root + "/agent.argv";
    launchctlRecord = root + "/launchctl.argv";
    registrationRecord = root + "/registration.argv";
    // Child processes inherit the environment, so these must be set before anything is started.
    // The files lie under root and so begin empty for each test.
    setenv("OV_AGENT_ARGV_FILE", agentRecord.c_str(), 1);
    setenv("OV_LAUNCHCTL_ARGV_FILE", launchctlRecord.c_str(), 1);
    setenv("OV_REGISTRATION_ARGV_FILE", registrationRecord.c_str(), 1);
    setenv("OV_AGENT_MODE", "answer", 1);
    linkUnder(root, kAgentPath, OV_SIM_ZQV_AGENT);
    linkUnder(root, "/bin/launchctl", OV_SIM_LAUNCHCTL);
    linkUnder(root, "/Applications/Orvek Registration.app/Contents/MacOS/Orvek Registration", OV_SIM_REGISTRATION);
    zqvPath = kAgentPath;
    // Both settings objects are shared by the whole process; they are saved before the time-outs
    // are shortened and put back in TearDown().
    saved = ov::wizardSettings();
    savedWait = ov::closingSettings().agentWaitTimeout;
    ov::wizardSettings().probeTimeout = 300ms;
    ov::wizardSettings().controlFileTimeout = 300ms;
  }
  void TearDown() override {
    // The bridge lets go of its connection while the bus, a member of this fixture, is still
    // running.
    ov::OVAgentBridge::shared().disconnect();
    ov::wizardSettings() = saved;
    ov::closingSettings().agentWaitTimeout = savedWait;
    ClosingTest::TearDown();
  }

  // Pumps the main loop until the application terminates (bounded).
  bool runUntilTerminated(plat::Duration limit = 5s) {
    // False means that the limit passed first.
    return app().runLoop().runUntil([&] { return terminated(); }, limit) == plat::RunResult::Done;
  }
  // Waits for at least n records, then returns whatever is there, even after the 5 s have run out.
  // Callers therefore check the size themselves.
  std::vector<Argv> waitForRecords(const std::string& file, size_t n) {
    app().runLoop().runUntil([&] { return sim::readArgvRecords(file).size() >= n; }, 5s);
    return sim::readArgvRecords(file);
  }
  // Affects agents started from now on; one already running keeps the environment it was given.
  void agentMode(const char* mode) { setenv("OV_AGENT_MODE", mode, 1); }
  // The default link holds "?" and "&", so comparing it with the recorded arguments shows that it
  // reaches the agent as one unaltered argument.
  void termsCase(const std::string& serial = "SN1", const std::string& link = "https://t.invalid/terms?a=1&b=2") {
    serialNumber = serial;
    tncUrl = link;
    showTnC = 1;
  }
  Argv agentArgv() const {
    return {root + kAgentPath, "--zqvalaunchd", "--serial", serialNumber, "--url", tncUrl};
  }

  ovtest::SessionBus bus;
  std::string agentRecord, launchctlRecord, registrationRecord;
  ov::WizardSettings saved;
  plat::Duration savedWait{};
};

// The internet probe.

// A server that answers every request with a redirect to location, once per connection.
class RedirectServer {
 public:
  // The port is left at 0 for the system to choose, and getsockname() reads it back. The socket
  // listens before the thread starts, so a client may connect as soon as the constructor returns:
  // its connection waits in the queue until accept().
  explicit RedirectServer(std::string location) : location_(std::move(location)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 4);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      int c = accept(fd_, nullptr, nullptr);
      // Reached when the destructor shuts the socket down before a client has come.
      if (c < 0) return;
      char buf[2048];
      (void)!read(c, buf, sizeof buf);
      // The empty body and the closed connection make the reply complete, so a client has nothing
      // more to wait for.
      std::string reply = "HTTP/1.1 302 Found\r\nLocation: " + location_ +
                          "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)!write(c, reply.data(), reply.size());
      close(c);
    });
  }
  // The order matters: shutdown() wakes a thread still blocked in accept(), join() waits for it,
  // and only then is the descriptor closed, so the thread cannot use a number that has been given
  // to another file.
  ~RedirectServer() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  std::string location_;
  int fd_ = -1, port_ = 0;
  std::thread thread_;
};

// The probe asks probeUrl first and falls back on the control file. The cases cover an answer from
// the first, from the second alone, and from neither.
TEST_F(Closing, InternetProbeTable) {
  ovtest::HttpServer site, control;
  site.route("/", {500, "", false});
  control.serve("/ctl.txt", "[KX-100]\nZQV=1\n");
  // With nobody listening the connection is refused at once, so these cases do not have to sit out
  // a time-out.
  std::string refused = "http://127.0.0.1:" + std::to_string(ovtest::refusedPort()) + "/";
  struct Case {
    const char* name;
    std::string probe, controlFile;
    bool expected;
  } cases[] = {
      {"HEAD answered (an error status still counts)", site.url("/"), control.url("/ctl.txt"), true},
      {"HEAD refused, control file served", refused, control.url("/ctl.txt"), true},
      {"HEAD refused, control file missing", refused, control.url("/none"), false},
      {"both down", refused, refused + "ctl.txt", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ov::wizardSettings().probeUrl = c.probe;
    plat::Duration t0 = plat::now();
    EXPECT_EQ(ov::checkInternetConnection(c.controlFile), c.expected);
    EXPECT_LT(plat::now() - t0, 2s);  // within the shortened time-outs
  }
  // A HEAD answered: the control file is not asked.
  int before = control.requests();
  ov::wizardSettings().probeUrl = site.url("/");
  EXPECT_TRUE(ov::checkInternetConnection(control.url("/ctl.txt")));
  EXPECT_EQ(control.requests(), before);
}

TEST_F(Closing, InternetProbeGivesUpWithinItsTimeOutsWhenNothingAnswers) {
  ovtest::HttpServer silent;
  // Takes the request but holds back the answer, unlike a refused port, so only the probe's own
  // time-outs can end the attempt.
  silent.route("/", {200, "", true});
  silent.route("/ctl.txt", {200, "", true});
  ov::wizardSettings().probeUrl = silent.url("/");
  plat::Duration t0 = plat::now();
  EXPECT_FALSE(ov::checkInternetConnection(silent.url("/ctl.txt")));
  // The two limits of 300 ms set in SetUp() add up to 600 ms; 2 s leaves room for a slow machine.
  EXPECT_LT(plat::now() - t0, 2s);
}

TEST_F(Closing, InternetProbeCountsARedirectAndNeverFollowsIt) {
  ovtest::HttpServer target;
  target.serve("/landing", "x");
  RedirectServer redirect(target.url("/landing"));
  ov::wizardSettings().probeUrl = redirect.url();
  // With no control file to fall back on, the redirect reply itself has to count as the
  // connection. The target's request count then shows that the Location was not fetched.
  EXPECT_TRUE(ov::checkInternetConnection(""));
  EXPECT_EQ(target.requests(), 0);
}

// An https site whose certificate nobody trusts: a TLS front (socat) before the loopback server.
TEST_F(Closing, InternetProbeChecksCertificates) {
  auto openssl = plat::findProgram("openssl");
  auto socat = plat::findProgram("socat");
  if (!openssl || !socat) GTEST_SKIP() << "needs openssl and socat";
  plat::LaunchSpec req;
  req.path = *openssl;
  // The certificate is signed with its own key, so no authority vouches for it. "-nodes" leaves
  // the key without a passphrase, which lets socat open it unattended.
  req.args = {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
              "-keyout", root + "/k.pem", "-out", root + "/c.pem", "-subj", "/CN=127.0.0.1", "-days", "1"};
  auto made = plat::runAndWait(req, 20s);
  ASSERT_TRUE(made.ok() && made->status.success());
  ovtest::HttpServer site;
  site.serve("/", "hello");
  // A port on which nothing listens is also one that socat can take.
  int port = ovtest::refusedPort();
  plat::LaunchSpec front;
  front.path = *socat;
  // "verify=0" stops socat from asking the client for a certificate, so a refusal can only come
  // from the client's side. "fork" keeps it listening after the first connection, which curl and
  // the probe both need.
  front.args = {"OPENSSL-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork,verify=0,cert=" + root +
                    "/c.pem,key=" + root + "/k.pem",
                "TCP:127.0.0.1:" + std::to_string(site.port())};
  auto tls = plat::Process::start(front, {}, app().runLoop());
  ASSERT_TRUE(tls.ok());
  std::string url = "https://127.0.0.1:" + std::to_string(port) + "/";
  // The front answers once the certificate is not asked about.
  bool answers = false;
  if (auto curl = plat::findProgram("curl")) {
    // socat needs a moment before it listens, so curl is tried up to 50 times with 50 ms between
    // tries. Its "-k" skips the certificate check; a success proves that the front works and that
    // the probe's later failure is not just a dead port.
    for (int i = 0; i < 50 && !answers; ++i) {
      plat::LaunchSpec probe;
      probe.path = *curl;
      probe.args = {"-sk", "-o", "/dev/null", "-I", url};
      auto r = plat::runAndWait(probe, 5s);
      answers = r.ok() && r->status.success();
      if (!answers) app().runLoop().runFor(50ms);
    }
    EXPECT_TRUE(answers);
  }
  ov::wizardSettings().probeUrl = url;
  // The empty control file address rules out a yes from the fallback.
  EXPECT_FALSE(ov::checkInternetConnection(""));
  if (answers) {
    EXPECT_GE(site.requests(), 1);  // only the unchecked look got through
  }
  tls->kill();
  EXPECT_TRUE(tls->waitFor(5s));
}

TEST_F(Closing, HostProbeKeepsTheControlFilePath) {
  ovtest::HttpServer control;
  control.serve("/ctl.txt", "[KX-100]\n");
  // The key has to be in place before start() writes Info.plist.
  info("CtlFilePath", control.url("/ctl.txt"));
  start();
  // The first probe is made to fail so that the answer must come from the control file, whose
  // address is then expected in the host's own field.
  ov::wizardSettings().probeUrl = "http://127.0.0.1:" + std::to_string(ovtest::refusedPort()) + "/";
  EXPECT_TRUE(closing->CheckInternetConnection());
  EXPECT_EQ(controlFilePath, control.url("/ctl.txt"));
}

// Closing the summary.

TEST_F(Closing, SummaryClosingTable) {
  // registers stands for the plug-in call and its log line, agent for the terms request. An
  // invitation needs a serial number to register; the agent needs terms, a link and 10.9 or later.
  struct Case {
    const char* name;
    bool invite;
    const char* serial;
    bool tnc;
    const char* link;
    bool mavericks;
    bool registers, agent;
  } cases[] = {
      {"invited, serial, terms on 10.9+", true, "SN1", true, "https://t.invalid/x?a=1&b=2", true, true, true},
      {"invited, no serial", true, "", true, "https://t.invalid/x", true, false, false},
      {"not invited, terms but no link", false, "SN2", true, "", true, false, false},
      {"not invited, no terms", false, "SN3", false, "https://t.invalid/x", true, false, false},
      {"terms before 10.9", false, "SN4", true, "https://t.invalid/x", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs an application that has not terminated yet, or its checks could pass on the
    // quit of the case before.
    plat::ui::testing::install([](const std::string& m) { ADD_FAILURE() << m; });
    // The bridge is shared by the process and would otherwise keep the connection made in the
    // previous case.
    ov::OVAgentBridge::shared().disconnect();
    (void)plat::removeTree(agentRecord);
    invite = c.invite;
    serialNumber = c.serial;
    showTnC = c.tnc;
    tncUrl = c.link;
    isAtLeastMavericks = c.mavericks;
    // Host fields outlive the services, so what an earlier case left in them is cleared by hand.
    willLaunchZQV = 0;
    qrmt->calls.clear();
    start();
    summaryWindow->makeKeyAndOrderFront();
    // Capture covers just this one call, so the line looked for below cannot come from start() or
    // from another case.
    plat::startLogCapture();
    closing->closeSummary(nullptr);
    auto log = plat::stopLogCapture();

    // The application looks finished whatever follows.
    EXPECT_EQ(summaryWindow->frame().size, (plat::ui::Size{1, 1}));
    EXPECT_EQ(app().iconImage().size, (plat::ui::Size{1, 1}));
    EXPECT_FALSE(app().mainMenu().itemWithTag(0)->isEnabled());

    bool logged = std::any_of(log.begin(), log.end(), [&](const std::string& l) {
      return l.find("ID = KX-100, number = " + std::string(c.serial)) != std::string::npos;
    });
    EXPECT_EQ(logged, c.registers);
    // The plug-in records serial and device joined by a bar: the first case expects "SN1|KX-100",
    // with the model serving as the device.
    EXPECT_EQ(qrmt->calls, c.registers ? std::vector<std::string>{std::string(c.serial) + "|KX-100"}
                                       : std::vector<std::string>{});
    if (c.agent) {
      EXPECT_FALSE(terminated());  // waits for the agent
      EXPECT_TRUE(closing->isWaitingForAgent());
      ASSERT_TRUE(runUntilTerminated());
      auto runs = sim::readArgvRecords(agentRecord);
      ASSERT_EQ(runs.size(), 1u);
      EXPECT_EQ(runs[0], agentArgv());
    } else {
      EXPECT_TRUE(terminated());
      EXPECT_FALSE(closing->isWaitingForAgent());
      // Nothing signals that a program was not started. The 30 ms give one started by mistake time
      // to write its record.
      app().runLoop().runFor(30ms);
      EXPECT_TRUE(sim::readArgvRecords(agentRecord).empty());
    }
    // However the closing ended, the host was asked about quitting exactly once. The counter
    // belongs to the fixture and is set back for the next case.
    EXPECT_EQ(quitAsked, 1);
    quitAsked = 0;
    // Destroyed here because the next start() replaces the windows these services work with.
    closing.reset();
  }
}

// A refusal from the plug-in leaves "reg = no" in the log and does not hold up the quit. No terms
// are shown, so there is no agent to wait for either.
TEST_F(Closing, RegistrationAnsweredNoIsOnlyLogged) {
  invite = true;
  serialNumber = "SN9";
  qrmt->answer = false;
  start();
  summaryWindow->makeKeyAndOrderFront();
  plat::startLogCapture();
  closing->closeSummary(nullptr);
  auto log = plat::stopLogCapture();
  EXPECT_NE(std::find_if(log.begin(), log.end(), [](auto& l) { return l.find("reg = no") != std::string::npos; }),
            log.end());
  EXPECT_TRUE(terminated());
}

// The wait for the agent.

TEST_F(Closing, CloseNotificationFromAnySenderEndsTheWait) {
  agentMode("silent");  // exits cleanly and posts nothing
  // Longer than the 4 s checked at the end, so a wait that ended by its time-out would fail that
  // check.
  ov::closingSettings().agentWaitTimeout = 5s;
  plat::Duration t0 = plat::now();
  termsCase();
  start();
  summaryWindow->makeKeyAndOrderFront();
  closing->closeSummary(nullptr);
  ASSERT_TRUE(closing->isWaitingForAgent());
  // The agent must have run before the pause below can show that its clean exit leaves the wait in
  // place.
  ASSERT_EQ(waitForRecords(agentRecord, 1).size(), 1u);
  app().runLoop().runFor(100ms);  // the agent has gone without a word: still waiting
  EXPECT_FALSE(terminated());
  closing->closeSummary(nullptr);  // a second close while waiting starts no second agent
  app().runLoop().runFor(50ms);
  EXPECT_EQ(sim::readArgvRecords(agentRecord).size(), 1u);
  EXPECT_FALSE(terminated());

  // A second connection to the same bus plays a sender other than the agent. It posts no contents,
  // which is enough because forward() checks only subscription answers.
  auto other = plat::notify::Center::open(app().runLoop(), bus.address());
  ASSERT_TRUE(other.ok()) << other.error().message;
  ASSERT_TRUE((*other)->post("ZQVDidTerminatedNotification").ok());
  // The application's own run ends on it (the wait's time-out bounds this if it does not).
  app().run();
  EXPECT_TRUE(terminated());
  EXPECT_LT(plat::now() - t0, 4s);
  // The end of the wait also takes the observer away, so a late notification finds nobody
  // listening.
  EXPECT_FALSE(closing->isObservingAgent());
}

// A clean exit keeps the wait going, as the test above shows. An agent that crashes or reports
// failure can no longer be expected to answer, so its exit status alone has to end the wait.
TEST_F(Closing, AgentThatDiesWithoutANotificationEndsTheWait) {
  for (const char* mode : {"crash", "fail"}) {
    SCOPED_TRACE(mode);
    plat::ui::testing::install([](const std::string& m) { ADD_FAILURE() << m; });
    ov::OVAgentBridge::shared().disconnect();
    agentMode(mode);
    termsCase();
    // Cleared because the first mode has already been through an agent launch.
    willLaunchZQV = 0;
    start();
    summaryWindow->makeKeyAndOrderFront();
    closing->closeSummary(nullptr);
    ASSERT_TRUE(closing->isWaitingForAgent());
    ASSERT_TRUE(runUntilTerminated());
    closing.reset();
  }
}

TEST_F(Closing, WaitEndsAfterItsTimeOut) {
  agentMode("silent");
  // The silent agent posts nothing and exits cleanly, which leaves this limit as the one thing
  // that can end the wait.
  ov::closingSettings().agentWaitTimeout = 200ms;
  termsCase();
  start();
  summaryWindow->makeKeyAndOrderFront();
  // Taken before the wait begins, so the time measured cannot come out shorter than the wait
  // itself.
  plat::Duration t0 = plat::now();
  closing->closeSummary(nullptr);
  ASSERT_TRUE(runUntilTerminated());
  EXPECT_GE(plat::now() - t0, 200ms);
}

// When connect() fails no answer could ever arrive, so waiting would only delay the quit. The
// agent is still started, because the user should see the terms.
TEST_F(Closing, WithoutABusTheTermsRequestStartsButDoesNotWait) {
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  const char* run = std::getenv("XDG_RUNTIME_DIR");
  // Copied, because setenv() may overwrite the text that getenv() pointed to.
  std::string keepRun = run ? run : "";
  // D-Bus clients may fall back on a socket in this folder when no address is set, so both ways to
  // a bus are cut.
  setenv("XDG_RUNTIME_DIR", "/nonexistent", 1);
  termsCase();
  start();
  summaryWindow->makeKeyAndOrderFront();
  closing->closeSummary(nullptr);
  // Checked before the loop runs: the quit happened inside closeSummary(). The agent's record may
  // come later, hence the wait on the next line.
  EXPECT_TRUE(terminated());
  EXPECT_EQ(waitForRecords(agentRecord, 1).size(), 1u);
  if (run) setenv("XDG_RUNTIME_DIR", keepRun.c_str(), 1);
  else unsetenv("XDG_RUNTIME_DIR");
}

TEST_F(Closing, MissingAgentToolQuitsAtOnce) {
  // Nothing is linked at this path, so the start fails and there is no process to wait for.
  zqvPath = "/Library/Application Support/Orvek/ZQV/none";
  termsCase();
  start();
  summaryWindow->makeKeyAndOrderFront();
  closing->closeSummary(nullptr);
  EXPECT_TRUE(terminated());
}

// Three answers go over the bus to the bridge with no closing services present, so the observer's
// list shows exactly what forward() lets through.
TEST_F(Closing, BridgeForwardsGoodAnswersAndDropsMalformedOnes) {
  struct Recorder : ov::AgentNotificationObserver {
    std::vector<plat::Value> answers;
    void zqvSubscriptionDidReceive(const plat::Value& info) override { answers.push_back(info); }
  } recorder;
  auto id = ov::AgentNotificationCenter::shared().addObserver(&recorder);
  ASSERT_TRUE(ov::OVAgentBridge::shared().connect());
  auto poster = plat::notify::Center::open(app().runLoop(), bus.address());
  ASSERT_TRUE(poster.ok());
  auto answer = [](plat::Value serial, plat::Value optIn) {
    plat::Value d = plat::Value::dictionary();
    d.set("serialNumber", serial);
    d.set("isOptIn", optIn);
    d.set("link", plat::Value::string("https://t.invalid/"));
    return d;
  };
  // Dropped: isOptIn is text where an integer is required.
  ASSERT_TRUE((*poster)->post("ZQVSubscriptionDidRecievedNotification",
                              answer(plat::Value::string("S1"), plat::Value::string("yes"))).ok());
  // Dropped: serialNumber is an integer where text is required.
  ASSERT_TRUE((*poster)->post("ZQVSubscriptionDidRecievedNotification",
                              answer(plat::Value::integer(7), plat::Value::integer(1))).ok());
  // The good answer goes last. Messages from one sender arrive in order, so once it has come
  // through, the two malformed ones have been dealt with.
  ASSERT_TRUE((*poster)->post("ZQVSubscriptionDidRecievedNotification",
                              answer(plat::Value::string("S2"), plat::Value::integer(1))).ok());
  app().runLoop().runUntil([&] { return !recorder.answers.empty(); }, 5s);
  // recorder lives on this function's stack, so it must be off the list before the function ends.
  ov::AgentNotificationCenter::shared().removeObserver(id);
  ASSERT_EQ(recorder.answers.size(), 1u);
  EXPECT_EQ(recorder.answers[0].get("serialNumber").str(), "S2");
  // The count belongs to the shared bridge and disconnect() does not reset it; 2 holds as long as
  // no other test in the same process drops an answer.
  EXPECT_EQ(ov::OVAgentBridge::shared().droppedCount(), 2u);
}

// Closing the software summary.

TEST_F(Closing, SoftwareSummaryClosingTable) {
  ovtest::HttpServer site;
  site.serve("/", "");
  std::string down = "http://127.0.0.1:" + std::to_string(ovtest::refusedPort()) + "/";
  // redirect chooses the web window over the application, and allowed governs the application.
  // Only the web window keeps the installer running; in the other cases it quits straight away.
  struct Case {
    const char* name;
    bool hasOReg, online, redirect;
    bool allowed;
    const char* orvekReg;
    bool webWindow, application, quits;
  } cases[] = {
      {"registration page", true, true, true, true, "/Applications/Orvek Registration.app", true, false, false},
      {"registration application", true, true, false, true, "/Applications/Orvek Registration.app", false, true, true},
      {"application beside the installer", true, true, false, true, "Orvek Registration.app", false, true, true},
      {"application not allowed", true, true, false, false, "/Applications/Orvek Registration.app", false, false, true},
      {"offline", true, false, true, true, "/Applications/Orvek Registration.app", false, false, true},
      {"registration off", false, true, true, true, "/Applications/Orvek Registration.app", false, false, true},
  };
  // The third case names the application without a leading slash. registrationApplicationPath()
  // joins it to the folder of root/Installer/OrvekInstaller3.app, which gives this place.
  linkUnder(root, "/Installer/Orvek Registration.app/Contents/MacOS/Orvek Registration", OV_SIM_REGISTRATION);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plat::ui::testing::install([](const std::string& m) { ADD_FAILURE() << m; });
    (void)plat::removeTree(registrationRecord);
    hasOReg = c.hasOReg;
    isRegRedirect = c.redirect;
    isOregAllowed = c.allowed;
    // The address is wrapped in quotation marks on purpose; the web view is expected to receive it
    // without them.
    regUrlString = "\"https://reg.invalid/form?model=KX\"";
    ov::wizardSettings().probeUrl = c.online ? site.url("/") : down;
    info("OrvekReg", c.orvekReg);
    // The server serves the whole table, so requests are judged by their increase during one case.
    int asked = site.requests();
    start();
    softwareSummaryWindow->makeKeyAndOrderFront();
    closing->closeSoftwareSummary(nullptr);
    // With registration off the connection is not even probed. In the offline case the probe goes
    // to the other port, so this server sees nothing.
    EXPECT_EQ(site.requests() > asked, c.hasOReg && c.online);
    EXPECT_EQ(oRegWindow->isVisible(), c.webWindow);
    if (c.webWindow) {
      EXPECT_EQ(aWebView->currentURL(), "https://reg.invalid/form?model=KX");
      EXPECT_EQ(oRegWindow->frame().size, (plat::ui::Size{700, 680}));
      EXPECT_EQ(oRegWindow->title(), "Registration");
    }
    EXPECT_EQ(terminated(), c.quits);
    // An expected launch is waited for; where none is expected, the code below pauses 20 ms and
    // reads the file again to catch one started by mistake.
    auto runs = c.application ? waitForRecords(registrationRecord, 1) : sim::readArgvRecords(registrationRecord);
    if (!c.application) {
      app().runLoop().runFor(20ms);
      runs = sim::readArgvRecords(registrationRecord);
    }
    EXPECT_EQ(runs.size(), c.application ? 1u : 0u);
    if (c.application && !runs.empty()) {
      EXPECT_EQ(runs[0].size(), 1u);  // no arguments
    }
    closing.reset();
  }
}

TEST_F(Closing, RegistrationWebViewKeepsEverythingInPlace) {
  start();
  closing->loadLocation("https://reg.invalid/start");
  ASSERT_EQ(aWebView->loads().size(), 1u);
  EXPECT_EQ(aWebView->policyDelegate(), nullptr);  // until the first page has loaded
  aWebView->finishLoading();
  EXPECT_EQ(oRegWindow->firstResponder(), aWebView.get());
  // True lets the click on a link go ahead in the same view.
  EXPECT_TRUE(aWebView->navigate("https://elsewhere.invalid/", plat::ui::NavigationType::LinkClicked));
  // A request for a new window gets the existing view back, so the popup's page replaces the
  // current one and no second window opens.
  EXPECT_EQ(aWebView->requestNewWindow("https://popup.invalid/"), aWebView.get());
  EXPECT_EQ(aWebView->currentURL(), "https://popup.invalid/");
  // Not an address, or not a web page's: nothing loads.
  const size_t loads = aWebView->loads().size();
  for (const char* refused : {"\"not an address\"", "file:///etc/passwd", "javascript:alert(1)", "ftp://reg.invalid/"})
    closing->loadLocation(refused);
  EXPECT_EQ(aWebView->currentURL(), "https://popup.invalid/");
  EXPECT_EQ(aWebView->loads().size(), loads);
  // The scheme is matched whatever its case, so this loads although "file:" and "ftp:" did not.
  closing->loadLocation("HTTP://reg.invalid/again");
  EXPECT_EQ(aWebView->loads().size(), loads + 1);
  // Closing the window quits.
  EXPECT_TRUE(closing->windowShouldClose(*oRegWindow));
  EXPECT_TRUE(terminated());
}

// Quitting.

TEST_F(Closing, QuitTable) {
  // The folder goes only when download, flag and folderKey all hold, and launchctl runs only when
  // zqv, queue and mavericks do. The cases leave conditions out to show that the rest are not
  // enough.
  struct Case {
    const char* name;
    bool download, flag, folderKey;
    bool zqv, queue, mavericks;
    bool removed, launchAgent;
  } cases[] = {
      {"web build after the summary", true, true, true, false, false, true, true, false},
      {"normal build", false, true, true, false, false, true, false, false},
      {"summary never shown", true, false, true, false, false, true, false, false},
      {"no folder named", true, true, false, false, false, true, false, false},
      {"agent and queue on 10.9+", false, false, false, true, true, true, false, true},
      {"agent and queue on 10.8", false, false, false, true, true, false, false, false},
      {"agent without a queue", false, false, false, true, false, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plat::ui::testing::install([](const std::string& m) { ADD_FAILURE() << m; });
    (void)plat::removeTree(launchctlRecord);
    // Written anew for each case, since the first one removes it.
    writeUnder(root, "/private/tmp/OrvekDownload/pkg/a.pkg", "x");
    isDownload = c.download;
    deleteTempFolder = c.flag;
    if (c.folderKey) info("DownloadFolder", "/private/tmp/OrvekDownload");
    else noInfo("DownloadFolder");
    hasZQV = c.zqv;
    orvekQExist = c.queue;
    isAtLeastMavericks = c.mavericks;
    start();
    // The services are asked directly and not through the application, so nothing terminates and
    // the table can go on.
    EXPECT_EQ(closing->applicationShouldTerminate(app()), plat::ui::TerminateReply::Now);
    EXPECT_EQ(plat::pathExists(root + "/private/tmp/OrvekDownload"), !c.removed);
    std::vector<Argv> runs = c.launchAgent ? waitForRecords(launchctlRecord, 2) : std::vector<Argv>{};
    if (!c.launchAgent) {
      app().runLoop().runFor(20ms);
      runs = sim::readArgvRecords(launchctlRecord);
    }
    std::sort(runs.begin(), runs.end());  // the two runs are not waited for: either may write first
    if (c.launchAgent) {
      std::string lc = root + "/bin/launchctl";
      // Once sorted, "load" comes before "start". The tool's path carries the test root, while the
      // plist is passed to it without that prefix.
      EXPECT_EQ(runs, (std::vector<Argv>{{lc, "load", "-w", kPlist}, {lc, "start", "com.orvek.zqv.launcher"}}));
    } else {
      EXPECT_TRUE(runs.empty());
    }
    closing.reset();
  }
}

// What the closing road starts without waiting outlives the wizard, which quits right after.
TEST_F(Closing, OutsideProgramsOutliveTheWizard) {
  plat::LaunchSpec spec;
  // The helper is a separate process that is given a program and its arguments. It has already
  // exited when the record is awaited below, so the program must have survived it.
  spec.path = OV_OUTLIVE_CHILD;
  spec.args = {OV_SIM_LAUNCHCTL, "start", "com.orvek.zqv.launcher"};
  auto r = plat::runAndWait(spec, 10s);
  ASSERT_TRUE(r.ok() && r->status.success()) << (r.ok() ? r->err : r.error().message);
  auto runs = waitForRecords(launchctlRecord, 1);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0], (Argv{OV_SIM_LAUNCHCTL, "start", "com.orvek.zqv.launcher"}));
}

TEST_F(Closing, OutsideProgramExitStatusIsReadWhileTheWizardRuns) {
  start();
  std::optional<plat::ExitStatus> seen;
  auto pid = ov::startOutsideProgram(OV_SIM_LAUNCHCTL, {"bogus"}, [&](const plat::ExitStatus& s) { seen = s; });
  ASSERT_TRUE(pid.ok());
  app().runLoop().runUntil([&] { return seen.has_value(); }, 5s);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->code, 1);
  // A program that cannot be started is reported in the result itself.
  EXPECT_FALSE(ov::startOutsideProgram(root + "/no/such/program", {}).ok());
}

// Without an invitation or serial number the plug-in would not be called, so both are set: its one
// call proves that the summary was closed before the reply was given.
TEST_F(Closing, LastWindowClosedRunsTheSummaryClosingFirst) {
  invite = true;
  serialNumber = "SN5";
  start();
  summaryWindow->makeKeyAndOrderFront();
  EXPECT_TRUE(closing->applicationShouldTerminateAfterLastWindowClosed(app()));
  EXPECT_EQ(qrmt->calls.size(), 1u);
}

// The download folder's refusals.

TEST_F(Closing, DownloadFolderRefusalsAndLinks) {
  start();
  // The real path of the folder that "/Users/me" means on the test system root. HOME gets this
  // form, while the table passes the short one, so the match is made after resolving.
  std::string home = root + "/Users/me";
  writeUnder(root, "/Users/me/keep", "x");
  const char* oldHome = std::getenv("HOME");
  std::string keepHome = oldHome ? oldHome : "";
  setenv("HOME", home.c_str(), 1);
  struct Case {
    const char* path;
    // "/./" and "/private/.." both normalise to "/", and "/Users/me/" loses its last slash, so
    // other spellings are refused for the same reason as the plain ones.
    const char* why;
  } refused[] = {{"", "empty"}, {"private/tmp/x", "not absolute"}, {"/", "root"}, {"/./", "root"},
                 {"/private/..", "root"}, {"/Users/me", "home"}, {"/Users/me/", "home"}};
  for (const Case& c : refused) {
    SCOPED_TRACE(c.path);
    auto s = ov::removeDownloadFolder(c.path);
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.error().message.find(c.why), std::string::npos) << s.error().message;
  }
  EXPECT_TRUE(plat::pathExists(home + "/keep"));
  // Nothing to remove is a success and not a refusal, so a second quit does not report an error.
  EXPECT_TRUE(ov::removeDownloadFolder("/private/tmp/never-made").ok());

  // A link at the top goes as a link; its target stays.
  writeUnder(root, "/precious/file", "x");
  // The target is a full path outside the folder being removed, so following the link would delete
  // the file checked below.
  linkUnder(root, "/private/tmp/linked", root + "/precious");
  EXPECT_TRUE(ov::removeDownloadFolder("/private/tmp/linked").ok());
  EXPECT_FALSE(plat::pathExists(root + "/private/tmp/linked"));
  EXPECT_TRUE(plat::pathExists(root + "/precious/file"));
  // A link inside goes as a link too.
  writeUnder(root, "/private/tmp/dl/a.pkg", "x");
  linkUnder(root, "/private/tmp/dl/inner", root + "/precious");
  EXPECT_TRUE(ov::removeDownloadFolder("/private/tmp/dl").ok());
  EXPECT_FALSE(plat::pathExists(root + "/private/tmp/dl"));
  EXPECT_TRUE(plat::pathExists(root + "/precious/file"));

  // Another user's folder.
  if (geteuid() == 0) {
    writeUnder(root, "/private/tmp/theirs/f", "x");
    // Only root may give a folder to another user, hence the condition above. The owner 65534 then
    // differs from the running user 0, and the folder is refused.
    ASSERT_EQ(chown((root + "/private/tmp/theirs").c_str(), 65534, 65534), 0);
    auto s = ov::removeDownloadFolder("/private/tmp/theirs");
    EXPECT_FALSE(s.ok());
    EXPECT_TRUE(plat::pathExists(root + "/private/tmp/theirs/f"));
  }
  if (oldHome) setenv("HOME", keepHome.c_str(), 1);
}

}  // namespace
