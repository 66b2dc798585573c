// The FireWire module joins with its device port. Until then a FireWire address finds the
// table entry but no module, so a connection without host procs to it is not ready.
#include "ioplex/iomodule/iox.h"

namespace {
int32_t NoModule(void** moduleOut) {
  if (moduleOut) *moduleOut = nullptr;
  return kIoplexModuleOpenFailed;
}
}  // namespace

extern "C" {
int32_t FWIOXInitialize(PlatRef, void** moduleOut) noexcept { return NoModule(moduleOut); }
}
