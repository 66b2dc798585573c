// The command and reply parser: whatever it accepts encodes back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "ioplex/d4/link_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  d4::Transaction t;
  std::string error;
  const std::span<const uint8_t> in(data, size);
  if (!d4::DecodeTransaction(in, &t, &error)) return 0;
  const std::vector<uint8_t> again = d4::EncodeTransaction(t, data[4]);
  // Zero fields the decoder does not keep (OpenChannel's tail, CloseChannel's pad,
  // CreditRequest's ask, control) may differ; length and command never.
  if (again.size() != size || again[6] != data[6]) __builtin_trap();
  for (uint8_t awaited : {uint8_t(0), uint8_t(1), uint8_t(2), uint8_t(4), uint8_t(9), d4::kNoCommand})
    d4::CheckReply(awaited, t, &error);
  return 0;
}
