// The system root, the OS version text, the locale, free space and groups.
#include "plat/system.h"

#include <grp.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "plat/plist.h"
#include "plat/value.h"

namespace plat {
namespace {

// The version file is a few hundred bytes; anything far larger is not one.
constexpr size_t kMaxVersionFileBytes = 1u << 20;

// The result ends in no slash unless it is "/" itself, so an absolute path can be appended
// directly: "/srv/sys//" becomes "/srv/sys" and "///" becomes "/". Dots and symlinks are left as
// given. If getcwd() fails, a relative root stays relative.
std::string normaliseRoot(std::string root) {
  if (root.empty()) return "/";
  // A relative root would move with a later chdir(); pin it to where it was given.
  if (root.front() != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd)) {
      std::string base(cwd);
      if (base.back() != '/') base += '/';
      root = base + root;
    }
  }
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

// The mutex guards the other two fields. The flag tells a root not yet chosen from one already
// read or set.
struct RootState {
  std::mutex mutex;
  bool initialised = false;
  std::string root;
};

RootState& rootState() {
  static RootState* state = new RootState;  // never destroyed: usable from static destructors
  return *state;
}

std::mutex& freeBytesMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}
// An empty optional means the real figure is asked for. Touch the value only while holding
// freeBytesMutex().
std::optional<uint64_t>& freeBytesOverride() {
  static std::optional<uint64_t> value;
  return value;
}

bool isAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAsciiAlnum(char c) { return isAsciiAlpha(c) || (c >= '0' && c <= '9'); }

}  // namespace

// The environment is read on the first call only, and not at all if setSystemRoot() ran before it.
// Returning a copy made under the lock keeps callers clear of a later change of the string.
std::string systemRoot() {
  RootState& s = rootState();
  std::lock_guard lock(s.mutex);
  if (!s.initialised) {
    const char* env = std::getenv("OV_SYSTEM_ROOT");
    s.root = normaliseRoot(env ? env : "/");
    s.initialised = true;
  }
  return s.root;
}

void setSystemRoot(std::string root) {
  RootState& s = rootState();
  std::lock_guard lock(s.mutex);
  s.root = normaliseRoot(std::move(root));
  // Without the flag, the next systemRoot() would replace this root with the one from the
  // environment.
  s.initialised = true;
}

// Relative and empty paths come back unchanged. With the root "/srv/sys", "/etc/hosts" becomes
// "/srv/sys/etc/hosts".
std::string resolvePathUnmapped(std::string_view absolutePath) {
  if (absolutePath.empty() || absolutePath.front() != '/') return std::string(absolutePath);
  const std::string root = systemRoot();
  // Prefixing "/" would give "//etc/hosts".
  if (root == "/") return std::string(absolutePath);
  std::string out;
  out.reserve(root.size() + absolutePath.size());
  out += root;
  out += absolutePath;
  return out;
}

std::string resolvePath(std::string_view absolutePath) {
  constexpr std::string_view kSharedTmp = "/private/tmp";
  // The prefix must end at a whole component: "/private/tmp/a" matches, "/private/tmpfile" does
  // not.
  const bool shared = absolutePath.substr(0, kSharedTmp.size()) == kSharedTmp &&
                      (absolutePath.size() == kSharedTmp.size() || absolutePath[kSharedTmp.size()] == '/');
  if (shared) {
    // A Linux root has no /private/tmp: its counterpart is the root's own /tmp, the folder
    // every user shares (never $TMPDIR: an outside program must find the same file).
    struct stat st {};
    const std::string original = resolvePathUnmapped(kSharedTmp);
    // lstat() counts even a dangling link as present, and a failure other than ENOENT keeps the
    // original path. Otherwise "/private/tmp/a" is looked up as "/tmp/a" below the root.
    if (::lstat(original.c_str(), &st) != 0 && errno == ENOENT)
      return resolvePathUnmapped("/tmp" + std::string(absolutePath.substr(kSharedTmp.size())));
  }
  return resolvePathUnmapped(absolutePath);
}

Result<std::string> productVersionText() {
  const std::string path = resolvePath(kSystemVersionPath);
  if (!pathExists(path)) return makeError("no system version file at " + path, ENOENT);
  auto bytes = readFile(path, kMaxVersionFileBytes);
  if (!bytes) {
    const std::string& why = bytes.error().message;
    std::string msg = "system version file is not a property list: ";
    if (why.find(path) == std::string::npos) msg += path + ": ";
    return makeError(msg + why, bytes.error().code);
  }
  return productVersionFromBytes(*bytes, path);
}

Result<std::string> productVersionFromBytes(std::string_view bytes, const std::string& path) {
  PlistLimits limits;
  limits.maxBytes = kMaxVersionFileBytes;
  Result<Value> plist = parsePlist(bytes, Mutability::Immutable, limits);
  if (!plist) {
    return makeError("system version file is not a property list: " + path + ": " + plist.error().message,
                     plist.error().code);
  }
  if (plist->kind() != ValueKind::Dictionary) {
    return makeError("system version file " + path + " does not hold a dictionary", EINVAL);
  }
  const Value v = plist->get("ProductVersion");
  if (v.isNull()) return makeError("system version file " + path + " has no ProductVersion", ENOENT);
  if (v.kind() != ValueKind::String) {
    return makeError("ProductVersion in " + path + " is not a string", EINVAL);
  }
  // str() is a view into the node, which goes away with v and plist, so the text is copied out.
  return std::string(v.str());
}

Status writeProductVersion(std::string_view version) {
  const std::string path = resolvePath(kSystemVersionPath);
  const std::string dir = path.substr(0, path.rfind('/'));
  if (Status s = makeDirectories(dir); !s) return s;
  Value dict = Value::dictionary(Mutability::Mutable);
  // The dictionary starts empty and nothing is read from an existing file, so this is the only key
  // written.
  dict.set("ProductVersion", Value::string(version));
  return writePlistFile(path, dict);
}

LocaleInfo currentLocale() {
  std::string text;
  // The first variable that is set and not empty wins, even if it is then rejected: LC_ALL=C gives
  // the fallback whatever LANG holds.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(name);
    if (v && *v) {
      text = v;
      break;
    }
  }
  // "ll_CC.codeset@modifier": codeset and modifier do not take part in the identifier.
  const size_t cut = text.find_first_of(".@");
  // "de_DE.UTF-8@euro" is cut to "de_DE", and "C.UTF-8" to "C", which the test below then catches.
  if (cut != std::string::npos) text.resize(cut);

  LocaleInfo fallback{"en", "en", ""};
  if (text.empty() || text == "C" || text == "POSIX") return fallback;

  const size_t sep = text.find('_');
  std::string language = text.substr(0, sep);
  std::string country = sep == std::string::npos ? std::string() : text.substr(sep + 1);
  // The identifier names folders ("<language>.lproj"), so only plain letters get through.
  const bool languageOk = language.size() >= 2 && language.size() <= 8 &&
                          std::all_of(language.begin(), language.end(), isAsciiAlpha);
  // No underscore means no country, which is fine, but "en_" has an empty one and falls back.
  // Digits are allowed for area codes such as "es_419".
  const bool countryOk = sep == std::string::npos ||
                         (country.size() >= 2 && country.size() <= 3 &&
                          std::all_of(country.begin(), country.end(), isAsciiAlnum));
  if (!languageOk || !countryOk) return fallback;
  LocaleInfo info;
  info.language = language;
  info.country = country;
  info.identifier = country.empty() ? language : language + "_" + country;
  return info;
}

Result<uint64_t> freeBytes(const std::string& path) {
  {
    std::lock_guard lock(freeBytesMutex());
    if (freeBytesOverride()) return *freeBytesOverride();
  }
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) {
    // Building the message may change errno, so it is saved first.
    const int e = errno;
    return makeError("cannot read free space of " + path + ": " + std::strerror(e), e);
  }
  // f_bavail counts blocks open to unprivileged users, in units of f_frsize. Both are widened
  // first: 2,000,000 blocks of 4096 bytes make 8,192,000,000, beyond 32 bits.
  return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
}

void setFreeBytesOverride(std::optional<uint64_t> bytes) {
  std::lock_guard lock(freeBytesMutex());
  freeBytesOverride() = bytes;
}

std::vector<uint32_t> processGroups() {
  std::vector<uint32_t> out;
  out.push_back(static_cast<uint32_t>(::getgid()));
  // A size of zero asks for the count alone. The list may repeat the real group added above, hence
  // the duplicate test below.
  const int n = ::getgroups(0, nullptr);
  if (n > 0) {
    std::vector<gid_t> list(static_cast<size_t>(n));
    const int got = ::getgroups(n, list.data());
    for (int i = 0; i < got; ++i) {
      const auto g = static_cast<uint32_t>(list[static_cast<size_t>(i)]);
      if (std::find(out.begin(), out.end(), g) == out.end()) out.push_back(g);
    }
  }
  return out;
}

namespace {
// getgr*_r with a buffer that grows on ERANGE, up to a bound.
template <typename Lookup>
std::optional<struct group> lookupGroup(Lookup lookup, std::vector<char>& buffer) {
  // sysconf() may return -1 for no fixed limit. From 1024 bytes, doubling reaches 2 MiB on the
  // twelfth and last attempt.
  long hint = ::sysconf(_SC_GETGR_R_SIZE_MAX);
  buffer.resize(hint > 0 ? static_cast<size_t>(hint) : 1024);
  for (int attempt = 0; attempt < 12; ++attempt) {
    struct group gr {};
    struct group* found = nullptr;
    const int rc = lookup(&gr, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (1u << 22)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    // An unknown group can be reported as rc 0 with found left null, so both are checked.
    if (rc != 0 || !found) return std::nullopt;
    // The strings in gr point into buffer, which the caller therefore owns and must keep until it
    // is done with them.
    return gr;
  }
  return std::nullopt;
}
}  // namespace

std::optional<std::string> groupName(uint32_t gid) {
  std::vector<char> buffer;
  auto gr = lookupGroup(
      [gid](struct group* g, char* b, size_t n, struct group** r) {
        return ::getgrgid_r(static_cast<gid_t>(gid), g, b, n, r);
      },
      buffer);
  if (!gr || !gr->gr_name) return std::nullopt;
  return std::string(gr->gr_name);
}

std::optional<uint32_t> groupId(std::string_view name) {
  const std::string n(name);
  // c_str() would stop at an embedded NUL and look up a shorter name.
  if (n.empty() || n.find('\0') != std::string::npos) return std::nullopt;
  std::vector<char> buffer;
  auto gr = lookupGroup(
      [&n](struct group* g, char* b, size_t size, struct group** r) {
        return ::getgrnam_r(n.c_str(), g, b, size, r);
      },
      buffer);
  if (!gr) return std::nullopt;
  return static_cast<uint32_t>(gr->gr_gid);
}

}  // namespace plat
