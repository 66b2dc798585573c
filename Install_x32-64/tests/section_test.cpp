// The installation section with the installer tool stand-in as a real child process.
#include <algorithm>
#include <cstdlib>

#include "install_fixture.h"
#include "plat/runloop.h"
#include "plat/system.h"
#include "plat/ui/application.h"
#include "plat/ui/testing.h"

namespace ut = plat::ui::testing;
using Reply = plat::security::ScriptedAuthority::Reply;

namespace {

// The system version decides whether the tool gets the extra flag; whether the start is privileged
// must make no difference to the arguments.
struct CommandLineCase {
  const char* os;
  bool privileged;
  bool allowUntrusted;
};

class CommandLineTest : public InstallTest, public ::testing::WithParamInterface<CommandLineCase> {};

// Both the folder and the package name hold spaces and quotes. The arguments are compared as a
// list, so a shell that split or unquoted them on the way would be noticed.
TEST_P(CommandLineTest, ReachesTheToolWordForWordAndInstallsUnderTheRoot) {
  const auto& c = GetParam();
  osVersion(c.os);
  add(item("Orvek Printer Driver", {package("My \"Driver\" it's.pkg")}, true, c.privileged));
  auto s = section();
  s->startInstall();
  ASSERT_TRUE(waitForForwards(1));
  EXPECT_EQ(host_.tags[0], 3);
  std::string pkg = appFolder_ + "/My \"Driver\" it's.pkg";
  std::vector<std::string> want{"-verboseR"};
  if (c.allowUntrusted) want.push_back("-allowUntrusted");
  want.insert(want.end(), {"-pkg", pkg, "-target", "/"});
  ASSERT_EQ(toolRuns().size(), 1u);
  EXPECT_EQ(toolRuns()[0], want);
  EXPECT_TRUE(plat::pathExists(root_ + "/Library/Orvek/My \"Driver\" it's.pkg.txt"));
  EXPECT_EQ((*host_.items)[0]->resultValue(), 0);
  // An ordinary start must bypass the authority, so it records a run only for the privileged rows.
  EXPECT_EQ(authority_->runs().size(), c.privileged ? 1u : 0u);
  EXPECT_EQ(s->progressBar()->value(), 100);
  EXPECT_EQ(s->progressText(), "Progress: 100 %");
}

// The flag appears from 10.7 on. The 10.14.6 row guards the comparison: as text it would sort
// before 10.6.8, so the version parts have to be compared as numbers.
INSTANTIATE_TEST_SUITE_P(OsVersions, CommandLineTest,
                         ::testing::Values(CommandLineCase{"10.6.8", false, false}, CommandLineCase{"10.6.8", true, false},
                                           CommandLineCase{"10.7.5", false, true}, CommandLineCase{"10.7.5", true, true},
                                           CommandLineCase{"10.14.6", true, true}),
                         [](const auto& info) {
                           // Names of parameterised tests may hold only letters, digits and
                           // underscores, so the dots are replaced.
                           std::string os = info.param.os;
                           std::replace(os.begin(), os.end(), '.', '_');
                           return "os" + os + (info.param.privileged ? "WithRights" : "");
                         });

// The installer tool's percent lines, per OS version: (packages done, line) -> bar.
struct ProgressCase {
  const char* os;
  int done;
  const char* line;
  double bar;
};

class ProgressTest : public InstallTest, public ::testing::WithParamInterface<ProgressCase> {};

// Feeds one line straight into the section with the package counts set by hand, so no tool runs
// and only the arithmetic is tested.
TEST_P(ProgressTest, FollowsTheToolsPercentLines) {
  const auto& c = GetParam();
  osVersion(c.os);
  auto s = section();
  installState().packagesToInstall = 3;
  installState().packagesInstalled = c.done;
  s->setItemProgress(c.line);
  EXPECT_NEAR(s->progressBar()->value(), c.bar, 1e-3) << c.os << " " << c.line;
  // The text drops the fraction: a bar at 33.33 reads "33 %". Rows that leave the bar at 0 say
  // nothing about the text.
  if (c.bar > 0) {
    EXPECT_EQ(s->progressText(), "Progress: " + std::to_string(static_cast<int>(c.bar)) + " %");
  }
}

// The total is three packages in each row. With two done, a full third gives (2 + 1) x 100 / 3 =
// 100. The last row gives (1 + 50) x 100 / 3 = 1700, which is cut to 100.
INSTANTIATE_TEST_SUITE_P(
    Lines, ProgressTest,
    ::testing::Values(ProgressCase{"10.9.5", 1, "installer:%50", 50},            // (1 + 0.5) x 100 / 3
                      ProgressCase{"10.6.8", 0, "installer:%30.000000", 10},     // from 10.6 on: a fraction
                      ProgressCase{"10.14.6", 2, "installer:%100", 100},
                      ProgressCase{"10.9.5", 1, "installer:%0", 0},              // 0 changes nothing
                      ProgressCase{"10.9.5", 1, "installer:PHASE:Writing files", 0},
                      ProgressCase{"10.9.5", 0, "installer:%250", 100.0f / 3},   // capped at 100 first
                      ProgressCase{"10.5.8", 0, "installer:%1", 100.0f / 3},     // before 10.6: (v + n) x 100 / N
                      ProgressCase{"10.5.8", 1, "installer:%50", 100}),          // ... and capped
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST_F(InstallTest, TheBarNeverGoesBack) {
  auto s = section();
  installState().packagesToInstall = 2;
  installState().packagesInstalled = 0;
  s->setItemProgress("installer:%80");
  // With two packages the first line gives 0.8 x 100 / 2 = 40. This one would give 10, so both bar
  // and text must stay where they are.
  s->setItemProgress("installer:%20");
  EXPECT_DOUBLE_EQ(s->progressBar()->value(), 40);
  EXPECT_EQ(s->progressText(), "Progress: 40 %");
}

TEST_F(InstallTest, ThreePackagesOfTwoItemsReachOneHundred) {
  add(item("Orvek Printer Driver", {package("A.pkg"), package("B.pkg")}));
  add(item("Orvek Scan Utility", {package("C.pkg")}));
  auto s = section();
  std::vector<std::string> texts;
  // The observer is attached before the start, because the first text, 0 %, is set while the run
  // is being prepared.
  s->observeProperty("progressText", [&](std::string_view) { texts.push_back(s->progressText()); });
  s->startInstall();
  ASSERT_TRUE(waitForForwards(1));
  EXPECT_EQ(toolRuns().size(), 3u);
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.front(), "Progress: 0 %");
  EXPECT_EQ(texts.back(), "Progress: 100 %");
  // The count runs across items and not within each one: one package of three done is 33 %,
  // although the first item has two.
  EXPECT_TRUE(std::find(texts.begin(), texts.end(), "Progress: 33 %") != texts.end());
  EXPECT_EQ(installState().busyInstalling, false);
}

TEST_F(InstallTest, PackageTitlesComeFromTheOwnInfoPlistWithTheParentsAsFallback) {
  auto group = item("Creative Extras", {});
  auto c = item("UnknownChild", {package("U.pkg")});
  child(group, c);
  add(group);
  add(item("Orvek Printer Driver", {package("D.pkg")}));
  auto s = section();
  std::vector<std::string> titles;
  s->observeProperty("titleText", [&](std::string_view) { titles.push_back(s->titleText().value_or("<none>")); });
  s->startInstall();
  ASSERT_TRUE(waitForForwards(1));
  EXPECT_EQ(titles, (std::vector<std::string>{"<none>", "Installing the creative extras", "Installing the printer driver"}));
}

TEST_F(InstallTest, AnErrorLineShowsTheRetryAlertAndNoFailsTheTickedItems) {
  ::setenv("OV_SIM_INSTALLER_FAIL", "error", 1);
  ::setenv("OV_SIM_INSTALLER_FAIL_MATCH", "Bad", 1);
  // Only paths containing "Bad" fail. Good.pkg and Other.pkg would succeed if they were reached,
  // so their results depend on the answer in the alert alone.
  add(item("Orvek Printer Driver", {package("Bad.pkg"), package("Good.pkg")}));
  add(item("Orvek Scan Utility", {package("Other.pkg")}));
  add(item("Unticked", {package("Never.pkg")}, false));
  auto s = section();
  ut::answerNextAlert("No");
  s->startInstall();
  ASSERT_TRUE(waitForForwards(1));
  EXPECT_EQ(host_.tags[0], 3);
  // The alert came right after the failed package: nothing else ran.
  EXPECT_EQ(toolRuns().size(), 1u);
  EXPECT_EQ((*host_.items)[0]->resultValue(), 1);
  // This item's package was not even started; declining the retry fails the ticked items as a
  // whole, while the unticked one keeps 0.
  EXPECT_EQ((*host_.items)[1]->resultValue(), 1);
  EXPECT_EQ((*host_.items)[2]->resultValue(), 0);
  // Declining replaces the code of each package in the list with 6, even that of the one that had
  // failed in the tool.
  for (auto& p : *installState().installationList) EXPECT_EQ(p->resultCode(), 6);
}

TEST_F(InstallTest, YesInTheRetryAlertRepeatsEveryPackageFromTheFirst) {
  ::setenv("OV_SIM_INSTALLER_FAIL", "exit", 1);  // a silent non-zero exit fails too
  ::setenv("OV_SIM_INSTALLER_FAIL_MATCH", "Second", 1);
  add(item("Orvek Printer Driver", {package("First.pkg"), package("Second.pkg")}));
  auto s = section();
  std::vector<std::string> texts;
  s->observeProperty("progressText", [&](std::string_view) { texts.push_back(s->progressText()); });
  // Answers are used in the order in which they are queued: the first failure is retried and the
  // second one is declined.
  ut::answerNextAlert("Yes");
  ut::answerNextAlert("No");
  s->startInstall();
  ASSERT_TRUE(waitForForwards(1));
  auto runs = toolRuns();
  // Each pass runs First.pkg and then fails at Second.pkg, so two passes make four runs.
  ASSERT_EQ(runs.size(), 4u);
  // Index 3 is the package path, behind -verboseR, -allowUntrusted and -pkg on the fixture's
  // 10.9.5.
  EXPECT_NE(runs[0][3].find("First.pkg"), std::string::npos);
  EXPECT_NE(runs[2][3].find("First.pkg"), std::string::npos);
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "Progress: 0 %"), 2);  // the bar restarted
  EXPECT_EQ((*host_.items)[0]->resultValue(), 1);
}

TEST_F(InstallTest, ItemsTakeTheResultsOfTheirOwnPackagesOnly) {
  // "Driver.pkg" is a part of "PrinterDriver.pkg"'s path: the unticked item must stay 0.
  ::setenv("OV_SIM_INSTALLER_FAIL", "error", 1);
  add(item("Orvek Scan Utility", {package("Driver.pkg")}, false));
  add(item("Orvek Printer Driver", {package("PrinterDriver.pkg")}));
  auto s = section();
  ut::answerNextAlert("No");
  s->startInstall();
  ASSERT_TRUE(waitForForwards(1));
  // Matching by part of a path would give this item the other one's failure, so a package has to
  // be matched to its item by the whole path.
  EXPECT_EQ((*host_.items)[0]->resultValue(), 0);
  EXPECT_EQ((*host_.items)[1]->resultValue(), 1);
}

TEST_F(InstallTest, AFailedChildMarksItsParent) {
  ::setenv("OV_SIM_INSTALLER_FAIL", "error", 1);
  ::setenv("OV_SIM_INSTALLER_FAIL_MATCH", "Broken", 1);
  auto group = item("Creative Extras", {});
  child(group, item("Orvek Scan Utility", {package("Fine.pkg")}));
  child(group, item("Broken", {package("Broken.pkg")}));
  add(item("Orvek Printer Driver", {package("Driver.pkg")}));
  add(group);
  auto s = section();
  ut::answerNextAlert("No");
  s->startInstall();
  ASSERT_TRUE(waitForForwards(1));
  // The group has no entries, so its failure can come only from a child.
  EXPECT_EQ((*host_.items)[1]->resultValue(), 1);
  EXPECT_EQ((*group->children())[1]->resultValue(), 1);
}

class RightsTest : public InstallTest, public ::testing::WithParamInterface<Reply> {};

// A refusal ends the whole run, even for the second item, which needs no rights. No answer is
// queued for a retry alert, and the packages get 5 here, not the 6 of a declined retry.
TEST_P(RightsTest, RefusedRightsFinishWithFiveAndInstallNothing) {
  authority_->queue(GetParam());
  add(item("Orvek Printer Driver", {package("Driver.pkg")}, true, true));
  add(item("Orvek Scan Utility", {package("Scan.pkg")}));
  add(item("Unticked", {package("Never.pkg")}, false));
  auto s = section();
  s->startInstall();
  ASSERT_EQ(host_.tags.size(), 1u);  // the end came inside startInstall
  EXPECT_TRUE(toolRuns().empty());
  EXPECT_EQ((*host_.items)[0]->resultValue(), 1);
  EXPECT_EQ((*host_.items)[1]->resultValue(), 1);
  EXPECT_EQ((*host_.items)[2]->resultValue(), 0);
  for (auto& p : *installState().installationList) EXPECT_EQ(p->resultCode(), 5);
}

INSTANTIATE_TEST_SUITE_P(Replies, RightsTest, ::testing::Values(Reply::Refuse, Reply::Cancel),
                         [](const auto& info) { return info.param == Reply::Refuse ? "refused" : "cancelled"; });

TEST_F(InstallTest, TheUserIsAskedOncePerRunAndTheToolPathReachesTheRequest) {
  add(item("Orvek Printer Driver", {package("A.pkg"), package("B.pkg")}, true, true));
  auto s = section();
  s->startInstall();
  ASSERT_TRUE(waitForForwards(1));
  auto asked = authority_->requests();
  // One request covers both privileged packages, while each of them is a start of its own through
  // the authority.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].right, "com.orvek.installer.install");
  EXPECT_FALSE(asked[0].value.has_value());
  EXPECT_EQ(authority_->runs().size(), 2u);
  EXPECT_EQ(authority_->runs()[0].path, root_ + "/usr/sbin/installer");
  // The right was made from the administrator rule with an hour's time-out.
  plat::security::RightsStore store;
  auto rule = store.rule("com.orvek.installer.install");
  ASSERT_TRUE(rule.has_value());
  EXPECT_EQ(rule->get("timeout").str(), "3600");
  EXPECT_EQ(rule->get("group").str(), "admin");
  EXPECT_EQ((*host_.items)[0]->resultValue(), 0);
}

// Here the rights are granted and the start itself fails. Unlike a refusal, this leads to the
// retry alert, so an answer must be queued.
TEST_F(InstallTest, AFailedPrivilegedStartGivesFive) {
  authority_->failNextRun();
  add(item("Orvek Printer Driver", {package("A.pkg")}, true, true));
  auto s = section();
  ut::answerNextAlert("No");
  s->startInstall();
  ASSERT_TRUE(waitForForwards(1));
  EXPECT_EQ(Auth::result(), 5);
  EXPECT_EQ((*host_.items)[0]->resultValue(), 1);
}

// Neither an unticked item nor a ticked one without entries adds a package. The forward must still
// come, or the host would wait for good. An item with one empty entry is different: that counts as
// a package and fails with code 1.
TEST_F(InstallTest, ARunWithNoPackageEndsAtOnce) {
  add(item("Orvek Printer Driver", {package("A.pkg")}, false));
  add(item("Empty", {}));
  auto s = section();
  s->startInstall();
  ASSERT_EQ(host_.tags.size(), 1u);
  EXPECT_EQ((*host_.items)[0]->resultValue(), 0);
  EXPECT_EQ((*host_.items)[1]->resultValue(), 0);
}

TEST_F(InstallTest, QuittingIsRefusedWhileInstalling) {
  add(item("Orvek Printer Driver", {package("A.pkg")}));
  auto s = section();
  auto& app = plat::ui::Application::shared();
  ASSERT_EQ(app.delegate(), static_cast<plat::ui::ApplicationDelegate*>(s.get()));
  s->startInstall();
  // The answer is queued after the start because it belongs to the quit alert; a successful run
  // shows none of its own.
  ut::answerNextAlert("OK");
  app.terminate();
  EXPECT_FALSE(app.isTerminated());
  EXPECT_EQ(ut::pendingAnswers(), 0u);  // the quit alert was shown
  ASSERT_TRUE(waitForForwards(1));
  // The forward marks the end of the run, and from then on the same request goes through.
  app.terminate();
  EXPECT_TRUE(app.isTerminated());
}

TEST_F(InstallTest, TheDemosAuthorityAsksYesOrNoInTheFrontEndAndInstallsUnderTheRoot) {
  plat::security::setDefaultAuthority(std::make_shared<plat::security::TerminalAuthority>());
  add(item("Orvek Printer Driver", {package("A.pkg")}, true, true));
  auto s = section();
  ut::answerNextAlert("Yes");
  s->startInstall();
  ASSERT_TRUE(waitForForwards(1));
  EXPECT_EQ((*host_.items)[0]->resultValue(), 0);
  EXPECT_TRUE(plat::pathExists(root_ + "/Library/Orvek/A.pkg.txt"));

  // Auth and the authority are both renewed so that the second run has to ask again and cannot use
  // the rights granted to the first.
  Auth::resetForTesting();
  plat::security::setDefaultAuthority(std::make_shared<plat::security::TerminalAuthority>());
  ut::answerNextAlert("No");
  s->startInstall();
  // The host's tags add up over both runs, so the second end is the second forward. The single
  // recorded tool run below dates from the first.
  ASSERT_TRUE(waitForForwards(2));
  EXPECT_EQ((*host_.items)[0]->resultValue(), 1);
  EXPECT_EQ(toolRuns().size(), 1u);
}

TEST_F(InstallTest, TheDemoPackagesInstall) {
  ASSERT_TRUE(plat::copyPath(OV_DEMO_PACKAGES, appFolder_ + "/Packages").ok());
  // Entries may name a subfolder of the installer's folder, and one run may mix privileged and
  // ordinary packages.
  add(item("Orvek Printer Driver", {"Packages/PrinterDriver.pkg", "Packages/CloudConnect.pkg"}, true, true));
  add(item("Orvek Scan Utility", {"Packages/ScanUtility.pkg"}));
  auto s = section();
  s->startInstall();
  ASSERT_TRUE(waitForForwards(1));
  // A file that could not be read becomes an empty string, so its absence shows as a failed
  // comparison.
  EXPECT_EQ(plat::readFile(root_ + "/Library/Printers/Orvek/driver.txt").valueOr(""), "Orvek inkjet printer driver (demo)\n");
  EXPECT_TRUE(plat::pathExists(root_ + "/Applications/OrvekScan/README.txt"));
  EXPECT_EQ((*host_.items)[0]->resultValue(), 0);
  EXPECT_EQ((*host_.items)[1]->resultValue(), 0);
}

TEST_F(InstallTest, AWindowTitleFromTheOwnInfoPlist) {
  auto s = section();
  EXPECT_EQ(s->mainWindow()->title(), "Install Software");
  // This is the tag that the host receives as the forward when a run ends.
  EXPECT_EQ(s->continueButton()->tag(), 3);
}

TEST_F(InstallTest, TheSecondObjectInstallsTheCloudComponentWithTheSharedState) {
  add(item("Orvek Printer Driver", {package("A.pkg")}));
  auto first = section();
  first->startInstall();
  ASSERT_TRUE(waitForForwards(1));
  // The printer setup section rewrites item 0 and hands over a one-item list.
  auto cloud = item("CloudPrint", {package("Cloud.pkg")});
  // An old failure is set on purpose, so that the 0 found later proves that the second run wrote
  // its own result.
  cloud->setResult(int64_t{5});
  // The list must be replaced before add(), which appends to whatever list the host holds;
  // otherwise the driver would be installed a second time.
  host_.items = makeInstallItemList();
  add(cloud);
  auto second = section();
  // The end of a run clears this flag, so it is the loading of the second section that has set it
  // again, before startInstall is called.
  EXPECT_TRUE(installState().busyInstalling);
  second->startInstall();
  ASSERT_TRUE(waitForForwards(2));
  EXPECT_EQ(cloud->resultValue(), 0);
  EXPECT_EQ(second->progressBar()->value(), 100);
  EXPECT_EQ(toolRuns().size(), 2u);
}

}  // namespace
