#include "ioplex/xrunloop.h"

#include <chrono>

#include "ioplex/ticks.h"
#include "plat/clock.h"
#include "plat/log.h"

namespace {
// A poll that never ends would hang the owner's thread; a worker stuck this long is a bug.
constexpr auto kGiveUp = std::chrono::seconds(30);
}  // namespace

XRunLoop::XRunLoop(bool keepAlive) : keepAlive_(keepAlive) {
  openResult_ = worker_.Open(&XRunLoop::Loop, this);
}

XRunLoop::~XRunLoop() {
  closing_.store(true, std::memory_order_release);
  if (worker_.IsOpen()) {
    Stop();
    worker_.CloseRequest();
    {
      // The worker may be waiting for a Run; wake it so it sees the close.
      worker_.Lock();
      worker_.SignalOnlyWithSignalFlag();
      worker_.Unlock();
    }
    worker_.CloseComplete();
  }
}

plat::RunLoop* XRunLoop::GetRunLoopRef() {
  if (!worker_.IsOpen()) return nullptr;
  return loop_.load(std::memory_order_acquire);
}

int XRunLoop::Run() {
  if (!worker_.IsOpen()) return -1;
  if (running_.load(std::memory_order_acquire)) return 0;
  runState_.store(0, std::memory_order_release);
  running_.store(true, std::memory_order_release);
  worker_.Lock();
  worker_.SignalOnlyWithSignalFlag();
  worker_.Unlock();
  const plat::Duration giveUp = plat::deadlineAfter(kGiveUp);
  while (runState_.load(std::memory_order_acquire) == 0) {
    if (plat::now() > giveUp) {
      plat::logError("XRunLoop: the worker did not start its loop");
      return -1;
    }
    OVSleep(1);
  }
  return runState_.load(std::memory_order_acquire) == 1 ? 0 : -1;
}

int XRunLoop::Stop() {
  if (!worker_.IsOpen() || !running_.load(std::memory_order_acquire)) return 0;
  plat::RunLoop* loop = loop_.load(std::memory_order_acquire);
  // A stop given to a loop that has already returned would stay pending and end the next
  // Run at once; only a running loop is told to stop.
  {
    std::lock_guard<std::mutex> lock(stopMutex_);
    if (loop && runState_.load(std::memory_order_acquire) == 1) {
      loop->stop();
      stopIssued_ = true;
    }
  }
  running_.store(false, std::memory_order_release);
  const plat::Duration giveUp = plat::deadlineAfter(kGiveUp);
  while (runState_.load(std::memory_order_acquire) == 1) {
    if (plat::now() > giveUp) {
      plat::logError("XRunLoop: the loop did not stop");
      break;
    }
    OVSleep(1);
  }
  return 0;
}

void* XRunLoop::Loop(void* self) noexcept {
  try {
    static_cast<XRunLoop*>(self)->LoopBody();
  } catch (...) {
    plat::logError("XRunLoop: the worker ended on an exception");
    static_cast<XRunLoop*>(self)->runState_.store(-1, std::memory_order_release);
    static_cast<XRunLoop*>(self)->worker_.SetState(2);
  }
  return nullptr;
}

void XRunLoop::LoopBody() {
  plat::RunLoop& loop = plat::RunLoop::current();
  loop_.store(&loop, std::memory_order_release);
  plat::RunLoop::TimerId keepAlive = 0;
  if (keepAlive_) {
    const auto period = std::chrono::seconds(360000);
    keepAlive = loop.addTimer(period, [] {}, period, plat::kDefaultModes);
  }
  worker_.SetState(1);
  for (;;) {
    if (worker_.IsCloseRequested() || closing_.load(std::memory_order_acquire)) {
      if (keepAlive) loop.cancelTimer(keepAlive);
      std::lock_guard<std::mutex> lock(stopMutex_);
      worker_.SetState(2);
      return;
    }
    worker_.Lock();
    worker_.WaitOnlyWithSignalFlag();
    worker_.Unlock();
    if (worker_.IsCloseRequested() || closing_.load(std::memory_order_acquire)) continue;
    runState_.store(1, std::memory_order_release);
    const plat::RunResult result = loop.run(plat::RunMode::Default);
    {
      std::lock_guard<std::mutex> lock(stopMutex_);
      // A stop that came as the loop ran out of sources is still pending and would end the
      // next Run at once: take it now.
      if (result != plat::RunResult::Stopped && stopIssued_) loop.runFor(plat::Duration::zero());
      stopIssued_ = false;
      runState_.store(-1, std::memory_order_release);
    }
  }
}
