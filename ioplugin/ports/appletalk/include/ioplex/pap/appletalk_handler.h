// The protocol handler of AppleTalk connections: print data goes through a write queue and a
// write thread, the back channel is read on a read thread and status is asked on a status
// thread, all through the link manager (the AppleTalk module and its PAP port). At open it
// reads the first status and switches printers that answer in another status language to
// their remote status mode; printer commands go through the SNMP printer-command tunnel.
//
// Threads: the host's thread calls Open, Write, Flush, Tab, Read, Close and IOCTL; Status
// and Control may come from other host threads. Hand-offs to the workers are latched.
// The read thread reads into its own buffer; a Read that gave up never has its buffer
// written afterwards, and the bytes wait for the next Read. Close waits for Status and
// Control to leave before it deletes what they use.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "ioplex/order_mutex.h"
#include "ioplex/ports/handler.h"
#include "ioplex/ring_queue.h"
#include "ioplex/thread.h"
#include "ioplex/ticks.h"

class IoplexHLM;

class IoplexHAppleTalk : public IoplexHBase {
 public:
  static constexpr long kReadArea = 0x10000;
  static constexpr int64_t kChunkSize = 4096;

  IoplexHAppleTalk(IoplexHLM* linkManager, const _IOMInfo* descriptor);
  ~IoplexHAppleTalk() override;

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
  bool IsBinaryStatus() const { return binary_; }
  bool IsStatusFailed() const { return statusFailure_.load() != 0; }

 private:
  enum class TunnelMode { Normal, Immediate };
  static void* WriteThreadEntry(void* self) noexcept;
  static void* ReadThreadEntry(void* self) noexcept;
  static void* StatusThreadEntry(void* self) noexcept;
  void WriteThread();
  void ReadThread();
  void StatusThread();

  int32_t Check1stStatus();
  int32_t MakeQueueAndWriter();
  int32_t QueueAll(const uint8_t* data, int64_t n);
  int32_t QueuePrologue(bool withStatusSwitch);
  int32_t CheckCancelTimeout(bool notify);
  int32_t CheckAndSendJobCancel();
  int32_t SendRJReset();
  int32_t Tunnel(ControlElement* element, TunnelMode mode, bool busyRetry, long tries, long timeoutMs);
  int32_t Status1Time();
  int32_t StatusBinary(char* buffer, PrinterStatusResult* result);
  int32_t StatusASCII(char* buffer, PrinterStatusResult* result, uint32_t limitTicks);
  int32_t StatusWithResult(char* buffer, PrinterStatusResult* result);
  int32_t WriteStatusCheck();
  int32_t OpenData(bool firstStatusForm);
  int32_t OpenDataSub2();
  bool StatusRecordMode() const;
  void DropFirstStatus();
  void ReleaseAll();

  IoplexHLM* lm_;
  _IOMInfo descriptor_{};
  RingQueue* queue_ = nullptr;
  XThread* writeThread_ = nullptr;
  XThread* readThread_ = nullptr;
  XThread* statusThread_ = nullptr;
  OrderMutex* order_ = nullptr;
  CThread* jobCancelLock_ = nullptr;
  IoplexTimer* timers_ = nullptr;

  std::atomic<int32_t> writeError_{0}, readError_{0}, statusError_{0}, statusFailure_{0};
  bool binary_ = false;
  int32_t openCheck_ = 1;
  int dataStep_ = 0;

  // The first status of the connection, handed out once within 60 ticks.
  std::mutex firstMutex_;
  char firstStatus_[256] = {};
  PrinterStatusResult firstResult_{};
  uint32_t firstTick_ = 0;
  bool haveFirst_ = false;

  std::atomic<bool> closing_{false}, portClosing_{false}, opened_{false};
  std::atomic<int> inStatus_{0}, inControl_{0};
  std::atomic<bool> errorShown_{false}, jobInProgress_{false}, jobCancelSent_{false}, rjSent_{false};
  std::atomic<bool> dataHandedDown_{false}, stopWriting_{false};
  bool fillerWanted_ = false, prologueSent_ = false, dataPhase_ = false;

  // Read hand-off: requests and finished passes are numbered; bytes a pass brought wait in
  // pending_ until a Read takes them.
  std::mutex readMutex_;
  std::atomic<uint64_t> readAsked_{0}, readDone_{0};
  long readLength_ = 0;
  uint8_t readArea_[kReadArea] = {};
  std::vector<uint8_t> pending_;

  // Status hand-off, numbered the same way.
  std::mutex statusMutex_;
  std::atomic<uint64_t> statusAsked_{0}, statusDone_{0};
  char statusArea_[256] = {};
  char writeStatus_[256] = {};
  uint8_t rjReply_[64] = {};
};
