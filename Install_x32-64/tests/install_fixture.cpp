/*
 * Puts a private system root in a temporary directory under each installation test and resets the
 * process-wide state around it: the system root, the default authority, Auth and installState(). A
 * test writes archives with package(), describes them with item() and child(), and gets from
 * section() an object whose forwards land in host_. waitForForwards() turns the main loop until
 * enough forwards have arrived, and toolRuns() reads back what the tool was started with.
 */
#include "install_fixture.h"

#include <unistd.h>

#include <cstdlib>

#include "plat/plist.h"
#include "plat/runloop.h"
#include "plat/system.h"
#include "plat/ui/testing.h"

void InstallTest::SetUp() {
  plat::ui::testing::install([](const std::string& m) { ADD_FAILURE() << m; });
  root_ = plat::makeTempDirectory("ovinstall").value();
  plat::setSystemRoot(root_);
  osVersion("10.9.5");
  ASSERT_TRUE(plat::makeDirectories(root_ + "/usr/sbin").ok());
  ASSERT_EQ(::symlink(OV_SIM_INSTALLER, (root_ + "/usr/sbin/installer").c_str()), 0);
  // Spaces and quotes in the folder that holds the packages: they must reach the tool as they are.
  appFolder_ = root_ + "/Orvek \"Inkjet\" Installer's disk";
  std::string app = appFolder_ + "/OrvekInstaller.app";
  ASSERT_TRUE(plat::makeDirectories(app + "/Contents").ok());
  plat::Value info = plat::Value::dictionary();
  info.set("CFBundleIdentifier", plat::Value::string("com.orvek.test.installer"));
  ASSERT_TRUE(plat::writePlistFile(app + "/Contents/Info.plist", info).ok());
  plat::Bundle::setMain(plat::Bundle::open(app).value());
  bundle_ = plat::Bundle::open(OV_INSTALL_BUNDLE).value();
  authority_ = std::make_shared<plat::security::ScriptedAuthority>();
  plat::security::setDefaultAuthority(authority_);
  // Auth and the install state outlive a test object, so they are cleared here and again in
  // TearDown; a former result or package list would otherwise leak in.
  Auth::resetForTesting();
  installState() = OVInstallState{};
  ::setenv("OV_SIM_INSTALLER_RECORD", (root_ + "/tool-runs").c_str(), 1);
  ::unsetenv("OV_SIM_INSTALLER_FAIL");
  ::unsetenv("OV_SIM_INSTALLER_FAIL_MATCH");
}

void InstallTest::TearDown() {
  // Let every child's end arrive before the root goes.
  plat::RunLoop::main().runFor(std::chrono::milliseconds(20));
  Auth::resetForTesting();
  installState() = OVInstallState{};
  plat::security::setDefaultAuthority(nullptr);
  plat::security::setConfirmHandler({});
  plat::ui::testing::uninstall();
  files_.clear();
  ::unsetenv("OV_SIM_INSTALLER_RECORD");
  ::unsetenv("OV_SIM_INSTALLER_FAIL");
  ::unsetenv("OV_SIM_INSTALLER_FAIL_MATCH");
  (void)plat::removeTree(root_);
  plat::setSystemRoot("/");
}

void InstallTest::osVersion(const std::string& v) { ASSERT_TRUE(plat::writeProductVersion(v).ok()); }

std::string InstallTest::package(const std::string& name, std::vector<TarMember> members) {
  // Without members the archive gets one file named after the package, so "A.pkg" puts
  // Library/Orvek/A.pkg.txt under the root.
  if (members.empty()) members = {{"Library/Orvek/" + name + ".txt", "installed by " + name}};
  EXPECT_TRUE(plat::writeFileAtomic(appFolder_ + "/" + name, makeTar(members)).ok());
  return name;
}

OVInstallItemPtr InstallTest::item(const std::string& name, std::vector<std::string> entries, bool ticked, bool root) {
  auto i = std::make_shared<OVInstallItem>();
  i->setItemName(name);
  i->itemPaths() = std::move(entries);
  i->setIsItemSelected(ticked);
  i->setIsRootNeeded(root);
  return i;
}

void InstallTest::child(const OVInstallItemPtr& parent, const OVInstallItemPtr& c) {
  // A new item may have no child list yet. The link is then set in both directions, because
  // results and titles also travel from child to parent.
  if (!parent->children()) parent->setChildren(makeInstallItemList());
  parent->children()->push_back(c);
  c->setParent(parent);
}

std::shared_ptr<OVInstall> InstallTest::section() {
  auto s = std::make_shared<OVInstall>();
  auto f = plat::ui::loadWindowFile(*bundle_, "OVInstall", s);
  EXPECT_TRUE(f.ok()) << (f.ok() ? "" : f.error().message);
  if (f.ok()) files_.push_back(*f);
  s->setHostApp(&host_);
  return s;
}

bool InstallTest::waitForForwards(size_t n) {
  plat::RunLoop::main().runUntil([&] { return host_.tags.size() >= n; }, std::chrono::seconds(30));
  // The condition is tested again, so a time-out returns false.
  return host_.tags.size() >= n;
}

std::vector<std::vector<std::string>> InstallTest::toolRuns() const {
  std::vector<std::vector<std::string>> runs;
  auto text = plat::readFile(root_ + "/tool-runs");
  // No record file means that the tool was not started.
  if (!text) return runs;
  std::vector<std::string> cur;
  std::string arg;
  // A NUL ends an argument and a newline between arguments ends a run: "-pkg", NUL, "a", NUL,
  // newline gives one run of two arguments. A newline after an argument's first character stays
  // part of it.
  for (char c : *text) {
    if (c == '\0') {
      cur.push_back(arg);
      arg.clear();
    } else if (c == '\n' && arg.empty()) {
      runs.push_back(cur);
      cur.clear();
    } else {
      arg += c;
    }
  }
  return runs;
}
