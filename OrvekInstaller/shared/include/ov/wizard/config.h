// Reading the application's settings the way every part of the wizard does: an integer
// setting is the integer of its string or number (absent: a default), a flag keeps the
// integer's lowest 8 bits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "plat/api.h"
#include "plat/bundle.h"
#include "plat/value.h"

namespace ov {

// The leading integer of a text: blanks, a sign, digits; 0 when there is none.
PLAT_API int64_t integerOfText(std::string_view text);
// Integer of a string, number or boolean value; nullopt for null and other kinds.
PLAT_API std::optional<int64_t> integerOfValue(const plat::Value& v);
inline uint8_t flagOf(int64_t v) { return static_cast<uint8_t>(v & 0xff); }

// The main bundle's Info.plist with the localized overlay.
PLAT_API plat::Value infoValue(std::string_view key);
PLAT_API bool infoHas(std::string_view key);
PLAT_API std::string infoString(std::string_view key);  // a number as its decimal text
PLAT_API int64_t infoInteger(std::string_view key, int64_t absent = 0);
// The main bundle's localized string (default table, empty default).
PLAT_API std::string localized(std::string_view key);

}  // namespace ov
