// Arbitrary bytes as the system version file: an answer or a readable error, never a crash.
// Fed from memory, the same reading the file goes through.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "plat/system.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path(plat::kSystemVersionPath);
  auto v = plat::productVersionFromBytes(std::string_view(reinterpret_cast<const char*>(data), size), path);
  if (!v && v.error().message.empty()) std::abort();
  return 0;
}
