/*
 * Turns the system's version text into one comparable number and caches it. OSVersion calls
 * InitializeOSVersion on first use, which fetches the text and passes it to ParseOSVersionText.
 * Text that is missing or malformed gives a fixed fallback, so callers get a usable number.
 */
#include "ioplex/os_version.h"

#include <atomic>

#include "ioplex/cf_helpers.h"
#include "ioplex/ticks.h"
#include "plat/system.h"
#include "plat/text_encoding.h"

namespace {

constexpr int32_t kFallbackVersion = 100900;
// Zero means not yet determined; the parser cannot produce it, because a major number of 0 falls
// back.
std::atomic<int32_t> cachedVersion{0};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// One or two digits at text[pos]; advances pos.
bool readNumber(std::string_view text, size_t& pos, int32_t& out) {
  size_t n = 0;
  out = 0;
  while (pos < text.size() && n < 2 && isDigit(text[pos])) {
    out = out * 10 + (text[pos] - '0');
    ++pos;
    ++n;
  }
  return n > 0;
}

}  // namespace

// Packs two digits per field: "10.15.7" gives 101507 and "10.9" gives 100900. The limit of two
// digits keeps minor and patch from spilling into the next field.
int32_t ParseOSVersionText(std::string_view text) {
  if (text.size() < 4 || text.size() > 8) return kFallbackVersion;
  if (!isDigit(text[0]) || !isDigit(text[1]) || text[2] != '.') return kFallbackVersion;
  const int32_t major = (text[0] - '0') * 10 + (text[1] - '0');
  if (major <= 0) return kFallbackVersion;
  size_t pos = 3;
  int32_t minor = 0;
  if (!readNumber(text, pos, minor)) return kFallbackVersion;
  int32_t patch = 0;
  if (pos < text.size()) {
    if (text[pos] != '.') return kFallbackVersion;
    ++pos;
    if (!readNumber(text, pos, patch)) return kFallbackVersion;
    if (pos < text.size()) {
      // Only a '.' that ends the text may follow the patch number.
      if (text[pos] != '.' || pos + 1 != text.size()) return kFallbackVersion;
    }
  }
  return major * 10000 + minor * 100 + patch;
}

int32_t InitializeOSVersion() {
  auto text = plat::productVersionText();
  if (!text) return kFallbackVersion;
  auto macRoman = plat::utf8ToMacRoman(*text);
  if (!macRoman || macRoman->size() > 14) return kFallbackVersion;
  return ParseOSVersionText(*macRoman);
}

int32_t OSVersion() {
  int32_t v = cachedVersion.load(std::memory_order_acquire);
  if (v == 0) {
    v = InitializeOSVersion();
    cachedVersion.store(v, std::memory_order_release);  // concurrent first calls store the same value
  }
  return v;
}

// Fills the cached version and the function table early, so later callers find them ready.
void InitializePatchCarbonCore() {
  OSVersion();
  XTickCount();
  InitializeDeprecatedCoreFoundation();
}

void ResetOSVersionCacheForTesting() { cachedVersion.store(0, std::memory_order_release); }
