// Text conversions on arbitrary bytes: never crash, always produce valid UTF-8, and Mac Roman
// round-trips exactly.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "plat/text_encoding.h"

// Reads the same bytes as Mac Roman, UTF-8 and UTF-16 in turn, and aborts when a conversion yields
// invalid UTF-8 or the Mac Roman round trip changes a byte.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  const std::string utf8 = plat::macRomanToUtf8(in);
  if (!plat::isValidUtf8(utf8)) std::abort();
  const auto back = plat::utf8ToMacRoman(utf8);
  if (!back || *back != in) std::abort();

  const bool valid = plat::isValidUtf8(in);
  const auto roman = plat::utf8ToMacRoman(in);
  // Valid text may still be refused, as some characters have no Mac Roman form.
  if (roman && !valid) std::abort();
  if (roman && !plat::isValidUtf8(plat::macRomanToUtf8(*roman))) std::abort();

  for (bool big : {true, false}) {
    const auto u = plat::utf16ToUtf8(in, big);
    if (u && !plat::isValidUtf8(*u)) std::abort();
    // Three bytes leave half a code unit, so neither byte order may succeed.
    if (size % 2 != 0 && u) std::abort();
  }
  return 0;
}
