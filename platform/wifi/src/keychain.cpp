// Network passwords in a private property list: { "User": {ssid: password}, "System": {...} }.
// SSIDs are raw bytes; they are stored hex-encoded so any byte survives the file.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "plat/log.h"
#include "plat/plist.h"
#include "plat/system.h"
#include "plat/wifi.h"

namespace plat::wifi {
namespace {

std::mutex& storeMutex() {
  static std::mutex m;
  return m;
}
std::string& configuredPath() {
  static std::string p;
  return p;
}

const char* domainKey(KeychainDomain d) { return d == KeychainDomain::System ? "System" : "User"; }

std::string hexKey(std::string_view ssid) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : ssid) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string folderOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : path.substr(0, slash);
}

// Whoever may write the folder of the store may swap the file: it must be the user's own and
// closed to others' writes. A folder not there yet is made by us.
Status checkFolder(const std::string& path) {
  const std::string dir = folderOf(path);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return okStatus();
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH))) {
    logError("Wi-Fi password store refused: its folder is not the user's own: " + dir);
    return makeError("password store folder is not the user's own", EACCES);
  }
  return okStatus();
}

// The whole store, or an empty one when there is no file yet.
Result<Value> load(const std::string& path) {
  if (path.empty()) return Value::dictionary();  // no place for one: nothing stored
  if (auto ok = checkFolder(path); !ok) return ok.error();
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Value::dictionary();
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    logError("Wi-Fi password store refused: not the user's own file: " + path);
    return makeError("password store is not the user's own file", EACCES);
  }
  if (st.st_mode & (S_IRWXG | S_IRWXO)) {
    logError("Wi-Fi password store refused: others may read " + path);
    return makeError("password store is readable by others", EACCES);
  }
  auto v = readPlistFile(path, Mutability::Mutable);
  if (!v) return makeError("password store unreadable: " + v.error().message);
  if (v->kind() != ValueKind::Dictionary) return makeError("password store is not a dictionary");
  return v.value();
}

Status save(const std::string& path, const Value& store) {
  if (path.empty()) return makeError("no home folder to keep the password store in", EACCES);
  auto slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    auto made = makeDirectories(path.substr(0, slash), 0700);
    if (!made) return made;
  }
  if (auto ok = checkFolder(path); !ok) return ok;
  auto text = writePlist(store);
  if (!text) return makeError(text.error().message);
  return writeFileAtomic(path, *text, 0600);
}

}  // namespace

void setKeychainPath(std::string path) {
  std::lock_guard lock(storeMutex());
  configuredPath() = std::move(path);
}

std::string keychainPath() {
  if (const char* env = std::getenv("OV_WIFI_KEYCHAIN"); env && *env) return env;
  {
    std::lock_guard lock(storeMutex());
    if (!configuredPath().empty()) return configuredPath();
  }
  if (const char* home = std::getenv("HOME"); home && *home == '/')
    return std::string(home) + "/.local/share/orvek/wifi-keychain.plist";
  // Without a home folder, the user's own runtime folder, never a folder all users share.
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run == '/') {
    struct stat st {};
    if (::stat(run, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && !(st.st_mode & (S_IRWXG | S_IRWXO)))
      return std::string(run) + "/orvek/wifi-keychain.plist";
  }
  return {};
}

Result<std::string> findPassword(std::string_view ssid, KeychainDomain domain) {
  std::string path = keychainPath();
  std::lock_guard lock(storeMutex());
  auto store = load(path);
  if (!store) return store.error();
  Value item = store->get(domainKey(domain)).get(hexKey(ssid));
  if (item.kind() == ValueKind::String) return std::string(item.str());
  // The system's own store of known networks is the Wi-Fi stack's (NetworkManager's).
  if (domain == KeychainDomain::System) return backend()->savedPassword(ssid);
  return makeError("no password", kKeychainItemNotFound);
}

Status storePassword(std::string_view ssid, std::string_view password, KeychainDomain domain) {
  std::string path = keychainPath();
  std::lock_guard lock(storeMutex());
  auto store = load(path);
  if (!store) return store.error();
  Value d = store->get(domainKey(domain));
  if (d.kind() != ValueKind::Dictionary) {
    d = Value::dictionary();
    store->set(domainKey(domain), d);
  }
  d.set(hexKey(ssid), Value::string(password));
  return save(path, *store);
}

Status removePassword(std::string_view ssid, KeychainDomain domain) {
  std::string path = keychainPath();
  std::lock_guard lock(storeMutex());
  auto store = load(path);
  if (!store) return store.error();
  Value d = store->get(domainKey(domain));
  if (d.kind() == ValueKind::Dictionary) d.remove(hexKey(ssid));
  return save(path, *store);
}

}  // namespace plat::wifi
