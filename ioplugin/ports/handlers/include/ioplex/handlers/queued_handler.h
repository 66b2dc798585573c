// The base of the handlers that queue print data for a write thread of their own and read
// status: no IOCTL, Tab marks a boundary in the queue, status-record mode is the link
// manager's.
#pragma once

#include "ioplex/ports/handler.h"
#include "ioplex/ports/link_manager.h"
#include "ioplex/ring_queue.h"

class IoplexHQueued : public IoplexHBase {
 public:
  int32_t IOCTL(long, intptr_t) final { return kIoplexFailed; }
  int32_t Tab() final {
    if (queue_) queue_->Mark(kRingQueueMarkBoundary);
    return kIoplexNoErr;
  }

 protected:
  IoplexHQueued(IoplexHLM* linkManager, const _IOMInfo* descriptor) : lm_(linkManager) {
    if (descriptor) descriptor_ = *descriptor;
  }
  bool StatusRecordMode() const { return lm_->StatusRecord() != nullptr; }

  IoplexHLM* lm_;
  _IOMInfo descriptor_{};
  RingQueue* queue_ = nullptr;
};
