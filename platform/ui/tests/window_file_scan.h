// The walk of the build tree that the window-file checks share: the bundles the build made
// (hidden scratch copies of other tests are passed over), their window files, and owners
// for them made from the checked bundle's own classes.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "plat/bundle.h"
#include "plat/object.h"

namespace ui_test {

// Bundles (.app, .bundle, .plugin) below root, and those in their PlugIns folders.
std::vector<std::filesystem::path> bundlesUnder(const std::filesystem::path& root);

// Window files under a bundle's Resources, language folders included.
std::vector<std::filesystem::path> windowFilesOf(const std::filesystem::path& bundle);

// The class cls when the checked bundle registered it; null otherwise (another bundle may
// register a class of the same name: a section and the host's stand-in for it).
std::shared_ptr<plat::Object> createOwnClass(std::string_view cls, const plat::Bundle* bundle);

// The owner a window file names: the bundle's own class, or a stub of that name.
std::shared_ptr<plat::Object> ownerFor(const std::filesystem::path& file, const plat::Bundle* bundle);

// Each window file of each bundle below root, once per bundle, with the bundle opened (and
// its code loaded, but for applications) or null where it does not open: test bundles of
// other components may be broken on purpose, and their files are still read.
void forEachBundleWindowFile(const std::filesystem::path& root,
                             const std::function<void(const std::filesystem::path& file, const plat::Bundle* bundle)>& check);

// The window files of this component's own sources: the sample and the test data.
void forEachSourceWindowFile(const std::filesystem::path& sourceRoot,
                             const std::function<void(const std::filesystem::path& file)>& check);

}  // namespace ui_test
