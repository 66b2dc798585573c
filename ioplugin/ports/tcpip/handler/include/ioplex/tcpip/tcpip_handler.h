// The protocol handler of TCP/IP connections with status reporting: the host's data goes
// into a write queue that a write thread hands to the link manager in 16 KiB chunks; a
// status thread asks the printer over SNMP; printer commands go through the SNMP tunnel;
// the close is graceful and polled, or threaded for a module without the polled close.
//
// Threads: the host's thread calls Open, Write, Flush, Tab, Close and IOCTL; Status and
// Control may come from other threads meanwhile. Close waits for them to leave.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "ioplex/order_mutex.h"
#include "ioplex/ports/handler.h"
#include "ioplex/ring_queue.h"
#include "ioplex/thread.h"
#include "ioplex/ticks.h"

class IoplexHLM;

class IoplexHTCPIP : public IoplexHBase {
 public:
  static constexpr int64_t kChunkSize = 16384;
  static constexpr int64_t kDelayChunks = 4;
  static constexpr int32_t kDelayIdleMs = 50000;
  static constexpr int64_t kKeepAliveBytes = 16;

  IoplexHTCPIP(IoplexHLM* linkManager, const _IOMInfo* descriptor);
  ~IoplexHTCPIP() override;

  int32_t IOCTL(long code, intptr_t value) override;
  int32_t Open(uint32_t openFlags) override;
  int32_t Close() override;
  int32_t Write(const char* buffer, long* length) override;
  int32_t Flush(unsigned char mode) override;
  int32_t Tab() override;
  int32_t Read(char* buffer, long* length) override;
  int32_t Status(char* status256) override;
  int32_t Control(ControlElement* element) override;

  // Read by tests.
  bool IsDelayMode() const { return delayMode_; }
  bool IsRJSent() const { return rjSent_.load(); }

 private:
  enum class Tunnel { Normal, Immediate };
  static void* WriteThreadEntry(void* self) noexcept;
  static void* StatusThreadEntry(void* self) noexcept;
  static void* CancelThreadEntry(void* self) noexcept;
  void WriteThread();
  void StatusThread();
  void CancelThread();
  void HandDown(uint8_t* data, int64_t length);
  void DelayPass(bool timedOut);

  int32_t OpenData();
  int32_t PrinterCheckAtOpen();
  int32_t CheckCancelTimeout(bool notify);
  int32_t CheckAndSendJobCancel();
  int32_t SendRJReset(bool forced);
  int32_t TunnelCommand(Tunnel mode, ControlElement* element, bool busyRetry);
  int32_t StatusWithResult(char* buffer, PrinterStatusResult* result);
  int32_t WriteStatusCheck();
  int32_t PowerValue(long code, int* out);
  int32_t ThreadedClose();
  int32_t PollingClose();
  void WaitForStatusAndControl();
  void StopThreads();
  bool StatusRecordMode() const;
  int32_t ReportFailure();

  IoplexHLM* lm_;
  _IOMInfo descriptor_{};
  RingQueue* queue_ = nullptr;
  RingQueue* delayQueue_ = nullptr;
  XThread* writeThread_ = nullptr;
  XThread* statusThread_ = nullptr;
  XThread* cancelThread_ = nullptr;
  CThread* writeWake_ = nullptr;  // the write thread's latched wake-up, with a timed wait
  std::mutex jobCancelMutex_;
  OrderMutex order_;
  IoplexTimer timers_;

  std::atomic<int32_t> writeError_{0}, statusError_{0}, statusFailure_{0};
  int32_t openCheck_ = 1;
  int dataStep_ = 0;
  std::atomic<bool> closing_{false}, portClosing_{false};
  // Status and Control callers inside; each counts itself in before it looks at closing_.
  std::atomic<int> inStatus_{0}, inControl_{0};
  std::atomic<bool> writeDone_{false};  // the write thread has left its loop
  std::atomic<bool> opened_{false}, replyReady_{false}, errorShown_{false}, dataWritten_{false};
  bool filler_ = false, remotePrologue_ = false, prologueSent_ = false;
  std::atomic<bool> jobCancelSent_{false}, rjSent_{false}, stopWriting_{false}, finalDrain_{false};
  std::atomic<bool> handedDown_{false}, killed_{false}, dataPhase_{false};
  bool delayMode_ = false;
  bool lostAtClose_ = false;  // the port close said the printer lost bytes
  char statusBuffer_[256] = {};
  char checkBuffer_[256] = {};
  uint8_t rjReply_[64] = {};
};
