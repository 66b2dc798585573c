// The protocol handler of a plain USB printer: print data goes out through a write queue
// and a write thread after a job preamble; a read thread reads what the printer sends,
// takes the status replies out into a cache and keeps the data for Read.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "ioplex/order_mutex.h"
#include "ioplex/ports/handler.h"
#include "ioplex/ring_buffer.h"
#include "ioplex/ring_queue.h"
#include "ioplex/thread.h"
#include "ioplex/ticks.h"

class IoplexHLM;
class SyncRecvRemote;

class IoplexHUSB : public IoplexHBase {
 public:
  IoplexHUSB(IoplexHLM* linkManager, const _IOMInfo* descriptor);
  ~IoplexHUSB() override;

  int32_t IOCTL(long code, intptr_t value) override;
  int32_t Open(uint32_t openFlags) override;
  int32_t Close() override;
  int32_t Write(const char* buffer, long* length) override;
  int32_t Flush(unsigned char flag) override;
  int32_t Tab() override;
  int32_t Read(char* buffer, long* length) override;
  int32_t Status(char* status256) override;
  int32_t Control(ControlElement* element) override;

  // The resynchroniser's way in.
  static int staticWrite(void* h, const char* data, long* count);
  static int staticFlush(void* h, unsigned char flag);
  static int staticRead(void* h, char* buffer, long* count);
  static int staticDummyRead(void* h);
  static int staticUnread(void* h, const char* data, long count);

  // Read by tests.
  uint32_t StatusTimeoutTicks() const { return statusTimeout_; }
  uint32_t FirstStatusTimeoutTicks() const { return firstStatusTimeout_; }
  bool IsOldSystem() const { return oldSystem_; }
  int64_t ChunkSize() const { return chunkSize_; }
  bool IsFailed() const { return failed_.load() != 0; }

 protected:
  // What a handler of another framing changes; each default is the plain handler's way.
  // Whether a cancel (or, with the flag, a failed link) stops writing now.
  virtual bool CancelStopsWriting(bool withLinkFailure);
  // Whether a cancel ends the wait for a read or status ticket.
  virtual bool CancelEndsWait();
  // Checked in every pass of Write's loop after the cancel; non-zero ends the call.
  virtual int32_t WriteLoopCheck() { return 0; }
  // The data left of a read once the status replies are out (read thread's lock held).
  virtual bool KeepReadData(const uint8_t* data, int64_t length);
  // A status reply just went into the cache (read thread's lock held).
  virtual void OnStatusReply(const PrinterStatusResult&) {}
  // The drain threw the read data away (read thread's lock held).
  virtual void OnReadDataCleared() {}
  // Called from the constructor's settings and Open before the read thread starts.
  virtual int32_t OpenBeforeReadThread() { return 0; }
  // Close's abort of an abnormal end: KillIO (not on indirect links) and the soft reset.
  virtual void ResetAtClose(bool abnormal);
  virtual void AnalyzeReadBuffer(int64_t carried, int64_t count, int64_t* carriedOut);
  virtual int32_t WriteStatusCheck();

  static void* WriteThreadEntry(void* self) noexcept;
  static void* ReadThreadEntry(void* self) noexcept;
  void WriteThread();
  void ReadThread();
  bool ReleaseCarriedTail();  // with the request lock held

  int32_t OpenData();
  int32_t FirstStatusExchange();
  int32_t QueueBytes(const uint8_t* data, int64_t n);  // all of it, for the preamble
  int32_t SendShortFlush(uint32_t limitTicks);
  int32_t SendDummyIfDue(bool atOpen);
  int32_t SendPreambleAtWrite();
  int32_t CheckCancelTimeout(bool report);
  int32_t SyncRecvRemoteCommand();
  OrderTicket StatusAndReadTryLock(uint32_t ticks);  // not held: no turn in time
  int32_t Read1Time();
  int32_t StatusWithResult(char* buffer, PrinterStatusResult* result, bool timeoutAnswersOne);
  int32_t DummyRead();
  int32_t ReadUpTo(char* buffer, long* length);  // for the resynchroniser: never -108
  bool StatusRecordMode() const;
  bool LinkFailed() const;
  int32_t Fail(int32_t code = kIoplexFailed);  // failure state and report

  IoplexHLM* lm_;
  _IOMInfo descriptor_;
  RingQueue* queue_ = nullptr;
  RingBuffer* ring_ = nullptr;
  OrderMutex* order_ = nullptr;
  CThread* readSignal_ = nullptr;
  XThread* writeThread_ = nullptr;
  XThread* readThread_ = nullptr;
  IoplexTimer* timers_ = nullptr;
  SyncRecvRemote* resync_ = nullptr;

  uint8_t readBuffer_[256 + 0x4000] = {};
  uint8_t splitStatus_[256] = {};
  char writeStatus_[256] = {};
  std::vector<uint8_t> unread_;  // bytes handed back after a resynchronisation, before the ring
  int64_t carried_ = 0;  // a possible reply start at the end of the last read (request lock)

  // The read ring, the bytes handed back and the status cache (under the read thread's lock).
  uint8_t cache_[256] = {};
  int64_t cacheLength_ = 0;
  PrinterStatusResult cacheResult_{};
  uint32_t cacheTick_ = 0;
  std::atomic<uint32_t> replyCount_{0};

  std::atomic<uint32_t> readPass_{0};
  std::atomic<long> lastReadBytes_{0};
  std::atomic<int32_t> failed_{0};
  std::atomic<bool> closing_{false}, writing_{false}, statusInProgress_{false};
  std::atomic<bool> readThreadRunning_{false};
  std::atomic<bool> dataHandedOver_{false};  // the write thread passed data to the printer
  // Callers inside Write or Flush: Close frees the queue and the write thread only after
  // they left (they leave on the closing flag).
  std::atomic<int> dataCalls_{0};
  // Callers inside Read, Status or a KXD4 read: they use the read thread's parts, which
  // Close frees only after they left (they leave on the closing flag).
  std::atomic<int> readCalls_{0};
  // Counts one caller in for its lifetime, so Close can wait for the callers to leave.
  struct CallScope {
    explicit CallScope(std::atomic<int>& n) : calls(n) { ++calls; }
    ~CallScope() { --calls; }
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;
    std::atomic<int>& calls;
  };
  bool opened_ = false;
  uint32_t cacheValidTicks_ = 90;  // a cached reply younger than this answers a status wait
  // Flush's longest sleep between looks at the queue: how late it may see the queue empty.
  std::atomic<uint32_t> flushBackoffCapMs_{50};

  bool fillerRequested_ = false, fillerSent_ = false, exitSent_ = false, resetSent_ = false;
  bool remoteSent_ = false, dummySent_ = false, dataQueueMade_ = false, resyncRunning_ = false;
  bool exitSkipChecked_ = false;
  bool lastBusyOrError_ = false;

  uint32_t attributeBits_ = 0;
  int statusForm_ = 0;
  bool oldSystem_ = false;
  bool readDelay_ = false;
  bool indirectNotUSB_ = false;
  int32_t requestWaitMs_ = 0;
  uint32_t statusTimeout_ = 900, normalStatusTimeout_ = 900, firstStatusTimeout_ = 180;
  uint32_t checkInterval_ = 180, busyInterval_ = 120;
  int64_t chunkSize_ = 4096;
};
