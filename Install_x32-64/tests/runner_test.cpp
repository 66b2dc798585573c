// The package runner's result codes with the installer tool stand-in as a real child.
#include <algorithm>
#include <cstdlib>

#include "install_fixture.h"
#include "plat/log.h"
#include "plat/runloop.h"
#include "plat/system.h"
#include "plat/ui/testing.h"

namespace ut = plat::ui::testing;

namespace {

// One row pairs a way to succeed or fail with the code expected from it: 0 for success or nothing
// to do, 1 for no path, 4 for a failure of the tool and 5 for a privileged start that failed.
struct CodeCase {
  const char* name;
  const char* entry;       // the item's entry ("" for no path)
  bool privileged;
  const char* fail;        // OV_SIM_INSTALLER_FAIL, or null
  // Matters only together with privileged, since the authority takes no part in an ordinary start.
  bool refuseStart;
  int code;                // the runner's result
  // Counts starts of the tool and not successes: a package that fails inside the tool still gives
  // 1, while a refused start gives 0.
  size_t toolRuns;
};

class ResultCodeTest : public InstallTest, public ::testing::WithParamInterface<CodeCase> {};

TEST_P(ResultCodeTest, OnePackage) {
  const auto& c = GetParam();
  if (c.fail) ::setenv("OV_SIM_INSTALLER_FAIL", c.fail, 1);
  if (c.refuseStart) authority_->failNextRun();
  std::string entry = c.entry;
  // Only names ending in ".pkg" get a file. "Missing.mpkg" ends in "mpkg" and so stays absent, yet
  // the tool is still started for it and fails with 4. The length test keeps substr in range for
  // the empty entry.
  if (entry.size() > 4 && entry.substr(entry.size() - 4) == ".pkg") package(entry);
  add(item("Orvek Printer Driver", {entry}, true, c.privileged));
  auto s = section();
  // Every failure ends in the retry alert; the end marker comes even without a path.
  if (c.code > 0) ut::answerNextAlert("No");
  // The capture spans the whole run, because the tool's error line is logged only when the child's
  // output arrives in the main loop.
  plat::startLogCapture();
  s->startInstall();
  ASSERT_TRUE(waitForForwards(1));
  auto log = plat::stopLogCapture();
  EXPECT_EQ(Auth::result(), c.code);
  EXPECT_EQ(toolRuns().size(), c.toolRuns);
  EXPECT_EQ(s->itemProgress(), "execution_terminated");
  // The item keeps only success or failure: codes 1, 4 and 5 all become 1, and the detailed code
  // has to be read from Auth.
  EXPECT_EQ((*host_.items)[0]->resultValue(), c.code > 0 ? 1 : 0);
  if (c.fail && std::string(c.fail) == "error") {
    std::string want = c.privileged ? "Install with authorization error: " : "Install without authorization error: ";
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const std::string& l) { return l.find(want) != std::string::npos; }));
  }
}

// The tool's failures come with and without rights because the two starts read the child's output
// by different routes and must agree on the code. In the "error-continue" rows, later output must
// not turn an error already seen into a success.
INSTANTIATE_TEST_SUITE_P(
    Codes, ResultCodeTest,
    ::testing::Values(CodeCase{"installed", "A.pkg", false, nullptr, false, 0, 1},
                      CodeCase{"installedWithRights", "A.pkg", true, nullptr, false, 0, 1},
                      CodeCase{"errorLine", "A.pkg", false, "error", false, 4, 1},
                      CodeCase{"errorLineWithRights", "A.pkg", true, "error", false, 4, 1},
                      CodeCase{"nonZeroExit", "A.pkg", false, "exit", false, 4, 1},
                      CodeCase{"errorThenMoreOutput", "A.pkg", false, "error-continue", false, 4, 1},
                      CodeCase{"errorThenMoreOutputWithRights", "A.pkg", true, "error-continue", false, 4, 1},
                      CodeCase{"nonZeroExitWithRights", "A.pkg", true, "exit", false, 4, 1},
                      CodeCase{"noPath", "", false, nullptr, false, 1, 0},
                      CodeCase{"noPathWithRights", "", true, nullptr, false, 1, 0},
                      CodeCase{"bonusMarker", "bonus", false, nullptr, false, 0, 0},
                      CodeCase{"bonusMarkerWithRights", "bonus", true, nullptr, false, 0, 0},
                      CodeCase{"missingPackage", "Missing.mpkg", false, nullptr, false, 4, 1},
                      CodeCase{"privilegedStartFails", "A.pkg", true, nullptr, true, 5, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The first member is harmless and the second climbs out of the root. That the first is missing
// afterwards shows that nothing is unpacked before the whole archive has been accepted.
TEST_F(InstallTest, ADamagedPackageFailsWithTheToolsErrorAndWritesNothing) {
  package("Evil.pkg", {{"Library/ok.txt", "fine"}, {"../../escape.txt", "out"}});
  add(item("Orvek Printer Driver", {"Evil.pkg"}));
  auto s = section();
  ut::answerNextAlert("No");
  s->startInstall();
  ASSERT_TRUE(waitForForwards(1));
  EXPECT_EQ(Auth::result(), 4);
  EXPECT_FALSE(plat::pathExists(root_ + "/Library/ok.txt"));
  EXPECT_FALSE(plat::pathExists(root_ + "/../escape.txt"));
}

TEST_F(InstallTest, NoInstallerToolGivesTwo) {
  add(item("Orvek Printer Driver", {package("A.pkg")}));
  auto s = section();
  auto a = Auth::initWithInstallerPath(std::nullopt);
  ASSERT_TRUE(a);
  // The authorization without a tool path is put into the shared state by hand and the run enters
  // at beginInstallation, so that this object is the one used.
  installState().myAuthorization = a;
  ut::answerNextAlert("No");
  s->beginInstallation();
  ASSERT_TRUE(waitForForwards(1));
  EXPECT_EQ(Auth::result(), 2);
  EXPECT_TRUE(toolRuns().empty());
}

TEST_F(InstallTest, APrivilegedApplicationBundleRunsItsExecutableWithoutArguments) {
  std::string app = appFolder_ + "/Helper.app";
  ASSERT_TRUE(plat::makeDirectories(app + "/Contents/MacOS").ok());
  plat::Value info = plat::Value::dictionary();
  info.set("CFBundleExecutable", plat::Value::string("Helper"));
  ASSERT_TRUE(plat::writeFileAtomic(app + "/Contents/Info.plist",
                                    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                                    "<key>CFBundleExecutable</key><string>Helper</string></dict></plist>\n").ok());
  ASSERT_EQ(::symlink(OV_SIM_INSTALLER, (app + "/Contents/MacOS/Helper").c_str()), 0);
  add(item("Orvek Printer Driver", {"Helper.app"}, true, true));
  auto s = section();
  ut::answerNextAlert("No");  // the stand-in without arguments exits 2
  s->startInstall();
  ASSERT_TRUE(waitForForwards(1));
  auto runs = authority_->runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].path, app + "/Contents/MacOS/Helper");
  EXPECT_TRUE(runs[0].args.empty());
  // The child's own exit status of 2 is not passed on; a failed child is reported as 4, whatever
  // its status.
  EXPECT_EQ(Auth::result(), 4);
}

TEST_F(InstallTest, ALineThatIsNotUtf8StillCounts) {
  // An application entry of a privileged item runs its own executable: here one that writes
  // a progress line and an error line, each with a byte that is not UTF-8.
  std::string app = appFolder_ + "/Odd.app";
  ASSERT_TRUE(plat::makeDirectories(app + "/Contents/MacOS").ok());
  ASSERT_TRUE(plat::writeFileAtomic(app + "/Contents/Info.plist",
                                    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                                    "<key>CFBundleExecutable</key><string>Odd</string></dict></plist>\n").ok());
  // The script must be executable to be started. The shell's printf turns the octal escapes into
  // single bytes and "%%" into "%", so the progress marker stands behind a stray byte and not at
  // the start of its line.
  ASSERT_TRUE(plat::writeFileAtomic(app + "/Contents/MacOS/Odd",
                                    "#!/bin/sh\nprintf '\\377installer:%%50\\n'\nprintf 'bad \\376 ERROR\\n'\n", 0755).ok());
  add(item("Orvek Printer Driver", {"Odd.app"}, true, true));
  auto s = section();
  std::vector<std::string> texts;
  // The texts are collected as they change, since the 50 % step may be gone by the time the run
  // has ended.
  s->observeProperty("progressText", [&](std::string_view) { texts.push_back(s->progressText()); });
  ut::answerNextAlert("No");
  s->startInstall();
  ASSERT_TRUE(waitForForwards(1));
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Progress: 50 %"), texts.end());
  EXPECT_EQ(Auth::result(), 4);
}

TEST_F(InstallTest, APackagePathJoinsTheInstallersFolderUnlessTheWebInstallerMadeItAbsolute) {
  auto s = section();
  auto p = InstallPackage::initWithSender(s);
  p->setPath("Driver.pkg");
  EXPECT_EQ(p->path(), appFolder_ + "/Driver.pkg");
  // An empty path stays empty and does not become the folder itself; this is how an entry without
  // a path can still be recognised and given code 1.
  p->setPath("");
  EXPECT_EQ(p->path(), "");
}

}  // namespace
