// The NetworkManager backend: devices, access points, stored connections and their secrets,
// spoken over NetworkManager's D-Bus API with sd-bus.
#include <systemd/sd-bus.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <cstring>
#include <map>
#include <mutex>

#include "plat/log.h"
#include "plat/text_encoding.h"
#include "plat/wifi.h"

namespace plat::wifi {
namespace {

// Each public call that names an interface looks its device up afresh, then reads properties or
// sends methods over one shared bus connection and turns the daemon's numbers into the kinds and
// units of wifi.h. A join builds a list of settings, has the daemon add and activate a profile
// from it, polls until the connection is up or has failed, and undoes a failed attempt. The bus
// mutex covers a single round trip and is released while a join or scan sleeps between polls, so
// other threads can ask meanwhile. Profiles made for set-up networks are listed under a mutex of
// their own until forgetSetupNetworks() deletes them.
constexpr const char* kService = "org.freedesktop.NetworkManager";
constexpr const char* kManagerPath = "/org/freedesktop/NetworkManager";
constexpr const char* kManager = "org.freedesktop.NetworkManager";
constexpr const char* kSettingsPath = "/org/freedesktop/NetworkManager/Settings";
constexpr const char* kSettings = "org.freedesktop.NetworkManager.Settings";
constexpr const char* kConnection = "org.freedesktop.NetworkManager.Settings.Connection";
constexpr const char* kDevice = "org.freedesktop.NetworkManager.Device";
constexpr const char* kWireless = "org.freedesktop.NetworkManager.Device.Wireless";
constexpr const char* kAccessPoint = "org.freedesktop.NetworkManager.AccessPoint";
constexpr const char* kActive = "org.freedesktop.NetworkManager.Connection.Active";
// The two group names serve both directions: as keys when a stored profile is read and as groups
// when a new one is written.
constexpr const char* kWifiSetting = "802-11-wireless";
constexpr const char* kSecuritySetting = "802-11-wireless-security";

// NetworkManager's numbers.
enum DeviceType : uint32_t { kDeviceEthernet = 1, kDeviceWifi = 2 };
// The values grow as a device comes up, so the code compares ranges: above 20 it is usable, and 70
// to 100 means it has or is getting an address. Failed is 120, above Activated, so a test for "up"
// needs an upper bound too.
enum DeviceState : uint32_t {
  kStateUnmanaged = 10,
  kStateUnavailable = 20,
  kStateDisconnected = 30,
  kStateIpConfig = 70,
  kStateActivated = 100,
  kStateFailed = 120,
};
enum ActiveState : uint32_t { kActiveActivated = 2, kActiveDeactivated = 4 };
enum ApMode : uint32_t { kApAdHoc = 1 };
enum ApFlags : uint32_t { kApPrivacy = 0x1 };
// The same bits are tested in an access point's WpaFlags and its RsnFlags. One field may carry
// several at once, so they are masked, not compared.
enum ApSecurity : uint32_t {
  kKeyPsk = 0x100,
  kKey8021x = 0x200,
  kKeySae = 0x400,
  kKeyOwe = 0x800,
  kKeyOweTransition = 0x1000,
  kKeyEapSuiteB = 0x2000,
};
// Update2 flags: save to disk (and, without the volatile flag, no longer volatile).
constexpr uint32_t kUpdateToDisk = 0x1;
// The two band bits mean something only when kCapFreqValid is set as well.
enum WifiCaps : uint32_t { kCapFreqValid = 0x100, kCapFreq2GHz = 0x200, kCapFreq5GHz = 0x400 };

// One stored connection's settings: group -> key -> value (text, bytes or a number as text).
using SettingsMap = std::map<std::string, std::map<std::string, std::string>>;

// Owns what sd-bus allocates for an error and frees it at the end of the scope, whichever return
// is taken.
struct BusError {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  ~BusError() { sd_bus_error_free(&e); }
  // r is the negative errno of the failed call. The daemon's own message is preferred because it
  // is specific; strerror is the fallback when the failure left no message.
  std::string text(int r) const {
    if (e.message) return e.message;
    return std::strerror(-r);
  }
};

// Owns one message reference, for answers and for requests. Strings and arrays read from a message
// point into it, so they have to be copied before this goes out of scope.
struct Reply {
  sd_bus_message* m = nullptr;
  ~Reply() { sd_bus_message_unref(m); }
};

// Text and object paths are both read as a const char*, so one branch can serve either by passing
// the signature's first character as the type.
bool isTextSignature(const char* s) { return s && (std::strcmp(s, "s") == 0 || std::strcmp(s, "o") == 0); }

// Reads an a{sa{sv}} into a map; values of kinds other than text, bytes, numbers and
// booleans are skipped.
int readSettings(sd_bus_message* m, SettingsMap& out) {
  // Returns a negative errno on failure. Entering a container gives a positive number when there
  // is an element and 0 at the end of the array, so the checks after each loop tell a normal end
  // from an error.
  int r = sd_bus_message_enter_container(m, 'a', "{sa{sv}}");
  if (r < 0) return r;
  while ((r = sd_bus_message_enter_container(m, 'e', "sa{sv}")) > 0) {
    const char* group = nullptr;
    if ((r = sd_bus_message_read(m, "s", &group)) < 0) return r;
    // The group is created even when it holds no keys, because Profile::wifi() goes by the
    // presence of the group alone.
    auto& g = out[group];
    if ((r = sd_bus_message_enter_container(m, 'a', "{sv}")) < 0) return r;
    while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
      const char* key = nullptr;
      if ((r = sd_bus_message_read(m, "s", &key)) < 0) return r;
      char type = 0;
      const char* contents = nullptr;
      // A variant can only be entered with the signature of what it holds, so that is peeked first
      // and then also picks the branch below.
      if ((r = sd_bus_message_peek_type(m, &type, &contents)) < 0) return r;
      if ((r = sd_bus_message_enter_container(m, 'v', contents)) < 0) return r;
      if (isTextSignature(contents)) {
        const char* v = nullptr;
        if ((r = sd_bus_message_read_basic(m, contents[0], &v)) < 0) return r;
        g[key] = v ? v : "";
      } else if (contents && std::strcmp(contents, "ay") == 0) {
        const void* p = nullptr;
        size_t n = 0;
        if ((r = sd_bus_message_read_array(m, 'y', &p, &n)) < 0) return r;
        // Built with its length, so an SSID with a zero byte in it survives.
        g[key] = std::string(static_cast<const char*>(p), n);
      } else if (contents && std::strcmp(contents, "u") == 0) {
        uint32_t v = 0;
        if ((r = sd_bus_message_read(m, "u", &v)) < 0) return r;
        g[key] = std::to_string(v);
      } else if (contents && std::strcmp(contents, "b") == 0) {
        // sd-bus writes a D-Bus boolean into an int; a C++ bool here would be too small for the
        // write.
        int v = 0;
        if ((r = sd_bus_message_read(m, "b", &v)) < 0) return r;
        g[key] = v ? "true" : "false";
      } else {
        // Even an unwanted value must be stepped over: the variant cannot be left while something
        // in it is unread.
        if ((r = sd_bus_message_skip(m, contents)) < 0) return r;
      }
      if ((r = sd_bus_message_exit_container(m)) < 0) return r;  // v
      if ((r = sd_bus_message_exit_container(m)) < 0) return r;  // e
    }
    if (r < 0) return r;
    if ((r = sd_bus_message_exit_container(m)) < 0) return r;  // a{sv}
    if ((r = sd_bus_message_exit_container(m)) < 0) return r;  // e
  }
  if (r < 0) return r;
  return sd_bus_message_exit_container(m);
}

// What a new connection profile says.
struct SettingOut {
  // text is used for 's' and 'y', number for 'u' and 'b'. An entry such as {group, "autoconnect",
  // 'b', {}, 0} says false, and text entries can leave the number out.
  std::string group, key;
  char kind;  // 's' text, 'y' bytes, 'u' number, 'b' boolean
  std::string text;
  uint32_t number = 0;
};

// Writes the list as the nested dictionary a{sa{sv}} that readSettings() reads. An empty list
// gives an empty dictionary.
int appendSettings(sd_bus_message* m, const std::vector<SettingOut>& settings) {
  int r = sd_bus_message_open_container(m, 'a', "{sa{sv}}");
  if (r < 0) return r;
  // The entries of one group need not stand together: associate() adds "connection" "id" after the
  // Wi-Fi entries. Collecting the group names first makes each group appear once in the message,
  // with all of its keys.
  std::vector<std::string> groups;
  for (const auto& s : settings)
    if (std::find(groups.begin(), groups.end(), s.group) == groups.end()) groups.push_back(s.group);
  for (const auto& g : groups) {
    if ((r = sd_bus_message_open_container(m, 'e', "sa{sv}")) < 0) return r;
    if ((r = sd_bus_message_append(m, "s", g.c_str())) < 0) return r;
    if ((r = sd_bus_message_open_container(m, 'a', "{sv}")) < 0) return r;
    for (const auto& s : settings) {
      if (s.group != g) continue;
      if ((r = sd_bus_message_open_container(m, 'e', "sv")) < 0) return r;
      if ((r = sd_bus_message_append(m, "s", s.key.c_str())) < 0) return r;
      switch (s.kind) {
        case 'y':
          if ((r = sd_bus_message_open_container(m, 'v', "ay")) < 0) return r;
          // Sent with its length, so every byte of an SSID goes out. The text case below passes a
          // C string, which ends at the first zero byte.
          if ((r = sd_bus_message_append_array(m, 'y', s.text.data(), s.text.size())) < 0) return r;
          break;
        case 'u':
          if ((r = sd_bus_message_open_container(m, 'v', "u")) < 0) return r;
          if ((r = sd_bus_message_append(m, "u", s.number)) < 0) return r;
          break;
        case 'b':
          if ((r = sd_bus_message_open_container(m, 'v', "b")) < 0) return r;
          // Variadic sd-bus calls take a boolean as an int, and any number other than 0 is sent as
          // true.
          if ((r = sd_bus_message_append(m, "b", static_cast<int>(s.number != 0))) < 0) return r;
          break;
        default:
          if ((r = sd_bus_message_open_container(m, 'v', "s")) < 0) return r;
          if ((r = sd_bus_message_append(m, "s", s.text.c_str())) < 0) return r;
      }
      if ((r = sd_bus_message_close_container(m)) < 0) return r;  // v
      if ((r = sd_bus_message_close_container(m)) < 0) return r;  // e
    }
    if ((r = sd_bus_message_close_container(m)) < 0) return r;  // a{sv}
    if ((r = sd_bus_message_close_container(m)) < 0) return r;  // e
  }
  return sd_bus_message_close_container(m);
}

// A printable name for the log: the SSID as text when it is text.
std::string shown(std::string_view ssid) {
  // D-Bus text and log lines want UTF-8, so other bytes are only counted: three bytes that are not
  // text give "of 3 bytes that are not text".
  if (isValidUtf8(ssid)) return "\"" + std::string(ssid) + "\"";
  return "of " + std::to_string(ssid.size()) + " bytes that are not text";
}

}  // namespace

std::optional<int> channelOfFrequency(uint32_t mhz) {
  // Channel 14 lies off the 5 MHz grid of the others: the formula below would give (2484 - 2407) /
  // 5 = 15.
  if (mhz == 2484) return 14;
  // 2412 gives 1, 2437 gives 6 and 2472 gives 13. The division rounds down, so a frequency between
  // two channels reads as the lower one.
  if (mhz >= 2412 && mhz <= 2472) return static_cast<int>((mhz - 2407) / 5);
  // These channels count from 4000 MHz, not 5000: 4910 gives 182 and 4980 gives 196.
  if (mhz >= 4910 && mhz <= 4980) return static_cast<int>((mhz - 4000) / 5);
  // 5180 gives 36 and 5825 gives 165.
  if (mhz >= 5150 && mhz <= 5895) return static_cast<int>((mhz - 5000) / 5);
  return std::nullopt;  // 6 GHz and anything we cannot place
}

// Anything over 100 counts as 100, so the result stays between -100 and 0: a strength of 73 gives
// -27.
int rssiOfStrength(uint8_t percent) { return -100 + static_cast<int>(std::min<uint8_t>(percent, 100)); }

// Gives every kind the network could be joined as, with the umbrella kinds next to the exact ones.
// With PSK in both wpa and rsn, bits 2, 4, 3 and 5 are set, which makes 4 + 16 + 8 + 32 = 60.
uint32_t securitiesOfAccessPoint(uint32_t flags, uint32_t wpa, uint32_t rsn) {
  uint32_t out = 0;
  // WPA3's SAE rides on RSN: it is offered as the WPA2-personal kind, the nearest we name.
  const bool wpaPsk = wpa & kKeyPsk, rsnPsk = rsn & (kKeyPsk | kKeySae);
  const bool wpaEap = wpa & kKey8021x, rsnEap = rsn & (kKey8021x | kKeyEapSuiteB);
  if (wpaPsk) out |= securityBit(kSecurityWPAPersonal);
  if (rsnPsk) out |= securityBit(kSecurityWPA2Personal);
  if (wpaPsk && rsnPsk) out |= securityBit(kSecurityWPAPersonalMixed);
  if (wpaPsk || rsnPsk) out |= securityBit(kSecurityPersonal);
  if (wpaEap) out |= securityBit(kSecurityWPAEnterprise);
  if (rsnEap) out |= securityBit(kSecurityWPA2Enterprise);
  if (wpaEap && rsnEap) out |= securityBit(kSecurityWPAEnterpriseMixed);
  if (wpaEap || rsnEap) out |= securityBit(kSecurityEnterprise);
  // Enhanced open sets the privacy flag but takes no key: it is no WEP network.
  if (out == 0 && (rsn & (kKeyOwe | kKeyOweTransition))) out = securityBit(kSecurityNone);
  // WEP announces no key management, only the privacy flag, so it can be told apart only after all
  // the other kinds have been ruled out. The result therefore always has at least one bit set.
  if (out == 0) out = securityBit((flags & kApPrivacy) ? kSecurityWEP : kSecurityNone);
  return out;
}

// Picks one kind where securitiesOfAccessPoint() gives a set, so the order decides: RSN before
// WPA, and personal before enterprise within each. An access point with PSK in both fields reads
// as WPA2 personal, not as mixed.
int securityInUse(uint32_t flags, uint32_t wpa, uint32_t rsn) {
  if (rsn & (kKeyPsk | kKeySae)) return kSecurityWPA2Personal;
  if (rsn & (kKey8021x | kKeyEapSuiteB)) return kSecurityWPA2Enterprise;
  if (wpa & kKeyPsk) return kSecurityWPAPersonal;
  if (wpa & kKey8021x) return kSecurityWPAEnterprise;
  // Has to come before the privacy test, or an enhanced open network would be taken for WEP.
  if (rsn & (kKeyOwe | kKeyOweTransition)) return kSecurityNone;
  return (flags & kApPrivacy) ? kSecurityWEP : kSecurityNone;
}

// "abcde" gives 1 and so does "0123456789", which is ten hexadecimal digits; "mypassword" is also
// ten characters but not hexadecimal, so it gives 2.
uint32_t wepKeyType(std::string_view key) {
  if (key.size() == 5 || key.size() == 13) return 1;
  if (key.size() == 10 || key.size() == 26) {
    const bool hex = std::all_of(key.begin(), key.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
    if (hex) return 1;
  }
  return 2;
}

namespace {

// A stored connection of any type, not just Wi-Fi. The path is the handle for activating, reading
// secrets and deleting; the settings are a copy from the time of reading.
struct Profile {
  std::string path;
  SettingsMap settings;
  bool wifi() const { return settings.count(kWifiSetting) != 0; }
  // Empty for a profile that is not Wi-Fi as well as for one without an SSID, so profilesFor()
  // asks wifi() first: otherwise a search for an empty SSID would match wired profiles.
  std::string ssid() const {
    if (!wifi()) return {};
    const auto& w = settings.at(kWifiSetting);
    auto it = w.find("ssid");
    return it == w.end() ? std::string() : it->second;
  }
  // A profile that names no mode counts as not ad hoc.
  bool adHoc() const {
    if (!wifi()) return false;
    const auto& w = settings.at(kWifiSetting);
    auto it = w.find("mode");
    return it != w.end() && it->second == "adhoc";
  }
};

// The reading of the stored profiles that a StoredProfilesOnce scope keeps for its thread.
struct ProfileReading {
  // The number of StoredProfilesOnce scopes alive on this thread; they may nest, and the outermost
  // one decides how long the reading lasts.
  int depth = 0;
  // The Impl the reading came from. It is only compared, never followed, so that one backend does
  // not answer from another's profiles.
  const void* owner = nullptr;
  // Unset until the first question in the scope; an empty list is a reading too and is kept.
  std::optional<std::vector<Profile>> profiles;
};
// Needs no lock because each thread has its own. It also means that a change made by another
// thread does not reset this one: the reading stands until the scope ends or this thread changes a
// profile itself.
thread_local ProfileReading tReading;

// How a network is joined: the security settings of its profile.
struct JoinSecurity {
  // Left empty for an open network, so its profile gets no security group at all.
  std::vector<SettingOut> settings;
  // Says what the network asks for, whether or not a password was given: a stored profile may
  // already hold the key, so the caller decides if a missing one is an error.
  bool needsPassword = false;
};

// Goes by the access point's raw flags, because the sets of kinds in Network no longer tell SAE
// from PSK. A password given for a network that takes none is ignored.
Result<JoinSecurity> joinSecurity(uint32_t flags, uint32_t wpa, uint32_t rsn, const std::string* password,
                                  std::string_view ssid) {
  JoinSecurity out;
  const bool psk = (wpa & kKeyPsk) || (rsn & (kKeyPsk | kKeySae));
  const bool eap = (wpa & kKey8021x) || (rsn & (kKey8021x | kKeyEapSuiteB));
  // An access point that offers both enterprise and personal is joined as personal; only one that
  // offers enterprise alone is refused.
  if (eap && !psk)
    return makeError("the network " + shown(ssid) +
                     " is an enterprise (802.1X) network: it needs an account set up by its administrator, not a "
                     "password, and cannot be joined here");
  if (psk) {
    out.needsPassword = true;
    // WPA3's SAE alone takes "sae"; a network that also offers PSK takes "wpa-psk".
    const bool saeOnly = (rsn & kKeySae) && !(rsn & kKeyPsk) && !(wpa & kKeyPsk);
    out.settings.push_back({kSecuritySetting, "key-mgmt", 's', saeOnly ? "sae" : "wpa-psk"});
    if (password) out.settings.push_back({kSecuritySetting, "psk", 's', *password});
  } else if (rsn & kKeyOwe) {
    out.settings.push_back({kSecuritySetting, "key-mgmt", 's', "owe"});
  } else if ((flags & kApPrivacy) && !(rsn & kKeyOweTransition)) {
    out.needsPassword = true;
    out.settings.push_back({kSecuritySetting, "key-mgmt", 's', "none"});
    if (password) {
      // The key type has to go with the key, as the daemon reads the same characters differently
      // as a key and as a passphrase.
      out.settings.push_back({kSecuritySetting, "wep-key-type", 'u', {}, wepKeyType(*password)});
      out.settings.push_back({kSecuritySetting, "wep-key0", 's', *password});
    }
  }
  // Open networks come here with no settings. So does an enhanced open network that shows just the
  // transition bit: it is joined as an open one.
  return out;
}

}  // namespace

// get(), paths() and call() each take the mutex themselves, and it is not recursive. Code that
// runs inside them, such as the fn, build and read callbacks, must not call any of the three, and
// nobody may hold the mutex when calling them.
struct NetworkManagerBackend::Impl {
  Settings settings;
  std::mutex mutex;  // one bus connection, one caller at a time
  sd_bus* bus = nullptr;

  // bus is null when the last attempt to open it failed; sd-bus accepts that here.
  ~Impl() { sd_bus_flush_close_unref(bus); }

  // The connection, opened again when it was lost (NetworkManager or the bus restarted).
  sd_bus* open() {
    // The caller holds the mutex. The pointer is good only while it does, since another thread's
    // call may close and replace a lost connection.
    if (bus && sd_bus_is_open(bus) > 0) return bus;
    sd_bus_flush_close_unref(bus);
    // Cleared before the new attempt, so that a failed one leaves null, not a closed connection
    // that the next call or the destructor would release again.
    bus = nullptr;
    sd_bus* b = nullptr;
    if (sd_bus_open_system(&b) < 0) return nullptr;
    // Ten seconds in microseconds. The method calls below pass no timeout of their own, so this is
    // what keeps a silent daemon from blocking a caller, and everyone waiting for the mutex, for
    // longer.
    sd_bus_set_method_call_timeout(b, 10'000'000);
    bus = b;
    return bus;
  }

  // One property through Properties.Get; fn reads the value inside the variant.
  template <typename Fn>
  bool get(const char* path, const char* iface, const char* name, Fn fn) {
    // Held until fn has returned, because fn reads from the reply. False covers an unreachable
    // bus, a missing object or property and a value of another type alike.
    std::lock_guard lock(mutex);
    sd_bus* b = open();
    if (!b) return false;
    BusError err;
    Reply reply;
    if (sd_bus_call_method(b, kService, path, "org.freedesktop.DBus.Properties", "Get", &err.e, &reply.m, "ss", iface,
                           name) < 0)
      return false;
    char type = 0;
    const char* contents = nullptr;
    // The signature inside the variant goes to fn, which checks it before reading.
    if (sd_bus_message_peek_type(reply.m, &type, &contents) < 0 || type != 'v' || !contents) return false;
    if (sd_bus_message_enter_container(reply.m, 'v', contents) < 0) return false;
    return fn(reply.m, contents);
  }
  template <typename T>
  bool property(const char* path, const char* iface, const char* name, char type, T* out) {
    return get(path, iface, name, [&](sd_bus_message* m, const char* contents) {
      // The signature must be exactly the one type asked for. T has to match it in size: uint32_t
      // for 'u', int for 'b', uint8_t for 'y', int64_t for 'x'. When this fails before the read,
      // *out keeps its value, so callers set a default first and often ignore the result.
      return contents[0] == type && contents[1] == 0 && sd_bus_message_read_basic(m, type, out) >= 0;
    });
  }
  bool text(const char* path, const char* iface, const char* name, std::string& out) {
    return get(path, iface, name, [&](sd_bus_message* m, const char* contents) {
      const char* v = nullptr;
      // Object paths are accepted as well as text. The daemon answers "/" where there is no
      // object, so callers test for that besides empty.
      if (!isTextSignature(contents) || sd_bus_message_read_basic(m, contents[0], &v) < 0) return false;
      out = v ? v : "";
      return true;
    });
  }
  bool bytes(const char* path, const char* iface, const char* name, std::string& out) {
    return get(path, iface, name, [&](sd_bus_message* m, const char* contents) {
      const void* p = nullptr;
      size_t n = 0;
      if (std::strcmp(contents, "ay") != 0 || sd_bus_message_read_array(m, 'y', &p, &n) < 0) return false;
      out.assign(static_cast<const char*>(p), n);
      return true;
    });
  }
  // Calls a method without arguments that answers a list of object paths. A failed call also gives
  // an empty list, so callers cannot tell it from "none".
  std::vector<std::string> paths(const char* path, const char* iface, const char* member) {
    std::vector<std::string> out;
    std::lock_guard lock(mutex);
    sd_bus* b = open();
    if (!b) return out;
    BusError err;
    Reply reply;
    if (sd_bus_call_method(b, kService, path, iface, member, &err.e, &reply.m, "") < 0) return out;
    if (sd_bus_message_enter_container(reply.m, 'a', "o") < 0) return out;
    const char* p = nullptr;
    while (sd_bus_message_read(reply.m, "o", &p) > 0) out.emplace_back(p);
    return out;
  }
  // A method whose arguments build() appends and whose answer read() takes.
  template <typename Build, typename Read>
  Status call(const char* path, const char* iface, const char* member, Build build, Read read) {
    // build and read return a negative errno to stop, otherwise 0 or more. The lock is held over
    // both, and over the whole wait for the answer.
    std::lock_guard lock(mutex);
    sd_bus* b = open();
    if (!b) return makeError("the system bus cannot be reached");
    Reply request;
    int r = sd_bus_message_new_method_call(b, &request.m, kService, path, iface, member);
    if (r >= 0) r = build(request.m);
    // Errors carry the positive errno as their code. Their text names the method but not its
    // arguments, which may hold a password.
    if (r < 0) return makeError(std::string(member) + ": cannot build the request", -r);
    BusError err;
    Reply reply;
    r = sd_bus_call(b, request.m, 0, &err.e, &reply.m);
    if (r < 0) return makeError(std::string(member) + ": " + err.text(r), -r);
    r = read(reply.m);
    // At this point the daemon has already carried out the method; only its answer could not be
    // read.
    if (r < 0) return makeError(std::string(member) + ": unexpected answer", -r);
    return okStatus();
  }

  // A snapshot: the state is the one at the time devices() ran and does not follow the device.
  struct Device {
    std::string path, name;
    uint32_t type = 0, state = 0;
    bool managed = false;
  };
  std::vector<Device> devices() {
    std::vector<Device> out;
    for (const auto& p : paths(kManagerPath, kManager, "GetDevices")) {
      Device d;
      d.path = p;
      // A device can vanish between the listing and this read; it is skipped, as is one without an
      // interface name.
      if (!text(p.c_str(), kDevice, "Interface", d.name) || d.name.empty()) continue;
      // The results are not checked: a value that cannot be read stays 0, which is no known type
      // and no usable state, so the filters of the callers drop the device.
      property(p.c_str(), kDevice, "DeviceType", 'u', &d.type);
      property(p.c_str(), kDevice, "State", 'u', &d.state);
      int managed = 0;
      property(p.c_str(), kDevice, "Managed", 'b', &managed);
      d.managed = managed != 0;
      out.push_back(std::move(d));
    }
    return out;
  }
  // A device the daemon does not manage is treated as if it did not exist. The lookup reads all
  // devices each time, so the state in the result is fresh.
  std::optional<Device> wifiDevice(const std::string& name) {
    for (auto& d : devices())
      if (d.type == kDeviceWifi && d.managed && d.name == name) return d;
    return std::nullopt;
  }

  struct AccessPoint {
    std::string path;
    Network network;
    // Kept raw beside the network because joinSecurity() and securityInUse() need bits that the
    // set of kinds loses.
    uint32_t flags = 0, wpa = 0, rsn = 0;
  };
  // The access point as a network; nullopt for one we leave out (6 GHz, SSID not text).
  std::optional<AccessPoint> accessPoint(const std::string& path) {
    AccessPoint ap;
    ap.path = path;
    // A frequency that cannot be read stays 0, has no channel and so drops the access point below.
    // One at 5955 MHz is dropped the same way.
    uint32_t frequency = 0, mode = 0;
    uint8_t strength = 0;
    // A hidden network has an empty SSID and passes; what fails here is an access point that is
    // gone or cannot be read.
    if (!bytes(path.c_str(), kAccessPoint, "Ssid", ap.network.ssid)) return std::nullopt;
    text(path.c_str(), kAccessPoint, "HwAddress", ap.network.bssid);
    property(path.c_str(), kAccessPoint, "Frequency", 'u', &frequency);
    property(path.c_str(), kAccessPoint, "Strength", 'y', &strength);
    property(path.c_str(), kAccessPoint, "Mode", 'u', &mode);
    property(path.c_str(), kAccessPoint, "Flags", 'u', &ap.flags);
    property(path.c_str(), kAccessPoint, "WpaFlags", 'u', &ap.wpa);
    property(path.c_str(), kAccessPoint, "RsnFlags", 'u', &ap.rsn);
    auto channel = channelOfFrequency(frequency);
    if (!channel) {
      logInfo("Wi-Fi: access point " + ap.network.bssid + " at " + std::to_string(frequency) +
              " MHz left out: its band has no channel numbers of ours");
      return std::nullopt;
    }
    if (!isValidUtf8(ap.network.ssid)) {
      logInfo("Wi-Fi: access point " + ap.network.bssid + " left out: its SSID " + shown(ap.network.ssid));
      return std::nullopt;
    }
    ap.network.channel = *channel;
    ap.network.rssi = rssiOfStrength(strength);
    ap.network.securities = securitiesOfAccessPoint(ap.flags, ap.wpa, ap.rsn);
    ap.network.ibss = mode == kApAdHoc;
    return ap;
  }
  std::vector<AccessPoint> accessPoints(const Device& d) {
    // Each access point takes up to eight property reads, each a round trip: twenty of them cost
    // up to 161 calls with the listing. One that disappears meanwhile is left out.
    std::vector<AccessPoint> out;
    for (const auto& p : paths(d.path.c_str(), kWireless, "GetAllAccessPoints"))
      if (auto ap = accessPoint(p)) out.push_back(std::move(*ap));
    return out;
  }

  bool radioOn() {
    int on = 0, hardware = 0;
    if (!property(kManagerPath, kManager, "WirelessEnabled", 'b', &on)) return false;
    // Both switches must be on. When the hardware switch cannot be read it counts as on, while an
    // unreadable software switch counts as off.
    if (!property(kManagerPath, kManager, "WirelessHardwareEnabled", 'b', &hardware)) hardware = 1;
    return on && hardware;
  }

  std::optional<SettingsMap> connectionSettings(const std::string& path) {
    SettingsMap out;
    // NetworkManager leaves secrets out of this answer; storedSecret() asks for them separately.
    auto st = call(path.c_str(), kConnection, "GetSettings", [](sd_bus_message*) { return 0; },
                   [&](sd_bus_message* m) { return readSettings(m, out); });
    if (!st) return std::nullopt;
    return out;
  }
  // Every stored profile with its settings: once per StoredProfilesOnce scope, else once per call.
  std::vector<Profile> readProfiles() {
    // Answers with a copy, so the caller's list stays intact when profilesChanged() drops the kept
    // one.
    if (tReading.depth > 0 && tReading.owner == this && tReading.profiles) return *tReading.profiles;
    std::vector<Profile> out;
    for (const auto& p : paths(kSettingsPath, kSettings, "ListConnections"))
      if (auto s = connectionSettings(p)) out.push_back(Profile{p, std::move(*s)});
    if (tReading.depth > 0) {
      // Owner and profiles are set together. If a second backend is asked on the same thread, its
      // reading takes the place of the first one's.
      tReading.owner = this;
      tReading.profiles = out;
    }
    return out;
  }
  // A join or a removal changes the profiles: the next question reads them again.
  void profilesChanged() {
    // Affects the calling thread's reading only, and only if it came from this backend.
    if (tReading.owner == this) tReading.profiles.reset();
  }
  // Stored Wi-Fi profiles of these SSID bytes (ad hoc ones included when asked).
  static std::vector<const Profile*> profilesFor(const std::vector<Profile>& all, std::string_view ssid, bool adHoc) {
    // The pointers lead into the list passed in, which must outlive them and stay unchanged. They
    // keep its order.
    std::vector<const Profile*> out;
    for (const auto& p : all)
      if (p.wifi() && p.ssid() == ssid && (adHoc || !p.adHoc())) out.push_back(&p);
    return out;
  }
  // The secret a stored profile keeps (psk or WEP key); nullopt when it cannot be read.
  std::optional<std::string> storedSecret(const std::string& profile, bool* refused = nullptr) {
    // There are three outcomes: the key, an empty string when the profile keeps none, and nullopt
    // when the call failed. refused is set on failure and never cleared, so one flag can gather
    // the result of several profiles.
    SettingsMap secrets;
    auto st = call(profile.c_str(), kConnection, "GetSecrets",
                   [](sd_bus_message* m) { return sd_bus_message_append(m, "s", kSecuritySetting); },
                   [&](sd_bus_message* m) { return readSettings(m, secrets); });
    if (!st) {
      if (refused) *refused = true;  // not ours to read (NetworkManager asks for a right)
      return std::nullopt;
    }
    const auto& g = secrets[kSecuritySetting];
    for (const char* key : {"psk", "wep-key0"})
      if (auto it = g.find(key); it != g.end() && !it->second.empty()) return it->second;
    return std::string();
  }

  // Profiles this process made for set-up networks, removed by forgetSetupNetworks().
  std::mutex setupMutex;
  // Guarded by setupMutex, which is not held during a bus call, so a slow daemon does not block
  // those who only look at the list.
  std::vector<std::string> setupProfiles;
  void trackSetup(const std::string& profile) {
    std::lock_guard lock(setupMutex);
    setupProfiles.push_back(profile);
  }
  void untrackSetup(const std::string& profile) {
    std::lock_guard lock(setupMutex);
    setupProfiles.erase(std::remove(setupProfiles.begin(), setupProfiles.end(), profile), setupProfiles.end());
  }
  // associate() uses this to keep a home join from taking over a profile that is about to be
  // deleted.
  bool isSetup(const std::string& profile) {
    std::lock_guard lock(setupMutex);
    return std::find(setupProfiles.begin(), setupProfiles.end(), profile) != setupProfiles.end();
  }

  // A new profile activated at once; volatile ones (persist "volatile") go when they go down.
  Status addAndActivate(const std::vector<SettingOut>& s, const std::string& device, const std::string& specific,
                        bool isVolatile, std::string& profile, std::string& active) {
    // Copies both paths out while the reply is alive. The second method's answer has a further
    // part, which is not needed and stays unread.
    auto read2 = [&](sd_bus_message* m) {
      const char *p = nullptr, *a = nullptr;
      int r = sd_bus_message_read(m, "oo", &p, &a);
      if (r >= 0) {
        profile = p;
        active = a;
      }
      return r;
    };
    // Done before the call and whatever its outcome: a needless second reading costs little, a
    // stale one would hide the new profile.
    profilesChanged();
    if (!isVolatile)
      return call(kManagerPath, kManager, "AddAndActivateConnection",
                  [&](sd_bus_message* m) {
                    int r = appendSettings(m, s);
                    // specific is the access point to join, or "/" when there is none to name.
                    if (r >= 0) r = sd_bus_message_append(m, "oo", device.c_str(), specific.c_str());
                    return r;
                  },
                  read2);
    return call(kManagerPath, kManager, "AddAndActivateConnection2",
                [&](sd_bus_message* m) {
                  int r = appendSettings(m, s);
                  if (r >= 0) r = sd_bus_message_append(m, "oo", device.c_str(), specific.c_str());
                  // One dictionary entry: key "persist", a variant of type "s", value "volatile".
                  // Only this second form of the method takes options, which is why a lasting
                  // profile can use the older one.
                  if (r >= 0) r = sd_bus_message_append(m, "a{sv}", 1, "persist", "s", "volatile");
                  return r;
                },
                read2);
  }
  Status activate(const std::string& profile, const std::string& device, const std::string& specific,
                  std::string& active) {
    // Starts a profile that already exists. Nothing stored changes, so a kept reading stays valid.
    return call(kManagerPath, kManager, "ActivateConnection",
                [&](sd_bus_message* m) {
                  return sd_bus_message_append(m, "ooo", profile.c_str(), device.c_str(), specific.c_str());
                },
                [&](sd_bus_message* m) {
                  const char* a = nullptr;
                  int r = sd_bus_message_read(m, "o", &a);
                  if (r >= 0) active = a;
                  return r;
                });
  }

  // Until the active connection is up (ok) or has failed; bounded by the activation time.
  Status waitActive(const std::string& active, const std::string& devicePath) {
    // The limit is for the whole join. With the default settings it is 45 seconds at a poll every
    // 100 milliseconds, so about 450 polls at most.
    const Duration deadline = deadlineAfter(settings.activationTimeout);
    for (;;) {
      uint32_t state = 0;
      // The daemon removes the object of an active connection once it has ended, so a failed read
      // is taken as the end of the join.
      if (!property(active.c_str(), kActive, "State", 'u', &state))
        return makeError("the connection went away before it came up");
      if (state == kActiveActivated) return okStatus();
      uint32_t deviceState = 0;
      // A read that fails leaves 0 and decides nothing; the connection's own state is then what
      // counts.
      property(devicePath.c_str(), kDevice, "State", 'u', &deviceState);
      if (state == kActiveDeactivated || deviceState == kStateFailed)
        return makeError("the network was not joined (wrong password, or it went away)");
      // Tested after the states, so a connection that comes up just at the limit still counts as
      // joined, and even a zero timeout looks once.
      if (now() >= deadline) return makeError("the network was not joined in time");
      sleepFor(settings.pollInterval);
    }
  }

  // Errors are dropped: the profile may already be gone, and callers use this to clean up while
  // they have another result to report.
  void forget(const std::string& profile) {
    profilesChanged();
    (void)call(profile.c_str(), kConnection, "Delete", [](sd_bus_message*) { return 0; },
               [](sd_bus_message*) { return 0; });
  }
  // Also best effort, since a failed join has often brought the connection down by itself.
  void deactivate(const std::string& active) {
    (void)call(kManagerPath, kManager, "DeactivateConnection",
               [&](sd_bus_message* m) { return sd_bus_message_append(m, "o", active.c_str()); },
               [](sd_bus_message*) { return 0; });
  }
};

// What a backend that keeps no passwords answers: the same error as for a network it does not
// know.
Result<std::string> Backend::savedPassword(std::string_view) {
  return makeError("no password", kKeychainItemNotFound);
}

NetworkManagerBackend::NetworkManagerBackend(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here because Impl must be a complete type where the unique_ptr destroys it; in the
// header it is only declared.
NetworkManagerBackend::~NetworkManagerBackend() = default;

std::shared_ptr<NetworkManagerBackend> NetworkManagerBackend::connect(Settings settings) {
  auto impl = std::make_unique<Impl>();
  impl->settings = settings;
  {
    // open() expects the mutex to be held. The inner scope also lets go of the reply and the lock
    // before impl and its bus can be destroyed.
    std::lock_guard lock(impl->mutex);
    sd_bus* b = impl->open();
    if (!b) return nullptr;
    BusError err;
    Reply reply;
    int has = 0;
    // Put to the bus itself, which answers at once without starting NetworkManager when it is not
    // running.
    if (sd_bus_call_method(b, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                           &err.e, &reply.m, "s", kService) < 0 ||
        sd_bus_message_read(reply.m, "b", &has) < 0 || !has)
      return nullptr;
  }
  // The constructor is private, so make_shared could not call it.
  return std::shared_ptr<NetworkManagerBackend>(new NetworkManagerBackend(std::move(impl)));
}

std::vector<std::string> NetworkManagerBackend::interfaceNames() {
  std::vector<std::string> out;
  // Unlike the list for the service view, this one has only Wi-Fi devices. A device whose state
  // could not be read has 0 and is left out.
  for (const auto& d : impl_->devices())
    if (d.type == kDeviceWifi && d.managed && d.state > kStateUnmanaged) out.push_back(d.name);
  return out;
}

std::optional<std::vector<ManagedDevice>> NetworkManagerBackend::managedDevices() {
  std::vector<ManagedDevice> out;
  for (const auto& d : impl_->devices()) {
    if (!d.managed || d.state <= kStateUnmanaged) continue;
    // A device of another type, such as a bridge, stays in the list with both flags false.
    out.push_back(ManagedDevice{d.name, d.type == kDeviceWifi, d.type == kDeviceEthernet});
  }
  return out;
}

std::optional<InterfaceState> NetworkManagerBackend::state(const std::string& name) {
  auto d = impl_->wifiDevice(name);
  if (!d) return std::nullopt;
  InterfaceState s;
  s.name = name;
  // Both are needed: the radio switch covers all interfaces, and a device in state 20 is not
  // usable even with the radio on.
  s.powerOn = impl_->radioOn() && d->state > kStateUnavailable;
  // From state 70 on the device has joined and is getting its address. The upper bound keeps out
  // the states of going down and of failure.
  s.serviceActive = s.powerOn && d->state >= kStateIpConfig && d->state <= kStateActivated;
  uint32_t caps = 0;
  impl_->property(d->path.c_str(), kWireless, "WirelessCapabilities", 'u', &caps);
  // The device tells its bands, not its channels, so each band stands for a fixed list. Without
  // the valid bit the bands are unknown and the list stays empty.
  if (caps & kCapFreqValid) {
    if (caps & kCapFreq2GHz)
      for (int ch = 1; ch <= 13; ++ch) s.supportedChannels.push_back(ch);
    if (caps & kCapFreq5GHz)
      for (int ch : {36, 40, 44, 48, 52, 56, 60, 64, 100, 104, 108, 112, 116, 120, 124, 128, 132, 136, 140, 144, 149,
                     153, 157, 161, 165})
        s.supportedChannels.push_back(ch);
  }
  // Read once and used twice, for the preferred networks and for finding the profile of an ad hoc
  // network further down.
  const auto profiles = impl_->readProfiles();
  // In the daemon's order. Two profiles of the same SSID make it appear twice.
  for (const auto& p : profiles)
    if (p.wifi() && !p.adHoc() && !p.ssid().empty()) s.preferredNetworks.push_back(p.ssid());
  if (!s.serviceActive) return s;

  std::string active;
  impl_->text(d->path.c_str(), kDevice, "ActiveConnection", active);
  // The access point in use: the device names it; older daemons only the active connection.
  std::string apPath;
  impl_->text(d->path.c_str(), kWireless, "ActiveAccessPoint", apPath);
  if ((apPath.empty() || apPath == "/") && !active.empty() && active != "/")
    impl_->text(active.c_str(), kActive, "SpecificObject", apPath);
  if (!apPath.empty() && apPath != "/") {
    auto ap = impl_->accessPoint(apPath);
    // An access point we leave out (a band we cannot place) is no usable current network:
    // read from its profile alone it would look open.
    if (!ap) return s;
    // All of this comes from the access point, so it describes what is on the air even where the
    // profile says something else.
    CurrentNetwork c;
    c.ssid = ap->network.ssid;
    c.bssid = ap->network.bssid;
    c.channel = ap->network.channel;
    c.security = securityInUse(ap->flags, ap->wpa, ap->rsn);
    c.ibss = ap->network.ibss;
    s.current = c;
    return s;
  }
  // A network of our own making (ad hoc) has no access point: its profile says what it is.
  std::string profilePath;
  // The way leads from the active connection to the path of its profile, and from there to the
  // settings already read.
  if (active.empty() || active == "/" || !impl_->text(active.c_str(), kActive, "Connection", profilePath)) return s;
  auto it = std::find_if(profiles.begin(), profiles.end(), [&](const Profile& p) { return p.path == profilePath; });
  // A profile that is not ad hoc but has no access point to show is probably between two, so it
  // yields no current network.
  if (it == profiles.end() || !it->adHoc()) return s;
  CurrentNetwork c;
  c.ssid = it->ssid();
  if (!isValidUtf8(c.ssid)) {
    logInfo("Wi-Fi: the current network's SSID " + shown(c.ssid) + " is left out");
    return s;
  }
  c.ibss = true;
  const auto& w = it->settings.at(kWifiSetting);
  // Numbers are kept as text, so "6" becomes 6, while "0" stands for no fixed channel and leaves
  // the field unset.
  if (w.count("channel") && w.at("channel") != "0") c.channel = std::atoi(w.at("channel").c_str());
  c.security = kSecurityNone;
  if (auto sec = it->settings.find(kSecuritySetting); sec != it->settings.end()) {
    auto km = sec->second.find("key-mgmt");
    // With "none" as key management a security group means WEP, the way startAdHoc() writes it.
    // Any other value, or none at all, reads as unknown, and a profile without the group is open.
    c.security = km != sec->second.end() && km->second == "none" ? kSecurityWEP : kSecurityUnknown;
  }
  s.current = c;
  return s;
}

Result<std::vector<Network>> NetworkManagerBackend::scan(const std::string& name, const std::string* ssid) {
  auto d = impl_->wifiDevice(name);
  if (!d) return makeError("no such Wi-Fi interface: " + name);
  if (!impl_->radioOn() || d->state <= kStateUnavailable) return makeError("Wi-Fi is off on " + name);
  int64_t before = 0;
  // Noted before the request, so that a scan which ends quickly still shows as a change.
  const bool hasLastScan = impl_->property(d->path.c_str(), kWireless, "LastScan", 'x', &before);
  auto asked = impl_->call(d->path.c_str(), kWireless, "RequestScan",
                           [&](sd_bus_message* m) {
                             // The options dictionary is empty for a general scan; with an SSID it
                             // has one entry, "ssids", holding a list of one byte array.
                             int r = sd_bus_message_open_container(m, 'a', "{sv}");
                             if (r >= 0 && ssid) {
                               // A hidden network answers only a scan that names it.
                               r = sd_bus_message_open_container(m, 'e', "sv");
                               if (r >= 0) r = sd_bus_message_append(m, "s", "ssids");
                               if (r >= 0) r = sd_bus_message_open_container(m, 'v', "aay");
                               if (r >= 0) r = sd_bus_message_open_container(m, 'a', "ay");
                               if (r >= 0) r = sd_bus_message_append_array(m, 'y', ssid->data(), ssid->size());
                               // Closed from the inside out: the list, the variant, then the
                               // entry. The dictionary itself is closed below in both cases.
                               if (r >= 0) r = sd_bus_message_close_container(m);
                               if (r >= 0) r = sd_bus_message_close_container(m);
                               if (r >= 0) r = sd_bus_message_close_container(m);
                             }
                             if (r >= 0) r = sd_bus_message_close_container(m);
                             return r;
                           },
                           [](sd_bus_message*) { return 0; });
  // A scan asked for too soon is refused; the list of the last one still stands.
  if (asked && hasLastScan) {
    // Running out of time is no error: the list as it stands is returned. If the property can no
    // longer be read the wait ends as well.
    const Duration deadline = deadlineAfter(impl_->settings.scanTimeout);
    int64_t last = before;
    while (last == before && now() < deadline) {
      sleepFor(impl_->settings.pollInterval);
      if (!impl_->property(d->path.c_str(), kWireless, "LastScan", 'x', &last)) break;
    }
  }
  std::vector<Network> out;
  // The name is compared byte for byte. There is one entry per access point, so a network with
  // several of them appears several times.
  for (auto& ap : impl_->accessPoints(*d))
    if (!ssid || ap.network.ssid == *ssid) out.push_back(std::move(ap.network));
  return out;
}

Status NetworkManagerBackend::associate(const std::string& name, const Network& network, const std::string* password,
                                        JoinKind kind) {
  // There are three ways from here. A set-up network gets a new volatile profile. A home network
  // uses its stored profile when no key or the same key is given. Otherwise a new profile is made,
  // volatile at first if another is already stored.
  auto d = impl_->wifiDevice(name);
  if (!d) return makeError("no such Wi-Fi interface: " + name);
  if (!impl_->radioOn()) return makeError("Wi-Fi is off on " + name);
  // The very access point, or one of the same name when its address is not known.
  std::optional<Impl::AccessPoint> target;
  for (auto& ap : impl_->accessPoints(*d)) {
    if (ap.network.ssid != network.ssid) continue;
    // Hardware addresses may be written in either case, so "AA:BB" and "aa:bb" must match.
    if (!network.bssid.empty() && !equalsCaseInsensitive(ap.network.bssid, network.bssid)) continue;
    target = std::move(ap);
    break;
  }
  if (!target) return makeError("the network " + shown(network.ssid) + " is not in range");
  // Decided by what the access point offers now, not by the securities in the caller's Network,
  // which may come from an older scan.
  auto security = joinSecurity(target->flags, target->wpa, target->rsn, password, network.ssid);
  if (!security) return security.error();

  std::vector<SettingOut> s{
      {"connection", "type", 's', kWifiSetting},
      {kWifiSetting, "ssid", 'y', network.ssid},
      {kWifiSetting, "mode", 's', "infrastructure"},
  };
  // The profile's name has to be text, while the SSID above goes as bytes; for other SSIDs the
  // name is left out.
  if (isValidUtf8(network.ssid)) s.push_back({"connection", "id", 's', network.ssid});
  // A set-up network is not one to come back to.
  if (kind == JoinKind::SetupNetwork) s.push_back({"connection", "autoconnect", 'b', {}, 0});
  s.insert(s.end(), security->settings.begin(), security->settings.end());
  // False for an open network even when a password is passed, so its stored profile is still
  // reused.
  const bool keyGiven = security->needsPassword && password;

  std::string profile, active;
  if (kind == JoinKind::SetupNetwork) {
    // A set-up join never looks at stored profiles, so no key can come from there.
    if (security->needsPassword && !password) return makeError("the network " + shown(network.ssid) + " needs a password");
    auto st = impl_->addAndActivate(s, d->path, target->path, true, profile, active);
    if (!st) return st;
    // Recorded before the wait, so that forgetSetupNetworks() can remove the profile even while
    // the join is still in progress.
    impl_->trackSetup(profile);
    st = impl_->waitActive(active, d->path);
    if (!st) {
      // The connection goes first, then its profile. The entry leaves the list last, so that until
      // then the profile is still known as one to delete.
      impl_->deactivate(active);
      impl_->forget(profile);
      impl_->untrackSetup(profile);
    }
    return st;
  }

  // A copy of its own, which stored points into. It has to live to the end of the function:
  // addAndActivate() drops the thread's kept reading, yet the old path is needed again at the end.
  const auto profiles = impl_->readProfiles();
  const Profile* stored = nullptr;
  for (const Profile* p : Impl::profilesFor(profiles, network.ssid, false))
    if (!impl_->isSetup(p->path)) {
      stored = p;
      break;
    }
  // A stored key that cannot be read compares unequal, so the given one is tried on a new profile
  // as if it were different.
  if (stored && (!keyGiven || impl_->storedSecret(stored->path) == *password)) {
    // The network's own profile, with what it keeps (its key among it).
    auto st = impl_->activate(stored->path, d->path, target->path, active);
    if (!st) return st;
    st = impl_->waitActive(active, d->path);
    // Only the connection is undone; the stored profile stays, as the network may just have been
    // out of reach.
    if (!st) impl_->deactivate(active);
    return st;
  }
  if (!stored && security->needsPassword && !password)
    return makeError("the network " + shown(network.ssid) + " needs a password");
  // A new key is tried on a profile of its own that the daemon drops if the join fails, so a
  // mistyped password never overwrites a key that works.
  auto st = impl_->addAndActivate(s, d->path, target->path, stored != nullptr, profile, active);
  if (!st) return st;
  st = impl_->waitActive(active, d->path);
  if (!st) {
    impl_->deactivate(active);
    // Needed above all when nothing was stored before: that profile is a lasting one and would
    // stay behind with the wrong key.
    impl_->forget(profile);
    return st;
  }
  if (stored) {
    // It worked: the tried profile becomes the stored one, the old one goes.
    auto saved = impl_->call(profile.c_str(), kConnection, "Update2",
                             [&](sd_bus_message* m) {
                               // The settings are sent whole, key included, because an update
                               // replaces everything the profile says.
                               int r = appendSettings(m, s);
                               if (r >= 0) r = sd_bus_message_append(m, "u", kUpdateToDisk);
                               if (r >= 0) r = sd_bus_message_append(m, "a{sv}", 0);
                               return r;
                             },
                             [](sd_bus_message*) { return 0; });
    // The old profile is deleted only after the new one is on disk, so a working key is stored at
    // every moment. If saving fails the join still stands and counts as a success, on the volatile
    // profile.
    if (saved) impl_->forget(stored->path);
    else logInfo("Wi-Fi: the new key of " + shown(network.ssid) + " was not stored: " + saved.error().message);
  }
  return okStatus();
}

Status NetworkManagerBackend::disassociate(const std::string& name) {
  auto d = impl_->wifiDevice(name);
  if (!d) return makeError("no such Wi-Fi interface: " + name);
  std::string active;
  impl_->text(d->path.c_str(), kDevice, "ActiveConnection", active);
  // Nothing to leave is a success, so this can be called repeatedly.
  if (active.empty() || active == "/") return okStatus();
  // Disconnect, not DeactivateConnection: it keeps the daemon from autoconnecting the device
  // to another stored network while a set-up waits for the address to go.
  return impl_->call(d->path.c_str(), kDevice, "Disconnect", [](sd_bus_message*) { return 0; },
                     [](sd_bus_message*) { return 0; });
}

Status NetworkManagerBackend::startAdHoc(const std::string& name, const std::string& ssid, int channel,
                                         const std::string* password) {
  auto d = impl_->wifiDevice(name);
  if (!d) return makeError("no such Wi-Fi interface: " + name);
  if (!impl_->radioOn()) return makeError("Wi-Fi is off on " + name);
  // 32 bytes is the longest SSID that Wi-Fi allows. The limit is on bytes, not characters.
  if (ssid.empty() || ssid.size() > 32) return makeError("an ad hoc network needs a name of 1 to 32 bytes");
  std::vector<SettingOut> s{
      {"connection", "type", 's', kWifiSetting},
      {"connection", "autoconnect", 'b', {}, 0},
      {kWifiSetting, "ssid", 'y', ssid},
      {kWifiSetting, "mode", 's', "adhoc"},
      {"ipv4", "method", 's', "link-local"},
  };
  if (isValidUtf8(ssid)) s.push_back({"connection", "id", 's', ssid});
  // The band must match the channel: 6 gives "bg" and 36 gives "a". With 0 or less neither is set,
  // and the choice is left to the daemon.
  if (auto ch = channel; ch > 0 && ch <= 14) {
    s.push_back({kWifiSetting, "band", 's', "bg"});
    s.push_back({kWifiSetting, "channel", 'u', {}, static_cast<uint32_t>(ch)});
  } else if (ch > 14) {
    s.push_back({kWifiSetting, "band", 's', "a"});
    s.push_back({kWifiSetting, "channel", 'u', {}, static_cast<uint32_t>(ch)});
  }
  // A password makes it a WEP network, for which "none" is the key management; without one it is
  // open.
  if (password) {
    s.push_back({kSecuritySetting, "key-mgmt", 's', "none"});
    s.push_back({kSecuritySetting, "wep-key-type", 'u', {}, wepKeyType(*password)});
    s.push_back({kSecuritySetting, "wep-key0", 's', *password});
  }
  // Volatile: a set-up network is not one to come back to, and it goes when it goes down.
  std::string profile, active;
  // There is no access point to name, hence "/".
  auto st = impl_->addAndActivate(s, d->path, "/", true, profile, active);
  if (!st) return st;
  impl_->trackSetup(profile);
  st = impl_->waitActive(active, d->path);
  // Undone in the same order as a failed set-up join.
  if (!st) {
    impl_->deactivate(active);
    impl_->forget(profile);
    impl_->untrackSetup(profile);
  }
  return st;
}

void NetworkManagerBackend::forgetSetupNetworks() {
  std::vector<std::string> profiles;
  {
    std::lock_guard lock(impl_->setupMutex);
    // Taking the whole list under the lock means that two calls at once do not delete the same
    // profile twice, and that the deletions run without the lock.
    profiles.swap(impl_->setupProfiles);
  }
  // A volatile profile the daemon dropped already answers an error here; that is fine.
  for (const auto& p : profiles) impl_->forget(p);
}

Status NetworkManagerBackend::setPower(const std::string& name, bool on) {
  // The name is only checked: the switch below is the daemon's one for all Wi-Fi devices, so the
  // other interfaces follow it too.
  if (!impl_->wifiDevice(name)) return makeError("no such Wi-Fi interface: " + name);
  return impl_->call("/org/freedesktop/NetworkManager", "org.freedesktop.DBus.Properties", "Set",
                     [&](sd_bus_message* m) {
                       return sd_bus_message_append(m, "ssv", kManager, "WirelessEnabled", "b", static_cast<int>(on));
                     },
                     [](sd_bus_message*) { return 0; });
}

// Ad hoc profiles are searched as well, which associate() does not do.
Result<std::string> NetworkManagerBackend::savedPassword(std::string_view ssid) {
  const auto all = impl_->readProfiles();
  auto profiles = Impl::profilesFor(all, ssid, true);
  if (profiles.empty()) return makeError("no password", kKeychainItemNotFound);
  // One unreadable profile does not end the search; another of the same SSID may still give its
  // key.
  bool refused = false;
  for (const Profile* p : profiles)
    if (auto secret = impl_->storedSecret(p->path, &refused); secret && !secret->empty()) return *secret;
  // Reported ahead of "not found", so the caller can tell a key it may not read from a key that is
  // not there.
  if (refused) return makeError("the stored secrets of the network cannot be read", EACCES);
  return makeError("no password", kKeychainItemNotFound);
}

// Reads nothing yet; the first question in the scope does.
StoredProfilesOnce::StoredProfilesOnce() { ++tReading.depth; }

StoredProfilesOnce::~StoredProfilesOnce() {
  // The end of an inner scope, say from 2 to 1, keeps the reading for the outer one. Only the last
  // one drops it, and the next scope then starts fresh.
  if (--tReading.depth == 0) {
    tReading.profiles.reset();
    tReading.owner = nullptr;
  }
}

}  // namespace plat::wifi
