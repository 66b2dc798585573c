// The markup formatter on any text: runs stay inside the text, and the stripped text is
// never longer than the input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ov/wizard/markup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (auto form : {ov::MarkupForm::Base, ov::MarkupForm::Links}) {
    auto a = ov::searchForFormattingAttributes(text, form);
    if (a.length() > size) __builtin_trap();
    size_t end = 0;
    for (const auto& run : a.runs()) {
      if (run.range.location != end) __builtin_trap();
      end = run.range.end();
    }
    if (!a.runs().empty() && end != a.length()) __builtin_trap();
  }
  return 0;
}
