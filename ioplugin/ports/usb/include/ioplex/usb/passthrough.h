// The pass-through handlers of link mode 2: the host's bytes go to the printer and the
// printer's bytes to the host unchanged. Write queues in a RingQueue that a write thread
// hands on in whole chunks; Read and Status are answered by worker threads.
// One class per I/O type; IoplexHpCommon holds the write side they share.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "ioplex/ports/handler.h"
#include "ioplex/ring_buffer.h"
#include "ioplex/ring_queue.h"
#include "ioplex/thread.h"
#include "ioplex/ticks.h"

class IoplexHLM;

// True on the systems where SBP-2 management requests are to be avoided (10.5.x).
bool OVFWIsAvoidManagementOrb();

// USB status reply framing inside the read stream: "@OJL" blanks "STATUS" blanks "CODE"
// ... CR LF. The offset of the last header in data, or -1.
int64_t FindStatusTop(const uint8_t* data, int64_t length);

// The status reply cut out of the read stream: pull (at most max bytes into to; 0 or less when
// nothing is there) fills the accumulation buffer of capacity bytes, which keeps *accumulated
// bytes between calls. 0: a reply of 101 to 256 bytes from its header to CR LF was taken (into
// target when given, which is cleared first); 1: none is complete yet; -1: a malformed stream.
int CutStatusReply(uint8_t* accumulation, int64_t* accumulated, int64_t capacity,
                   int64_t (*pull)(void* context, uint8_t* to, int64_t max), void* context, char* target);

enum class IoplexHpKind { USB, FireWire, AppleTalk, TCPIP, Test };

class IoplexHpCommon : public IoplexHBase {
 public:
  IoplexHpCommon(IoplexHLM* linkManager, const _IOMInfo* descriptor, IoplexHpKind kind);
  ~IoplexHpCommon() override;

  int32_t IOCTL(long, intptr_t) override { return kIoplexFailed; }
  int32_t Control(ControlElement*) override { return kIoplexFailed; }
  int32_t Open(uint32_t openFlags) override;
  int32_t Close() override;
  int32_t Write(const char* buffer, long* length) override;
  int32_t Flush(unsigned char flag) override;
  int32_t Tab() override;
  int32_t Read(char* buffer, long* length) override;
  int32_t Status(char* status256) override;

  const _IOMInfo& Descriptor() const { return descriptor_; }

 protected:
  // A request to a worker thread: the caller posts it and polls for its answer.
  struct Worker {
    XThread* thread = nullptr;
    std::mutex mutex;
    uint64_t asked = 0, answered = 0;  // under mutex
    long length = 0;                   // asked in, got out
    int32_t result = 0;
    std::vector<uint8_t> buffer;       // owned: a caller that gave up leaves nothing dangling
    std::atomic<bool> busy{false};
  };

  virtual int32_t OpenReadSide() { return 0; }
  virtual void CloseReadSide() {}
  virtual void RequestReadSideClose() {}
  int32_t TimeoutCheck();
  bool Failed() const;
  bool WriteThreadShouldStop() const;
  int32_t StartWorker(Worker& w, bool status);
  void StopWorker(Worker& w);
  // Posts a request and polls for the answer; 1 when the worker did not answer in time.
  int32_t AskWorker(Worker& w, long length, uint32_t limitTicks, uint32_t pollCapMs);

  IoplexHLM* lm_;
  _IOMInfo descriptor_{};
  const IoplexHpKind kind_;
  RingQueue* queue_ = nullptr;
  XThread* writeThread_ = nullptr;
  IoplexTimer* timers_ = nullptr;
  std::atomic<int32_t> failure_{0};        // write failure (USB: every failure)
  std::atomic<int32_t> readError_{0};
  std::atomic<int32_t> statusFailure_{0};
  std::atomic<bool> writing_{false}, opened_{false}, closing_{false};
  bool killSent_ = false;
  bool avoidManagement_ = false;
  uint32_t handOverLimit_ = 180;

 private:
  static void* WriteThreadEntry(void* self) noexcept;
  static void* WorkerEntry(void* arg) noexcept;
  void WriteThreadBody();
  void WorkerBody(Worker& w, bool status);
};

class IoplexHpUSB : public IoplexHpCommon {
 public:
  IoplexHpUSB(IoplexHLM* linkManager, const _IOMInfo* descriptor);
  ~IoplexHpUSB() override;
  int32_t Read(char* buffer, long* length) override;
  int32_t Status(char* status256) override;

  // Status extraction over the accumulation buffer (read thread's lock held): 0 a reply
  // was taken (into target when given), 1 none complete yet, -1 a malformed stream.
  int AnalyzeStatus(char* target);

 protected:
  int32_t OpenReadSide() override;
  void CloseReadSide() override;
  void RequestReadSideClose() override;

 private:
  static void* ReadThreadEntry(void* self) noexcept;
  void ReadThreadBody();
  int32_t ReadSub(uint32_t limitTicks);

  RingBuffer* ring_ = nullptr;
  CThread* readRequest_ = nullptr;  // one caller at a time drives the read thread
  XThread* readThread_ = nullptr;   // its lock guards the ring and the accumulation buffer
  std::atomic<uint32_t> readPass_{0};
  std::atomic<int> dataMode_{0};
  bool readDelay_ = false;
  bool readAgain_ = false;
  uint8_t readBuffer_[4096] = {};
  uint8_t accumulation_[768] = {};
  int64_t accumulated_ = 0;
  int32_t requestWaitMs_ = 0;
  uint32_t deviceReadLimit_ = 600, readWait_ = 120, statusWait_ = 120;
};

class IoplexHpWorkers : public IoplexHpCommon {
 public:
  IoplexHpWorkers(IoplexHLM* linkManager, const _IOMInfo* descriptor, IoplexHpKind kind);
  ~IoplexHpWorkers() override;
  int32_t Read(char* buffer, long* length) override;
  int32_t Status(char* status256) override;
  int32_t Close() override;

 protected:
  int32_t OpenReadSide() override;
  void CloseReadSide() override;
  void RequestReadSideClose() override;

 private:
  static void* CancelWatcherEntry(void* self) noexcept;
  Worker read_, status_;
  XThread* watcher_ = nullptr;
};

class IoplexHpFireWire : public IoplexHpWorkers {
 public:
  IoplexHpFireWire(IoplexHLM* lm, const _IOMInfo* d) : IoplexHpWorkers(lm, d, IoplexHpKind::FireWire) {}
};
class IoplexHpAppleTalk : public IoplexHpWorkers {
 public:
  IoplexHpAppleTalk(IoplexHLM* lm, const _IOMInfo* d) : IoplexHpWorkers(lm, d, IoplexHpKind::AppleTalk) {}
};
class IoplexHpTCPIP : public IoplexHpWorkers {
 public:
  IoplexHpTCPIP(IoplexHLM* lm, const _IOMInfo* d) : IoplexHpWorkers(lm, d, IoplexHpKind::TCPIP) {}
};
class IoplexHpTest : public IoplexHpCommon {
 public:
  // Sets the descriptor's reverse-channel word to 1, as its table's Initialize does.
  IoplexHpTest(IoplexHLM* lm, const _IOMInfo* d);
  int32_t Read(char* buffer, long* length) override;
  int32_t Status(char* status256) override;
};
