// The printer's read stream as the pass-through handler's status side sees it, in pieces of
// any size: a reply taken is always one whole framed line, and the buffer never overflows.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ioplex/usb/passthrough.h"

namespace {
struct Source {
  const uint8_t* data;
  size_t size;
  size_t pos = 0;
  size_t piece = 1;
};

int64_t Pull(void* context, uint8_t* to, int64_t max) {
  auto* s = static_cast<Source*>(context);
  if (max < 0) std::abort();
  const size_t n = std::min({s->piece, s->size - s->pos, static_cast<size_t>(max)});
  std::memcpy(to, s->data + s->pos, n);
  s->pos += n;
  return static_cast<int64_t>(n);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  constexpr int64_t kCapacity = 768;
  uint8_t accumulation[kCapacity];
  int64_t held = 0;
  Source src{data + 1, size - 1};
  src.piece = 1u + data[0] * 4u;
  // Each call takes at least one byte or answers; the bound only guards the harness.
  for (int call = 0; call < 4096; ++call) {
    char reply[256];
    const int r = CutStatusReply(accumulation, &held, kCapacity, Pull, &src, reply);
    if (held < 0 || held > kCapacity) std::abort();
    if (r == 0) {
      // The header first, the first CR LF at 99 to 254, nothing after it.
      if (std::memcmp(reply, "@OJL", 4) != 0) std::abort();
      int end = -1;
      for (int i = 0; i + 1 < 256 && end < 0; ++i)
        if (reply[i] == '\r' && reply[i + 1] == '\n') end = i;
      if (end < 99 || end > 254) std::abort();
      for (int i = end + 2; i < 256; ++i)
        if (reply[i] != 0) std::abort();
      continue;
    }
    if (r == -1) break;  // the handler fails the connection here
    if (src.pos == src.size) break;
  }
  return 0;
}
