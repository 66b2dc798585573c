/*
 * Turns a hardware type, given as hexadecimal text, into set-up network names, name prefixes and a
 * passphrase, and recognises such names and reads single characters out of them. The text is
 * scanned into a 32-bit number, which is then printed into a pattern or into the passphrase's last
 * digits. Name lengths and positions are counted in UTF-16 units, while prefixes are compared byte
 * by byte. The passphrase setting is the only shared state and is reached under one mutex. Bad
 * input gives false or an empty Value.
 */
#include "kxsf/ssid.h"

#include <cstdio>
#include <mutex>
#include <optional>
#include <vector>

#include "plat/plist.h"
#include "plat/system.h"

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// UTF-16 units of UTF-8 text, so lengths and positions count as the system's strings do.
std::vector<uint32_t> utf16Units(std::string_view s) {
  std::vector<uint32_t> out;
  size_t i = 0;
  while (i < s.size()) {
    // Plain char may be signed, so without the cast a byte such as 0xC3 could be negative and fail
    // the range tests and shifts below.
    unsigned char c = static_cast<unsigned char>(s[i]);
    uint32_t cp = 0xFFFD;
    // The lead byte's high bits give the sequence length: 0xC3 >> 5 is 6, so two bytes. A stray
    // continuation byte counts as one and becomes U+FFFD.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    if (n == 1) {
      cp = c < 0x80 ? c : 0xFFFD;
    } else if (i + n <= s.size()) {
      // The mask keeps the lead byte's payload bits, 0x1F for two bytes. C3 A9 gives 3, then (3 <<
      // 6) | 0x29 = 0xE9.
      cp = c & (0x7F >> n);
      for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    } else {
      // A sequence cut off by the end of the text takes all remaining bytes as a single U+FFFD,
      // which ends the loop.
      n = s.size() - i;
    }
    i += n;
    if (cp >= 0x10000 && cp <= 0x10FFFF) {
      // Splits into a surrogate pair, so the character counts as two units: U+1F600 leaves 0xF600,
      // giving 0xD83D and 0xDE00.
      cp -= 0x10000;
      out.push_back(0xD800 + (cp >> 10));
      out.push_back(0xDC00 + (cp & 0x3FF));
    } else {
      out.push_back(cp);
    }
  }
  return out;
}

std::string oneCharacter(uint32_t unit) {
  if (unit >= 0xD800 && unit <= 0xDFFF) unit = 0xFFFD;  // a lone half is not a character
  std::string out;
  if (unit < 0x80) {
    out += static_cast<char>(unit);
  } else if (unit < 0x800) {
    out += static_cast<char>(0xC0 | (unit >> 6));
    out += static_cast<char>(0x80 | (unit & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (unit >> 12));
    out += static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (unit & 0x3F));
  }
  return out;
}

// substr shortens the range when the text is shorter than the prefix, so a short text compares
// unequal instead of throwing. An empty prefix matches any string.
bool hasPrefix(const plat::Value& s, std::string_view prefix) {
  return s.kind() == plat::ValueKind::String && s.str().substr(0, prefix.size()) == prefix;
}

// Fills a pattern holding exactly one "%.Nx" (N at most 8); anything else is refused, so a
// pattern can never read arguments that are not there.
std::optional<std::string> fillPattern(const char* pattern, uint32_t value) {
  std::string_view p(pattern);
  size_t pct = p.find('%');
  if (pct == std::string_view::npos || p.find('%', pct + 1) != std::string_view::npos) return std::nullopt;
  // The length test comes first because the others index up to three characters past the percent
  // sign.
  if (pct + 4 > p.size() || p[pct + 1] != '.' || p[pct + 2] < '0' || p[pct + 2] > '8' || p[pct + 3] != 'x')
    return std::nullopt;
  char digits[32];
  // The precision is a minimum width, not a limit: 0x1A2B with N = 8 prints 00001a2b, and with N =
  // 2 still prints 1a2b.
  std::snprintf(digits, sizeof digits, "%.*x", p[pct + 2] - '0', value);
  return std::string(p.substr(0, pct)) + digits + std::string(p.substr(pct + 4));
}

struct PassphraseSetting {
  std::string fixedPart;
  std::string digitOrder;
  bool set = false;
};
std::mutex& settingMutex() {
  static std::mutex m;
  return m;
}
// Callers hold settingMutex() for as long as they use the reference.
PassphraseSetting& setting() {
  static PassphraseSetting s;
  return s;
}

// A setting made in the process wins over the preferences file. The file's values are not kept, so
// the file is read again on each call until a setting is made.
std::optional<PassphraseSetting> passphraseSetting() {
  {
    std::lock_guard lock(settingMutex());
    if (setting().set) return setting();
  }
  auto file = plat::readPlistFile(plat::resolvePath("/Library/Preferences/com.orvek.KXSF.plist"));
  if (!file) return std::nullopt;
  PassphraseSetting s;
  s.fixedPart = std::string(file->get("WAC2PassphraseFixedPart").str());
  s.digitOrder = std::string(file->get("WAC2PassphraseDigitOrder").str());
  s.set = true;
  return s;
}

}  // namespace

size_t KXSFSSID_CharacterLength(std::string_view utf8) { return utf16Units(utf8).size(); }

// Skips leading blanks and an optional 0x, then reads up to the first character that is not a hex
// digit: " 0x1A2B-z" gives 0x1A2B. *out is written only on success.
bool KXSFSSID_ScanHardwareType(const plat::Value& hwType, uint32_t* out) {
  if (hwType.kind() != plat::ValueKind::String) return false;
  std::string_view s = hwType.str();
  size_t i = 0;
  while (i < s.size() && isBlank(s[i])) ++i;
  // The prefix is skipped only when a hex digit follows it; a bare "0x" therefore scans as the
  // digit 0.
  if (i + 2 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X') && hexDigit(s[i + 2]) >= 0)
    i += 2;
  uint64_t v = 0;
  size_t digits = 0;
  for (; i < s.size() && hexDigit(s[i]) >= 0; ++i, ++digits) {
    v = v * 16 + static_cast<uint64_t>(hexDigit(s[i]));
    // Resetting to 2^32 keeps the next multiplication far from 64-bit overflow while the value
    // stays above the limit, so longer input ends as 0xFFFFFFFF.
    if (v > 0xFFFFFFFFull) v = 0x100000000ull;  // stays saturated
  }
  if (digits == 0) return false;
  *out = v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(v);
  return true;
}

plat::Value KXSFSSID_MakeSetupSSIDString(const plat::Value& hwType, const char* pattern) {
  uint32_t n = 0;
  if (!pattern || !KXSFSSID_ScanHardwareType(hwType, &n)) return {};
  auto filled = fillPattern(pattern, n);
  if (!filled) return {};
  return plat::Value::string(*filled);
}

plat::Value KXSFSSID_SSIDPrefixArrayForWAC2WithHWType(const plat::Value& hwType) {
  plat::Value longPrefix = KXSFSSID_MakeSetupSSIDString(hwType, kKXSFSSIDWAC2LongPattern);
  plat::Value shortPrefix = KXSFSSID_MakeSetupSSIDString(hwType, kKXSFSSIDWAC2ShortPattern);
  if (!longPrefix || !shortPrefix) return {};
  return plat::Value::array({longPrefix, shortPrefix});
}

bool KXSFSSID_IsValidWAC2SSIDString(const plat::Value& ssid, const plat::Value& hwType) {
  if (ssid.kind() != plat::ValueKind::String || ssid.str().empty()) return false;
  if (hwType.kind() != plat::ValueKind::String || hwType.str().empty()) return false;
  size_t len = KXSFSSID_CharacterLength(ssid.str());
  if (len != kKXSFSSIDWAC2LongLength && len != kKXSFSSIDWAC2ShortLength) return false;
  plat::Value prefixes = KXSFSSID_SSIDPrefixArrayForWAC2WithHWType(hwType);
  for (const auto& p : prefixes.items())
    if (hasPrefix(ssid, p.str())) return true;
  return false;
}

// The length alone selects the layout; the header is not examined. In DIRECT-orvek-1a2b-0-110,
// positions 18, 20, 21 and 22 hold 0, 1, 1 and 0.
plat::Value KXSFSSID_ParseWAC2SSID(const plat::Value& ssid) {
  if (ssid.kind() != plat::ValueKind::String) return {};
  auto units = utf16Units(ssid.str());
  plat::Value out = plat::Value::dictionary();
  // The index is unchecked, so put may be called only after the length has been matched.
  auto put = [&](const char* key, size_t pos) { out.set(key, plat::Value::string(oneCharacter(units[pos]))); };
  if (units.size() == kKXSFSSIDWAC2LongLength) {
    put("WiFiDirectIs5GHz", 28);
  } else if (units.size() == kKXSFSSIDWAC2ShortLength) {
    put("SSIDFormatVersion", 18);
    put("WiFiDirectIs5GHz", 20);
    put("PrinterSupport5GHz", 21);
    put("PrinterSupportWPA3", 22);
  } else {
    return {};
  }
  return out;
}

bool KXSFSSID_Is5GHzTempWAC2SSID(const plat::Value& ssid) {
  if (ssid.kind() != plat::ValueKind::String) return false;
  auto units = utf16Units(ssid.str());
  if (units.size() == kKXSFSSIDWAC2LongLength && hasPrefix(ssid, kKXSFSSIDWAC2LongHeader))
    return units[28] == '1';
  if (units.size() == kKXSFSSIDWAC2ShortLength && hasPrefix(ssid, kKXSFSSIDWAC2ShortHeader))
    return units[20] == '1';
  return false;
}

plat::Value KXSFSSID_SSIDForCablelessSetupWithHWType(const plat::Value& hwType) {
  plat::Value name = KXSFSSID_MakeSetupSSIDString(hwType, kKXSFSSIDCablelessPattern);
  if (!name) return {};
  return plat::Value::data(name.str());
}

plat::Value KXSFSSID_PasswordForWAC2SetupWithHWType(const plat::Value& hwType) {
  uint32_t n = 0;
  if (!KXSFSSID_ScanHardwareType(hwType, &n)) return {};
  auto s = passphraseSetting();
  if (!s || s->fixedPart.size() != 12 || s->digitOrder.size() != 4) return {};
  char hex[16];
  std::snprintf(hex, sizeof hex, "%.4x", n);
  std::string_view digits(hex);
  // Padding guarantees at least four digits, so the subtraction cannot wrap; longer numbers keep
  // their last four, 0x12345 giving 2345.
  digits = digits.substr(digits.size() - 4);
  std::string out = s->fixedPart;
  // Each character is an index into the four digits: for 1a2b, an order of 3210 appends b2a1. Any
  // other character gives up the whole passphrase.
  for (char c : s->digitOrder) {
    if (c < '0' || c > '3') return {};
    out += digits[static_cast<size_t>(c - '0')];
  }
  return plat::Value::string(out);
}

// Lengths are not checked here but when a passphrase is made. Even empty strings count as set and
// keep the file from being read.
void KXSFSSID_SetWAC2PassphraseSetting(std::string fixedPart, std::string digitOrder) {
  std::lock_guard lock(settingMutex());
  setting() = PassphraseSetting{std::move(fixedPart), std::move(digitOrder), true};
}

void KXSFSSID_ClearWAC2PassphraseSetting() {
  std::lock_guard lock(settingMutex());
  setting() = PassphraseSetting{};
}

bool KXSFSSID_HasDirectHeaderSSID(const plat::Value& ssid) { return hasPrefix(ssid, kKXSFSSIDDirectHeader); }

// Unlike the check by hardware type, this pairs length with header: a name of the long length
// needs a matching prefix that itself starts with the long header, and likewise for the short one.
bool KXSFSSID_IsValidWAC2SSIDArray(const plat::Value& ssid, const plat::Value& prefixes) {
  if (ssid.kind() != plat::ValueKind::String) return false;
  size_t len = KXSFSSID_CharacterLength(ssid.str());
  for (const auto& p : prefixes.items()) {
    if (p.kind() != plat::ValueKind::String || !hasPrefix(ssid, p.str())) continue;
    if (len == kKXSFSSIDWAC2LongLength && hasPrefix(p, kKXSFSSIDWAC2LongHeader)) return true;
    if (len == kKXSFSSIDWAC2ShortLength && hasPrefix(p, kKXSFSSIDWAC2ShortHeader)) return true;
  }
  return false;
}
