/*
 * Builds an installer application in a temporary system root for each test, loads the selection
 * window against it and works the item tree through the outline view. Keys, strings and the system
 * version are only collected in members until load() writes them out, so a test must set them
 * first. The overrides made in SetUp reach beyond the test object, and TearDown takes back the
 * root, the free space and the URL recorder.
 */
#include "selection_fixture.h"

#include <cstdlib>

#include "plat/bundle.h"
#include "plat/clock.h"
#include "plat/log.h"
#include "plat/plist.h"
#include "plat/process.h"
#include "plat/system.h"
#include "plat/ui/application.h"
#include "plat/ui/testing.h"

void SelectionTest::SetUp() {
  // Whatever the UI test layer reports becomes a test failure without ending the test.
  plat::ui::testing::install([](const std::string& m) { ADD_FAILURE() << m; });
  auto dir = plat::makeTempDirectory("selection-test");
  ASSERT_TRUE(dir.ok());
  root_ = *dir;
  plat::setSystemRoot(root_);
  plat::setFreeBytesOverride(uint64_t{5} << 30);
  locale("en_US.UTF-8");
  strings("Install", "Install");
  strings("Skip", "Skip");
  strings("ZQVPopup", "Without the printer monitor you will not be told when ink runs low.");
  info("PrinterType", "KX-100");
}

// The system root is set back before the directory it pointed at is deleted.
void SelectionTest::TearDown() {
  plat::ui::testing::uninstall();
  plat::setUrlRecorder({});
  plat::setFreeBytesOverride(std::nullopt);
  plat::setSystemRoot("/");
  (void)plat::removeTree(root_);
}

void SelectionTest::item(int n, const std::string& name, const std::string& size, const std::string& path,
                         bool child) {
  auto k = [n](const char* stem) { return stem + std::to_string(n); };
  info(k("itemName"), name);
  info(k("itemSize"), size);
  if (n == 1 && !child) {  // item 1 also has its sizes for newer systems
    info("itemSize1_LN", size);
    info("itemSize1_SL", size);
  }
  info(k("itemHelp"), "About " + name);
  info(k(child ? "subPath" : "path"), path);
}

// LC_ALL and LC_MESSAGES outrank LANG, so a value inherited from the shell would hide the language
// asked for.
void SelectionTest::locale(const std::string& lang) {
  ::unsetenv("LC_ALL");
  ::unsetenv("LC_MESSAGES");
  ::setenv("LANG", lang.c_str(), 1);
}

void SelectionTest::controlFile(const std::string& text) {
  std::string path = root_ + "/control.txt";
  ASSERT_TRUE(plat::writeFileAtomic(path, text).ok());
  info("CtlFilePath", "file://" + path);
}

// A failed ASSERT leaves this function but not the test that called it.
void SelectionTest::load() {
  ASSERT_TRUE(plat::writeProductVersion(version_).ok());
  ASSERT_FALSE(ov::testing::writeInstallerApp(root_, info_, strings_).empty());

  section_ = std::make_shared<OVPackageSelection>();
  plat::ui::WindowFileOptions options;
  options.showVisibleAtLaunch = false;
  const char* src = std::getenv("OV_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  plat::startLogCapture();
  auto file = plat::ui::loadWindowFile(
      std::string(src) + "/InstallationType/selection/Resources/OVPackageSelection.window", section_, options);
  // Stopped before the result is checked, so a failed load does not leave the capture running.
  log_ = plat::stopLogCapture();
  ASSERT_TRUE(file.ok()) << file.error().message;
  file_ = *file;
  manager_ = std::dynamic_pointer_cast<OVItemsManager>(file_->object("manager"));
  texts_ = std::dynamic_pointer_cast<OVWindowControllerIT>(file_->object("windowController"));
  // The casts above give null for a missing object or one of another type.
  ASSERT_TRUE(manager_ && texts_);
  ASSERT_TRUE(section_->mainWindow());
  section_->setHostApp(&host_);
  section_->mainWindow()->setFrameOrigin({120, 80});
  section_->mainWindow()->makeKeyAndOrderFront();
}

std::vector<std::string> SelectionTest::names() const {
  std::vector<std::string> out;
  for (const auto& i : *manager_->items()) {
    out.push_back(i->itemName());
    if (i->children())
      for (const auto& c : *i->children()) out.push_back("  " + c->itemName());
  }
  return out;
}

// Toggles the box, so a second call undoes the first. A child in a closed group has no row; its
// parent is opened and the row looked up again.
void SelectionTest::tick(OVInstallItem& item) {
  auto& view = *manager_->installItemsView;
  int row = view.rowForItem(&item);
  if (row < 0 && item.parent()) {
    view.expandItem(item.parent().get());
    row = view.rowForItem(&item);
  }
  ASSERT_GE(row, 0) << item.itemName() << " has no row";
  ASSERT_TRUE(view.clickCheckBox(row, "isItemSelected"));
}
