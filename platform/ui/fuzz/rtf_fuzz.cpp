// The RTF reader on arbitrary bytes: it must answer a document or an error, never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "plat/ui/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  plat::ui::RtfLimits limits;
  limits.maxBytes = 1 << 20;
  auto r = plat::ui::readRtf(std::string_view(reinterpret_cast<const char*>(data), size), "fuzz", limits);
  if (r.ok()) {
    // Runs must cover the text exactly.
    size_t at = 0;
    for (const auto& run : r->runs()) {
      if (run.range.location != at) __builtin_trap();
      at = run.range.end();
    }
    if (at != r->length()) __builtin_trap();
  }
  return 0;
}
