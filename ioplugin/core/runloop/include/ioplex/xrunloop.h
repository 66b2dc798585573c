// XRunLoop: a run loop of its own on a private thread, so that platform callbacks reach a
// component on that thread whatever thread its host uses. The owner adds its sources to
// GetRunLoopRef() (from any thread), then Run and Stop it; the thread lives as long as the object.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "ioplex/thread.h"
#include "plat/runloop.h"

class XRunLoop {
 public:
  // keepAlive: a timer that never fires keeps the loop from returning when it has no source.
  explicit XRunLoop(bool keepAlive);
  virtual ~XRunLoop();
  XRunLoop(const XRunLoop&) = delete;
  XRunLoop& operator=(const XRunLoop&) = delete;

  // 0 when the worker started; otherwise every operation answers as for a closed worker.
  int OpenResult() const { return openResult_; }

  // The worker's loop, or NULL while the worker is not open.
  virtual plat::RunLoop* GetRunLoopRef();
  // 0 once the loop runs (or at once when it already does); -1 when closed or when the loop
  // had already returned for want of sources.
  virtual int Run();
  // Stops the loop and waits until it has returned; nothing when not running.
  virtual int Stop();

  // Run state: 0 start pending, 1 running, -1 returned.
  int32_t RunState() const { return runState_.load(std::memory_order_acquire); }

 private:
  static void* Loop(void* self) noexcept;
  void LoopBody();

  XThread worker_{0};
  std::atomic<plat::RunLoop*> loop_{nullptr};
  std::atomic<int32_t> runState_{-1};
  const bool keepAlive_;
  std::atomic<bool> running_{false};
  std::atomic<bool> closing_{false};
  // The worker's loop dies with its thread; it may not end while Stop is still inside stop().
  std::mutex stopMutex_;
  bool stopIssued_ = false;  // under stopMutex_
  int openResult_ = -1;
};
