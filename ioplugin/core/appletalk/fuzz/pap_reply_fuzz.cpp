// PAP replies in ATP response data: the texts never claim more than came.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "ioplex/appletalk/atp_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> body(data, size);
  PAPOpenReply open;
  if (ReadPAPOpenReply(body, open) && open.status.size() + 4 > size) __builtin_trap();
  std::vector<uint8_t> text;
  if (ReadPAPStatusReply(body, text) && (text.empty() || text[0] + 1u != text.size() || text.size() + 4 > size))
    __builtin_trap();
  return 0;
}
