// The HTML reader on arbitrary bytes: a document or an error, never a crash; the runs
// cover the text, and no link keeps a scheme the reader refuses.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "plat/ui/html.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  plat::ui::HtmlOptions o;
  o.limits.maxBytes = 1 << 20;
  o.baseUrl = "file:///help/page.htm";
  auto r = plat::ui::readHtml(std::string_view(reinterpret_cast<const char*>(data), size), "fuzz", o);
  if (r.ok()) {
    size_t at = 0;
    for (const auto& run : r->runs()) {
      if (run.range.location != at) __builtin_trap();
      at = run.range.end();
      const auto& l = run.attributes.link;
      if (!l.empty() && l.rfind("javascript:", 0) == 0) __builtin_trap();
    }
    if (at != r->length()) __builtin_trap();
  }
  return 0;
}
