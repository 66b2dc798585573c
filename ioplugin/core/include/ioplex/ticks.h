// Printer-side time in ticks (1/60 s), stopwatches, millisecond deadlines and sleeps.
// Everything reads the process clock (plat::Clock): monotonic, scaled in threaded tests.
#pragma once

#include <atomic>
#include <cstdint>

// Ticks since the process base (set at the first call to the current second minus 1),
// in 32-bit unsigned arithmetic: take differences as unsigned.
uint32_t XTickCount();

class IoplexTimer {
 public:
  static constexpr int kCount = 16;
  IoplexTimer();
  virtual ~IoplexTimer();

  void Start(int i);
  uint32_t Get(int i);  // 0 when not running
  void Reset(int i);    // new start tick; the running flag stays
  void ALLClear();
  // Owners stop a stopwatch by clearing its flag; other threads read it.
  void Stop(int i) {
    if (i >= 0 && i < kCount) running_[i].store(0, std::memory_order_relaxed);
  }
  bool IsRunning(int i) const { return i >= 0 && i < kCount && running_[i].load(std::memory_order_relaxed) != 0; }

 private:
  std::atomic<uint8_t> running_[kCount];
  std::atomic<uint32_t> start_[kCount];
};

// The form the system's time of day has; here it counts the process clock.
struct XGTimerValue {
  int64_t tv_sec;
  int32_t tv_usec;  // 0 to 999999
};

XGTimerValue XGTimerGetCurrent();
XGTimerValue XGTimerAddMilliSec(XGTimerValue value, uint32_t ms);
XGTimerValue XGTimerGetTimeFromCurrent(uint32_t ms);
bool XGTimerIsFiredWithEnd(XGTimerValue deadline);  // now strictly after the deadline
bool XGTimerIsFiredWithStart(XGTimerValue start, uint32_t ms);

void OVSleep(uint32_t ms);
// Sleeps delay ms, then delay := min(2 * delay, cap).
void OVSleepTimeIncrease(uint32_t* delay, uint32_t cap);
