// Random sequences of reads, marks and rewinds: the reader never reads outside its span and a
// failed read never moves the position.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "plat/bytes.h"

// Splits the input into a small program and a buffer, then runs each opcode on a reader over that
// buffer. After a read or skip it aborts if failure moved the position or left the state Ok. A
// last check covers writer overflow.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The remainder stays below size, so both parts fit: size 5 and first byte 7 give 2 program
  // bytes and 2 input bytes.
  const size_t split = data[0] % (size);
  plat::ByteReader ops(data + 1, split);  // the program
  const std::vector<uint8_t> input(data + 1 + split, data + size);
  plat::ByteReader r(input);
  size_t mark = 0;
  uint8_t op = 0;
  while (ops.u8(op)) {
    const size_t before = r.position();
    bool ok = false;
    uint8_t n8 = 0;
    uint16_t n16 = 0;
    uint32_t n32 = 0;
    uint64_t n64 = 0;
    std::span<const uint8_t> view;
    switch (op % 12) {
      case 0: ok = r.u8(n8); break;
      case 1: ok = r.u16be(n16); break;
      case 2: ok = r.u16le(n16); break;
      case 3: ok = r.u32be(n32); break;
      case 4: ok = r.u32le(n32); break;
      case 5: ok = r.u64be(n64); break;
      case 6: ok = r.u64le(n64); break;
      case 7: {
        uint16_t len = 0;
        if (!ops.u16le(len)) return 0;
        ok = r.bytes(len, view);
        if (ok && (view.data() < input.data() || view.data() + view.size() > input.data() + input.size())) std::abort();
        break;
      }
      case 8: {
        uint32_t len = 0;
        if (!ops.u32le(len)) return 0;
        // Opcode 0x80 also lands here (128 % 12 is 8) and turns len 0 into SIZE_MAX, which would
        // wrap if added to the position.
        ok = r.skip(op & 0x80 ? SIZE_MAX - len : len);
        break;
      }
      // Skips the checks below, since a rewind may move the position.
      case 9: mark = r.mark(); continue;
      case 10: r.rewind(mark); continue;
      case 11: r.fail("fuzz"); continue;
    }
    if (!ok && r.position() != before) std::abort();
    if (!ok && r.ok()) std::abort();
    if (r.position() > r.size()) std::abort();
  }
  plat::ByteWriter w(nullptr, 0);
  w.u8(1);
  if (!w.failed()) std::abort();
  return 0;
}
