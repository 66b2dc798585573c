// .strings reader on arbitrary bytes: a table or an error, nothing else.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "plat/strings_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto t = plat::parseStrings(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!t && t.error().message.empty()) __builtin_trap();  // errors always say what was wrong
  return 0;
}
