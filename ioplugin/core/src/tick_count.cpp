/*
 * Derives a count of 60 ticks per second, and second and microsecond deadlines, from the platform
 * clock. Tick counts share one base, fixed by the first XTickCount call; timer values use the
 * clock directly.
 */
#include <mutex>

#include "ioplex/ticks.h"
#include "plat/clock.h"

namespace {
std::once_flag baseOnce;
int64_t baseSeconds = 0;
}  // namespace

uint32_t XTickCount() {
  const auto now = std::chrono::duration_cast<std::chrono::microseconds>(plat::now()).count();
  const int64_t seconds = now / 1000000;
  const int64_t micros = now % 1000000;
  // The base is one second before the first reading, so the first count is 60 to 119.
  std::call_once(baseOnce, [seconds] { baseSeconds = seconds - 1; });
  // The fraction is micros * 60 / 1000000 in reduced form, which stays within 32 bits: 500000
  // gives 30.
  return static_cast<uint32_t>(seconds - baseSeconds) * 60u + static_cast<uint32_t>(micros) * 3u / 50000u;
}

XGTimerValue XGTimerGetCurrent() {
  const auto now = std::chrono::duration_cast<std::chrono::microseconds>(plat::now()).count();
  return XGTimerValue{now / 1000000, static_cast<int32_t>(now % 1000000)};
}

XGTimerValue XGTimerAddMilliSec(XGTimerValue value, uint32_t ms) {
  value.tv_sec += ms / 1000;
  value.tv_usec += static_cast<int32_t>(ms % 1000) * 1000;
  // One carry is enough when tv_usec starts below 1000000: 1 s 999500 us plus 1500 ms gives 2 s
  // 1499500 us, then 3 s 499500 us.
  if (value.tv_usec > 999999) {
    value.tv_usec -= 1000000;
    value.tv_sec += 1;
  }
  return value;
}

XGTimerValue XGTimerGetTimeFromCurrent(uint32_t ms) { return XGTimerAddMilliSec(XGTimerGetCurrent(), ms); }

bool XGTimerIsFiredWithEnd(XGTimerValue deadline) {
  const XGTimerValue now = XGTimerGetCurrent();
  // A deadline equal to now has not fired yet.
  return deadline.tv_sec < now.tv_sec || (deadline.tv_sec == now.tv_sec && deadline.tv_usec < now.tv_usec);
}

bool XGTimerIsFiredWithStart(XGTimerValue start, uint32_t ms) {
  return XGTimerIsFiredWithEnd(XGTimerAddMilliSec(start, ms));
}
