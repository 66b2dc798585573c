// Registration, the serial number and the monitoring agent: the printer information stand-in
// on the virtual clock, the agent's answers over a private session bus, the launch agent and
// agent tools and the registration application as real children recording their argv.
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "netroad_fixture.h"
#include "ov/wizard/settings.h"
#include "private_cups.h"
#include "ov/closing/agent_bridge.h"
#include "ov/closing/monitoring_agent.h"
#include "plat/log.h"
#include "plat/notify.h"
#include "plat/runloop.h"
#include "plat/system.h"
#include "plat/ui/application.h"
#include "plat/ui/testing.h"
#include "session_bus.h"
#include "sim/argv_record.h"

namespace ui = plat::ui;
using namespace std::chrono_literals;

namespace {
plat::Value infoEntry(const std::string& model, const std::string& id) {
  plat::Value e = plat::Value::dictionary();
  e.set("ModelName", plat::Value::string(model));
  e.set("IDKey", plat::Value::string(id));
  return e;
}
}  // namespace

class RegistrationTest : public NetRoadTest {
 protected:
  void SetUp() override {
    NetRoadTest::SetUp();
    {
      std::lock_guard<std::mutex> l(vantrel().mutex);
      vantrel().information = plat::Value::array();
      vantrel().informationDelaySeconds = 1.0;
      vantrel().informationNever = false;
      vantrel().refuseInformation = false;
      vantrel().informationLoads = 0;
    }
    info("MDL", "KX-100");
    info("ZqvPath", "/Library/Printers/ORVEK/zqvagent");
    info("ZQVWhite", "US");
    records_ = root_ + "/records";
    ASSERT_TRUE(plat::makeDirectories(records_).ok());
    for (const auto& [var, file] : {std::pair{"OV_LAUNCHCTL_ARGV_FILE", "launchctl"}, {"OV_AGENT_ARGV_FILE", "agent"},
                                    {"OV_REGISTRATION_ARGV_FILE", "registration"}})
      ::setenv(var, (records_ + "/" + file).c_str(), 1);
    place(OV_SIM_LAUNCHCTL, "/bin/launchctl");
    place(OV_SIM_ZQV_AGENT, "/Library/Printers/ORVEK/zqvagent");
  }
  void TearDown() override {
    for (const char* var : {"OV_LAUNCHCTL_ARGV_FILE", "OV_AGENT_ARGV_FILE", "OV_REGISTRATION_ARGV_FILE", "OV_AGENT_SERIAL"})
      ::unsetenv(var);
    ov::OVAgentBridge::shared().disconnect();
    NetRoadTest::TearDown();
  }

  void place(const char* program, const std::string& at) {
    std::string path = root_ + at;
    ASSERT_TRUE(plat::makeDirectories(path.substr(0, path.rfind('/'))).ok());
    ASSERT_EQ(::symlink(program, path.c_str()), 0) << path;
  }
  std::vector<sim::Argv> runs(const std::string& name) const { return sim::readArgvRecords(records_ + "/" + name); }
  // Real time, bounded: the detached children write their records.
  std::vector<sim::Argv> waitForRuns(const std::string& name, size_t count) {
    for (int i = 0; i < 400 && runs(name).size() < count; ++i) {
      plat::RunLoop::main().runFor(1ms);
      ::usleep(5000);
    }
    return runs(name);
  }
  // Runs the loop (real time for children and the bus, bounded) until done holds.
  template <typename F>
  bool pumpUntil(F done) {
    for (int i = 0; i < 600 && !done(); ++i) {
      plat::RunLoop::main().runFor(1ms);
      ::usleep(5000);
    }
    return done();
  }
  static std::vector<std::string> tail(const sim::Argv& argv) { return {argv.begin() + 1, argv.end()}; }

  std::string records_;
};

// Which serial number a printer information answer gives: the last entry whose model name
// holds the model; no array, no entries or no match keep what was there.
TEST_F(RegistrationTest, SerialNumberComesFromTheLastMatchingEntry) {
  struct Case {
    const char* name;
    plat::Value information;  // null: no "informationArray"
    std::string expected;
  };
  plat::Value two = plat::Value::array();
  two.append(infoEntry("Orvek KX-100 series", "FIRST01"));
  two.append(infoEntry("Orvek KX-200", "OTHER02"));
  two.append(infoEntry("KX-100 (network)", "SECOND03"));
  plat::Value one = plat::Value::array();
  one.append(infoEntry("Orvek KX-100", "ONLY01"));
  plat::Value none = plat::Value::array();
  none.append(infoEntry("Orvek kx-100", "CASE01"));  // the model is matched with its case
  plat::Value optionLike = plat::Value::array();
  optionLike.append(infoEntry("KX-100", "--url=https://x"));
  const Case cases[] = {{"no array", plat::Value(), "KEPT"},
                        {"empty array", plat::Value::array(), "KEPT"},
                        {"one match", one, "ONLY01"},
                        {"two matches", two, "SECOND03"},
                        {"no match", none, "KEPT"},
                        {"serial read as an option", optionLike, "KEPT"}};
  ASSERT_NO_FATAL_FAILURE(loadWithFramework());
  ASSERT_TRUE(section_->vtl);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> l(vantrel().mutex);
      vantrel().information = c.information;
    }
    section_->serialNumber = "KEPT";
    section_->serialNumberReceived = false;
    plat::startLogCapture();
    section_->startSerialNumberDetection();
    EXPECT_FALSE(section_->serialNumberReceived);
    plat::RunLoop::main().runFor(1500ms);  // virtual: the framework answers after 1 s
    auto log = plat::stopLogCapture();
    EXPECT_TRUE(section_->serialNumberReceived);
    EXPECT_EQ(section_->serialNumber, c.expected);
    for (const auto& line : log) EXPECT_EQ(line.find(c.expected == "KEPT" ? "--url" : c.expected), std::string::npos) << line;
  }
  EXPECT_EQ(vantrel().informationLoads, 6);
}

TEST_F(RegistrationTest, NoPrinterInformationObjectNoDetection) {
  vantrel().refuseInformation = true;
  ASSERT_NO_FATAL_FAILURE(loadWithFramework());
  EXPECT_FALSE(section_->vtl);
  section_->startSerialNumberDetection();
  plat::RunLoop::main().runFor(2s);
  EXPECT_FALSE(section_->serialNumberReceived);
  EXPECT_EQ(vantrel().informationLoads, 0);
}

// The agent's status answers over a private session bus: the real agent stand-in answers the
// section's status check; a post of our own gives the cases it does not.
TEST_F(RegistrationTest, AgentAnswersOverTheSessionBus) {
  ovtest::SessionBus bus;
  if (!bus.ok()) GTEST_SKIP() << bus.error();
  bus.exportAddress();
  ov::OVAgentBridge::shared().disconnect();
  ASSERT_NO_FATAL_FAILURE(loadWithFramework());
  ASSERT_TRUE(section_->hasZQV);
  ASSERT_TRUE(ov::OVAgentBridge::shared().isConnected());
  auto poster = plat::notify::Center::open(plat::RunLoop::main(), bus.address());
  ASSERT_TRUE(poster.ok());

  struct Case {
    const char* name;
    const char* agentSerial;  // the agent stand-in answers (nullptr: we post info below)
    plat::Value info;
    int optIn;
    std::string link;
  };
  plat::Value badLink = plat::Value::dictionary();
  badLink.set("serialNumber", plat::Value::string("SN0042"));
  badLink.set("isOptIn", plat::Value::integer(1));
  badLink.set("link", plat::Value::string("-o/tmp/x"));
  const Case cases[] = {{"matching serial, opted in, with a link", "SN0042", {}, 1, "https://www.orvek.com/zqv/terms"},
                        {"another printer's serial", "SN9999", {}, 0, ""},
                        {"no user info", nullptr, plat::Value(), 0, ""},
                        {"a link read as an option", nullptr, badLink, 1, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    section_->serialNumber = "SN0042";
    section_->hasSerialNumber = true;
    section_->optInValue = 0;
    section_->tncURL.clear();
    section_->hasTncURL = false;
    section_->checkedTnCStatus = false;
    if (c.agentSerial) {
      ::setenv("OV_AGENT_SERIAL", c.agentSerial, 1);
      section_->startZqvStatusCheck();
    } else if (c.info.isNull()) {
      // The bridge drops an answer without user info (the closing road's rule), so it never
      // reaches the section; one that did would still end the wait.
      auto dropped = ov::OVAgentBridge::shared().droppedCount();
      ASSERT_TRUE((*poster)->post("ZQVSubscriptionDidRecievedNotification", c.info).ok());
      ASSERT_TRUE(pumpUntil([&] { return ov::OVAgentBridge::shared().droppedCount() > dropped; }));
      EXPECT_FALSE(section_->checkedTnCStatus);
      section_->processZqvStatusCheck(c.info);
    } else {
      ASSERT_TRUE((*poster)->post("ZQVSubscriptionDidRecievedNotification", c.info).ok());
    }
    ASSERT_TRUE(pumpUntil([&] { return section_->checkedTnCStatus; }));
    EXPECT_EQ(section_->optInValue, c.optIn);
    EXPECT_EQ(section_->tncURL, c.link);
    EXPECT_EQ(section_->hasTncURL, !c.link.empty());
  }
  auto checks = runs("agent");
  ASSERT_EQ(checks.size(), 2u);
  EXPECT_EQ(tail(checks[0]), ov::zqv::statusCheckArgs("SN0042", "KX-100"));
}

// The USB road waits for the agent's answer one second at a time, at most eleven times.
TEST_F(RegistrationTest, TermsWaitIsElevenSecondsAtMost) {
  ASSERT_NO_FATAL_FAILURE(loadWithFramework());
  auto& s = *section_;
  ASSERT_TRUE(s.vtl && s.hasZQV && s.isAtLeastMavericks);
  struct Case {
    const char* name;
    int whichConn;
    int answerAfterMs;  // 0: no answer
    int waitedSeconds;
  };
  for (const Case& c : {Case{"no answer", 1, 0, 11}, Case{"answer after 2.5 s", 1, 2500, 3},
                        Case{"wired road", 2, 0, 0}, Case{"Wi-Fi road", 0, 0, 0}}) {
    SCOPED_TRACE(c.name);
    s.whichConn = c.whichConn;
    s.checkedTnCStatus = false;
    plat::RunLoop::TimerId answer = 0;
    if (c.answerAfterMs)
      answer = plat::RunLoop::main().addTimer(std::chrono::milliseconds(c.answerAfterMs),
                                              [&] { s.processZqvStatusCheck(plat::Value::dictionary()); });
    auto start = plat::now();
    s.waitForTnCStatus(nullptr);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(plat::now() - start).count(), c.waitedSeconds);
    if (answer) plat::RunLoop::main().cancelTimer(answer);
  }
  // Already answered: no wait.
  s.whichConn = 1;
  s.checkedTnCStatus = true;
  auto start = plat::now();
  s.waitForTnCStatus(nullptr);
  EXPECT_EQ(plat::now(), start);
}

// The launch agent's stop and start and the agent tool's two command lines, each argument
// on its own; on 10.8 nothing runs.
class AgentCommandTest : public RegistrationTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(AgentCommandTest, CommandLinesAndTheSystemGate) {
  os(GetParam());
  ASSERT_NO_FATAL_FAILURE(loadWithFramework());
  auto& s = *section_;
  s.serialNumber = "SN 0042";  // a blank stays inside its argument
  s.hasSerialNumber = true;
  s.tncURL = "https://www.orvek.com/zqv/terms?a=1&b=2";
  s.hasTncURL = true;
  s.orvekQExist = true;
  s.stopZQV();
  s.launchZQV();
  s.startZqvStatusCheck();
  s.startZqvTnCRequest();
  const bool runs10_9 = std::string(GetParam()) != "10.8";
  if (!runs10_9) {
    plat::RunLoop::main().runFor(1ms);
    ::usleep(100 * 1000);
    EXPECT_TRUE(runs("launchctl").empty());
    EXPECT_TRUE(runs("agent").empty());
    return;
  }
  auto launchctl = waitForRuns("launchctl", 4);
  auto agent = waitForRuns("agent", 2);
  std::vector<std::vector<std::string>> got, gotAgent;
  for (const auto& r : launchctl) got.push_back(tail(r));
  for (const auto& r : agent) gotAgent.push_back(tail(r));
  // Detached children write in the order they get to run.
  std::sort(got.begin(), got.end());
  std::sort(gotAgent.begin(), gotAgent.end());
  std::vector<std::vector<std::string>> want = {ov::zqv::unloadArgs(), ov::zqv::stopArgs(), ov::zqv::loadArgs(),
                                                ov::zqv::startArgs()};
  std::vector<std::vector<std::string>> wantAgent = {ov::zqv::statusCheckArgs("SN 0042", "KX-100"),
                                                     ov::zqv::termsRequestArgs("SN 0042", s.tncURL)};
  std::sort(want.begin(), want.end());
  std::sort(wantAgent.begin(), wantAgent.end());
  EXPECT_EQ(got, want);
  EXPECT_EQ(gotAgent, wantAgent);
  EXPECT_EQ(launchctl.front().front(), plat::resolvePath("/bin/launchctl"));
}

INSTANTIATE_TEST_SUITE_P(Systems, AgentCommandTest, ::testing::Values("10.8", "10.9", "10.14"));

TEST_F(RegistrationTest, LaunchAgentStartsOnlyWithAPrintQueue) {
  ASSERT_NO_FATAL_FAILURE(loadWithFramework());
  section_->orvekQExist = false;
  EXPECT_EQ(section_->applicationShouldTerminate(ui::Application::shared()), ui::TerminateReply::Now);
  section_->orvekQExist = true;
  section_->applicationShouldTerminate(ui::Application::shared());
  auto got = waitForRuns("launchctl", 2);
  ASSERT_EQ(got.size(), 2u);
  std::vector<std::vector<std::string>> args = {tail(got[0]), tail(got[1])};
  std::sort(args.begin(), args.end());
  EXPECT_EQ(args, (std::vector<std::vector<std::string>>{ov::zqv::loadArgs(), ov::zqv::startArgs()}));
}

// The no-queue ends: only the no-fax-queue one makes the section the application's delegate
// (the host's summary never comes there, so the host's quit handling would never start the
// agent); the no-print-queue one leaves quitting to the host.
TEST_F(RegistrationTest, OnlyTheNoFaxQueueEndTakesOverQuitting) {
  for (int tag : {0, 1}) {
    SCOPED_TRACE(tag);
    TearDown();
    SetUp();
    ASSERT_NO_FATAL_FAILURE(loadWithFramework());
    auto& s = *section_;
    auto& app = ui::Application::shared();
    ui::ApplicationDelegate hostHandler;
    app.setDelegate(&hostHandler);
    s.orvekQExist = true;
    s.loadAddQueues();
    const auto& sender = tag == 0 ? s.addPrinterContinueButton : s.addFaxContinueButton;
    ASSERT_EQ(sender->tag(), tag);
    s.cancelSetup(sender.get());
    EXPECT_EQ(app.delegate(), tag ? static_cast<ui::ApplicationDelegate*>(&s) : &hostHandler);
    EXPECT_TRUE((tag ? s.noFaxQWindow : s.noPrintQWindow)->isVisible());
    app.terminate();
    EXPECT_TRUE(app.isTerminated());
    if (tag) {
      auto got = waitForRuns("launchctl", 2);
      ASSERT_EQ(got.size(), 2u);
      std::vector<std::vector<std::string>> args = {tail(got[0]), tail(got[1])};
      std::sort(args.begin(), args.end());
      EXPECT_EQ(args, (std::vector<std::vector<std::string>>{ov::zqv::loadArgs(), ov::zqv::startArgs()}));
    } else {
      plat::RunLoop::main().runFor(1ms);
      ::usleep(100 * 1000);
      EXPECT_TRUE(runs("launchctl").empty());
    }
    app.setDelegate(nullptr);
  }
}

// The no-fax-queue window's close with the agent due: the timed alert, the terms request, a
// wait with Quit off, and the quit on the agent's notification through the section's own
// handling: the launch agent loaded again, the download folder gone when the host was asked.
TEST_F(RegistrationTest, TheNoFaxQueueCloseWaitsForTheAgentAndQuitsThroughTheSection) {
  ovtest::SessionBus bus;
  if (!bus.ok()) GTEST_SKIP() << bus.error();
  bus.exportAddress();
  LoopbackSite site;
  for (bool asked : {true, false}) {
    SCOPED_TRACE(asked ? "folder removal asked" : "not asked");
    TearDown();
    SetUp();
    ov::OVAgentBridge::shared().disconnect();
    ov::wizardSettings().probeUrl = "http://127.0.0.1:" + std::to_string(site.port()) + "/";
    info("DataFilePath", "http://127.0.0.1:9/items.plist");  // the web-installer build
    info("DownloadFolder", "/private/tmp/OrvekDownload");
    const std::string folder = root_ + "/private/tmp/OrvekDownload";
    ASSERT_TRUE(plat::makeDirectories(folder + "/pkg").ok());
    ASSERT_TRUE(plat::writeFileAtomic(folder + "/pkg/a.pkg", "x").ok());
    ASSERT_NO_FATAL_FAILURE(loadWithFramework());
    auto& s = *section_;
    auto& app = ui::Application::shared();
    s.orvekQExist = true;
    s.optInValue = 1;
    s.serialNumber = "SN0042";
    s.hasSerialNumber = true;
    s.tncURL = "https://www.orvek.com/zqv/terms";
    s.hasTncURL = true;
    s.zqvTimerValue = 0;
    s.deleteTempFolderAtQuit = asked;
    s.loadAddQueues();
    s.cancelSetup(s.addFaxContinueButton.get());
    const size_t traced = app.trace().size();
    s.closeNoFaxQ(nullptr);
    size_t alerts = 0;
    for (size_t i = traced; i < app.trace().size(); ++i) alerts += app.trace()[i].kind == ui::TraceKind::ModalBegan;
    EXPECT_EQ(alerts, 1u);  // the agent's timed alert
    EXPECT_FALSE(app.isTerminated());
    EXPECT_FALSE(app.mainMenu().itemWithTag(0)->isEnabled());
    ASSERT_TRUE(pumpUntil([&] { return app.isTerminated(); }));
    auto agent = runs("agent");
    ASSERT_EQ(agent.size(), 1u);
    EXPECT_EQ(tail(agent[0]), ov::zqv::termsRequestArgs("SN0042", s.tncURL));
    auto launchctl = waitForRuns("launchctl", 2);
    ASSERT_EQ(launchctl.size(), 2u);
    std::vector<std::vector<std::string>> args = {tail(launchctl[0]), tail(launchctl[1])};
    std::sort(args.begin(), args.end());
    EXPECT_EQ(args, (std::vector<std::vector<std::string>>{ov::zqv::loadArgs(), ov::zqv::startArgs()}));
    EXPECT_EQ(plat::pathExists(folder), !asked);
    app.setDelegate(nullptr);
  }
}

// The registration's end: the cloud offer (back off or on) or the section end.
TEST_F(RegistrationTest, RegistrationEndTable) {
  struct Case {
    const char* name;
    bool hasFax, hasMCast, isNetConnect, isSkipFaxSetup;
    const char* end;  // "offer, back off", "offer, back on", "section end"
  };
  const Case cases[] = {
      {"fax, offer on the network", true, true, true, false, "offer, back off"},
      {"fax, set-up suppressed, USB", true, true, false, true, "offer, back on"},
      {"fax without the offer", true, false, true, true, "section end"},
      {"fax, offer shown already", true, true, false, false, "section end"},
      {"printer, offer on the network", false, true, true, false, "offer, back off"},
      {"printer, USB", false, true, false, true, "section end"},
      {"printer without the offer", false, false, true, false, "section end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ui::Application::shared().resetForTesting();
    OVPrinterSetup::resetSharedForTesting();
    host_ = ov::testing::RecordingHost{};
    ASSERT_NO_FATAL_FAILURE(load());
    auto& s = *section_;
    s.setupStart(s.setupStartButton.get());
    s.show(s.oRegSetupWindow);
    s.returnCurrentScreen(nullptr);  // the first screen goes home
    ASSERT_EQ(sheetScreen(), "oRegSetupScreen");
    s.hasFax = c.hasFax;
    s.hasMCast = c.hasMCast;
    s.isNetConnect = c.isNetConnect;
    s.isSkipFaxSetup = c.isSkipFaxSetup;
    ASSERT_TRUE(s.orvConnectBackButton);
    s.orvConnectBackButton->setEnabled(true);
    s.registrationEnd();
    std::string end = "section end";
    if (sheetScreen() == "orvekConnectScreen")
      end = s.orvConnectBackButton->isEnabled() ? "offer, back on" : "offer, back off";
    EXPECT_EQ(end, c.end);
    if (end == "section end") {
      EXPECT_EQ(host_.forward.size(), 1u);
    } else {
      EXPECT_TRUE(host_.forward.empty());
      EXPECT_FALSE(s.isNetConnect);
      EXPECT_EQ(screenOf(s.oRegSetupWindow), "oRegSetupScreen");  // the registration screen went home
    }
    expectHolderInvariant(c.name);
  }
}

// The registration application, named absolutely or beside the installer: started without
// arguments, the installer hidden while it runs; its own end continues the section.
class RegistrationAppTest : public RegistrationTest, public ::testing::WithParamInterface<std::pair<const char*, const char*>> {};

TEST_P(RegistrationAppTest, FoundByItsPathAndFollowedToItsEnd) {
  const auto& [configured, placed] = GetParam();
  place(OV_SIM_REGISTRATION, std::string(placed) + "/Contents/MacOS/Orvek Registration");
  info("OrvekReg", configured);
  ASSERT_NO_FATAL_FAILURE(load());
  auto& s = *section_;
  s.setupStart(s.setupStartButton.get());
  s.show(s.oRegSetupWindow);
  auto before = s.mainWindow()->frame().size;
  s.nextFromORegSetup(nullptr);
  EXPECT_TRUE(ui::Application::shared().isHidden());
  EXPECT_NE(s.oRegPid, 0);
  ASSERT_TRUE(pumpUntil([&] { return !host_.forward.empty(); }));
  EXPECT_FALSE(ui::Application::shared().isHidden());
  EXPECT_EQ(s.mainWindow()->frame().size, before);
  auto got = runs("registration");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (sim::Argv{root_ + placed + "/Contents/MacOS/Orvek Registration"}));
}

INSTANTIATE_TEST_SUITE_P(Paths, RegistrationAppTest,
                         ::testing::Values(std::make_pair("/Applications/Orvek Registration.app",
                                                          "/Applications/Orvek Registration.app"),
                                           std::make_pair("Orvek Registration.app",
                                                          "/Installer/Orvek Registration.app")));

// Another program's end restores the windows but leaves the section waiting; only the
// registration application's own end (its pid; the path in any case) goes on.
TEST_F(RegistrationTest, AnotherProgramsEndLeavesTheWizardAlone) {
  info("OrvekReg", "/Applications/Orvek Registration.app");
  ASSERT_NO_FATAL_FAILURE(load());
  auto& s = *section_;
  s.setupStart(s.setupStartButton.get());
  s.show(s.oRegSetupWindow);
  auto size = s.mainWindow()->frame().size;
  std::string app = plat::resolvePath("/Applications/Orvek Registration.app");
  s.observingORegLaunch = s.observingORegEnd = true;
  s.oRegPid = 4242;
  s.oRegDidLaunch({"/usr/bin/other", 4242});  // not ours: nothing
  EXPECT_TRUE(s.observingORegLaunch);
  ui::Application::shared().hide();
  s.oRegDidLaunch({app, 4242});
  EXPECT_FALSE(s.observingORegLaunch);
  EXPECT_EQ(s.mainWindow()->frame().size, (ui::Size{1, 1}));
  s.donewithOReg({"/usr/bin/other", 777});
  EXPECT_FALSE(ui::Application::shared().isHidden());
  EXPECT_EQ(s.mainWindow()->frame().size, size);
  s.donewithOReg({app, 777});  // the same path, another program
  EXPECT_TRUE(host_.forward.empty());
  std::string upper = app;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  s.donewithOReg({upper, 4242});
  EXPECT_EQ(host_.forward.size(), 1u);
  s.donewithOReg({app, 4242});  // observers gone
  EXPECT_EQ(host_.forward.size(), 1u);
}

// A missing registration application ends in the failure window, with no question asked.
TEST_F(RegistrationTest, MissingApplicationShowsTheFailureWindow) {
  info("OrvekReg", "/Applications/Orvek Registration.app");
  ASSERT_NO_FATAL_FAILURE(load());
  auto& s = *section_;
  s.setupStart(s.setupStartButton.get());
  s.show(s.oRegSetupWindow);
  s.nextFromORegSetup(nullptr);
  EXPECT_TRUE(ui::testing::failures().empty());  // no alert was left unanswered
  EXPECT_FALSE(ui::Application::shared().isHidden());
  EXPECT_EQ(s.oRegPid, 0);
  EXPECT_TRUE(host_.forward.empty());
  ASSERT_TRUE(s.netSetupFailedWindow);
  EXPECT_TRUE(s.netSetupFailedWindow->isVisible());
}

// The registration page: shown after the registration screen's delay, the installer's
// windows shrunk meanwhile; closing it restores them and goes on.
TEST_F(RegistrationTest, RegistrationPageAfterTheDelayThenBack) {
  controlFile("[KX-100]\nReg=1\nRegURL=\"https://reg.orvek.example/kx100\"\nRegWidth=640\nRegHeight=480\n");
  info("ORegAlertTimeout", "4");
  ASSERT_NO_FATAL_FAILURE(load());
  auto& s = *section_;
  ASSERT_TRUE(printerSetupGlobals().isRegRedirect);
  s.setupStart(s.setupStartButton.get());
  s.show(s.oRegSetupWindow);
  auto size = s.mainWindow()->frame().size;
  auto sheet = s.setupPanelWindow->frame();
  s.launchingORegDelay();
  plat::RunLoop::main().runFor(3900ms);
  ASSERT_TRUE(s.oRegWindow);
  EXPECT_FALSE(s.oRegWindow->isVisible());
  plat::RunLoop::main().runFor(200ms);
  EXPECT_TRUE(s.oRegWindow->isVisible());
  EXPECT_EQ(s.oRegWindow->frame().size, (ui::Size{640, 480}));
  ASSERT_TRUE(s.aWebView);
  EXPECT_EQ(s.aWebView->currentURL(), "https://reg.orvek.example/kx100");
  EXPECT_EQ(s.mainWindow()->frame().size, (ui::Size{1, 1}));
  EXPECT_EQ(s.setupPanelWindow->frame().size, (ui::Size{1, 1}));
  s.oRegWindow->performClose();
  EXPECT_FALSE(s.oRegWindow->isVisible());
  EXPECT_EQ(s.mainWindow()->frame().size, size);
  EXPECT_EQ(s.setupPanelWindow->frame(), sheet);
  EXPECT_EQ(host_.forward.size(), 1u);
}

TEST(AgentArguments, OutsideValuesPassOnlyWhenPlain) {
  EXPECT_TRUE(ov::zqv::isPassableArgument("SN0042"));
  EXPECT_TRUE(ov::zqv::isPassableArgument("https://www.orvek.com/zqv/terms?x=1"));
  EXPECT_TRUE(ov::zqv::isPassableArgument(std::string(255, 'a')));
  for (const std::string& bad : {std::string(), std::string("-x"), std::string("--url"), std::string("a\nb"),
                                 std::string("a\tb"), std::string("a\x7f"), std::string(256, 'a')})
    EXPECT_FALSE(ov::zqv::isPassableArgument(bad)) << bad;
}
