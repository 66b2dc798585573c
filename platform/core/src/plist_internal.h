// Pieces shared by the property-list reader and writer.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace plat::detail {

// Messages are built by appending: g++ 12 at -O3 warns falsely (-Wrestrict) on some
// "literal" + std::string chains.
inline std::string concat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out.append(p);
  return out;
}

// "YYYY-MM-DDTHH:MM:SSZ" (whole seconds, rounded down) into out; 0 when the date
// cannot be written (not finite, or outside years -9999..9999).
size_t formatPlistDate(double secondsSince2001, char out[32]);
// "YYYY-MM-DDTHH:MM:SS[.fff]Z" to seconds since 2001; nullopt when malformed.
std::optional<double> parsePlistDate(std::string_view text);

// Base64 lines as the standard writer lays them out inside <data>.
void appendBase64Lines(std::string& out, std::string_view bytes, size_t indent);
// Base64 with any whitespace between characters; nullopt on any other character,
// misplaced padding or a dangling sextet.
std::optional<std::string> decodeBase64(std::string_view text);

}  // namespace plat::detail
