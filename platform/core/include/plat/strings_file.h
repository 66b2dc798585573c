// .strings files: "key" = "value"; pairs, with /* */ and // comments, \" \\ \n \t \r \Uxxxx
// escapes, bare-word keys and "key"; (value = key). UTF-8, or UTF-16 with a BOM.
#pragma once

#include "plat/api.h"

#include <map>
#include <string>
#include <string_view>

#include "plat/result.h"

namespace plat {

using StringTable = std::map<std::string, std::string, std::less<>>;

Result<StringTable> parseStrings(std::string_view bytes);
Result<StringTable> readStringsFile(const std::string& path);

}  // namespace plat
