/*
 * Finds the bundles in a build tree and hands their window files to a check, along with the opened
 * bundle or null. The bundle walk first collects bundle folders, then lists the window files in
 * each, and loads a bundle's code before its files are checked. That order matters because an
 * owner can be made from a bundle's own class only once the class is registered; otherwise a stub
 * takes its place. The walks over bundles use error codes, so a folder that cannot be read
 * shortens the list instead of throwing.
 */
#include "window_file_scan.h"

#include <set>
#include <string>

#include "plat/plist.h"
#include "plat/ui/testing.h"

namespace fs = std::filesystem;

namespace ui_test {
namespace {

bool isBundleDir(const fs::path& p) {
  auto ext = p.extension().string();
  return ext == ".app" || ext == ".bundle" || ext == ".plugin";
}

}  // namespace

std::vector<fs::path> windowFilesOf(const fs::path& bundle) {
  std::vector<fs::path> out;
  fs::path res = bundle / "Contents" / "Resources";
  std::error_code ec;
  if (!fs::is_directory(res, ec)) return out;
  for (fs::recursive_directory_iterator it(res, ec), end; it != end && !ec; it.increment(ec)) {
    // Entries directly in Resources have depth 0. Folders at depth 3 are not entered, so the
    // deepest files listed are at depth 3, as in a/b/c/x.window.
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
      // Without this, continue alone would still let the iterator descend into the skipped folder.
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_directory(ec) && !it->is_symlink(ec) && isBundleDir(it->path())) {
      out.push_back(it->path());
      it.disable_recursion_pending();  // nested bundles are found through their own folders below
      // Either spelling may be absent; bundlesUnder returns an empty list for a folder that does
      // not exist.
      for (auto& sub : {it->path() / "Contents" / "PlugIns", it->path() / "Contents" / "Plugins"})
        for (auto& nested : bundlesUnder(sub)) out.push_back(nested);
    }
  }
  return out;
}

std::shared_ptr<plat::Object> createOwnClass(std::string_view cls, const plat::Bundle* bundle) {
  if (!bundle) return nullptr;
  auto owner = plat::ClassRegistry::bundleForClass(cls);
  if (!owner) return nullptr;
  std::error_code ec;
  // Both paths are resolved first, so a link or ".." in one of them does not make the same bundle
  // look like another.
  if (fs::weakly_canonical(owner->path(), ec) != fs::weakly_canonical(bundle->path(), ec)) return nullptr;
  return plat::ClassRegistry::create(cls);
}

std::shared_ptr<plat::Object> ownerFor(const fs::path& file, const plat::Bundle* bundle) {
  std::string cls;
  // A file that cannot be read, or that names no class, leaves cls empty and ends up with a plain
  // "StubOwner".
  if (auto v = plat::readPlistFile(file.string()); v.ok()) cls = std::string(v->get("ownerClass").str());
  if (auto o = createOwnClass(cls, bundle)) return o;
  return std::make_shared<plat::ui::testing::StubOwner>(cls.empty() ? "StubOwner" : cls);
}

void forEachBundleWindowFile(const fs::path& root,
                             const std::function<void(const fs::path& file, const plat::Bundle* bundle)>& check) {
  std::set<std::string> seen;
  for (const auto& b : bundlesUnder(root)) {
    // Keyed by resolved path, so a bundle reached by two routes is checked once.
    if (!seen.insert(fs::weakly_canonical(b).string()).second) continue;
    auto windows = windowFilesOf(b);
    if (windows.empty()) continue;
    auto opened = plat::Bundle::open(b.string());
    // Borrowed from opened, which has to live until the checks below are done.
    const plat::Bundle* bundle = opened.ok() ? opened.value().get() : nullptr;
    // A bundle's own classes own its files; code that does not load leaves stubs.
    if (bundle && b.extension() != ".app") (void)opened.value()->load();
    for (const auto& f : windows) check(f, bundle);
  }
}

// Looks only at the top level of both folders, which must exist: this iterator has no error code
// and throws.
void forEachSourceWindowFile(const fs::path& sourceRoot, const std::function<void(const fs::path& file)>& check) {
  for (const char* dir : {"platform/ui/sample", "platform/ui/tests/data"})
    for (const auto& e : fs::directory_iterator(sourceRoot / dir))
      if (e.path().extension() == ".window") check(e.path());
}

}  // namespace ui_test
