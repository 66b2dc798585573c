/*
 * Sleeps for a given time, or sleeps and then doubles the caller's delay up to a cap.
 */
#include <algorithm>

#include "ioplex/ticks.h"
#include "plat/clock.h"

void OVSleep(uint32_t ms) {
  if (ms == 0) return;
  plat::sleepFor(std::chrono::milliseconds(ms));
}

void OVSleepTimeIncrease(uint32_t* delay, uint32_t cap) {
  if (!delay) return;
  OVSleep(*delay);
  // Doubling in 64 bits cannot wrap.
  const uint64_t doubled = static_cast<uint64_t>(*delay) * 2;
  *delay = static_cast<uint32_t>(std::min<uint64_t>(doubled, cap));
}
