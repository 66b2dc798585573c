// KXPC replies come from anyone on the network: the reply checks must never read outside the
// datagram, and a name they accept must fit its field.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ioplex/net/kxpc_endpoint.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so the sanitizer sees any read past the end.
  std::vector<uint8_t> datagram(data, data + size);
  for (int kind = kKXPCProbeReply; kind <= kKXPCStatusReply; ++kind) {
    KXPCReplyInfo info;
    if (AnalyzeKXPCReadData(datagram.data(), static_cast<long>(datagram.size()), kind, &info) != 0) continue;
    const size_t n = std::strlen(info.name);
    if (n > static_cast<size_t>(kKXPCMaxName)) std::abort();
    if (kind == kKXPCStatusReply && (info.statusLength < 1 || info.statusLength > kKXPCMaxStatus)) std::abort();
  }
  return 0;
}
