/*
 * Turns the system's version text into one comparable number and caches it for the process.
 */
#include "kxsf/os_version.h"

#include <atomic>

#include "plat/system.h"

namespace {
std::atomic<int> g_osVersion{0};
}

int KXSFParseOSVersion(std::string_view text) {
  // The system's C-string conversion into a 32-byte buffer fails on longer text.
  if (text.size() < 3 || text.size() >= 32) return 0;
  int parts[3] = {0, 0, 0};
  int digits[3] = {0, 0, 0};
  int part = 0;
  for (char c : text) {
    if (c == ' ' || c == '\t') continue;
    if (c >= '0' && c <= '9') {
      // The major part may have four digits and the others two, so the result fits an int and
      // minor parts cannot spill over: 10.15.7 gives 101507.
      int limit = part == 0 ? 4 : 2;
      if (digits[part] >= limit) return 0;
      parts[part] = parts[part] * 10 + (c - '0');
      ++digits[part];
    } else if (c == '.') {
      if (digits[part] == 0 || part >= 2) return 0;
      ++part;
    } else {
      return 0;
    }
  }
  // At least two parts are needed, and the last must have a digit: "10.6" passes and "10." fails.
  if (part < 1 || digits[part] == 0) return 0;
  return parts[0] * 10000 + parts[1] * 100 + parts[2];
}

int OSVersion() {
  int cached = g_osVersion.load(std::memory_order_acquire);
  // Zero marks an empty cache. Failed parsing also gives zero, so the fallback replaces it before
  // the store.
  if (cached != 0) return cached;
  int v = 0;
  if (auto text = plat::productVersionText()) v = KXSFParseOSVersion(*text);
  if (v == 0) v = kKXSFOSVersionFallback;
  g_osVersion.store(v, std::memory_order_release);
  return v;
}

void KXSFResetOSVersionForTesting() { g_osVersion.store(0, std::memory_order_release); }
