// The system the wizard and the plug-in run on: the system root under which every absolute
// path of theirs is resolved, the OS version text, the locale, and the few file-system
// services they need.
#pragma once

#include "plat/api.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plat/result.h"

namespace plat {

// "/" in the product; a temporary folder in tests; the demo root in `make demo`.
// Initialised from the environment variable OV_SYSTEM_ROOT when set.
std::string systemRoot();
void setSystemRoot(std::string root);

// An absolute path of the original system resolved under the system root
// ("/System/Library/CoreServices/SystemVersion.plist" -> root + that). Relative paths are returned as they are.
// "/private/tmp" and what lies in it go to the root's "/tmp" where the root has no "/private/tmp".
std::string resolvePath(std::string_view absolutePath);
// The same without that mapping: for a caller that must never land in the world-writable /tmp.
std::string resolvePathUnmapped(std::string_view absolutePath);

// The system version file under the root ("/System/Library/CoreServices/SystemVersion.plist"):
// the raw "ProductVersion" text. Each caller parses it by its own rule.
Result<std::string> productVersionText();
// The same reading of a version file's bytes; path only names it in errors.
Result<std::string> productVersionFromBytes(std::string_view bytes, const std::string& path);
inline constexpr std::string_view kSystemVersionPath = "/System/Library/CoreServices/SystemVersion.plist";
// Test and demo helper: writes a version file under the current root.
Status writeProductVersion(std::string_view version);

// Locale from LC_ALL, LC_MESSAGES, LANG (first non-empty wins): "en_US.UTF-8" gives identifier
// "en_US", language "en", country "US". C, POSIX or unset read as "en" with no country.
struct LocaleInfo {
  std::string identifier;  // "en_US", "ja_JP", "en"
  std::string language;    // "en"
  std::string country;     // "US", or empty
};
LocaleInfo currentLocale();

// Free bytes of the volume that holds path (resolved by the caller). A test override wins when set.
Result<uint64_t> freeBytes(const std::string& path);
void setFreeBytesOverride(std::optional<uint64_t> bytes);

// The process's groups (real and supplementary) and names for them.
std::vector<uint32_t> processGroups();
std::optional<std::string> groupName(uint32_t gid);
std::optional<uint32_t> groupId(std::string_view name);

// Files.
bool pathExists(const std::string& path);    // a link counts, even when its target is missing
bool isDirectory(const std::string& path);  // follows links
Result<std::string> readFile(const std::string& path, size_t maxBytes = 256u << 20);
// Writes to a temporary file beside the target, fsyncs, renames over it. mode for a new file
// (exactly, without the umask); a replaced file keeps its permissions. On failure the old file
// is untouched and the temporary file is gone.
Status writeFileAtomic(const std::string& path, std::string_view contents, unsigned mode = 0644);
Status makeDirectories(const std::string& path, unsigned mode = 0755);
// Copies a file or a tree; links are copied as links, never followed; permissions are kept.
// A file or link at the target is replaced (never written through); a folder is merged into.
Status copyPath(const std::string& from, const std::string& to);
// Removes a file or a tree without following any symbolic link (a link is removed as a link).
// A path that does not exist is success; "/", "." and ".." are refused.
Status removeTree(const std::string& path);
// A fresh private folder under TMPDIR (mode 0700).
Result<std::string> makeTempDirectory(std::string_view prefix);

}  // namespace plat
