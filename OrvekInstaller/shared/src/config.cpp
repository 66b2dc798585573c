/*
 * Turns settings of loosely typed origin into integers and strings. The info helpers go through
 * infoValue, which reads the main bundle afresh on each call and gives a null value when there is
 * no main bundle. Number parsing is lenient: leading blanks and a sign are accepted, parsing stops
 * at the first non-digit, and text without digits reads 0.
 */
#include "ov/wizard/config.h"

#include <cctype>
#include <limits>

namespace ov {

int64_t integerOfText(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  int64_t v = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    int digit = text[i] - '0';
    // Saturate rather than overflow on absurd settings.
    if (v > (std::numeric_limits<int64_t>::max() - digit) / 10) return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    // The check above keeps v within range here, so negating it at the end cannot overflow.
    v = v * 10 + digit;
  }
  return negative ? -v : v;
}

std::optional<int64_t> integerOfValue(const plat::Value& v) {
  switch (v.kind()) {
    case plat::ValueKind::String: return integerOfText(v.str());
    case plat::ValueKind::Integer: return *v.asInteger();
    case plat::ValueKind::Real: {
      double d = *v.asReal();
      // Written as a negated range test so that NaN also lands here; casting such values to
      // int64_t would be undefined.
      if (!(d > -9.2e18 && d < 9.2e18)) return 0;
      return static_cast<int64_t>(d);
    }
    case plat::ValueKind::Bool: return *v.asBool() ? 1 : 0;
    default: return std::nullopt;
  }
}

plat::Value infoValue(std::string_view key) {
  auto b = plat::Bundle::main();
  return b ? b->objectForInfoKey(key) : plat::Value();
}

bool infoHas(std::string_view key) { return !infoValue(key).isNull(); }

std::string infoString(std::string_view key) {
  plat::Value v = infoValue(key);
  if (v.kind() == plat::ValueKind::String) return std::string(v.str());
  if (auto i = v.asInteger()) return std::to_string(*i);
  return {};
}

int64_t infoInteger(std::string_view key, int64_t absent) {
  plat::Value v = infoValue(key);
  if (v.isNull()) return absent;
  // The absent value is for a missing key alone; a present value of another kind, such as a
  // dictionary, reads 0.
  return integerOfValue(v).value_or(0);
}

std::string localized(std::string_view key) {
  auto b = plat::Bundle::main();
  return b ? b->localizedString(key, "") : std::string();
}

}  // namespace ov
