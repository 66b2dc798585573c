// The standing check: every window file of every bundle in the build tree loads, so a
// wrong name in a window file fails here and not when a person clicks. Owners are the
// registered classes where a bundle's code loads, stubs otherwise.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "plat/bundle.h"
#include "plat/ui/controls.h"
#include "plat/ui/window_file.h"
#include "ui_test_support.h"
#include "window_file_scan.h"

namespace fs = std::filesystem;
namespace ui = plat::ui;

namespace {

using ui_test::createOwnClass;
using ui_test::ownerFor;

void checkFile(const fs::path& file, const plat::Bundle* bundle) {
  ui::testing::install([](const std::string& m) { ADD_FAILURE() << m; });
  ui::WindowFileOptions options;
  options.stubUnknownClasses = true;
  options.showVisibleAtLaunch = false;
  options.awake = false;
  options.createObject = [bundle](std::string_view cls) { return createOwnClass(cls, bundle); };
  auto owner = ownerFor(file, bundle);
  auto r = bundle ? ui::loadWindowFile(*bundle, file.stem().string(), owner, options)
                  : ui::loadWindowFile(file.string(), owner, options);
  // A bundle lookup may find a localized copy first; check the file itself too.
  if (bundle && r.ok()) r = ui::loadWindowFile(file.string(), ownerFor(file, bundle), options);
  EXPECT_TRUE(r.ok()) << file.string() << ": " << (r.ok() ? "" : r.error().message);
  ui::testing::uninstall();
}

// Buttons that their code hides before any user sees them (window file name, element id):
// the summaries' registration buttons when a summary is shown, the no-fax-queue window's at
// start-up.
const std::set<std::pair<std::string, std::string>> kHiddenAtRunTime = {
    {"MainMenu", "summaryWindowORegButton"},
    {"MainMenu", "softwareSummaryWindowORegButton"},
    {"OVPrinterSetup", "noFaxQORegButton"},
};

// The buttons of a loaded file that a user can see and press but that do nothing: no action
// bound. Check boxes are left out (their state is read when another button acts).
std::vector<std::string> idleButtons(const fs::path& file, const plat::Bundle* bundle) {
  std::vector<std::string> idle;
  ui::testing::install([](const std::string& m) { ADD_FAILURE() << m; });
  ui::WindowFileOptions options;
  options.stubUnknownClasses = true;
  options.showVisibleAtLaunch = false;
  options.awake = false;
  options.createObject = [bundle](std::string_view cls) { return createOwnClass(cls, bundle); };
  auto r = ui::loadWindowFile(file.string(), ownerFor(file, bundle), options);
  if (r.ok()) {
    for (const auto& [id, view] : (*r)->viewsById) {
      auto* b = dynamic_cast<ui::Button*>(view.get());
      if (!b || b->buttonType() == ui::ButtonType::Switch) continue;
      if (b->isHiddenOrHasHiddenAncestor() || !b->isEnabled()) continue;
      if (kHiddenAtRunTime.count({file.stem().string(), id})) continue;
      if (!b->action()) idle.push_back(id + (b->title().empty() ? "" : " \"" + b->title() + "\""));
    }
  }
  ui::testing::uninstall();
  return idle;
}

TEST(UiAllWindowFiles, EveryButtonAUserCanPressActs) {
  const char* bin = std::getenv("OV_BINARY_DIR");
  ASSERT_NE(bin, nullptr) << "OV_BINARY_DIR is not set";
  size_t files = 0;
  ui_test::forEachBundleWindowFile(bin, [&](const fs::path& f, const plat::Bundle* bundle) {
    ++files;
    for (const auto& b : idleButtons(f, bundle)) ADD_FAILURE() << f.string() << ": " << b << " has no action";
  });
  const char* src = std::getenv("OV_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  ui_test::forEachSourceWindowFile(src, [&](const fs::path& f) {
    ++files;
    for (const auto& b : idleButtons(f, nullptr)) ADD_FAILURE() << f.string() << ": " << b << " has no action";
  });
  EXPECT_GE(files, 2u);
}

TEST(UiAllWindowFiles, EveryWindowFileOfEveryBundleLoads) {
  const char* bin = std::getenv("OV_BINARY_DIR");
  ASSERT_NE(bin, nullptr) << "OV_BINARY_DIR is not set";
  size_t files = 0;
  ui_test::forEachBundleWindowFile(bin, [&](const fs::path& f, const plat::Bundle* bundle) {
    SCOPED_TRACE(f.string());
    checkFile(f, bundle);
    ++files;
  });
  // This component's own files: the sample and the test data.
  const char* src = std::getenv("OV_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  ui_test::forEachSourceWindowFile(src, [&](const fs::path& f) {
    SCOPED_TRACE(f.string());
    checkFile(f, nullptr);
    ++files;
  });
  EXPECT_GE(files, 2u);
  std::printf("checked %zu window files\n", files);
}

}  // namespace
