// The real installer host with the real section bundle from its PlugIns folder: the host's
// step 2 starts the installation, the section hands back tag 3, and the host chooses its window.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ov/OVInstallItem.h"
#include "ov/host/OVInstallMaster.h"
#include "ov/host/application_main.h"
#include "ov/wizard/settings.h"
#include "plat/bundle.h"
#include "plat/plist.h"
#include "plat/runloop.h"
#include "plat/security.h"
#include "plat/system.h"
#include "plat/ui/application.h"
#include "plat/ui/controls.h"
#include "plat/ui/testing.h"

namespace ut = plat::ui::testing;

namespace {

// Builds a whole installer application in a temporary folder and drives the host object from its
// main window file, so that the section is reached through the host and not created by the test.
class RoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ut::install([](const std::string& m) { ADD_FAILURE() << m; });
    root_ = plat::makeTempDirectory("ovroad").value();
    plat::setSystemRoot(root_);
    ASSERT_TRUE(plat::writeProductVersion("10.9.5").ok());
    ASSERT_TRUE(plat::makeDirectories(root_ + "/usr/sbin").ok());
    ASSERT_EQ(::symlink(OV_SIM_INSTALLER, (root_ + "/usr/sbin/installer").c_str()), 0);
    folder_ = root_ + "/Installer";
    std::string contents = folder_ + "/OrvekInstaller.app/Contents";
    ASSERT_TRUE(plat::makeDirectories(contents + "/PlugIns").ok());
    ASSERT_TRUE(plat::copyPath(OV_APP_RESOURCES, contents + "/Resources").ok());
    plat::Value info = plat::Value::dictionary();
    info.set("CFBundleIdentifier", plat::Value::string("com.orvek.test.installer"));
    info.set("CFBundleDevelopmentRegion", plat::Value::string("en"));
    ASSERT_TRUE(plat::writePlistFile(contents + "/Info.plist", info).ok());
    ASSERT_EQ(::symlink(OV_INSTALL_BUNDLE, (contents + "/PlugIns/OVInstall.bundle").c_str()), 0);
    auto& s = ov::wizardSettings();
    // The probe gets a short limit and a target on the local machine, so no test waits for a
    // network.
    s.probeTimeout = std::chrono::milliseconds(300);
    s.probeUrl = "http://127.0.0.1:9/";
    authority_ = std::make_shared<plat::security::ScriptedAuthority>();
    plat::security::setDefaultAuthority(authority_);
    // The temporary application has to be the main bundle before the window file is loaded, since
    // the host's resources and PlugIns folder lie inside it.
    plat::Bundle::setMain(plat::Bundle::open(folder_ + "/OrvekInstaller.app").value());
    file_ = ov::loadMainWindowFile();
    ASSERT_TRUE(file_);
    master_ = std::dynamic_pointer_cast<OVInstallMaster>(file_->object("master"));
    ASSERT_TRUE(master_);
  }
  void TearDown() override {
    // Gives ended child processes a moment to be reported before the authority and the folder
    // disappear.
    plat::RunLoop::main().runFor(std::chrono::milliseconds(20));
    ::unsetenv("OV_SIM_INSTALLER_FAIL");
    plat::security::setDefaultAuthority(nullptr);
    ut::uninstall();
    (void)plat::removeTree(root_);
    plat::setSystemRoot("/");
  }
  // Writes the package beside the application and returns the item that names it. A ticked item
  // gets an archive with one two-byte file. An unticked one gets only the two zero end blocks, so
  // an attempt to install it would show as a failure.
  OVInstallItemPtr item(const std::string& name, const std::string& pkg, bool ticked) {
    std::string tar(1024, '\0');  // an archive with no member: the tool refuses it
    if (ticked) {
      // A tar header is one 512-byte block with fields at fixed offsets: name at 0, mode at 100,
      // size at 124 and type at 156, where '0' is a regular file. Numbers are octal text.
      char h[512] = {};
      std::snprintf(h, 100, "Library/%s.txt", name.c_str());
      std::snprintf(h + 100, 8, "%07o", 0644u);
      std::snprintf(h + 124, 12, "%011o", 2u);
      h[156] = '0';
      // The checksum counts its own eight bytes as spaces, so they are filled before the sum is
      // taken. The bytes are summed as unsigned, and the result is stored as six octal digits and
      // a NUL, with the last space left in place.
      std::memset(h + 148, ' ', 8);
      unsigned sum = 0;
      for (unsigned char c : h) sum += c;
      std::snprintf(h + 148, 8, "%06o", sum);
      // Contents are padded to a full block: 512 header bytes, 2 + 510 for the file and 1024 for
      // the end blocks make 2048.
      tar = std::string(h, 512) + "ok" + std::string(510, '\0') + std::string(1024, '\0');
    }
    EXPECT_TRUE(plat::writeFileAtomic(folder_ + "/" + pkg, tar).ok());
    auto i = std::make_shared<OVInstallItem>();
    i->setItemName(name);
    i->itemPaths().push_back(pkg);
    i->setIsItemSelected(ticked);
    return i;
  }
  // Presses the package selection's install button (tag 2) and waits for the host's choice.
  bool installAndWaitFor(const std::string& windowId) {
    auto w = plat::ui::Window::make({100, 100, 620, 440}, "selection");
    auto b = std::make_shared<plat::ui::Button>(plat::ui::Rect{500, 20, 100, 32}, "Install");
    b->setTag(2);
    w->contentView().addSubview(b);
    w->makeKeyAndOrderFront();
    master_->sectionForward(*b);
    plat::RunLoop::main().runUntil(
        [&] {
          auto* x = ut::findWindow(windowId);
          return x && x->isVisible();
        },
        std::chrono::seconds(30));
    // The window is looked up afresh after the wait, so a time-out, a missing window and a hidden
    // one all return false.
    auto* x = ut::findWindow(windowId);
    return x && x->isVisible();
  }
  std::string root_, folder_;
  std::shared_ptr<plat::security::ScriptedAuthority> authority_;
  std::shared_ptr<plat::ui::LoadedWindowFile> file_;
  std::shared_ptr<OVInstallMaster> master_;
};

TEST_F(RoadTest, InstalledSoftwareWithoutTheDriverEndsAtTheSoftwareSummary) {
  auto list = makeInstallItemList();
  list->push_back(item("Orvek Printer Driver", "Driver.pkg", false));
  list->push_back(item("Orvek Scan Utility", "Scan.pkg", true));
  master_->setInstallItems(list);
  ASSERT_TRUE(installAndWaitFor("softwareSummaryWindow"));
  EXPECT_TRUE(plat::pathExists(root_ + "/Library/Orvek Scan Utility.txt"));
  EXPECT_EQ((*list)[1]->resultValue(), 0);
  // The section makes itself the application delegate while it is loaded; the host must have the
  // role back once the run is over.
  EXPECT_EQ(plat::ui::Application::shared().delegate(), master_.get());
  // The section's window still exists after the hand-over and is only hidden, which is why its
  // title can still be read.
  auto* install = ut::findWindow("installWindow");
  ASSERT_NE(install, nullptr);
  EXPECT_FALSE(install->isVisible());
  EXPECT_EQ(install->title(), "Install Software");
}

TEST_F(RoadTest, AFailedPackageDeclinedAgainEndsAtTheInstallFailedWindow) {
  ::setenv("OV_SIM_INSTALLER_FAIL", "error", 1);
  auto list = makeInstallItemList();
  list->push_back(item("Orvek Printer Driver", "Driver.pkg", true));
  master_->setInstallItems(list);
  // The answer is queued before the run starts, because the retry alert comes up while the main
  // loop is turning inside the wait.
  ut::answerNextAlert("No");
  ASSERT_TRUE(installAndWaitFor("installFailedWindow"));
  EXPECT_EQ((*list)[0]->resultValue(), 1);
}

}  // namespace
