// ATP packets as they come off the network, and the PAP replies carried in them.
#include <cstddef>
#include <cstdint>
#include <span>

#include "ioplex/appletalk/atp_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ATPHeader header;
  std::span<const uint8_t> body;
  if (ReadATPPacket(std::span<const uint8_t>(data, size), header, body)) {
    auto again = WriteATPPacket(header, body);
    if (again.size() != size) __builtin_trap();
    PAPOpenReply open;
    if (ReadPAPOpenReply(body, open) && open.status.size() + 5 > body.size() + 1) __builtin_trap();
    std::vector<uint8_t> text;
    if (ReadPAPStatusReply(body, text) && (text.empty() || text[0] + 1u != text.size())) __builtin_trap();
  }
  return 0;
}
