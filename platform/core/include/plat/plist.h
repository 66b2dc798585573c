// XML property lists: read with expat (no entities, no DTD loading, bounded size and depth),
// written in the standard layout with the standard header and a tab indent.
#pragma once

#include "plat/api.h"

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "plat/result.h"
#include "plat/value.h"

namespace plat {

struct PlistLimits {
  size_t maxBytes = 64u << 20;  // input size
  size_t maxDepth = 256;        // nesting of arrays and dictionaries
};

// Parses an XML property list. Containers and strings get the mutability asked for.
// Errors name the line and what was wrong ("line 3: <integer> holds 'x'").
Result<Value> parsePlist(std::string_view xml, Mutability m = Mutability::Immutable,
                         const PlistLimits& limits = {});
Result<Value> readPlistFile(const std::string& path, Mutability m = Mutability::Immutable,
                            const PlistLimits& limits = {});

// Serialises a value; UUIDs are written as strings; nulls cannot be written (error).
Result<std::string> writePlist(const Value& v);
Status writePlistFile(const std::string& path, const Value& v);  // atomic replace

// Text from a device or the network made fit for display and for the writer above, by one
// rule: each byte that does not begin a valid UTF-8 character becomes U+FFFD; control
// characters (U+0000-U+001F, U+007F-U+009F), the line and paragraph separators U+2028 and
// U+2029, and U+FFFE and U+FFFF are dropped; the result is cut to at most maxBytes on a
// character boundary. Text that already follows the rule comes back unchanged.
std::string cleanDisplayText(std::string_view text, size_t maxBytes = std::string_view::npos);
// True when cleanDisplayText would leave the text as it is.
bool isCleanDisplayText(std::string_view text);
// True when the writer can carry the text unchanged: valid UTF-8 and no character XML cannot
// hold (tab, line feed and carriage return are allowed). Identifying strings, which must not
// change, are checked with this.
bool isPlistText(std::string_view text);

}  // namespace plat
