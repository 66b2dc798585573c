// The PPDT connect-reply reader on any reply.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ioplex/firewire/units.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so a read past the reply is a fault the sanitizer sees.
  auto* reply = static_cast<uint8_t*>(std::malloc(size ? size : 1));
  if (size) std::memcpy(reply, data, size);
  uint8_t out = 0, in = 0;
  ParsePPDTConnectReply(reply, static_cast<uint32_t>(size), &out, &in);
  std::free(reply);
  return 0;
}
