// The demo's road, headless: from the introduction, with the licence section absent,
// Continue closes the introduction and the application ends.
#include <gtest/gtest.h>

#include <dirent.h>

#include "ov/host/OVInstallMaster.h"
#include "ov/host/application_main.h"
#include "ov/wizard/settings.h"
#include "plat/bundle.h"
#include "plat/process.h"
#include "plat/system.h"
#include "plat/ui/application.h"
#include "plat/ui/testing.h"

namespace {

class DemoWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = plat::makeTempDirectory("demo-walk");
    ASSERT_TRUE(d.ok());
    dir_ = *d;
    // A copy of the demo without the sections that may have been added to it.
    app_ = dir_ + "/OrvekInstaller.app";
    ASSERT_TRUE(plat::copyPath(OV_DEMO_APP, app_).ok());
    std::string plugins = app_ + "/Contents/PlugIns";
    if (DIR* dp = ::opendir(plugins.c_str())) {
      while (dirent* e = ::readdir(dp)) {
        std::string n = e->d_name;
        if (n.size() > 7 && n.compare(n.size() - 7, 7, ".bundle") == 0) (void)plat::removeTree(plugins + "/" + n);
      }
      ::closedir(dp);
    }
    refused_ = "http://127.0.0.1:9/";
  }
  void TearDown() override { (void)plat::removeTree(dir_); }
  std::string dir_, app_, refused_;
};

TEST_F(DemoWalk, ContinueWithoutTheLicenceEndsTheApplication) {
  ::setenv("LANG", "en_US.UTF-8", 1);
  plat::setSystemRoot(OV_DEMO_ROOT);
  ov::wizardSettings().probeUrl = refused_;
  plat::ui::testing::install([](const std::string& m) { ADD_FAILURE() << m; });
  auto bundle = plat::Bundle::open(app_);
  ASSERT_TRUE(bundle.ok());
  plat::Bundle::setMain(*bundle);
  auto file = ov::loadMainWindowFile();
  ASSERT_NE(file, nullptr);
  auto master = std::dynamic_pointer_cast<OVInstallMaster>(file->object("master"));
  ASSERT_NE(master, nullptr);
  EXPECT_EQ(master->osMinor, 14);
  EXPECT_EQ(master->hasZQV, 1);          // the demo control file offers the agent in the US
  EXPECT_TRUE(master->isInvite());       // the cloud-service stand-in answers YES
  ASSERT_TRUE(plat::ui::testing::pressTitle("Continue").ok());
  EXPECT_EQ(plat::ui::testing::traceLines(),
            (std::vector<std::string>{"Shown introductionWindow (410, 230)", "Closed introductionWindow (410, 230)",
                                      "Terminated application"}));
  EXPECT_TRUE(plat::ui::Application::shared().isTerminated());
  plat::ui::testing::uninstall();
  plat::setSystemRoot("/");
}

// The program itself in the terminal front end: Return presses Continue, and it ends.
TEST_F(DemoWalk, ProgramInTheTerminalFrontEnd) {
  plat::LaunchSpec spec;
  spec.path = app_ + "/Contents/MacOS/OrvekInstaller";
  spec.env = {{"OV_SYSTEM_ROOT", OV_DEMO_ROOT}, {"LANG", "en_US.UTF-8"}, {"OV_PROBE_URL", refused_},
              {"OV_CONTROL_FILE_TIMEOUT_MS", "2000"},
              // The copy sits outside the build tree, away from its libraries.
              {"LD_LIBRARY_PATH", OV_LIB_DIR}};
  spec.stdinText = "\n";
  auto out = plat::runAndWait(spec, std::chrono::seconds(60));
  ASSERT_TRUE(out.ok()) << out.error().message;
  EXPECT_TRUE(out->status.success()) << out->status.describe() << "\n" << out->err;
  EXPECT_NE(out->out.find("Welcome to the Orvek Installer"), std::string::npos) << out->out;
  EXPECT_NE(out->out.find("Continue (Return)"), std::string::npos) << out->out;
  EXPECT_NE(out->err.find("OVLicense.bundle"), std::string::npos) << out->err;
}

}  // namespace
