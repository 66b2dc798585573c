// Property-list reader on arbitrary bytes; whatever it accepts must write, read back and
// write again to the same text, and a deep copy must equal the round trip.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "plat/plist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const plat::PlistLimits limits{.maxBytes = 1u << 20, .maxDepth = 64};
  auto v = plat::parsePlist(in, plat::Mutability::Immutable, limits);
  if (!v) return 0;
  auto xml = plat::writePlist(*v);
  if (!xml) __builtin_trap();  // everything read is writable
  auto again = plat::parsePlist(*xml, plat::Mutability::Mutable);
  if (!again) __builtin_trap();
  auto xml2 = plat::writePlist(*again);
  if (!xml2 || *xml2 != *xml) __builtin_trap();
  if (!(v->deepCopy(plat::Mutability::Mutable) == *again)) __builtin_trap();  // a copy is a round trip
  return 0;
}
