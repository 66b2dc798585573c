// Bundles on disk: opening and caching, Info.plist with its localized overlay, localized
// strings, resources and loading the executable.
#include "plat/bundle.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "bundle_internal.h"
#include "plat/log.h"
#include "plat/plist.h"
#include "plat/strings_file.h"
#include "plat/system.h"

namespace plat {

// State behind a Bundle. readBundle or flatProgramBundle fills it before the bundle is handed out;
// after that, the plain members are only read, so the accessors need no lock. Only the members
// guarded by a mutex, and the atomic handle, change later.
struct Bundle::Impl {
  std::string path;  // real path
  std::string name;
  std::string contents;
  std::string resources;
  std::string executable;
  bool runningProgram = false;  // the executable is this process's own program
  Value info;
  std::string developmentRegion;  // a language code, or empty
  // Language code -> folder names under Resources ("en" -> {"en.lproj", "English.lproj"}).
  std::map<std::string, std::vector<std::string>> lprojFolders;
  std::vector<std::string> localizations;  // the codes, sorted

  mutable std::mutex mutex;  // guards the two members below
  std::optional<std::string> preferredForTesting;
  // (language code or "" for Resources/ itself, table) -> the table, read once.
  mutable std::map<std::pair<std::string, std::string>, std::shared_ptr<const StringTable>> tables;

  // Separate from mutex, so string lookups in this bundle don't wait while its executable is being
  // loaded.
  std::mutex loadMutex;
  // Null until load() succeeds. Nothing here closes it, not even the destructor.
  std::atomic<void*> handle{nullptr};
};

// Gives the file-local functions access to the private constructor and Impl.
struct BundleAccess {
  using Impl = Bundle::Impl;
  static std::shared_ptr<Bundle> make() {
    // The constructor is private, so std::make_shared can't be used. The shared_ptr must own the
    // object from the start, because load() calls shared_from_this().
    std::shared_ptr<Bundle> b(new Bundle());
    b->impl_ = std::make_unique<Impl>();
    return b;
  }
  static Impl& impl(const Bundle& b) { return *b.impl_; }
};

namespace {

using BundleImpl = BundleAccess::Impl;

// The process-wide table of opened bundles. It holds strong references, so an opened bundle lives
// on after its callers let go of it.
struct Cache {
  std::mutex mutex;
  // Keyed by resolved path, so a symlink and its target give the same Bundle.
  std::map<std::string, std::shared_ptr<Bundle>> byPath;
  std::shared_ptr<Bundle> main;
};

Cache& cache() {
  // Never destroyed: bundles stay loaded to the end of the process, and static
  // destructors of other objects may still ask for them.
  static Cache* c = new Cache;
  return *c;
}

// Resolves symlinks and relative parts. On failure errno still holds the reason, which open()
// reports.
std::optional<std::string> realPath(const std::string& path) {
  char buffer[PATH_MAX];
  if (!::realpath(path.c_str(), buffer)) return std::nullopt;
  return std::string(buffer);
}

const std::string& ownProgramPath() {
  // Resolved once per process; empty when the link can't be read, which readBundle checks before
  // comparing.
  static const std::string self = realPath("/proc/self/exe").value_or(std::string());
  return self;
}

std::string baseName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string parentPath(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string withoutExtension(const std::string& name) {
  const size_t dot = name.find_last_of('.');
  // A name that only starts with a dot stays whole. Only the last extension goes: "A.b.bundle"
  // gives "A.b".
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

// Fills lprojFolders and localizations from the folders directly under Resources. A missing or
// unreadable Resources folder is no error; the bundle just has no localizations.
void scanLocalizations(BundleImpl& d) {
  std::error_code ec;
  std::filesystem::directory_iterator it(d.resources, ec);
  if (ec) return;
  std::vector<std::string> folders;
  constexpr size_t kMaxEntries = 10000;  // a Resources folder is small; do not walk a huge one
  for (size_t n = 0; it != std::filesystem::directory_iterator() && n < kMaxEntries; it.increment(ec), ++n) {
    if (ec) break;
    const std::string folder = it->path().filename().string();
    // More than 6 characters means there is a name before ".lproj". An entry whose type can't be
    // read counts as no folder.
    if (folder.size() > 6 && folder.ends_with(".lproj") && it->is_directory(ec)) folders.push_back(folder);
  }
  // Directory order is arbitrary; sorting makes the priority among legacy folders of one language
  // the same on every run.
  std::sort(folders.begin(), folders.end());
  for (const std::string& folder : folders) {
    const std::string stem = folder.substr(0, folder.size() - 6);
    const std::string code = languageCodeForLprojName(stem);
    auto& list = d.lprojFolders[code];
    // The folder named by its code comes first; a legacy folder of the same language fills gaps.
    if (stem == code) {
      // "English.lproj" sorts before "en.lproj" (capitals first), so the list for "en" already
      // holds the legacy folder when the canonical one arrives; inserting at the front gives
      // {"en.lproj", "English.lproj"}.
      list.insert(list.begin(), folder);
    } else {
      list.push_back(folder);
    }
  }
  for (const auto& entry : d.lprojFolders) d.localizations.push_back(entry.first);
}

// Stands in for the main bundle when the program isn't inside an application folder: resources and
// .lproj folders are looked up right beside the executable. Its Info.plist is empty, so it has no
// identifier and withIdentifier() can't find it.
std::shared_ptr<Bundle> flatProgramBundle(const std::string& program) {
  auto b = BundleAccess::make();
  auto& d = BundleAccess::impl(*b);
  d.path = parentPath(program);
  d.name = baseName(program);
  d.contents = d.path;
  d.resources = d.path;
  d.executable = program;
  d.runningProgram = true;
  d.info = Value::dictionary(Mutability::Immutable);
  scanLocalizations(d);
  return b;
}

Result<std::shared_ptr<Bundle>> readBundle(const std::string& real) {
  const std::string contents = real + "/Contents";
  if (!isDirectory(contents)) {
    return makeError("'" + real + "' is not a bundle: it has no Contents folder");
  }
  auto b = BundleAccess::make();
  auto& d = BundleAccess::impl(*b);
  d.path = real;
  d.name = withoutExtension(baseName(real));
  d.contents = contents;
  d.resources = contents + "/Resources";

  const std::string infoPath = contents + "/Info.plist";
  if (pathExists(infoPath)) {
    auto info = readPlistFile(infoPath);
    if (!info) return makeError("malformed Info.plist of bundle '" + real + "': " + info.error().message);
    if (info->kind() != ValueKind::Dictionary) {
      return makeError("Info.plist of bundle '" + real + "' does not hold a dictionary");
    }
    d.info = std::move(info.value());
  } else {
    d.info = Value::dictionary(Mutability::Immutable);
  }

  std::string exe(d.info.get("CFBundleExecutable").str());
  // Without CFBundleExecutable the folder name is used: X.app runs Contents/MacOS/X.
  if (exe.empty()) exe = d.name;
  d.executable = contents + "/MacOS/" + exe;
  const auto exeReal = realPath(d.executable);
  // Both sides are resolved paths, so a symlinked executable still matches. A bundle whose
  // executable doesn't exist isn't the running program; it still opens, and only load() fails.
  d.runningProgram = exeReal && !ownProgramPath().empty() && *exeReal == ownProgramPath();

  scanLocalizations(d);
  const std::string dev(d.info.get("CFBundleDevelopmentRegion").str());
  // Normalised like the folder names, so a region of "English" finds the entry stored under "en".
  if (!dev.empty()) d.developmentRegion = languageCodeForLprojName(dev);
  return b;
}

}  // namespace

Bundle::~Bundle() = default;

Result<std::shared_ptr<Bundle>> Bundle::open(const std::string& path) {
  if (path.empty()) return makeError("no bundle path given");
  const auto real = realPath(path);
  if (!real) {
    // Saved before the message is built, since string allocation may change errno.
    const int err = errno;
    return makeError("no bundle at '" + path + "': " + std::strerror(err), err);
  }
  if (!isDirectory(*real)) return makeError("'" + path + "' is not a bundle: it is not a folder");
  {
    std::lock_guard lock(cache().mutex);
    auto it = cache().byPath.find(*real);
    if (it != cache().byPath.end()) return it->second;
  }
  // Read without the lock, so slow disk access doesn't hold up other lookups. A failure isn't
  // cached, and a later call tries again.
  auto made = readBundle(*real);
  if (!made) return made;
  std::lock_guard lock(cache().mutex);
  // Another thread may have opened it meanwhile; everyone shares the first.
  auto [it, inserted] = cache().byPath.emplace(*real, made.value());
  return it->second;
}

// Returns the bundle set by setMain(), or derives one and keeps it. The lock is dropped while
// deriving because open() takes the same non-recursive mutex.
std::shared_ptr<Bundle> Bundle::main() {
  {
    std::lock_guard lock(cache().mutex);
    if (cache().main) return cache().main;
  }
  std::shared_ptr<Bundle> derived;
  const std::string& program = ownProgramPath();
  const std::string macos = parentPath(program);
  if (macos.ends_with("/Contents/MacOS")) {
    // For /A/X.app/Contents/MacOS/X, macos is /A/X.app/Contents/MacOS, and two steps up give
    // /A/X.app. If that can't be opened, the flat form is used.
    auto app = open(parentPath(parentPath(macos)));
    if (app) derived = app.value();
  }
  if (!derived) derived = flatProgramBundle(program);
  std::lock_guard lock(cache().mutex);
  // A main bundle set by another thread in the meantime wins over the derived one.
  if (!cache().main) cache().main = derived;
  return cache().main;
}

void Bundle::setMain(std::shared_ptr<Bundle> bundle) {
  std::lock_guard lock(cache().mutex);
  cache().main = std::move(bundle);
}

std::shared_ptr<Bundle> Bundle::withIdentifier(std::string_view identifier) {
  // Bundles without CFBundleIdentifier report an empty identifier, so an empty request would match
  // one of them by chance.
  if (identifier.empty()) return nullptr;
  std::lock_guard lock(cache().mutex);
  if (cache().main && cache().main->identifier() == identifier) return cache().main;
  // When several bundles share an identifier, the main bundle wins, then the first in path order.
  for (const auto& [path, bundle] : cache().byPath) {
    if (bundle->identifier() == identifier) return bundle;
  }
  return nullptr;
}

const std::string& Bundle::path() const { return impl_->path; }
std::string Bundle::identifier() const { return std::string(impl_->info.get("CFBundleIdentifier").str()); }
std::string Bundle::name() const { return impl_->name; }
std::string Bundle::contentsPath() const { return impl_->contents; }
std::string Bundle::resourcesPath() const { return impl_->resources; }
std::string Bundle::executablePath() const { return impl_->executable; }

std::string Bundle::plugInsPath() const {
  // Bundles made on a case-insensitive file system spell the folder either way.
  const std::string canonical = impl_->contents + "/PlugIns";
  if (isDirectory(canonical)) return canonical;
  const std::string other = impl_->contents + "/Plugins";
  if (isDirectory(other)) return other;
  // Neither folder exists: the usual spelling is returned, so callers must expect a path that
  // isn't there.
  return canonical;
}

const Value& Bundle::infoDictionary() const { return impl_->info; }

std::vector<std::string> Bundle::localizations() const { return impl_->localizations; }

std::string Bundle::preferredLocalization() const {
  {
    std::lock_guard lock(impl_->mutex);
    // Returned unchecked, even when the bundle has no such localization.
    if (impl_->preferredForTesting) return *impl_->preferredForTesting;
  }
  const LocaleInfo locale = currentLocale();
  return chooseLocalization(impl_->localizations, locale.identifier, locale.language);
}

void Bundle::setPreferredLocalizationForTesting(std::optional<std::string> language) {
  std::lock_guard lock(impl_->mutex);
  impl_->preferredForTesting = std::move(language);
}

namespace {

// Languages to try for a string, best first, without repeats and limited to those with a folder.
// With "fr" preferred and "en" as development region the result is fr, en.
std::vector<std::string> stringSearchOrder(const BundleImpl& d, const std::string& preferred) {
  std::vector<std::string> order;
  auto add = [&](const std::string& code) {
    if (!code.empty() && d.lprojFolders.count(code) &&
        std::find(order.begin(), order.end(), code) == order.end()) {
      order.push_back(code);
    }
  };
  add(preferred);
  add(d.developmentRegion);
  add("en");
  return order;
}

// Merges one table from all folders of a language, or from Resources itself when code is empty.
// Missing and malformed files are skipped, so the result may be empty but is never null.
std::shared_ptr<const StringTable> readTable(const BundleImpl& d, const std::string& code,
                                              const std::string& table) {
  StringTable merged;
  std::vector<std::string> dirs;
  if (code.empty()) {
    dirs.push_back(d.resources);
  } else if (auto it = d.lprojFolders.find(code); it != d.lprojFolders.end()) {
    for (const std::string& folder : it->second) dirs.push_back(d.resources + "/" + folder);
  }
  for (const std::string& dir : dirs) {
    const std::string file = dir + "/" + table + ".strings";
    if (!pathExists(file)) continue;
    auto parsed = readStringsFile(file);
    if (!parsed) {
      logError("ignoring malformed strings file '" + file + "': " + parsed.error().message);
      continue;
    }
    // Earlier folders win (the one named by its code before a legacy one).
    for (auto& [key, value] : parsed.value()) merged.emplace(key, std::move(value));
  }
  return std::make_shared<const StringTable>(std::move(merged));
}

std::shared_ptr<const StringTable> table(const BundleImpl& d, const std::string& code,
                                          std::string_view name) {
  // Held while the file is read, so that each table is read once. Callers must not hold this
  // mutex, and must fetch preferredLocalization(), which locks it too, beforehand.
  std::lock_guard lock(d.mutex);
  auto key = std::make_pair(code, std::string(name));
  auto it = d.tables.find(key);
  if (it != d.tables.end()) return it->second;
  auto t = readTable(d, code, key.second);
  // Empty tables are kept too, so a missing file isn't searched for again; strings files changed
  // later aren't noticed.
  d.tables.emplace(std::move(key), t);
  return t;
}

std::optional<std::string> lookup(const StringTable& t, std::string_view key) {
  auto it = t.find(key);
  if (it == t.end()) return std::nullopt;
  return it->second;
}

}  // namespace

Value Bundle::objectForInfoKey(std::string_view key) const {
  Value raw = impl_->info.get(key);
  // Only strings and absent keys go through the overlay; numbers, arrays and dictionaries are
  // returned as read.
  if (!raw.isNull() && raw.kind() != ValueKind::String) return raw;
  const std::string preferred = preferredLocalization();
  if (!preferred.empty()) {
    // Only the preferred language is consulted here, without the fallbacks of localizedString(); a
    // key missing there keeps its Info.plist value.
    if (auto localized = lookup(*table(*impl_, preferred, "InfoPlist"), key)) {
      return Value::string(*localized);
    }
  }
  return raw;
}

std::string Bundle::stringForInfoKey(std::string_view key) const {
  return std::string(objectForInfoKey(key).str());
}

std::string Bundle::localizedString(std::string_view key, std::optional<std::string_view> fallback,
                                    std::string_view tableName) const {
  if (tableName.empty()) tableName = "Localizable";
  // A key missing from the preferred language falls back to the development language and
  // English before the folder-less table, so a half-translated bundle shows text, not keys.
  for (const std::string& code : stringSearchOrder(*impl_, preferredLocalization())) {
    if (auto s = lookup(*table(*impl_, code, tableName), key)) return *s;
  }
  if (auto s = lookup(*table(*impl_, std::string(), tableName), key)) return *s;
  // With nullopt the key itself is returned; with the default argument, an empty string.
  return std::string(fallback.value_or(key));
}

namespace {

std::string fileName(std::string_view name, std::string_view extension) {
  std::string file(name);
  // "png" and ".png" both turn "logo" into "logo.png".
  if (extension.starts_with('.')) extension.remove_prefix(1);
  if (!extension.empty()) {
    file += '.';
    file += extension;
  }
  return file;
}

std::string joined(const std::string& dir, std::string_view subdirectory, const std::string& file) {
  std::string p = dir;
  if (!subdirectory.empty()) {
    p += '/';
    p += subdirectory;
  }
  p += '/';
  p += file;
  return p;
}

}  // namespace

std::string Bundle::pathForResource(std::string_view name, std::string_view extension,
                                    std::string_view subdirectory) const {
  if (name.empty()) return {};
  const std::string file = fileName(name, extension);
  std::vector<std::string> order = stringSearchOrder(*impl_, preferredLocalization());
  // Any remaining language is better than nothing: a resource that exists only in "ja" is still
  // found by a French user, before Resources itself is tried.
  for (const std::string& code : impl_->localizations) {
    if (std::find(order.begin(), order.end(), code) == order.end()) order.push_back(code);
  }
  for (const std::string& code : order) {
    // at() can't throw: every code in order was checked against lprojFolders or comes from its
    // keys.
    for (const std::string& folder : impl_->lprojFolders.at(code)) {
      const std::string p = joined(impl_->resources + "/" + folder, subdirectory, file);
      if (pathExists(p)) return p;
    }
  }
  const std::string p = joined(impl_->resources, subdirectory, file);
  return pathExists(p) ? p : std::string();
}

// Looks in the given language and then in Resources only; other languages are not tried.
std::string Bundle::pathForResource(std::string_view name, std::string_view extension,
                                    std::string_view subdirectory, std::string_view language) const {
  if (name.empty()) return {};
  const std::string file = fileName(name, extension);
  auto it = impl_->lprojFolders.find(languageCodeForLprojName(language));
  if (it != impl_->lprojFolders.end()) {
    for (const std::string& folder : it->second) {
      const std::string p = joined(impl_->resources + "/" + folder, subdirectory, file);
      if (pathExists(p)) return p;
    }
  }
  const std::string p = joined(impl_->resources, subdirectory, file);
  return pathExists(p) ? p : std::string();
}

Status Bundle::load() {
  // Fast path without the lock; the acquire pairs with the release store at the end. The second
  // check, under the lock, catches a load that finished while this thread waited.
  if (impl_->handle.load(std::memory_order_acquire)) return okStatus();
  std::lock_guard lock(impl_->loadMutex);
  if (impl_->handle.load(std::memory_order_relaxed)) return okStatus();
  void* handle = nullptr;
  if (impl_->runningProgram) {
    // The program itself is loaded already; dlopen of a PIE executable by path would fail.
    handle = ::dlopen(nullptr, RTLD_NOW);
  } else {
    if (!pathExists(impl_->executable) || isDirectory(impl_->executable)) {
      return makeError("bundle '" + impl_->path + "' has no executable (expected '" +
                       impl_->executable + "')");
    }
    // Must be alive during dlopen: the library's static initialisers run inside that call, and the
    // classes they register are recorded as this bundle's.
    detail::LoadingScope scope(shared_from_this());
    ::dlerror();
    // RTLD_NOW makes an unresolved symbol fail here instead of at a later call, RTLD_LOCAL keeps
    // the bundle's symbols from being used to resolve those of other libraries, and RTLD_NODELETE
    // keeps its code mapped.
    handle = ::dlopen(impl_->executable.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!handle) {
      // dlerror() clears the message as it returns it, so it is called once and kept.
      const char* why = ::dlerror();
      return makeError("cannot load bundle '" + impl_->path + "': " +
                       (why ? why : "the dynamic loader gave no reason"));
    }
    log(LogLevel::Debug, "loaded bundle " + impl_->path);
  }
  // Stored only after success, so a failed load can be tried again.
  impl_->handle.store(handle, std::memory_order_release);
  return okStatus();
}

bool Bundle::isLoaded() const { return impl_->handle.load(std::memory_order_acquire) != nullptr; }

// Doesn't load the bundle itself; load() must have succeeded first. For the running program the
// search also covers the libraries loaded with it.
void* Bundle::symbol(const char* name) const {
  void* handle = impl_->handle.load(std::memory_order_acquire);
  if (!handle || !name || !*name) return nullptr;
  return ::dlsym(handle, name);
}

std::string Bundle::principalClass() const {
  std::string cls(impl_->info.get("NSPrincipalClass").str());
  return cls.empty() ? impl_->name : cls;
}

}  // namespace plat
