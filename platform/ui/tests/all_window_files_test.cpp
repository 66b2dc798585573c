// The standing check: every window file of every bundle in the build tree loads, so a
// wrong name in a window file fails here and not when a person clicks. Owners are the
// registered classes where a bundle's code loads, stubs otherwise.
#include <gtest/gtest.h>

#include <filesystem>

#include "plat/bundle.h"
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
