// Text encodings the system meets besides UTF-8.
#pragma once

#include "plat/api.h"

#include <optional>
#include <string>
#include <string_view>

namespace plat {

// Mac Roman <-> UTF-8. 0xDB maps to U+20AC (euro sign), the mapping of Mac OS 8.5 and later.
std::string macRomanToUtf8(std::string_view macRoman);
// nullopt when a character has no Mac Roman form.
std::optional<std::string> utf8ToMacRoman(std::string_view utf8);

bool isValidUtf8(std::string_view s);
// UTF-16 (with or without BOM; big-endian when none) to UTF-8; nullopt on unpaired surrogates or odd length.
std::optional<std::string> utf16ToUtf8(std::string_view bytes, bool bigEndianDefault = true);

}  // namespace plat
