// The real installer host loads the built section bundle from its PlugIns folder after the
// installation, shows the section's window, and the section's start opens its sheet.
#include <gtest/gtest.h>
#include <unistd.h>

#include "ov/host/OVInstallMaster.h"
#include "ov/host/application_main.h"
#include "ov/wizard/settings.h"
#include "plat/bundle.h"
#include "plat/object.h"
#include "plat/plist.h"
#include "plat/runloop.h"
#include "plat/system.h"
#include "plat/ui/application.h"
#include "plat/ui/testing.h"

namespace ut = plat::ui::testing;

namespace {

// The test never opens the plug-in itself: it builds an installer under a temporary root, makes it
// the main bundle, and leaves finding and loading the section to nextFromInstall.
TEST(PrinterSetupHost, TheHostLoadsTheSectionAfterTheInstallation) {
  ut::install([](const std::string& m) { ADD_FAILURE() << m; });
  std::string root = plat::makeTempDirectory("ovsetuphost").value();
  // Comes before writeProductVersion, which is given no path and so depends on the root set here.
  plat::setSystemRoot(root);
  ASSERT_TRUE(plat::writeProductVersion("10.10").ok());
  std::string contents = root + "/Installer/OrvekInstaller.app/Contents";
  ASSERT_TRUE(plat::makeDirectories(contents + "/PlugIns").ok());
  ASSERT_TRUE(plat::makeDirectories(contents + "/Resources").ok());
  // Checked before use, since building a std::string from a null pointer is undefined.
  const char* src = std::getenv("OV_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  ASSERT_TRUE(plat::copyPath(std::string(src) + "/OrvekInstaller/app/Resources/MainMenu.window",
                             contents + "/Resources/MainMenu.window").ok());
  plat::Value info = plat::Value::dictionary();
  info.set("CFBundleIdentifier", plat::Value::string("com.orvek.test.installer"));
  info.set("CFBundleDevelopmentRegion", plat::Value::string("en"));
  info.set("NetworkInstallation", plat::Value::string("1"));
  ASSERT_TRUE(plat::writePlistFile(contents + "/Info.plist", info).ok());
  // A link, not a copy, so the bundle under test is the built one, reached through the PlugIns
  // name.
  ASSERT_EQ(::symlink(OV_PRINTER_SETUP_BUNDLE, (contents + "/PlugIns/OVPrinterSetup.bundle").c_str()), 0);
  auto& s = ov::wizardSettings();
  // The probe stays on this machine and gives up after 300 ms, so no outside network is needed.
  // Both settings are in place before the main window file is loaded.
  s.probeTimeout = std::chrono::milliseconds(300);
  s.probeUrl = "http://127.0.0.1:9/";
  plat::Bundle::setMain(plat::Bundle::open(root + "/Installer/OrvekInstaller.app").value());
  auto file = ov::loadMainWindowFile();
  ASSERT_TRUE(file);
  auto master = std::dynamic_pointer_cast<OVInstallMaster>(file->object("master"));
  ASSERT_TRUE(master);

  // Set directly, as no user picks a driver here. The frame passed next begins at x 120, and the
  // section's window must take over that position.
  master->driverSelected = true;
  master->nextFromInstall({120, 140, 620, 440});
  auto* window = ut::findWindow("printerSetupWindow");
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(plat::ui::Application::shared().keyWindow(), window);
  EXPECT_EQ(window->frame().origin.x, 120);
  EXPECT_EQ(window->title(), "WindowName");  // no strings: the key itself
  // The class the bundle registered is the host's: created by name, it is the section shown.
  auto bundle = plat::ClassRegistry::bundleForClass("OVPrinterSetup");
  ASSERT_TRUE(bundle);
  EXPECT_EQ(bundle->principalClass(), "OVPrinterSetup");
  auto again = plat::ClassRegistry::create("OVPrinterSetup");
  // The cast crosses from the loaded bundle to the host's protocol type, so it also shows that
  // both agree on that type.
  auto* section = dynamic_cast<OVSectionProtocol*>(again.get());
  ASSERT_NE(section, nullptr);
  EXPECT_EQ(section->mainWindow().get(), window);

  // Its start button opens the sheet on the connection choice.
  ASSERT_TRUE(ut::pressTitle("ContinueButton", window).ok());
  auto* sheet = window->attachedSheet();
  ASSERT_NE(sheet, nullptr);
  ASSERT_EQ(sheet->contentView().subviews().size(), 1u);
  EXPECT_EQ(sheet->contentView().subviews().front()->identifier(), "usbOrNetworkScreen");

  // Lets work already queued on the main loop run while the window support and the temporary root
  // still exist.
  plat::RunLoop::main().runFor(std::chrono::milliseconds(20));
  ut::uninstall();
  plat::setSystemRoot("/");
  (void)plat::removeTree(root);
}

}  // namespace
