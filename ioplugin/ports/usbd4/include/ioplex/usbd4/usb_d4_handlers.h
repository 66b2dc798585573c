// The two protocol handlers of USB printers spoken to through IEEE 1284.4 channels.
// IoplexHUSBD4 (link mode 1): print data on the data channel, status and printer commands
// on the command channel, job cancel, busy printers and printer-side cancels.
// IoplexHpUSBD4 (link mode 2): the host's data and commands passed through, status read
// with an SNMP request on the MIB channel.
// Threads: the host may call Status and Control from one thread while another writes;
// printer commands take turns through an order ticket. Close waits for running calls.
#pragma once

#include <atomic>
#include <cstdint>

#include "ioplex/order_mutex.h"
#include "ioplex/ports/handler.h"
#include "ioplex/ticks.h"
#include "ioplex/usbd4/usb_d4_link.h"

// Counts one caller in for its lifetime, before it looks at the closing flag, so Close
// frees the link's queue, worker and stopwatches only after every caller left.
struct IoplexD4CallScope {
  explicit IoplexD4CallScope(std::atomic<int>& n) : calls(n) { ++calls; }
  ~IoplexD4CallScope() { --calls; }
  IoplexD4CallScope(const IoplexD4CallScope&) = delete;
  IoplexD4CallScope& operator=(const IoplexD4CallScope&) = delete;
  std::atomic<int>& calls;
};

class IoplexHUSBD4 : public IoplexHBase, public IoplexHUSBD4Common {
 public:
  IoplexHUSBD4(IoplexHLM* linkManager, const _IOMInfo* descriptor);
  ~IoplexHUSBD4() override;

  int32_t IOCTL(long code, intptr_t value) override;
  int32_t Open(uint32_t openFlags) override;
  int32_t Close() override;
  int32_t Write(const char* buffer, long* length) override;
  int32_t Flush(unsigned char markCancel) override;
  int32_t Tab() override;
  int32_t Read(char* buffer, long* length) override;
  int32_t Status(char* status256) override;
  int32_t Control(ControlElement* element) override;

  // Read by tests.
  int DataChannelState() const { return dataState_.load(); }
  bool PrinterReportsCancel() const { return printerReportsCancel_.load(); }

 private:
  int32_t ControlSub(ControlElement* element, uint32_t ticks, bool fromClose = false);
  int32_t DoControl(ControlElement* element, bool fromClose = false);
  int32_t SendCommand(const uint8_t* command, long length, bool fromClose = false);
  int32_t StatusWithResult(char* buffer, PrinterStatusResult* result);
  int32_t WriteStatusCheck();
  int32_t WriteStatusCheckForCancelPrinter();
  int32_t WriteStatusCheckForNonCancelPrinter();
  int32_t OpenDataChannel();
  int32_t OpenDataStep();
  int32_t AskPrinterBeforeOpen();
  int32_t CheckAndSendJobCancel(bool atClose);
  int32_t CheckCancelTimeout();
  // The cancel checks of Write and Flush: true when the loop ends with *result, which is
  // cancelAnswer for a host cancel without job cancel.
  bool CancelStops(int32_t cancelAnswer, int32_t* result);
  bool WritingRefused() const;
  bool StatusRecordMode() const;
  bool LinkManagerFailed() const;
  void WaitForRunningCalls();

  OrderMutex* order_ = nullptr;
  IoplexTimer* timers_ = nullptr;
  _IOMInfo descriptor_{};
  int statusForm_ = 0;
  bool resetAtClose_ = false, alwaysExit_ = false, filler_ = false;
  uint32_t busyRetryLimit_ = 1200, checkInterval_ = 180, busyInterval_ = 60;

  std::atomic<bool> closed_{true}, closing_{false};
  std::atomic<bool> busy_{false}, printerReportsCancel_{false}, firstStatusSeen_{false};
  PrinterStatusResult last_{};
  std::atomic<int> dataState_{1};
  int openStep_ = 0;
  int cancelCounter_ = 0;
  bool resetWhileOpening_ = false;
  std::atomic<bool> jobCancelSent_{false}, resetSent_{false};
  std::atomic<bool> dataSinceFlush_{false}, wroteSinceOpen_{false};
  bool preambleSent_ = false;
  std::atomic<bool> statusInProgress_{false}, controlInProgress_{false};
  std::atomic<int> calls_{0};  // callers inside Write, Flush, Read, Status or Control
  uint8_t commandReply_[32] = {};
  char status_[256] = {};
};

class IoplexHpUSBD4 : public IoplexHBase, public IoplexHUSBD4Common {
 public:
  IoplexHpUSBD4(IoplexHLM* linkManager, const _IOMInfo* descriptor);
  ~IoplexHpUSBD4() override;

  int32_t IOCTL(long code, intptr_t value) override;
  int32_t Open(uint32_t openFlags) override;
  int32_t Close() override;
  int32_t Write(const char* buffer, long* length) override;
  int32_t Flush(unsigned char flag) override;
  int32_t Tab() override;
  int32_t Read(char* buffer, long* length) override;
  int32_t Status(char* status256) override;  // 0 or -1
  int32_t Control(ControlElement* element) override;

 private:
  std::atomic<int32_t> dataState_{1};
  std::atomic<bool> dataWritten_{false}, writeStarted_{false};
  std::atomic<bool> closing_{false};
  std::atomic<int> calls_{0};  // callers inside any operation but Open and Close
  char request_[512] = {};
  char reply_[512] = {};
};
