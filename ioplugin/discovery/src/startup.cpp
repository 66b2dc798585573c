#include "startup.h"

#if IOPLEX_HAVE_CORE
#include "ioplex/os_version.h"
#endif

namespace ioplex {

void StartUp() noexcept {
#if IOPLEX_HAVE_CORE
  try {
    InitializePatchCarbonCore();
  } catch (...) {
    // Start-up is retried by the next factory call; nothing may leave the C entry.
  }
#endif
}

}  // namespace ioplex
