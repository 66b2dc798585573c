// A closing handler's wait for the calls still inside it, bounded like the other close waits.
#pragma once

#include <atomic>

#include "ioplex/ports/link_manager.h"
#include "ioplex/ticks.h"

// Callers count themselves before they read the closing flag, so the ones that arrive after
// it is set touch nothing: one moment with none inside is enough. False when the bound passed
// with a caller still inside; the closing handler then keeps what it would free.
inline bool WaitForHandlerCallers(const std::atomic<int>& callers) {
  const uint32_t start = XTickCount();
  bool left = callers.load() == 0;
  while (!left && XTickCount() - start <= IoplexHLM::kCloseWaitTicks) {
    OVSleep(1);
    left = callers.load() == 0;
  }
  return left;
}
