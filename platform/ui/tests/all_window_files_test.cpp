// The standing check: every window file of every bundle in the build tree loads, so a
// wrong name in a window file fails here and not when a person clicks. Owners are the
// registered classes where a bundle's code loads, stubs otherwise.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "plat/bundle.h"
#include "plat/object.h"
#include "plat/plist.h"
#include "plat/ui/window_file.h"
#include "ui_test_support.h"

namespace fs = std::filesystem;
namespace ui = plat::ui;

namespace {

bool isBundleDir(const fs::path& p) {
  auto ext = p.extension().string();
  return ext == ".app" || ext == ".bundle" || ext == ".plugin";
}

// Window files under a bundle's Resources, language folders included.
std::vector<fs::path> windowFilesOf(const fs::path& bundle) {
  std::vector<fs::path> out;
  fs::path res = bundle / "Contents" / "Resources";
  std::error_code ec;
  if (!fs::is_directory(res, ec)) return out;
  for (fs::recursive_directory_iterator it(res, ec), end; it != end && !ec; it.increment(ec)) {
    if (it.depth() > 2) it.disable_recursion_pending();
    if (it->is_regular_file(ec) && it->path().extension() == ".window") out.push_back(it->path());
  }
  return out;
}

std::vector<fs::path> bundlesUnder(const fs::path& root) {
  std::vector<fs::path> out;
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return out;
  for (fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end; it != end && !ec; it.increment(ec)) {
    const auto name = it->path().filename().string();
    // Hidden folders are tests' scratch copies, written while this test runs.
    if (it.depth() > 8 || name == "CMakeFiles" || name == "Testing" || name.starts_with(".")) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_directory(ec) && !it->is_symlink(ec) && isBundleDir(it->path())) {
      out.push_back(it->path());
      it.disable_recursion_pending();  // nested bundles are found through their own folders below
      for (auto& sub : {it->path() / "Contents" / "PlugIns", it->path() / "Contents" / "Plugins"})
        for (auto& nested : bundlesUnder(sub)) out.push_back(nested);
    }
  }
  return out;
}

// Several bundles of the build tree register classes of the same name (a section and the
// host's stand-in for it); only the checked bundle's own classes are used, others are stubs.
std::shared_ptr<plat::Object> createOwnClass(std::string_view cls, const plat::Bundle* bundle) {
  if (!bundle) return nullptr;
  auto owner = plat::ClassRegistry::bundleForClass(cls);
  if (!owner) return nullptr;
  std::error_code ec;
  if (fs::weakly_canonical(owner->path(), ec) != fs::weakly_canonical(bundle->path(), ec)) return nullptr;
  return plat::ClassRegistry::create(cls);
}

std::shared_ptr<plat::Object> ownerFor(const fs::path& file, const plat::Bundle* bundle) {
  std::string cls;
  if (auto v = plat::readPlistFile(file.string()); v.ok()) cls = std::string(v->get("ownerClass").str());
  if (auto o = createOwnClass(cls, bundle)) return o;
  return std::make_shared<ui::testing::StubOwner>(cls.empty() ? "StubOwner" : cls);
}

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
  std::set<std::string> seen;
  for (const auto& b : bundlesUnder(bin)) {
    if (!seen.insert(fs::weakly_canonical(b).string()).second) continue;
    auto windows = windowFilesOf(b);
    if (windows.empty()) continue;
    // Test bundles of other components may be broken on purpose; their files are still read.
    auto opened = plat::Bundle::open(b.string());
    const plat::Bundle* bundle = opened.ok() ? opened.value().get() : nullptr;
    // A bundle's own classes own its files; code that does not load leaves stubs.
    if (bundle && b.extension() != ".app") (void)opened.value()->load();
    for (const auto& f : windows) {
      SCOPED_TRACE(f.string());
      checkFile(f, bundle);
      ++files;
    }
  }
  // This component's own files: the sample and the test data.
  const char* src = std::getenv("OV_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  for (const char* dir : {"platform/ui/sample", "platform/ui/tests/data"})
    for (const auto& e : fs::directory_iterator(fs::path(src) / dir))
      if (e.path().extension() == ".window") {
        SCOPED_TRACE(e.path().string());
        checkFile(e.path(), nullptr);
        ++files;
      }
  EXPECT_GE(files, 2u);
  std::printf("checked %zu window files\n", files);
}

}  // namespace
