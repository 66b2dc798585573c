// The exchange with the network set-up application stand-in: the request written from the
// template, the password argument, the reply codes per run kind, stale replies and others'
// programs.
#include <sys/stat.h>
#include <unistd.h>

#include "netroad_fixture.h"
#include "plat/log.h"
#include "plat/plist.h"
#include "plat/process.h"
#include "plat/runloop.h"
#include "plat/system.h"
#include "plat/ui/testing.h"

namespace {

using namespace std::chrono_literals;
using plat::Value;

// Each run starts a real process. marbelixPid() is nonzero from the start until the section has
// dealt with the end, so checks made before waitForEnd see an open run and those after it see the
// outcome.
class ExchangeTest : public NetRoadTest {
 protected:
  // Starts a run from the start screen's button and waits for the application's end.
  void runFromButton() {
    section_->startMarbelix(section_->startMarbelixButton.get());
    // A failed ASSERT leaves only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
    // stop the test too.
    ASSERT_NE(section_->marbelixPid(), 0);
    waitForEnd();
  }
  void waitForEnd() {
    // A clock second is 50 real milliseconds here: room for a slow start of the program on a
    // loaded machine; the wait ends as soon as it has.
    plat::RunLoop::current().runUntil([this] { return section_->marbelixPid() == 0; }, 200s);
    // The wait can also end by running out, after 200 clock seconds or 10 real ones, and this
    // check tells that apart from a finished run.
    ASSERT_EQ(section_->marbelixPid(), 0) << "the set-up application did not end";
  }
  // A missing record fails the test but still yields an empty dictionary, so the caller's lookups
  // can go on and report their own mismatches.
  Value record() {
    auto r = plat::readPlistFile(recordPath());
    EXPECT_TRUE(r.ok()) << "no record of the set-up application";
    return r.ok() ? *r : Value::dictionary();
  }
  // Copied into a string of its own, because the record is a temporary that is gone after this
  // statement.
  std::string requestValue(const char* key) { return std::string(record().get("Request").get(key).str()); }
  bool failureShown() const { return section_->netSetupFailedWindow->isVisible(); }
  // The failure window shows the message of that code.
  void expectFailure(int code, const std::string& why) {
    ASSERT_TRUE(failureShown()) << why;
    // Saved first, because prepareSetupFailed then sets the text for the expected code in the same
    // place. Equal texts mean that the run had picked the message of that code.
    std::string shown = section_->troubleshootText().string();
    section_->prepareSetupFailed(true, code);
    EXPECT_EQ(section_->troubleshootText().string(), shown) << why << ": failure code " << code;
  }
  // One section serves all rows of a table, so the fields that steer a run are put back by hand.
  // Removing the record matters as well: a row whose program never started would otherwise be
  // judged by the record of the row before.
  void resetRoad() {
    auto& s = *section_;
    s.performingWAC = s.ssidSelectConfig = s.isWifiDirect = s.isTempUSB5WAC = false;
    s.whichConn = 2;
    s.whichTime = 0;
    s.hasWacOption = s.hasWAC12Option = 0;
    s.isAutoSearchTime = false;
    s.removeUSBQ = false;
    s.panelButton.reset();
    s.netSetupFailedWindow->orderOut();
    s.screenLogger.clear();
    s.screenOption.clear();
    (void)plat::removeTree(recordPath());
  }
};

TEST_F(ExchangeTest, RequestKeysFromTheTemplate) {
  struct Case {
    const char* name;
    bool wac, panel;
    int conn, time;
    bool direct, chosen;
    int wac12, wacOption;
    const char* type;
    const char* ui;
    bool ssid, md, help;
  } cases[] = {
      {"control panel on a Wi-Fi Direct network", false, true, 0, 0, true, false, 0, 0, "2", "2", false, false, false},
      {"wired first set-up", false, false, 2, 0, false, false, 0, 0, "3", "5", false, false, false},
      {"already on the network", false, false, 2, 1, false, false, 0, 0, "4", "2", false, false, false},
      {"Wi-Fi Direct", false, false, 0, 0, true, false, 0, 0, "4", "7", false, false, false},
      {"nothing applies", false, false, 0, 0, false, false, 0, 0, "0", "5", false, false, false},
      {"chosen network on Wi-Fi", false, false, 0, 0, false, true, 0, 0, "0", "5", true, false, false},
      {"cableless on a WAC12 printer", true, false, 0, 0, false, true, 1, 2, "8", "2", true, true, true},
      {"cableless without WAC12", true, false, 0, 0, false, false, 0, 1, "8", "2", false, false, true},
  };
  // The template holds ConnectionType "0" and UI "5". The rows "nothing applies" and "chosen
  // network on Wi-Fi" expect just that pair, so there the template's values have to stand.
  withTemplate();
  withSetupApplication("code", "0");
  // Given relative to the installer's folder, while the request must carry the full path, and only
  // in the rows with performingWAC set.
  info("CablelessHelpPath", "Help/Cableless.htm");
  load();
  // The name is known in every row, yet only the rows with a chosen network expect it in the
  // request: knowing a network is not enough to pass it on.
  printerSetupGlobals().ssidName = "Home Net";
  for (const auto& c : cases) {
    resetRoad();
    auto& s = *section_;
    s.performingWAC = c.wac;
    if (c.panel) {
      // Only the control panel row has this button; resetRoad drops it again, so the other rows
      // run with none.
      s.panelButton = std::make_shared<plat::ui::Button>();
      s.panelButton->setState(plat::ui::kStateOn);
    }
    s.whichConn = c.conn;
    s.whichTime = c.time;
    s.isWifiDirect = c.direct;
    s.ssidSelectConfig = c.chosen;
    s.hasWAC12Option = c.wac12;
    s.hasWacOption = c.wacOption;
    // Set anew for each row because a run wipes the password.
    printerSetupGlobals().wirelessPassword = "secret";
    ASSERT_NO_FATAL_FAILURE(runFromButton());
    Value request = record().get("Request");
    EXPECT_EQ(request.get("ConnectionType").str(), c.type) << c.name;
    EXPECT_EQ(request.get("UI").str(), c.ui) << c.name;
    EXPECT_EQ(request.get("SSID").str(), c.ssid ? "Home Net" : "") << c.name;
    EXPECT_EQ(request.get("wac_md").str(), c.md ? "4" : "") << c.name;
    EXPECT_EQ(request.get("CablelessHelpPath").str(), c.help ? root_ + "/Installer/Help/Cableless.htm" : "") << c.name;
    // The template's other keys pass through.
    EXPECT_EQ(request.get("HardwareType").str(), "1A2B") << c.name;
    EXPECT_EQ(request.get("ModelName").str(), "KX-100") << c.name;
    // Only a chosen network passes the password.
    Value args = record().get("Args");
    // Two arguments are the "-pwd" switch and the password itself.
    EXPECT_EQ(args.size(), c.chosen ? 2u : 0u) << c.name;
    struct stat st {};
    ASSERT_EQ(::stat((tmp() + "/OrvekTempQX.plist").c_str(), &st), 0);
    // The request stays in the shared folder after the run, so its mode has to keep other users
    // out. The mask removes the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << c.name;
  }
}

// With performingWAC set, a run from the button writes type "8" and UI "2" and adds the help path.
// These two entry points are given the same flag and must still write their own pair and no help
// path.
TEST_F(ExchangeTest, RunsAfterTheAutomaticSearchesWriteTheirOwnKeys) {
  withTemplate();
  withSetupApplication("code", "0");
  load();
  printerSetupGlobals().ssidName = "Office";
  struct Case {
    const char* name;
    void (OVPrinterSetup::*start)();
    const char* type;
    const char* ui;
  } cases[] = {
      {"after the network search", &OVPrinterSetup::startSpecialMarbelix, "4", "2"},
      {"after the USB search", &OVPrinterSetup::startUSBSpecialMarbelix, "0", "5"},
  };
  for (const auto& c : cases) {
    resetRoad();
    // Neither looks at the cableless choice nor disables the start button.
    section_->performingWAC = true;
    section_->ssidSelectConfig = true;
    // Enabled by hand so that the check after the start speaks for this start alone, whatever the
    // previous row left behind.
    section_->startMarbelixButton->setEnabled(true);
    ((*section_).*c.start)();
    EXPECT_TRUE(section_->startMarbelixButton->isEnabled()) << c.name;
    ASSERT_NO_FATAL_FAILURE(waitForEnd());
    // If nothing had started, waitForEnd would have passed at once; the record, removed by
    // resetRoad, is what proves that the program ran.
    Value request = record().get("Request");
    EXPECT_EQ(request.get("ConnectionType").str(), c.type) << c.name;
    EXPECT_EQ(request.get("UI").str(), c.ui) << c.name;
    EXPECT_EQ(request.get("SSID").str(), "Office") << c.name;
    EXPECT_FALSE(request.contains("CablelessHelpPath")) << c.name;
  }
}

TEST_F(ExchangeTest, PasswordWithBlanksAndQuotesArrivesUnchangedAndIsNeverLogged) {
  // A shell would split or rewrite this text at the blanks, quotes, $HOME, semicolon, backticks
  // and backslash. It arrives whole only if it travels as one argument that no shell reads.
  const std::string password = "my \"pass\" 'word' $HOME; `x` \\";
  withTemplate();
  withSetupApplication("code", "0");
  load();
  section_->whichConn = 0;
  section_->ssidSelectConfig = true;
  printerSetupGlobals().wirelessPassword = password;
  plat::startLogCapture();
  ASSERT_NO_FATAL_FAILURE(runFromButton());
  auto lines = plat::stopLogCapture();
  Value args = record().get("Args");
  ASSERT_EQ(args.size(), 2u);
  EXPECT_EQ(args.at(0).str(), "-pwd");
  EXPECT_EQ(args.at(1).str(), password);
  // Searches for a fragment, so that a shortened or partly quoted password is caught too. The
  // quote mark belongs to it, since "pass" alone would also match a harmless word such as
  // "password".
  for (const auto& l : lines) EXPECT_EQ(l.find("pass\""), std::string::npos) << l;
  EXPECT_TRUE(printerSetupGlobals().wirelessPassword.empty());
}

// The outcome depends on the run kind as well as the code. An ordinary run with whichConn 2 and
// code "-1" shows failure 2; with whichConn 0 and code "3" it shows failure 1. A reply without a
// key, or no reply, counts as failure. For a chosen network, code "-1" gives 5 but silence gives
// 4, the same as a failed cableless run.
TEST_F(ExchangeTest, ReplyCodesPerRunKind) {
  enum Kind { Ordinary, Cableless, Chosen };
  struct Case {
    const char* name;
    Kind kind;
    const char* reply;  // "code", "nokey", "none"
    const char* code;
    int conn, wacOption, wac12;
    bool lastWasList;
    int failure;  // -1: none
    const char* sheetHolder;  // where the current screen went ("" none moved)
    // Each stack starts with one entry. Only the chosen network that failed from the list expects
    // 0, meaning that the run took the entry off both.
    size_t stacksLeft;
  } cases[] = {
      {"ordinary success", Ordinary, "code", "0", 2, 0, 0, false, -1, "startMarbelixWindow", 1},
      {"ordinary wired failure", Ordinary, "code", "-1", 2, 0, 0, false, 2, "startMarbelixWindow", 1},
      {"ordinary Wi-Fi failure", Ordinary, "code", "3", 0, 0, 0, false, 1, "startMarbelixWindow", 1},
      {"ordinary without a key", Ordinary, "nokey", "", 2, 0, 0, false, 2, "startMarbelixWindow", 1},
      {"ordinary without a reply", Ordinary, "none", "", 2, 0, 0, false, 2, "startMarbelixWindow", 1},
      {"cableless failed", Cableless, "code", "-3", 0, 1, 1, false, 4, "wacWizardWindow", 1},
      {"cableless -2", Cableless, "code", "-2", 0, 1, 1, false, 4, "newAutoConnectWindow", 1},
      {"cableless failed, option 2", Cableless, "code", "-4", 0, 2, 0, false, 4, "startMarbelixWindow", 1},
      {"cableless failed, no WAC12", Cableless, "code", "-1", 0, 1, 0, false, 4, "newAutoConnectWindow", 1},
      {"chosen network failed from the list", Chosen, "code", "-1", 0, 1, 1, true, 5, "SSIDWindow", 0},
      {"chosen network failed", Chosen, "code", "-1", 0, 2, 0, false, 5, "wacWizardWindow", 1},
      {"chosen network success", Chosen, "code", "0", 0, 2, 0, true, -1, "SSIDWindow", 1},
      {"chosen network without a reply", Chosen, "none", "", 0, 2, 0, false, 4, "newAutoConnectWindow", 1},
  };
  withTemplate();
  withSetupApplication("code", "0");
  load();
  for (const auto& c : cases) {
    resetRoad();
    withSetupApplication(c.reply, c.code);
    auto& s = *section_;
    s.whichConn = c.conn;
    s.hasWacOption = c.wacOption;
    s.hasWAC12Option = c.wac12;
    s.performingWAC = c.kind == Cableless;
    s.ssidSelectConfig = c.kind == Chosen;
    // The two rows that have the network list here both expect the screen in SSIDWindow. The
    // option stack gets one entry too, as both stacks are expected to keep the same length.
    s.screenLogger = {c.lastWasList ? kScreenNetworkList : kScreenAutoConnect};
    s.screenOption = {kNoOption};
    // Some screen is current.
    for (int i = 0; i < 4 && !s.setupPanelWindow->contentView().subviews().empty(); ++i) s.returnCurrentScreen(nullptr);
    // Up to four screens go back through the section's own method; what is left is taken out
    // directly, so the marker added next is the only view in the panel.
    for (auto* sheet = &s.setupPanelWindow->contentView(); !sheet->subviews().empty();)
      sheet->subviews().front()->removeFromSuperview();
    plat::ui::View& screen = s.setupPanelWindow->contentView();
    auto current = std::make_shared<plat::ui::View>();
    // The marker stands in for a real screen: its identifier shows which holder the run moved it
    // to.
    current->setIdentifier("currentScreen");
    screen.addSubview(current);
    // The holders the table can send it to are empty.
    for (const auto& h : {s.startMarbelixWindow, s.SSIDWindow, s.wacWizardWindow, s.newAutoConnectWindow})
      if (h)
        while (!h->contentView().subviews().empty()) h->contentView().subviews().front()->removeFromSuperview();
    ASSERT_NO_FATAL_FAILURE(runFromButton()) << c.name;
    EXPECT_FALSE(s.performingWAC) << c.name;
    if (c.failure < 0) {
      EXPECT_FALSE(failureShown()) << c.name;
      auto& shown = s.setupPanelWindow->contentView().subviews();
      // Has to be fatal, because back() on an empty list is undefined.
      ASSERT_FALSE(shown.empty()) << c.name;
      EXPECT_EQ(shown.back()->identifier(), "addPrinterScreen") << c.name << ": on to adding the printer";
    } else {
      expectFailure(c.failure, c.name);
    }
    // The table names holders by text because the windows belong to the section, which the rows
    // cannot refer to.
    OVPrinterSetup::WindowPtr holder;
    std::string h = c.sheetHolder;
    if (h == "startMarbelixWindow") holder = s.startMarbelixWindow;
    if (h == "SSIDWindow") holder = s.SSIDWindow;
    if (h == "wacWizardWindow") holder = s.wacWizardWindow;
    if (h == "newAutoConnectWindow") holder = s.newAutoConnectWindow;
    if (holder) {
      EXPECT_EQ(screenOf(holder), "currentScreen") << c.name << " in " << h;
    }
    EXPECT_EQ(s.screenLogger.size(), c.stacksLeft) << c.name;
    EXPECT_EQ(s.screenOption.size(), c.stacksLeft) << c.name;
  }
}

TEST_F(ExchangeTest, StaleReplyFromAnEarlierRunIsNeverSuccess) {
  withTemplate();
  withSetupApplication("none", "");
  load();
  section_->whichConn = 2;
  section_->isAutoSearchTime = false;
  // A reply left from before, planted by anyone.
  Value old = Value::dictionary();
  old.set("ReturnCode", Value::string("0"));
  ASSERT_TRUE(plat::writePlistFile(tmp() + "/orvektempQX.plist", old).ok());
  ASSERT_NO_FATAL_FAILURE(runFromButton());
  expectFailure(kFailureWired, "stale reply");
  EXPECT_FALSE(plat::pathExists(tmp() + "/orvektempQX.plist"));

  // A link planted at the reply's name is not followed.
  section_->netSetupFailedWindow->orderOut();
  ASSERT_TRUE(plat::writePlistFile(root_ + "/elsewhere.plist", old).ok());
  withSetupApplication("none", "");
  std::weak_ptr<OVPrinterSetup> weak = section_;
  // The link can be planted only after the start, which clears the reply's name. It is in place in
  // time, because the program's end is dealt with once waitForEnd runs the loop. Its target holds
  // code "0", so following it would look like success.
  section_->startMarbelix(nullptr);
  ASSERT_EQ(::symlink((root_ + "/elsewhere.plist").c_str(), (tmp() + "/orvektempQX.plist").c_str()), 0);
  waitForEnd();
  expectFailure(kFailureWired, "linked reply");
}

// This template's name gives request and reply the same path. The section's own request then
// already lies where the answer is expected, and the file's existence proves nothing.
TEST_F(ExchangeTest, RequestAndReplyAsOneFileNeedTheApplicationsAnswer) {
  withTemplate("QX/orvektempQX.plist");
  {
    // The template itself carries a success code.
    auto t = plat::readPlistFile(root_ + "/Installer/QX/orvektempQX.plist", plat::Mutability::Mutable);
    ASSERT_TRUE(t.ok());
    // Keys the section does not set pass from the template into the request, so the request itself
    // now claims success.
    t->set("ReturnCode", Value::string("0"));
    ASSERT_TRUE(plat::writePlistFile(root_ + "/Installer/QX/orvektempQX.plist", *t).ok());
  }
  withSetupApplication("none", "");
  load();
  section_->whichConn = 2;
  section_->isAutoSearchTime = false;
  ASSERT_NO_FATAL_FAILURE(runFromButton());
  expectFailure(kFailureWired, "our own request read as the reply");

  // Hidden again, or the window left from the first run would fail the last check.
  section_->netSetupFailedWindow->orderOut();
  withSetupApplication("code", "0");
  ASSERT_NO_FATAL_FAILURE(runFromButton());
  EXPECT_FALSE(failureShown());
}

TEST_F(ExchangeTest, AnotherProgramsEndLeavesTheWizardAlone) {
  withTemplate();
  // The delay keeps our program running while the other one comes and goes. Code "-1" makes our
  // own end visible as a failure, so as long as no failure shows, the run has not been closed.
  withSetupApplication("code", "-1", 200);
  load();
  section_->whichConn = 2;
  section_->isAutoSearchTime = false;
  section_->startMarbelix(section_->startMarbelixButton.get());
  pid_t ours = section_->marbelixPid();
  ASSERT_NE(ours, 0);
  EXPECT_TRUE(section_->marbelixLaunchObserved);
  EXPECT_FALSE(section_->startMarbelixButton->isEnabled());
  // Another program starts and ends meanwhile.
  plat::LaunchSpec other;
  other.path = "/bin/true";
  pid_t otherPid = 0;
  bool otherEnded = false;
  plat::ProcessCallbacks cb;
  cb.onExit = [&](const plat::ExitStatus&) { otherEnded = true; };
  auto p = plat::Process::start(other, std::move(cb), plat::RunLoop::current());
  ASSERT_TRUE(p.ok());
  otherPid = p->pid();
  // Waiting for the exit makes the next call report a process that has really ended, and not ours.
  plat::RunLoop::current().runUntil([&] { return otherEnded; }, 200s);
  section_->doneWithMarbelixSetup(otherPid);
  // Zero is what marbelixPid() returns when no run is open, so it must not pass for a match while
  // one is.
  section_->doneWithMarbelixSetup(0);
  EXPECT_EQ(section_->marbelixPid(), ours);
  EXPECT_FALSE(failureShown());
  // A second start while ours runs starts nothing.
  section_->startMarbelix(nullptr);
  // An unchanged process id shows that the second start neither replaced the run nor lost track of
  // it.
  EXPECT_EQ(section_->marbelixPid(), ours);
  waitForEnd();
  expectFailure(kFailureWired, "our own program's end");
}

TEST_F(ExchangeTest, MissingApplicationCancelsAndRemovesTheRequestLater) {
  withTemplate();
  // Nothing exists at this path, so the request gets written but no process can follow.
  info("MarbelixSetup", "/Applications/Nowhere.app");
  load();
  auto cancel = std::make_shared<plat::ui::Button>();
  cancel->setTag(1);
  section_->ssidSelectConfig = true;
  printerSetupGlobals().wirelessPassword = "s3cret";
  section_->startMarbelix(cancel.get());
  EXPECT_EQ(section_->marbelixPid(), 0);
  EXPECT_TRUE(failureShown());
  // The password has to go even though no program ever received it.
  EXPECT_EQ(printerSetupGlobals().wirelessPassword, "");
  // Checked before the loop runs: the request is removed by later work on the loop, not by the
  // failed start. The 600 clock milliseconds below, 30 real ones, are enough for it.
  EXPECT_TRUE(plat::pathExists(tmp() + "/OrvekTempQX.plist"));
  plat::RunLoop::current().runFor(std::chrono::milliseconds(600));
  EXPECT_FALSE(plat::pathExists(tmp() + "/OrvekTempQX.plist"));
}

// A request that cannot be written, or whose name is held by something we cannot remove,
// ends the run before the application starts, as a run without an answer does (here the
// wired failure), and the password goes.
TEST_F(ExchangeTest, ARequestThatCannotBeWrittenEndsTheRunBeforeItStarts) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas capture nothing and get both paths as arguments.
    void (*occupy)(const std::string& root, const std::string& request);
  } cases[] = {
      {"no shared folder at all",
       [](const std::string& root, const std::string&) { ASSERT_TRUE(plat::removeTree(root + "/private").ok()); }},
      {"a folder at the request's name",
       [](const std::string&, const std::string& request) {
         ASSERT_TRUE(plat::makeDirectories(request).ok());
         // A folder with something in it cannot be removed by unlink or rmdir, so the name stays
         // taken.
         ASSERT_TRUE(plat::writeFileAtomic(request + "/theirs", "x").ok());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row needs a fresh root, since the first one deletes part of it. The calls still pair
    // up, because the framework's own SetUp came before this TearDown and its TearDown follows the
    // last SetUp.
    TearDown();
    SetUp();
    withTemplate();
    withSetupApplication("code", "0");
    load();
    // Worked out before occupy runs: tmp() resolves the folder at every call and would give
    // another one once /private is gone.
    const std::string request = tmp() + "/OrvekTempQX.plist";
    ASSERT_NO_FATAL_FAILURE(c.occupy(root_, request));
    section_->whichConn = 2;
    section_->isAutoSearchTime = false;
    section_->ssidSelectConfig = false;
    printerSetupGlobals().wirelessPassword = "s3cret";
    section_->startMarbelix(section_->startMarbelixButton.get());
    EXPECT_EQ(section_->marbelixPid(), 0);
    expectFailure(kFailureWired, c.name);
    EXPECT_EQ(printerSetupGlobals().wirelessPassword, "");
    plat::RunLoop::current().runFor(100ms);
    EXPECT_FALSE(plat::pathExists(recordPath())) << "the application was started";
  }
}

// A link planted at the request's name is removed as a link; the request is ours, 0600, and
// the link's target is untouched.
TEST_F(ExchangeTest, ALinkAtTheRequestsNameNeverLendsItsTarget) {
  withTemplate();
  withSetupApplication("code", "0");
  load();
  const std::string theirs = root_ + "/theirs.plist";
  // The open mode 0666 makes a mix-up visible from both sides: the target must keep it, while the
  // request must have 0600.
  ASSERT_TRUE(plat::writeFileAtomic(theirs, "theirs", 0666).ok());
  ASSERT_EQ(::symlink(theirs.c_str(), (tmp() + "/OrvekTempQX.plist").c_str()), 0);
  section_->whichConn = 2;
  ASSERT_NO_FATAL_FAILURE(runFromButton());
  EXPECT_EQ(requestValue("ModelName"), "KX-100");
  struct stat st {};
  // lstat looks at the name itself; stat would follow a link left there and describe its target.
  ASSERT_EQ(::lstat((tmp() + "/OrvekTempQX.plist").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  auto kept = plat::readFile(theirs);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(*kept, "theirs");
  ASSERT_EQ(::stat(theirs.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666u);
}

// A root without /private/tmp (a Linux root): request and reply meet in the root's /tmp.
TEST_F(ExchangeTest, WithoutPrivateTmpTheRunUsesTheRootsTmp) {
  ASSERT_TRUE(plat::removeTree(root_ + "/private").ok());
  ASSERT_TRUE(plat::makeDirectories(root_ + "/tmp").ok());
  ASSERT_EQ(tmp(), root_ + "/tmp");
  withTemplate();
  withSetupApplication("code", "0");
  load();
  section_->whichConn = 2;
  section_->isAutoSearchTime = false;
  ASSERT_NO_FATAL_FAILURE(runFromButton());
  EXPECT_EQ(requestValue("ModelName"), "KX-100");
  EXPECT_TRUE(plat::pathExists(root_ + "/tmp/OrvekTempQX.plist"));
  EXPECT_FALSE(failureShown());
  // The run must not bring the missing folder back either.
  EXPECT_FALSE(plat::pathExists(root_ + "/private"));
}

// A reply that another user owns is not this run's answer (only as root can a test make one).
TEST_F(ExchangeTest, AReplyOwnedByAnotherUserIsIgnored) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  withTemplate();
  // The application writes nothing and waits; the reply appears meanwhile.
  withSetupApplication("none", "", 300);
  load();
  section_->whichConn = 2;
  section_->isAutoSearchTime = false;
  // Our own reply comes first as the control: the same steps with the owner unchanged succeed, so
  // the failure in the second pass can only come from the ownership.
  for (bool theirs : {false, true}) {
    SCOPED_TRACE(theirs ? "another user's reply" : "our own reply");
    section_->netSetupFailedWindow->orderOut();
    section_->startMarbelix(section_->startMarbelixButton.get());
    ASSERT_NE(section_->marbelixPid(), 0);
    Value reply = Value::dictionary();
    reply.set("ReturnCode", Value::string("0"));
    const std::string path = tmp() + "/orvektempQX.plist";
    // Written after the start, which clears the reply's name, and before waitForEnd lets the
    // section read it.
    ASSERT_TRUE(plat::writePlistFile(path, reply).ok());
    if (theirs) {
      ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    }
    waitForEnd();
    if (theirs) {
      expectFailure(kFailureWired, "another user's reply");
    } else {
      EXPECT_FALSE(failureShown());
    }
  }
}

TEST_F(ExchangeTest, TemporaryFileNamesAreBaseNamesOnly) {
  load();
  ASSERT_TRUE(plat::writeFileAtomic(root_ + "/keep.txt", "keep").ok());
  for (const char* bad : {"../keep.txt", "/keep.txt", "..", ".", ""}) section_->deleteOrvekTempQX(bad);
  EXPECT_TRUE(plat::pathExists(root_ + "/keep.txt"));
  // The counterpart to the refused names: a plain base name is looked up in the shared folder and
  // its file goes, so the check above does not pass merely because nothing is ever deleted.
  ASSERT_TRUE(plat::writeFileAtomic(tmp() + "/x.plist", "x").ok());
  section_->deleteOrvekTempQX("x.plist");
  EXPECT_FALSE(plat::pathExists(tmp() + "/x.plist"));
}

}  // namespace
