#include "startup.h"

#include "ioplex/os_version.h"

namespace ioplex {

void StartUp() noexcept {
  try {
    InitializePatchCarbonCore();
  } catch (...) {
    // Start-up is retried by the next factory call; nothing may leave the C entry.
  }
}

}  // namespace ioplex
