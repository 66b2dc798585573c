// What the built-in modules share: Close's bounded wait for calls still inside the port,
// and reading keys and number values.
#include <cstring>

#include "ioplex/iomodule/iox.h"
#include "ioplex/io_procs.h"
#include "ioplex/ticks.h"
#include "plat/log.h"

bool OVIOX::WaitForCalls(CallState& state, uint32_t pollMs, std::unique_lock<std::mutex>* lock, const char* module) {
  const uint32_t start = XTickCount();
  for (;;) {
    if (!state.AnyBusy() && lock->try_lock()) {
      // A Write that took the lock meanwhile saw the closing mark and left at once.
      if (!state.AnyBusy()) return true;
      lock->unlock();
    }
    if (XTickCount() - start > kCloseWaitTicks) {
      plat::logError(std::string(module) + ": a call is still inside the port after the abort; the port is left open");
      return false;
    }
    OVSleep(pollMs);
  }
}

std::string OVIOX::KeyName(PlatRef key) {
  if (PlatGetKind(key) != kPlatKindString) return {};
  const char* text = PlatStringGetUTF8Ptr(key);
  if (!text) return {};
  return text;
}

bool OVIOX::Int32Of(const void* value, int32_t* out) {
  PlatRef ref = static_cast<PlatRef>(const_cast<void*>(value));
  return value && PlatGetKind(ref) == kPlatKindInteger && PlatNumberGetInt32(ref, out);
}
