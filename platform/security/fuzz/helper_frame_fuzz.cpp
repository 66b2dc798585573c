// What the privileged helper reads from the user's process: frames in pieces of any size, and
// the argument vector of a run request. A frame taken is exactly what was sent; an argument
// vector read back encodes to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "plat/security.h"

namespace hp = plat::security::helper_protocol;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t piece = 1u + data[0] * 8u;
  const std::string in(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string buffer, taken;
  bool bad = false;
  for (size_t at = 0; at < in.size() && !bad; at += piece) {
    buffer.append(in, at, piece);
    while (auto f = hp::takeFrame(buffer, bad)) {
      if (f->payload.size() > hp::kMaxFrame) std::abort();
      hp::writeFrame(taken, f->kind, f->payload);
      if (auto argv = hp::decodeArgv(f->payload)) {
        if (argv->empty() || argv->size() > hp::kMaxArgs) std::abort();
        if (hp::encodeArgv(*argv) != f->payload) std::abort();
      }
    }
  }
  // Whole frames come off the front unchanged; what is left is their rest.
  if (in.compare(0, taken.size(), taken) != 0) std::abort();
  if (!bad && taken.size() + buffer.size() != in.size()) std::abort();
  (void)hp::decodeArgv(in);
  return 0;
}
