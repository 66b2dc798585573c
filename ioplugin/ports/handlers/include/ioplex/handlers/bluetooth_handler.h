// The handler of a Bluetooth connection: write only. The first write of an open sends the
// job preamble; one write thread hands 2048-byte chunks to the link manager.
#pragma once

#include <atomic>
#include <cstdint>

#include "ioplex/ports/write_only_handler.h"
#include "ioplex/ring_queue.h"
#include "ioplex/thread.h"

class IoplexHBluetooth : public IoplexHWriteOnly {
 public:
  static constexpr int64_t kChunkSize = 2048;
  static constexpr uint32_t kFlushSettleTicks = 120;

  IoplexHBluetooth(IoplexHLM* linkManager, const _IOMInfo* descriptor);
  ~IoplexHBluetooth() override;

  int32_t Open(uint32_t openFlags) override;
  int32_t Close() override;
  int32_t Write(const char* buffer, long* length) override;
  int32_t Flush(unsigned char flag) override;

  int32_t FailureCode() const { return failure_.load(); }

 private:
  static void* WriteThread(void* self) noexcept;
  void RunWriteThread();
  int32_t MakeQueue();
  bool QueueAll(const uint8_t* data, int64_t n);  // false when failed meanwhile
  int32_t Failed();
  int32_t KeepForCaller();

  IoplexHLM* lm_;
  RingQueue* queue_ = nullptr;
  XThread* thread_ = nullptr;
  std::atomic<int32_t> failure_{0};
  bool writing_ = false, preambleSent_ = false, queueMade_ = false, fillerRequested_ = false;
  // Write and Flush use the queue and thread that Close frees: Close sets closing_, which
  // ends their loops, and frees only once the counted callers have left.
  std::atomic<bool> closing_{false};
  std::atomic<int> callers_{0};
};
