#include "ioplex/ticks.h"

IoplexTimer::IoplexTimer() {
  const uint32_t now = XTickCount();  // fixes the tick base if nothing did yet
  for (int i = 0; i < kCount; ++i) {
    running_[i].store(0, std::memory_order_relaxed);
    start_[i].store(now, std::memory_order_relaxed);
  }
}

IoplexTimer::~IoplexTimer() = default;

void IoplexTimer::Start(int i) {
  start_[i].store(XTickCount(), std::memory_order_relaxed);
  running_[i].store(1, std::memory_order_relaxed);
}

uint32_t IoplexTimer::Get(int i) {
  if (running_[i].load(std::memory_order_relaxed) == 0) return 0;
  return XTickCount() - start_[i].load(std::memory_order_relaxed);
}

void IoplexTimer::Reset(int i) { start_[i].store(XTickCount(), std::memory_order_relaxed); }

void IoplexTimer::ALLClear() {
  for (auto& r : running_) r.store(0, std::memory_order_relaxed);
}
