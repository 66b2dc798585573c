// The stream reader over chunked input: every packet it hands out lies inside what it was
// given and its length field matches its bytes; transactions decode or are refused.
#include <cstddef>
#include <cstdint>
#include <span>

#include "ioplex/d4/link_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  d4::PacketReader reader((data[0] & 1) != 0);
  size_t at = 1;
  size_t given = 0, taken = 0;
  while (at < size) {
    const size_t n = std::min<size_t>(size - at, 1 + data[at - 1] % 64);
    if (!reader.Append(std::span<const uint8_t>(data + at, n))) break;
    given += n;
    at += n;
    d4::Packet p;
    for (;;) {
      const auto next = reader.Take(&p);
      if (next != d4::PacketReader::Next::Packet) break;
      if (p.bytes.size() != p.header.length || p.bytes.size() < d4::kHeaderSize) __builtin_trap();
      taken += p.bytes.size();
      if (taken > given) __builtin_trap();
      if (p.header.psid == 0) {
        d4::Transaction t;
        std::string error;
        if (d4::DecodeTransaction(p.bytes, &t, &error)) {
          if (d4::EncodeTransaction(t, p.header.credit).size() != p.bytes.size()) __builtin_trap();
          d4::CheckReply(d4::kOpenChannel, t, &error);
        }
      }
    }
  }
  return 0;
}
