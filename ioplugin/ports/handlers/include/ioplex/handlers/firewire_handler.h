// The handler of an SBP-2 FireWire printer. Three threads of its own: the write thread hands
// queued print data to the link manager, the status thread asks the port's status unit, the
// read thread reads the reply stream, drops the status replies in it and keeps the rest for
// Read. The job preamble goes before the first print data, at open when no status came.
//
// Threads: the host's thread makes every call; the request flags and failure words it
// shares with the three threads are atomics, and Close asks all three to end before it
// joins them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "ioplex/order_mutex.h"
#include "ioplex/handlers/queued_handler.h"
#include "ioplex/ring_buffer.h"
#include "ioplex/ring_queue.h"
#include "ioplex/thread.h"
#include "ioplex/ticks.h"

class IoplexHFireWire : public IoplexHQueued {
 public:
  static constexpr uint32_t kStatusTimeoutTicks = 5400;
  static constexpr uint32_t kFirstStatusTimeoutTicks = 180;
  static constexpr long kReadMax = 4096;

  IoplexHFireWire(IoplexHLM* linkManager, const _IOMInfo* descriptor);
  ~IoplexHFireWire() override;

  int32_t Open(uint32_t openFlags) override;
  int32_t Close() override;
  int32_t Write(const char* buffer, long* length) override;
  int32_t Flush(unsigned char flag) override;
  int32_t Read(char* buffer, long* length) override;
  int32_t Status(char* status256) override;
  int32_t Control(ControlElement* element) override;

  bool IsFailed() const { return failed_.load() != 0; }
  bool IsCancelCapable() const { return cancelCapable_.load(); }
  bool PreambleSentAtOpen() const { return preambleAtOpen_; }

 private:
  enum Watch {
    kOpenWatch = 0, kHandOver = 1, kReadCall = 2, kLinkRead = 3, kStatusWait = 4,
    kLinkStatus = 5, kBusyRecheck = 6, kCancelCapableInterval = 7, kProgress = 8
  };
  static void* WriteThreadEntry(void* self) noexcept;
  static void* StatusThreadEntry(void* self) noexcept;
  static void* ReadThreadEntry(void* self) noexcept;
  void WriteThread();
  void StatusThread();
  void ReadThread();
  static void Signal(XThread* t);

  int32_t OpenData();
  int32_t Check1stStatus();
  bool QueueAll(const uint8_t* data, int64_t n);
  int32_t StatusWithResult(uint8_t* buffer, PrinterStatusResult* result);
  int32_t WriteStatusCheck();
  int32_t CancelRule(bool* stop);  // the cancel checks of Write and Flush
  int32_t Fail();
  bool WaitPolling(uint32_t ms);  // false when closing

  bool hostProcs_ = false;
  bool avoidManagement_ = false;
  std::unique_ptr<uint8_t[]> statusAllocation_, readAllocation_;
  uint8_t* statusBuffer_ = nullptr;  // 256 bytes on a 4096-byte boundary
  uint8_t* readBuffer_ = nullptr;    // 4096 bytes on a 4096-byte boundary
  OrderMutex* order_ = nullptr;
  RingBuffer* ring_ = nullptr;
  XThread* writeThread_ = nullptr;
  XThread* statusThread_ = nullptr;
  XThread* readThread_ = nullptr;
  IoplexTimer* timers_ = nullptr;

  std::atomic<int32_t> writeFailure_{0}, readFailure_{0}, statusFailure_{0}, failed_{0};
  std::atomic<bool> readRequested_{false}, statusRequested_{false};
  std::atomic<long> readLength_{0};
  std::atomic<bool> writeThreadRunning_{false}, statusThreadRunning_{false}, readThreadRunning_{false};

  uint8_t cache_[256] = {};
  PrinterStatusResult cacheResult_{};
  uint32_t cacheTick_ = 0;
  bool cacheValid_ = false;
  uint8_t writeStatus_[256] = {};
  uint32_t statusTimeout_ = kStatusTimeoutTicks;

  bool opened_ = false;
  std::atomic<bool> closing_{false};
  std::atomic<int> statusCallers_{0};  // Status calls inside, for Close
  bool writing_ = false, fillerRequested_ = false, preambleSent_ = false, queueMade_ = false;
  bool busyOrError_ = false, preambleAtOpen_ = false;
  std::atomic<bool> cancelCapable_{false};
};
