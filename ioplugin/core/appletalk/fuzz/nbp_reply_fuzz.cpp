// Name lookup replies from any node on the network.
#include <cstddef>
#include <cstdint>

#include "ioplex/appletalk/nbp_endpoint.h"

// Feeds arbitrary bytes to ReadNBPReply, passing the packet's own second byte as the expected
// identifier so that tuples are reached, and traps on texts over 32 characters.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint8_t id = size > 1 ? data[1] : 0;
  ReadNBPReply(data, static_cast<long>(size), id,
               [](void*, const NBPTuple& t) {
                 if (t.object.size() > 32 || t.type.size() > 32 || t.zone.size() > 32) __builtin_trap();
               },
               nullptr);
  return 0;
}
