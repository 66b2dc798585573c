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

}  // namespace plat
