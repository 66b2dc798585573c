// The step switch: which step each tag reaches, what it loads, shows and closes, and the
// roads after the installation, with stub sections built by the tests.
#include <algorithm>

#include "host_fixture.h"
#include "ov/wizard/agent_notifications.h"
#include "ov/wizard/settings.h"
#include "plat/log.h"
#include "plat/system.h"
#include "plat/ui/application.h"

namespace {

using plat::ui::Application;

// The bundles a full walk through the wizard needs, in the order of its steps.
const std::vector<std::string> kAll = {"OVLicense", "OVPackageSelection", "OVInstall", "OVPrinterSetup"};

// Adds helpers that walk the wizard by button titles. Looking in the key window matters, because
// several steps have a button called "Continue" and windows already left stay loaded.
class StepsTest : public HostTest {
 protected:
  // Presses the button with that title in the key window.
  void click(const std::string& title) {
    auto* key = Application::shared().keyWindow();
    // A failed ASSERT leaves just this helper, not the test that called it, so later lines of the
    // test still run and may fail as well.
    ASSERT_NE(key, nullptr) << "no key window to press " << title << " in";
    auto s = plat::ui::testing::pressTitle(title, key);
    ASSERT_TRUE(s.ok()) << s.error().message;
  }
  // Call it only for a window that has been loaded, since the result of the lookup is used
  // directly.
  plat::ui::Point origin(const std::string& id) { return window(id)->frame().origin; }
  int count(const std::string& event) {
    auto e = events();
    return static_cast<int>(std::count(e.begin(), e.end(), event));
  }
  // From the introduction to the end of the installation, with the package selection's ticks.
  void walkToInstalled(const std::string& ticks, const std::string& results) {
    // Both knobs are comma-separated lists with one number for each top-level item: "0,1" ticks
    // the second item and leaves the first. They are set before the first click so that the stubs
    // find them when their step comes.
    ovstub::setKnob("items", ticks);
    ovstub::setKnob("results", results);
    click("Continue");  // introduction
    click("Continue");  // licence
    click("Install");   // package selection
    ASSERT_TRUE(visible("OVInstallWindow"));
    // This press takes the host to printer setup, the software summary or the failure window,
    // depending on the two lists.
    click("Continue");  // the installation's end
  }
};

TEST_F(StepsTest, ForwardAndBackKeepEachWindowAndItsOrigin) {
  sections(kAll);
  ASSERT_TRUE(launch());
  // The window is moved to a place of its own before each step, so a matching origin on the next
  // window shows that it was handed over and is not a default position.
  window("introductionWindow")->setFrameOrigin({50, 60});
  click("Continue");
  EXPECT_TRUE(visible("OVLicenseWindow"));
  EXPECT_FALSE(visible("introductionWindow"));
  EXPECT_EQ(origin("OVLicenseWindow"), (plat::ui::Point{50, 60}));
  EXPECT_EQ(master_->licenseWindow.get(), window("OVLicenseWindow"));

  window("OVLicenseWindow")->setFrameOrigin({70, 80});
  // Going back passes the position on as well: the introduction was left at 50, 60 and must come
  // back at 70, 80.
  click("Back");
  EXPECT_TRUE(visible("introductionWindow"));
  EXPECT_FALSE(visible("OVLicenseWindow"));
  EXPECT_EQ(origin("introductionWindow"), (plat::ui::Point{70, 80}));

  click("Continue");
  click("Continue");
  EXPECT_TRUE(visible("OVPackageSelectionWindow"));
  EXPECT_FALSE(visible("OVLicenseWindow"));
  window("OVPackageSelectionWindow")->setFrameOrigin({90, 100});
  click("Back");
  EXPECT_TRUE(visible("OVLicenseWindow"));
  EXPECT_FALSE(visible("OVPackageSelectionWindow"));
  EXPECT_EQ(origin("OVLicenseWindow"), (plat::ui::Point{90, 100}));
  click("Continue");
  EXPECT_TRUE(visible("OVPackageSelectionWindow"));

  // No bundle is loaded twice; each load ends with the host handed over.
  EXPECT_EQ(count("OVLicense init"), 1);
  // The window was shown twice, the second time after going back, yet the section was created
  // once.
  EXPECT_EQ(count("OVPackageSelection init"), 1);
  EXPECT_EQ(count("OVPackageSelection setHostApp"), 1);
}

TEST_F(StepsTest, TagsOutsideTheTablesDoNothing) {
  sections(kAll);
  ASSERT_TRUE(launch());
  click("Continue");
  click("Continue");
  ASSERT_TRUE(visible("OVPackageSelectionWindow"));
  // The trace is compared as a whole, so a window shown and closed again by one of these buttons
  // would also be noticed.
  auto before = trace();
  for (const char* title : {"Odd", "Minus", "BackZero", "BackThree"}) click(title);
  EXPECT_EQ(trace(), before);
  EXPECT_TRUE(visible("OVPackageSelectionWindow"));
  EXPECT_FALSE(Application::shared().isTerminated());
}

// Going back never reaches these steps: given NO they load, show and close nothing.
TEST_F(StepsTest, StepsThatOnlyGoForwardIgnoreNo) {
  sections(kAll);
  ASSERT_TRUE(launch());
  click("Continue");
  ASSERT_TRUE(visible("OVLicenseWindow"));
  // Both records are copied before the calls: the trace shows windows opened or closed, the events
  // show sections created.
  const auto before = trace();
  const auto loaded = events();
  const plat::ui::Rect frame{10, 20, 620, 440};
  // Called directly on the host, because no button leads to these steps with NO.
  master_->displayInstallationType(false, frame);
  master_->displayInstall(false, frame);
  master_->displayPrinterSetup(false, frame);
  EXPECT_EQ(trace(), before);
  EXPECT_EQ(events(), loaded);
  EXPECT_TRUE(visible("OVLicenseWindow"));
  EXPECT_EQ(master_->installationTypeWindow, nullptr);
  EXPECT_EQ(master_->installWindow, nullptr);
}

// A nonzero result for any item leads to the failure window, whatever was ticked. Otherwise the
// first item decides: ticked goes to printer setup, not ticked goes to the software summary after
// one probe. With an empty list the driver counts as chosen.
TEST_F(StepsTest, RoadAfterTheInstallation) {
  struct Case {
    const char* ticks;
    const char* results;
    const char* shown;
    bool probed;
  } cases[] = {
      {"1,0", "0,0", "OVPrinterSetupWindow", false},
      {"1", "", "OVPrinterSetupWindow", false},           // no result stored reads 0
      {"", "", "OVPrinterSetupWindow", false},            // an empty list leaves the driver chosen
      {"0,1", "0,0", "softwareSummaryWindow", true},      // the probe comes first
      {"1,1", "0,1", "installFailedWindow", false},       // any top-level item, even with item 0 fine
      {"0", "1", "installFailedWindow", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.ticks) + " / " + c.results);
    TearDown();
    SetUp();
    // SetUp has just pointed the probe at a refusing port, so the route and the address are set
    // again for each row.
    server().route("/", {200, "", false});
    ov::wizardSettings().probeUrl = server().url("/");
    // The server lives through all the rows and keeps counting, so each row compares differences
    // and not totals.
    int before = server().requests();
    sections(kAll);
    ASSERT_TRUE(launch());
    walkToInstalled(c.ticks, c.results);
    EXPECT_TRUE(visible(c.shown));
    EXPECT_FALSE(visible("OVInstallWindow"));
    EXPECT_EQ(Application::shared().delegate(), master_.get());
    EXPECT_EQ(server().requests() - before, c.probed ? 1 : 0);
    EXPECT_EQ(master_->internetIsAvailable, c.probed ? 1 : 0);
    if (std::string(c.shown) == "softwareSummaryWindow") {
      EXPECT_TRUE(master_->softwareSummaryoRegButton->isHidden());
      // The flag is 0 after launch and is raised on the way to the summary.
      EXPECT_EQ(master_->deleteTempFolder, 1);
    }
    // SetUp clears the stub events, so this counts the current row alone.
    EXPECT_EQ(count("OVInstall startInstall"), 1);
  }
}

TEST_F(StepsTest, PrinterSetupFinishProbesThenSummary) {
  server().route("/", {404, "", false});  // any reply counts
  ov::wizardSettings().probeUrl = server().url("/");
  sections(kAll);
  ASSERT_TRUE(launch());
  walkToInstalled("1", "0");
  ASSERT_TRUE(visible("OVPrinterSetupWindow"));
  // Has to be on before Finish is pressed, because the summary text and the wait for the agent are
  // settled in that step.
  master_->setShowTnC(true);
  int before = server().requests();
  click("Finish");
  EXPECT_EQ(server().requests() - before, 1);
  EXPECT_TRUE(visible("summaryWindow"));
  EXPECT_FALSE(visible("OVPrinterSetupWindow"));
  EXPECT_TRUE(master_->oRegButton->isHidden());
  // Online with the terms flag: the summary text carries the agent's paragraph.
  EXPECT_EQ(master_->ZQVSummaryText->stringValue(),
            "The software is installed. A printer you set up is ready to use; to set one up later, open this installer again.\n\nThe printer monitor keeps an eye on your ink levels.");
  // ... and the host waits for the agent: a subscription answer does not end it, a close does.
  ov::AgentNotificationCenter::shared().post(ov::kZQVSubscriptionDidRecievedNotification);
  ov::AgentNotificationCenter::shared().post("SomethingElse");
  EXPECT_FALSE(Application::shared().isTerminated());
  // Of the three posts only this one ends the application, so the host must still be observing
  // after the first two.
  ov::AgentNotificationCenter::shared().post(ov::kZQVDidTerminatedNotification);
  EXPECT_TRUE(Application::shared().isTerminated());
}

TEST_F(StepsTest, OfflineSummaryHasNoAgentParagraph) {
  sections(kAll);
  ASSERT_TRUE(launch());
  walkToInstalled("1", "0");
  master_->setShowTnC(true);
  // SetUp left the probe on a refusing port, and this test does not change it.
  click("Finish");  // the probe's site refuses and there is no control file
  EXPECT_EQ(master_->internetIsAvailable, 0);
  EXPECT_TRUE(visible("summaryWindow"));
  EXPECT_EQ(master_->ZQVSummaryText->stringValue(), "The software is installed. A printer you set up is ready to use; to set one up later, open this installer again.");
  // The same kind of message that matters to a waiting host has no effect here, because the
  // offline summary starts no wait.
  ov::AgentNotificationCenter::shared().post(ov::kZQVWindowDidClosedNotification);
  EXPECT_FALSE(Application::shared().isTerminated());  // nothing observed
}

// The stub reports its end from within startInstall, so the host moves on to the failure window
// while the call that starts the installation is still running. The installation window must not
// be left visible once that call returns.
TEST_F(StepsTest, InstallationThatEndsInsideStartInstall) {
  sections(kAll);
  ASSERT_TRUE(launch());
  ovstub::setKnob("finishAtOnce", "1");
  ovstub::setKnob("items", "0");
  ovstub::setKnob("results", "1");
  click("Continue");
  click("Continue");
  click("Install");
  EXPECT_TRUE(visible("installFailedWindow"));
  EXPECT_FALSE(visible("OVInstallWindow"));
  // Launch sets it to 1; the first item is not ticked, so it drops to 0 even though the failure
  // window was already chosen.
  EXPECT_EQ(master_->driverSelected, 0);  // the last check still runs, the road stays
}

// On 10.4 the host asks for the bundle with the "_tg" ending and does not fall back to the plain
// one; on 10.5 it asks for the plain one and ignores the other.
TEST_F(StepsTest, TigerBuildOfThePackageSelection) {
  struct Case {
    const char* os;
    std::vector<std::string> present;
    bool shown;
  } cases[] = {
      {"10.4.11", {"OVLicense", "OVPackageSelection_tg"}, true},
      {"10.4.11", {"OVLicense", "OVPackageSelection"}, false},
      {"10.5.8", {"OVLicense", "OVPackageSelection_tg"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.os);
    TearDown();
    SetUp();
    osVersion(c.os);
    sections(c.present);
    ASSERT_TRUE(launch());
    click("Continue");
    click("Continue");
    EXPECT_EQ(visible("OVPackageSelectionWindow"), c.shown);
    // The licence closes even when the next section cannot be loaded.
    EXPECT_FALSE(visible("OVLicenseWindow"));
    if (c.shown) {
      // Both builds use the class name OVPackageSelection, so the path of the bundle is what tells
      // them apart.
      auto b = plat::ClassRegistry::bundleForClass("OVPackageSelection");
      ASSERT_NE(b, nullptr);
      EXPECT_NE(b->path().find("OVPackageSelection_tg.bundle"), std::string::npos) << b->path();
    }
    // With the licence closed and no window after it, the application ends.
    EXPECT_EQ(Application::shared().isTerminated(), !c.shown);
  }
}

// The demo's road: with the licence section absent, Continue closes the introduction,
// nothing follows it, and the application ends as the last window closed.
TEST_F(StepsTest, MissingSectionEndsTheApplication) {
  plat::startLogCapture();
  // No call to sections, so the plug-in folder of the built application is empty.
  ASSERT_TRUE(launch());
  EXPECT_TRUE(visible("introductionWindow"));
  click("Continue");
  auto lines = plat::stopLogCapture();
  EXPECT_FALSE(visible("introductionWindow"));
  EXPECT_TRUE(Application::shared().isTerminated());
  EXPECT_EQ(master_->licenseWindow, nullptr);
  EXPECT_EQ(master_->pluginObject, nullptr);
  int named = 0;
  for (const auto& l : lines) named += l.find("OVLicense.bundle") != std::string::npos;
  // Exactly one log line may name the bundle; a second attempt to load it would add another.
  EXPECT_EQ(named, 1);
  EXPECT_EQ(trace(), (std::vector<std::string>{"Shown introductionWindow", "Closed introductionWindow",
                                                "Terminated application"}));
}

// A bundle without the class, or a class without its window file: the same road, each
// named once in the log.
TEST_F(StepsTest, BrokenSectionsBehaveLikeMissingOnes) {
  // The object column tells the two apart: without the class nothing is created, while a class
  // without its window file leaves an object behind but no window.
  struct Case {
    const char* variant;
    const char* logged;
    bool object;
  } cases[] = {{"noclass/OVLicense", "holds no class OVLicense", false},
               {"nowindow/OVLicense", "OVLicense.window", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variant);
    TearDown();
    SetUp();
    sections({c.variant});
    plat::startLogCapture();
    ASSERT_TRUE(launch());
    click("Continue");
    auto lines = plat::stopLogCapture();
    int named = 0;
    // The comparison adds 1 for each line that holds the text, so the sum is the number of
    // matching lines.
    for (const auto& l : lines) named += l.find(c.logged) != std::string::npos;
    EXPECT_EQ(named, 1);
    EXPECT_FALSE(visible("introductionWindow"));
    EXPECT_EQ(master_->licenseWindow, nullptr);
    EXPECT_EQ(master_->pluginObject != nullptr, c.object);
    EXPECT_TRUE(Application::shared().isTerminated());
  }
}

TEST_F(StepsTest, NonEmptyBundleReferenceLoadsNothing) {
  sections(kAll);
  ASSERT_TRUE(launch());
  auto self = plat::Bundle::main();
  // A bundle reference that is already set makes loadBundle return null without creating an
  // object; the call with null below does the work.
  EXPECT_EQ(master_->loadBundle(self, "OVLicense"), nullptr);
  EXPECT_EQ(count("OVLicense init"), 0);
  EXPECT_NE(master_->loadBundle(nullptr, "OVLicense"), nullptr);
  EXPECT_EQ(count("OVLicense init"), 1);
}

// Brings the host to printer setup and then into the cloud installation, which runs in a second
// OVInstall object. The walk includes the launch, so Info.plist keys must be set before
// toPrinterSetup is called.
class CloudRunTest : public StepsTest {
 protected:
  void toPrinterSetup() {
    sections(kAll);
    ASSERT_TRUE(launch());
    walkToInstalled("1", "0");
    ASSERT_TRUE(visible("OVPrinterSetupWindow"));
    // Gives the window a position that the cloud window is later expected to take over.
    window("OVPrinterSetupWindow")->setFrameOrigin({33, 44});
    // The printer setup section cuts the list to the cloud component before tag 5.
    auto one = makeInstallItemList();
    auto item = std::make_shared<OVInstallItem>();
    item->setResult(static_cast<int64_t>(5));
    one->push_back(item);
    master_->setInstallItems(one);
    click("Cloud");
  }
  // Read from the host and not looked up by name, since the first installation window comes from
  // the same section and a name would not tell the two apart.
  plat::ui::Window* cloudWindow() { return master_->cloudInstallWindow.get(); }
};

TEST_F(CloudRunTest, SecondInstallationObjectAndItsWindow) {
  toPrinterSetup();
  ASSERT_NE(cloudWindow(), nullptr);
  EXPECT_NE(cloudWindow(), master_->installWindow.get());
  EXPECT_TRUE(cloudWindow()->isVisible());
  EXPECT_EQ(cloudWindow()->frame().origin, (plat::ui::Point{33, 44}));
  EXPECT_FALSE(visible("OVPrinterSetupWindow"));  // ordered out, kept
  EXPECT_NE(master_->printerSetupWindow, nullptr);
  // One object for the main installation and one for the cloud run; the first is not used again.
  EXPECT_EQ(count("OVInstall init"), 2);
  EXPECT_EQ(count("OVInstall startInstall"), 2);
  EXPECT_EQ(master_->cloudInstallerRun, 1);
  auto t = trace();
  // The trace must say ordered out and not closed, because the cloud run comes back to this
  // window's section when it ends.
  EXPECT_NE(std::find(t.begin(), t.end(), "OrderedOut OVPrinterSetupWindow"), t.end());
}

TEST_F(CloudRunTest, CloudApplicationPresentStartsItsConfiguration) {
  info("OrvekConnectPrinter", "/Applications/Orvek Connect Printer.app");
  // Made under the test root, as the absolute path in the Info.plist is looked up below it.
  ASSERT_TRUE(plat::makeDirectories(root_ + "/Applications/Orvek Connect Printer.app").ok());
  toPrinterSetup();
  click("Continue");  // the cloud installation's end: tag 3
  EXPECT_TRUE(hasEvent("OVPrinterSetup startMailcastConfiguration"));
  EXPECT_FALSE(cloudWindow()->isVisible());
  // Control passes to the printer setup section: until now the host itself was the delegate.
  EXPECT_EQ(Application::shared().delegate(),
            dynamic_cast<plat::ui::ApplicationDelegate*>(master_->MailcastPlugIn.get()));
}

TEST_F(CloudRunTest, CloudApplicationAbsentNo) {
  toPrinterSetup();
  // Queued before the press, because the question is asked and answered inside that click.
  plat::ui::testing::answerNextAlert("No");
  click("Continue");
  EXPECT_TRUE(hasEvent("OVPrinterSetup cancelFromOrvekConnect"));
  EXPECT_FALSE(hasEvent("OVPrinterSetup startMailcastConfiguration"));
  EXPECT_FALSE(cloudWindow()->isVisible());
  auto t = trace();
  EXPECT_NE(std::find(t.begin(), t.end(),
                      "ModalBegan The cloud print component is not installed. Install it again?"),
            t.end());
}

TEST_F(CloudRunTest, CloudApplicationAbsentYesRepeats) {
  toPrinterSetup();
  plat::ui::testing::answerNextAlert("Yes");
  click("Continue");
  // The three starts are the main installation, the first cloud run and the repeat after "Yes".
  EXPECT_EQ(count("OVInstall startInstall"), 3);
  EXPECT_TRUE(cloudWindow()->isVisible());
  EXPECT_FALSE(hasEvent("OVPrinterSetup cancelFromOrvekConnect"));
  // The next end comes back to the same question.
  plat::ui::testing::answerNextAlert("No");
  click("Continue");
  EXPECT_TRUE(hasEvent("OVPrinterSetup cancelFromOrvekConnect"));
}

// Only the printer setup bundle is present, so the second installation object cannot be loaded.
// The printer setup window must then stay, or no window would be left and the application would
// end.
TEST_F(CloudRunTest, NoCloudWindowKeepsThePrinterSetupWindow) {
  sections({"OVPrinterSetup"});
  ASSERT_TRUE(launch());
  // The step is called directly, because the steps that normally lead to it have no bundles in
  // this test.
  master_->displayPrinterSetup(true, window("introductionWindow")->frame());
  ASSERT_TRUE(visible("OVPrinterSetupWindow"));
  click("Cloud");
  EXPECT_TRUE(visible("OVPrinterSetupWindow"));
  EXPECT_EQ(master_->cloudInstallWindow, nullptr);
  EXPECT_FALSE(Application::shared().isTerminated());
}

}  // namespace
