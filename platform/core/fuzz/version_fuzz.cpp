// Arbitrary bytes as the system version file: an answer or a readable error, never a crash.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "plat/system.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = [] {
    auto dir = plat::makeTempDirectory("version_fuzz");
    if (!dir) std::abort();
    static const std::string root = *dir;
    std::atexit([] { (void)plat::removeTree(root); });
    plat::setSystemRoot(root);
    const std::string p = plat::resolvePath(plat::kSystemVersionPath);
    if (!plat::makeDirectories(p.substr(0, p.rfind('/')))) std::abort();
    return p;
  }();
  // Plain stdio: an fsync per run would only slow the fuzzer down.
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  if (size && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);
  auto v = plat::productVersionText();
  if (!v && v.error().message.empty()) std::abort();
  return 0;
}
