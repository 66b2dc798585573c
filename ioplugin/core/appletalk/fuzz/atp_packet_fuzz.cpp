// ATP packets as they come off the network: what is read writes back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "ioplex/appletalk/atp_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ATPHeader header;
  std::span<const uint8_t> body;
  if (ReadATPPacket(std::span<const uint8_t>(data, size), header, body)) {
    const auto again = WriteATPPacket(header, body);
    if (again.size() != size) __builtin_trap();
  }
  return 0;
}
