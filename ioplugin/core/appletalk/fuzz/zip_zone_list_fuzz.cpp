// Zone-list replies from the router, one after another as the list grows: each name taken
// is 1 + at most 32 bytes, and the packed total never passes its limit.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "ioplex/appletalk/nbp_endpoint.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Each reply: its announced count (two bytes), its length (one byte), then its bytes.
  constexpr size_t kLimit = 600;
  std::vector<std::vector<uint8_t>> names;
  size_t used = 0, at = 0;
  while (at + 3 <= size) {
    const uint16_t announced = static_cast<uint16_t>((data[at] << 8) | data[at + 1]);
    const size_t length = std::min<size_t>(data[at + 2], size - at - 3);
    const std::vector<uint8_t> reply(data + at + 3, data + at + 3 + length);
    at += 3 + length;
    const size_t before = names.size();
    const bool more = ReadZIPZoneNames(reply.data(), static_cast<long>(reply.size()), announced, kLimit, names, used);
    if (names.size() - before > announced) std::abort();
    if (!more) break;
  }
  size_t total = 0;
  for (const auto& n : names) {
    if (n.empty() || n[0] > 32 || n.size() != n[0] + 1u) std::abort();
    total += n.size();
  }
  if (total != used || used > kLimit) std::abort();
  return 0;
}
