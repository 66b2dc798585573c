// Bundles on disk, in the original layout:
//   X.app/Contents/{Info.plist, MacOS/X, PlugIns/, Resources/, Resources/<lang>.lproj/}
//   X.bundle/Contents/{Info.plist, MacOS/X, Resources/}
// Info.plist values with the localized overlay (<lang>.lproj/InfoPlist.strings), localized
// strings by key and table, resources, and the executable loaded with dlopen
// (RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plat/api.h"
#include "plat/result.h"
#include "plat/value.h"

namespace plat {

class PLAT_API Bundle : public std::enable_shared_from_this<Bundle> {
 public:
  // Opens (and caches by real path) the bundle at path; the executable is not loaded yet.
  static Result<std::shared_ptr<Bundle>> open(const std::string& path);
  // The main bundle: the application's, set by the host at start (or derived from /proc/self/exe).
  static std::shared_ptr<Bundle> main();
  static void setMain(std::shared_ptr<Bundle> bundle);
  static std::shared_ptr<Bundle> withIdentifier(std::string_view identifier);  // an opened bundle

  const std::string& path() const;
  std::string identifier() const;  // CFBundleIdentifier
  std::string name() const;        // folder name without extension
  std::string contentsPath() const;
  std::string resourcesPath() const;
  std::string plugInsPath() const;   // Contents/PlugIns, or Contents/Plugins when that one exists
  std::string executablePath() const;

  // Info.plist as read, and a value with the localized overlay of the preferred language
  // applied (string values, and keys only InfoPlist.strings has).
  const Value& infoDictionary() const;
  Value objectForInfoKey(std::string_view key) const;
  std::string stringForInfoKey(std::string_view key) const;  // empty when absent or not a string

  // Localizations: the .lproj folders present, as language codes ("English.lproj" -> "en").
  std::vector<std::string> localizations() const;
  // The language chosen for the process locale (the first of: identifier, language, "en", any).
  std::string preferredLocalization() const;
  // Localized string from <lang>.lproj/<table>.strings (table "Localizable" by default);
  // a key missing there is looked up in the development region's and the English table,
  // then in Resources/<table>.strings; fallback when absent everywhere (the key itself when
  // fallback is nullopt). Each table is read once.
  std::string localizedString(std::string_view key, std::optional<std::string_view> fallback = "",
                              std::string_view table = "Localizable") const;
  void setPreferredLocalizationForTesting(std::optional<std::string> language);

  // Resource lookup: <lang>.lproj first (preferred language, then the others), then Resources/.
  // name may carry its extension; empty result when absent.
  std::string pathForResource(std::string_view name, std::string_view extension = "",
                              std::string_view subdirectory = "") const;
  std::string pathForResource(std::string_view name, std::string_view extension,
                              std::string_view subdirectory, std::string_view language) const;

  // dlopen of the executable; registers the classes it holds. Idempotent.
  Status load();
  bool isLoaded() const;
  // Symbol of the loaded executable (nullptr when absent or not loaded).
  void* symbol(const char* name) const;
  std::string principalClass() const;  // NSPrincipalClass, else the bundle's name

  ~Bundle();

 private:
  Bundle() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  friend struct BundleAccess;
};

// Maps legacy folder names to language codes: "English" -> "en", "Japanese" -> "ja", ...
PLAT_API std::string languageCodeForLprojName(std::string_view folderNameWithoutExtension);

// The choice preferredLocalization() makes: the locale identifier ("fr_CA"), then its
// language ("fr"), then "en", then the first of available; empty when none is available.
// "-" and "_" compare equal, letters without case.
PLAT_API std::string chooseLocalization(const std::vector<std::string>& available,
                                        std::string_view localeIdentifier,
                                        std::string_view language);

}  // namespace plat
