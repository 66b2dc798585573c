// The two sections as the installer loads them: the real host, an application carrying the
// demo's licence, strings and item keys, and the built bundles in its PlugIns folder.
// A person agrees to the licence, ticks packages, declines the offer and reaches the
// installation step with the chosen items.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>

#include "ov/host/OVInstallMaster.h"
#include "ov/host/application_main.h"
#include "plat/bundle.h"
#include "plat/clock.h"
#include "plat/object.h"
#include "plat/plist.h"
#include "plat/system.h"
#include "plat/ui/application.h"
#include "plat/ui/outline.h"
#include "plat/ui/testing.h"
#include "plat/ui/text_view.h"

namespace ui = plat::ui;

namespace {

// OV_SOURCE_DIR must be set before a test runs, because std::string cannot be built from the null
// that getenv returns for a missing variable.
std::string source(const std::string& rel) { return std::string(std::getenv("OV_SOURCE_DIR")) + "/" + rel; }

// Each test gets its own temporary folder as system root. A test calls launch() first, which
// builds the application there and fills file_ and master_; the other helpers then work on
// whichever window is key.
class WizardWalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A complaint from the UI test layer becomes a test failure, so a walk cannot pass while the
    // layer reports trouble.
    ui::testing::install([](const std::string& m) { ADD_FAILURE() << m; });
    auto dir = plat::makeTempDirectory("wizard-walk");
    ASSERT_TRUE(dir.ok());
    root_ = *dir;
    plat::setSystemRoot(root_);
    // 20 GiB, whatever the real disk has free, so the outcome does not depend on the machine. The
    // uint64_t matters: 20 << 30 is 21474836480, too large for a 32-bit int.
    plat::setFreeBytesOverride(uint64_t{20} << 30);
    ::unsetenv("LC_ALL");
    ::unsetenv("LC_MESSAGES");
    ::setenv("LANG", "en_US.UTF-8", 1);
  }
  // These overrides outlast the fixture object, so they are undone here; the system root leaves
  // the temporary folder before that folder is removed.
  void TearDown() override {
    ui::testing::uninstall();
    plat::setFreeBytesOverride(std::nullopt);
    plat::setSystemRoot("/");
    (void)plat::removeTree(root_);
  }

  // Builds the application folder, makes it the main bundle and only then loads the window file.
  // The version and the section names are parameters so that a test can play an older system with
  // another build of a section.
  void launch(const std::string& version = "10.14.6",
              std::vector<std::string> sections = {"OVLicense", "OVPackageSelection"}) {
    // Written before anything loads, since the sizes shown later depend on it: the driver shows
    // 14.80 MB on 10.14.6 and 12.40 MB on 10.4.11.
    ASSERT_TRUE(plat::writeProductVersion(version).ok());
    std::string app = root_ + "/Installer/OrvekInstaller.app";
    std::string contents = app + "/Contents";
    ASSERT_TRUE(plat::makeDirectories(contents + "/MacOS").ok());
    ASSERT_TRUE(plat::makeDirectories(contents + "/PlugIns").ok());
    ASSERT_TRUE(plat::copyPath(source("OrvekInstaller/app/Resources"), contents + "/Resources").ok());
    // The same four folders that LicenseController::languageSuffix names for tags 1 to 4.
    for (const char* lang : {"English", "Spanish", "French", "Portuguese"}) {
      std::string folder = std::string("/") + lang + ".lproj";
      ASSERT_TRUE(plat::copyPath(source("License/demo") + folder, contents + "/Resources" + folder).ok());
    }
    for (const char* page : {"UQA_Offer.htm", "MoreInfo.htm"})
      ASSERT_TRUE(plat::copyPath(source("InstallationType/demo/") + page, contents + "/Resources/" + page).ok());
    // The sections' strings join the host's table.
    std::string strings = contents + "/Resources/en.lproj/Localizable.strings";
    // The table is read, extended in memory and written back once. The newline put before each
    // part keeps its first entry off the last line of the text before it.
    auto table = plat::readFile(strings);
    ASSERT_TRUE(table.ok());
    for (const char* part : {"License/demo/Localizable-en.strings", "InstallationType/demo/Localizable-en.strings"}) {
      auto more = plat::readFile(source(part));
      ASSERT_TRUE(more.ok());
      *table += "\n" + *more;
    }
    ASSERT_TRUE(plat::writeFileAtomic(strings, *table).ok());
    auto keys = plat::readPlistFile(source("InstallationType/demo/ItemKeys.plist"));
    ASSERT_TRUE(keys.ok()) << keys.error().message;
    plat::Value plist = plat::Value::dictionary();
    plist.set("CFBundleIdentifier", plat::Value::string("com.orvek.test.installer"));
    plist.set("CFBundleExecutable", plat::Value::string("OrvekInstaller"));
    plist.set("CFBundleDevelopmentRegion", plat::Value::string("en"));
    plist.set("PrinterType", plat::Value::string("KX-100"));
    // The item keys go in at the top level of Info.plist, beside the fixed keys above.
    for (const auto& [k, v] : keys->entries()) plist.set(k, v);
    ASSERT_TRUE(plat::writePlistFile(contents + "/Info.plist", plist).ok());
    for (const auto& name : sections) {
      // Linked rather than copied, so the test loads the bundles exactly as they were built.
      std::string from = std::string(OV_SECTIONS_DIR) + "/" + name + ".bundle";
      ASSERT_EQ(::symlink(from.c_str(), (contents + "/PlugIns/" + name + ".bundle").c_str()), 0);
    }
    auto bundle = plat::Bundle::open(app);
    ASSERT_TRUE(bundle.ok());
    // Must come before the window file loads: LicenseController finds its document through
    // Bundle::main() as soon as it awakes.
    plat::Bundle::setMain(*bundle);
    file_ = ov::loadMainWindowFile();
    ASSERT_TRUE(file_);
    master_ = std::dynamic_pointer_cast<OVInstallMaster>(file_->object("master"));
    ASSERT_TRUE(master_);
  }

  // Searches the key window alone, so finding a control also shows that the expected window is in
  // front.
  ui::View& inKeyWindow(const std::string& id) {
    ui::Window* key = ui::Application::shared().keyWindow();
    EXPECT_NE(key, nullptr);
    ui::testing::Query q;
    q.id = id;
    ui::View* v = ui::testing::find(q, key);
    EXPECT_NE(v, nullptr) << id << " in " << (key ? key->displayName() : "no window");
    return *v;
  }
  void press(const std::string& id) {
    auto s = ui::testing::press(inKeyWindow(id));
    ASSERT_TRUE(s.ok()) << id << ": " << s.error().message;
  }
  // Empty when no window is key, so a comparison fails with a readable message instead of
  // following a null pointer.
  std::string keyWindow() const {
    ui::Window* key = ui::Application::shared().keyWindow();
    return key ? key->displayName() : "";
  }

  std::string root_;
  std::shared_ptr<ui::LoadedWindowFile> file_;
  std::shared_ptr<OVInstallMaster> master_;
};

TEST_F(WizardWalkTest, AgreeTickAndReachTheInstallationWithTheChosenItems) {
  launch();
  ASSERT_EQ(keyWindow(), "introductionWindow");
  press("introductionWindowContinueButton");
  ASSERT_EQ(keyWindow(), "licenseWindow");
  auto* text = dynamic_cast<ui::TextView*>(&inKeyWindow("licenseText"));
  ASSERT_NE(text, nullptr);
  EXPECT_NE(text->string().find("Orvek Printer Software Licence Agreement"), std::string::npos);
  EXPECT_EQ(dynamic_cast<ui::Button&>(inKeyWindow("saveButton")).title(), "Save...");

  // The answer is queued before the press because the sheet opens during it.
  // LicenseController::next sees no agreement yet and shows the sheet; "Agree" then leads through
  // agree() to the next section.
  ui::testing::answerNextSheet("Agree");
  press("continueButton");
  ASSERT_EQ(keyWindow(), "installationTypeWindow");
  EXPECT_FALSE(master_->licenseWindow->isVisible());

  auto* outline = dynamic_cast<ui::OutlineView*>(&inKeyWindow("itemsView"));
  ASSERT_NE(outline, nullptr);
  // One row for each top-level item; the two children of the third item, checked at the end, are
  // not among the rows.
  ASSERT_EQ(outline->rows().size(), 4u);
  EXPECT_EQ(outline->valueAt(0, "itemName").str(), "Orvek Printer Driver");
  EXPECT_EQ(outline->valueAt(0, "itemSize").str(), "14.80 MB");  // 10.14 takes the newer size
  // The driver's 14.80 MB plus 6.50 MB for what else is ticked at the start.
  EXPECT_EQ(dynamic_cast<ui::TextField&>(inKeyWindow("itemsSpace")).stringValue(), "21.30 MB");
  // Ticking the guide adds 3.20 MB, which takes the total from 21.30 to 24.50 MB.
  ASSERT_TRUE(outline->clickCheckBox(3, "isItemSelected"));  // the user guide
  EXPECT_EQ(dynamic_cast<ui::TextField&>(inKeyWindow("itemsSpace")).stringValue(), "24.50 MB");

  ui::testing::answerNextSheet("No");  // the offered component is declined
  press("installButton");
  // Nothing left over means that both sheets really appeared and took their answers.
  EXPECT_EQ(ui::testing::pendingAnswers(), 0u);
  EXPECT_FALSE(master_->installationTypeWindow->isVisible());

  auto items = master_->installItems();
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 4u);
  // Names are gathered in item order, so the comparison checks the order as well as the choice.
  std::vector<std::string> chosen;
  for (const auto& i : *items)
    if (i->isItemSelected()) chosen.push_back(i->itemName());
  EXPECT_EQ(chosen, (std::vector<std::string>{"Orvek Printer Driver", "Orvek Scan Utility", "Orvek User Guide"}));
  EXPECT_EQ((*items)[0]->itemPaths(), std::vector<std::string>{"Packages/PrinterDriver.pkg"});
  EXPECT_TRUE((*items)[0]->isRootNeeded());
  EXPECT_EQ((*items)[2]->childCount(), 2u);
}

// The agreement is kept in the OVLicense object, not in the window, so it survives going on and
// coming back.
TEST_F(WizardWalkTest, BackFromTheSelectionFindsTheLicenceAgreed) {
  launch();
  press("introductionWindowContinueButton");
  ui::testing::answerNextSheet("Agree");
  press("continueButton");
  ASSERT_EQ(keyWindow(), "installationTypeWindow");
  press("backButton");
  ASSERT_EQ(keyWindow(), "licenseWindow");
  // With the agreement already set, LicenseController::next goes straight to the owner. No answer
  // is queued here, so a second sheet would leave the licence window in place.
  press("continueButton");  // no sheet this time
  EXPECT_EQ(keyWindow(), "installationTypeWindow");
}

TEST_F(WizardWalkTest, OnTigerTheSelectionComesFromItsOwnBuild) {
  // Both builds hold the same classes, and a process keeps the first it loads (ctest runs
  // each test in its own process).
  if (plat::ClassRegistry::has("OVPackageSelection")) GTEST_SKIP() << "the other build is loaded in this process";
  // The _tg bundle replaces the usual selection section; the licence section is the same as in the
  // other tests.
  launch("10.4.11", {"OVLicense", "OVPackageSelection_tg"});
  press("introductionWindowContinueButton");
  ui::testing::answerNextSheet("Agree");
  press("continueButton");
  ASSERT_EQ(keyWindow(), "installationTypeWindow");
  auto* outline = dynamic_cast<ui::OutlineView*>(&inKeyWindow("itemsView"));
  ASSERT_NE(outline, nullptr);
  EXPECT_EQ(outline->valueAt(0, "itemSize").str(), "12.40 MB");  // no newer size before 10.6
}

}  // namespace

int main(int argc, char** argv) {
  // Switched before any test starts, so that no test runs partly on the real clock.
  plat::useVirtualClock();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
