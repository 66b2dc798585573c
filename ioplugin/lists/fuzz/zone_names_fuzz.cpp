// A zone-list buffer as the router's names fill it: any bytes in the 33-byte slots give a list
// of text names, never a read past the last slot.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "ioplex/lists/builders.h"
#include "plat/text_encoding.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const long count = static_cast<long>(size / 33);
  // An exact copy, so the sanitizer sees a read beyond the slots.
  std::vector<unsigned char> zones(data, data + count * 33);
  const plat::Value names = DecodeAppleTalkZoneNames(zones.empty() ? nullptr : zones.data(), count);
  if (count == 0) return 0;
  if (names.kind() != plat::ValueKind::Array) return 0;
  if (static_cast<long>(names.size()) > count) std::abort();
  for (size_t i = 0; i < names.size(); ++i) {
    const plat::Value n = names.at(i);
    if (n.kind() != plat::ValueKind::String || !plat::isValidUtf8(n.str())) std::abort();
  }
  return 0;
}
