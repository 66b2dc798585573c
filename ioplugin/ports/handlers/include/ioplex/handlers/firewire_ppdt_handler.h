// The handler of a PPDT FireWire printer. Its control service (printer commands and their
// replies) is reached through the link manager's Read, its data service through Write, in
// frames whose first byte says what the port does: 1 send, 2 receive, 3 close the data
// service, 4 connect it. A control thread runs one control frame at a time; a data thread
// sends the queued print data and receives data-service replies.
//
// Threads: the host's thread makes every call; control exchanges take their turn through
// the order mutex; the request flags and failure words shared with the two threads are
// atomics; Close cancels the control thread's waits before it joins both.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "ioplex/order_mutex.h"
#include "ioplex/handlers/queued_handler.h"
#include "ioplex/ring_queue.h"
#include "ioplex/thread.h"
#include "ioplex/ticks.h"

class IoplexHFireWirePPDT : public IoplexHQueued {
 public:
  enum Operation : uint8_t { kSend = 1, kReceive = 2, kCloseData = 3, kConnectData = 4 };
  static constexpr long kReadMax = 4096;

  IoplexHFireWirePPDT(IoplexHLM* linkManager, const _IOMInfo* descriptor);
  ~IoplexHFireWirePPDT() override;

  int32_t Open(uint32_t openFlags) override;
  int32_t Close() override;
  int32_t Write(const char* buffer, long* length) override;
  int32_t Flush(unsigned char flag) override;
  int32_t Read(char* buffer, long* length) override;
  int32_t Status(char* status256) override;
  int32_t Control(ControlElement* element) override;

  bool IsFailed() const { return failed_.load() != 0; }
  int32_t DataOpenResult() const { return dataOpen_; }
  bool IsStopData() const { return stopData_.load(); }

 private:
  enum Watch {
    kOpenWatch = 0, kReadCall = 1, kTransfer = 2, kBusyRecheck = 3, kInterval = 4,
    kSinceFirstStatus = 5, kDataOpenWait = 6, kFlushResend = 7, kProgress = 8, kDataOpenAttempts = 9
  };
  static void* ControlThreadEntry(void* self) noexcept;
  static void* DataThreadEntry(void* self) noexcept;
  void ControlThread();
  void DataThread();

  int32_t StartDataThread();
  int32_t FrameWait(uint8_t op, long length, int32_t waitMs, long* lengthOut);
  int32_t ControlFrame(uint8_t op, long length, int32_t waitMs, long* lengthOut);
  int32_t ControlSub(ControlElement* element, uint32_t ticks);
  int32_t StatusWithResult(uint8_t* buffer, PrinterStatusResult* result);
  int32_t SendCommand(const uint8_t* command, long length, uint32_t ticks);
  int32_t OpenData();
  int32_t PreOpenStatusCheck();
  int32_t ConnectStep();
  int32_t CheckAndSendJobCancel();
  bool CancelStops(int32_t* result);  // the cancel checks of Write and Flush
  int32_t WriteStatusCheck();
  void RequestSend();
  bool PauseWhileOpen(uint32_t ms);  // false when closing or cancelled
  int32_t Failed(int32_t code = kIoplexFailed);

  bool hostProcs_ = false;
  bool terminateRequests_ = false;
  std::unique_ptr<uint8_t[]> controlAllocation_, receiveAllocation_;
  uint8_t* control_ = nullptr;  // frame header; the payload follows on a 4096-byte boundary
  uint8_t* receive_ = nullptr;
  OrderMutex* order_ = nullptr;
  XThread* controlThread_ = nullptr;
  XThread* dataThread_ = nullptr;
  IoplexTimer* timers_ = nullptr;

  std::atomic<uint8_t> frameOp_{0};
  std::atomic<long> frameLength_{0};
  std::atomic<int32_t> controlResult_{0};
  std::atomic<bool> sendRequested_{false}, receiveRequested_{false}, sending_{false};
  std::atomic<long> receiveLength_{0};
  std::atomic<int32_t> dataFailure_{0}, failed_{0};
  std::atomic<bool> dataThreadRunning_{false};

  int dataOpenState_ = 0;
  int32_t dataOpen_ = 1;
  int cancelCounter_ = 0;
  bool longerPacing_ = false;
  PrinterStatusResult last_{};
  uint8_t checkStatus_[256] = {};
  uint8_t reply_[64] = {};

  bool opened_ = false;
  std::atomic<bool> closing_{false}, closing2_{false};
  std::atomic<int> statusCallers_{0}, controlCallers_{0};  // Status and Control calls inside, for Close
  std::atomic<bool> stopData_{false};
  bool busyOrError_ = false, writing_ = false, jobCancelSent_ = false, cancelCapable_ = false;
  bool firstStatus_ = false, preambleSent_ = false, fillerRequested_ = false, writtenThisOpen_ = false;
  bool dataServiceOpened_ = false;
};
