// The FireWire and TCP/IP modules join with their device ports. Until then an
// address of theirs finds the table entry but no module, so a connection without host
// procs to it is not ready.
#include "ioplex/iomodule/iox.h"

namespace {
int32_t NoModule(void** moduleOut) {
  if (moduleOut) *moduleOut = nullptr;
  return kIoplexModuleOpenFailed;
}
}  // namespace

extern "C" {
int32_t FWIOXInitialize(PlatRef, void** moduleOut) noexcept { return NoModule(moduleOut); }
int32_t TCPIPIOXInitialize(PlatRef, void** moduleOut) noexcept { return NoModule(moduleOut); }
}
