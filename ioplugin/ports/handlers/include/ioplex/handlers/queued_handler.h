// The base of the handlers that queue print data for a write thread of their own and read
// status: no IOCTL, Tab marks a boundary in the queue, status-record mode is the link
// manager's.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "ioplex/ports/handler.h"
#include "ioplex/ports/handler_threads.h"
#include "ioplex/ports/link_manager.h"
#include "ioplex/ring_queue.h"
#include "ioplex/thread.h"
#include "ioplex/ticks.h"

class IoplexHQueued : public IoplexHBase {
 public:
  int32_t IOCTL(long, intptr_t) final { return kIoplexFailed; }
  int32_t Tab() final {
    // Counted before the flag is read, like Write and Flush: a Close that frees the queue
    // sees this caller or this caller sees it closing.
    const HandlerCaller in(queueCallers_);
    if (!queueClosing_.load() && queue_) queue_->Mark(kRingQueueMarkBoundary);
    return kIoplexNoErr;
  }

 protected:
  IoplexHQueued(IoplexHLM* linkManager, const _IOMInfo* descriptor) : lm_(linkManager) {
    if (descriptor) descriptor_ = *descriptor;
  }
  bool StatusRecordMode() const { return lm_->StatusRecord() != nullptr; }

  // The write thread's loop: at each wake-up the closed chunks go to the link manager, each
  // hand-over timed on the handOver watch. The first failure is kept in failure and stops
  // the hand-overs until the thread ends; stopped says when it ends.
  void ServeWrites(XThread& t, IoplexTimer& timers, int handOver, std::atomic<int32_t>& failure,
                   const std::function<bool()>& stopped) {
    while (!stopped()) {
      WaitForHandlerSignal(t);
      if (failure.load() != 0) continue;
      while (!stopped() && queue_->CanReadStart() == 0) {
        timers.Start(handOver);
        const int32_t r = HandOverChunk(*queue_, *lm_);
        timers.Stop(handOver);
        if (r != 0) {
          failure = r;
          break;
        }
      }
    }
  }

  IoplexHLM* lm_;
  _IOMInfo descriptor_{};
  RingQueue* queue_ = nullptr;
  // A handler whose Close frees queue_ while calls may run on other threads sets
  // queueClosing_ first and frees only once queueCallers_ is back to zero; Tab counts itself
  // there, and so may the handler's own calls.
  std::atomic<bool> queueClosing_{false};
  std::atomic<int> queueCallers_{0};
};
