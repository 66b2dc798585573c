// The helper protocol's readers on any bytes: splitting what joins back must give the same line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "kxsf/helper_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  (void)KXSFDecodeHelperHeader(in);
  (void)KXSFGreetingMatches(in, kKXSFHelperGreeting);
  if (auto line = KXSFCommandLineFromPayload(in)) {
    if (auto words = KXSFSplitCommandLine(*line)) {
      auto again = KXSFSplitCommandLine(KXSFJoinCommandLine(*words));
      if (!again || *again != *words) std::abort();
    }
  }
  return 0;
}
