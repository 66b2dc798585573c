// The KXD4 reply reader over chunked input: every frame it hands out lies inside the bytes
// it was given, fits one read, and every status block passes the block rule.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "ioplex/d4/kxd4_format.h"

namespace {

struct Check : kxd4::ReplyReader::Sink {
  size_t given = 0, taken = 0;
  bool Frame(const kxd4::ReplyFrame& f) override {
    if (f.payload.size() > kxd4::kMaxReplyPayload) __builtin_trap();
    taken += f.payload.size() + kxd4::kReplyHeaderSize;
    if (taken > given) __builtin_trap();
    return (f.channel & 0x80) == 0;  // refusals are part of the game
  }
  void Status(std::span<const uint8_t> block) override {
    if (block.size() < 12 || block.size() > kxd4::kStatusCapacity || std::memcmp(block.data(), "@BDC ST2\r\n", 10) != 0 ||
        size_t{block[10]} + (size_t{block[11]} << 8) + 12 != block.size())
      __builtin_trap();
    taken += block.size();
    if (taken > given) __builtin_trap();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  kxd4::ReplyReader reader;
  Check sink;
  size_t at = 1;
  while (at < size) {
    const size_t n = std::min<size_t>(size - at, 1 + (data[at - 1] * 37u) % 9000);
    sink.given += n;
    reader.Feed(std::span<const uint8_t>(data + at, n), sink);
    if (reader.Carried() >= kxd4::kReadSize) __builtin_trap();
    at += n;
  }
  return 0;
}
