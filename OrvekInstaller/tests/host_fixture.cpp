/*
 * Builds a throwaway installer application under a temporary system root and starts the host from
 * it. SetUp resets the process-wide state and the options, a test then sets its options, and
 * launch turns them into a bundle on disk, makes it the main bundle and loads the window file that
 * yields master_. The remaining helpers press controls and read back the window trace and the stub
 * events. Options set after launch do not reach the bundle already built.
 */
#include "host_fixture.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "ov/host/application_main.h"
#include "ov/wizard/settings.h"
#include "plat/bundle.h"
#include "plat/clock.h"
#include "plat/log.h"
#include "plat/plist.h"
#include "plat/system.h"
#include "plat/ui/application.h"

namespace {
// Kept for the whole process, because SetUp runs for each test and again for each row of some
// tables, while the virtual clock is chosen once.
bool clockChosen = false;
}

void HostTest::SetUp() {
  if (!clockChosen) {
    plat::useVirtualClock();
    clockChosen = true;
  }
  plat::ui::testing::install([](const std::string& m) { ADD_FAILURE() << m; });
  ovstub::clear();
  info_ = plat::Value::dictionary();
  version_ = "10.14.6";
  sections_.clear();
  qrmt_ = false;
  // Lets go of the host from an earlier launch before the new root and settings are made.
  file_.reset();
  master_.reset();
  hostProcessValues() = OVHostProcessValues{};
  auto dir = plat::makeTempDirectory("host-test");
  ASSERT_TRUE(dir.ok());
  root_ = *dir;
  plat::setSystemRoot(root_);
  auto& s = ov::wizardSettings();
  s.controlFileTimeout = std::chrono::milliseconds(200);
  s.probeTimeout = std::chrono::milliseconds(200);
  // Nothing listens on this port, so a test is offline unless it sets another probe address.
  s.probeUrl = "http://127.0.0.1:" + std::to_string(ovtest::refusedPort()) + "/";
  locale("en_US.UTF-8");
  ::unsetenv("OV_QRMT_INVITE");
}

// server_ outlives this call, so a test that runs TearDown and SetUp for each row keeps the same
// server and its request count.
void HostTest::TearDown() {
  plat::ui::testing::uninstall();
  plat::setSystemRoot("/");
  (void)plat::removeTree(root_);
}

void HostTest::locale(const std::string& lang) {
  ::unsetenv("LC_ALL");
  ::unsetenv("LC_MESSAGES");
  ::setenv("LANG", lang.c_str(), 1);
}

ovtest::HttpServer& HostTest::server() {
  if (!server_) server_ = std::make_unique<ovtest::HttpServer>();
  return *server_;
}

bool HostTest::launch() {
  if (!plat::writeProductVersion(version_).ok()) return false;
  appPath_ = root_ + "/Installer/OrvekInstaller.app";
  std::string contents = appPath_ + "/Contents";
  EXPECT_TRUE(plat::makeDirectories(contents + "/MacOS").ok());
  EXPECT_TRUE(plat::makeDirectories(contents + "/PlugIns").ok());
  EXPECT_TRUE(plat::copyPath(OV_APP_RESOURCES, contents + "/Resources").ok());
  plat::Value plist = plat::Value::dictionary();
  plist.set("CFBundleIdentifier", plat::Value::string("com.orvek.test.installer"));
  plist.set("CFBundleExecutable", plat::Value::string("OrvekInstaller"));
  plist.set("CFBundleDevelopmentRegion", plat::Value::string("en"));
  // Comes after the defaults, so a key given by the test can replace one of them.
  for (const auto& [k, v] : info_.entries()) plist.set(k, v);
  EXPECT_TRUE(plat::writePlistFile(contents + "/Info.plist", plist).ok());
  // The program's resources hold the too-old texts; the test's Info.plist decides them.
  (void)plat::removeTree(contents + "/Resources/en.lproj/InfoPlist.strings");
  (void)plat::removeTree(contents + "/Resources/fr.lproj/InfoPlist.strings");
  for (const auto& name : sections_) {
    // "variant/OVLicense" takes a variant's bundle under the section's own name.
    std::string link = contents + "/PlugIns/" + name.substr(name.find('/') + 1) + ".bundle";
    // For "noclass/OVLicense" the link is OVLicense.bundle while the target keeps the folder.
    // Without a slash, npos + 1 wraps to 0 and the whole name is used.
    EXPECT_EQ(::symlink((std::string(OV_STUB_DIR) + "/" + name + ".bundle").c_str(), link.c_str()), 0);
  }
  if (qrmt_) {
    EXPECT_EQ(::symlink(OV_QRMT_PLUGIN, (contents + "/PlugIns/QRMT.plugin").c_str()), 0);
  }
  auto bundle = plat::Bundle::open(appPath_);
  if (!bundle.ok()) return false;
  // Set before the window file is loaded, so that code running during the load already finds the
  // test's bundle as the main one.
  plat::Bundle::setMain(*bundle);
  file_ = ov::loadMainWindowFile();
  if (!file_) return false;
  master_ = std::dynamic_pointer_cast<OVInstallMaster>(file_->object("master"));
  return master_ != nullptr;
}

plat::ui::Window* HostTest::window(const std::string& id) { return plat::ui::testing::findWindow(id); }

bool HostTest::visible(const std::string& id) {
  auto* w = window(id);
  return w && w->isVisible();
}

void HostTest::press(int64_t tag) {
  auto* key = plat::ui::Application::shared().keyWindow();
  ASSERT_NE(key, nullptr);
  auto s = plat::ui::testing::pressTag(tag, key);
  ASSERT_TRUE(s.ok()) << s.error().message;
}

void HostTest::pressTitle(const std::string& title) {
  auto s = plat::ui::testing::pressTitle(title);
  ASSERT_TRUE(s.ok()) << s.error().message;
}

std::vector<std::string> HostTest::trace() const {
  std::vector<std::string> out;
  for (const auto& e : plat::ui::Application::shared().trace())
    out.push_back(std::string(plat::ui::traceKindName(e.kind)) + " " + e.window);
  return out;
}

std::vector<std::string> HostTest::events() {
  std::vector<std::string> out;
  for (auto e : ovstub::events()) {
    auto hash = e.find('#');
    auto space = e.find(' ', hash);
    // An event such as "OVInstall#2 startInstall" becomes "OVInstall startInstall". With no space
    // after the number the count is larger than the rest, and erase stops at the end of the
    // string.
    if (hash != std::string::npos) e.erase(hash, space - hash);
    out.push_back(e);
  }
  return out;
}

bool HostTest::hasEvent(const std::string& e) {
  auto all = events();
  return std::find(all.begin(), all.end(), e) != all.end();
}
