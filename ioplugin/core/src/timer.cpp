#include "ioplex/ticks.h"

IoplexTimer::IoplexTimer() {
  const uint32_t now = XTickCount();  // fixes the tick base if nothing did yet
  for (int i = 0; i < kCount; ++i) {
    running_[i].store(0, std::memory_order_relaxed);
    start_[i].store(now, std::memory_order_relaxed);
  }
}

IoplexTimer::~IoplexTimer() = default;

namespace {
bool inRange(int i) { return i >= 0 && i < IoplexTimer::kCount; }
}  // namespace

void IoplexTimer::Start(int i) {
  if (!inRange(i)) return;
  start_[i].store(XTickCount(), std::memory_order_relaxed);
  running_[i].store(1, std::memory_order_release);  // readers on other threads see the new start
}

uint32_t IoplexTimer::Get(int i) {
  if (!inRange(i)) return 0;
  if (running_[i].load(std::memory_order_acquire) == 0) return 0;
  // The start is read before the clock: a reset from another thread between the two reads
  // would otherwise give a start later than "now" and wrap to a huge count.
  const uint32_t start = start_[i].load(std::memory_order_acquire);
  const uint32_t now = XTickCount();
  const uint32_t elapsed = now - start;
  return elapsed > 0x80000000u ? 0 : elapsed;
}

void IoplexTimer::Reset(int i) {
  if (inRange(i)) start_[i].store(XTickCount(), std::memory_order_release);
}

void IoplexTimer::ALLClear() {
  for (auto& r : running_) r.store(0, std::memory_order_relaxed);
}
