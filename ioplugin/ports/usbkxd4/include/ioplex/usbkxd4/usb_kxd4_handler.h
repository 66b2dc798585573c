// The protocol handler of USB printers that speak KXD4 (packet types 5, 6 and 7): the
// plain USB handler's write queue, read thread, status cache and preamble, plus
//   IOCTL 10  a control message framed for channel 0x02 (the entry string and fill first),
//   IOCTL 11  the next reply message of channel 0x02 (not on packet type 7),
//   IOCTL 114 a USB soft reset at close;
// on packet type 7 a second USB connection (the channel interface, by location ID) whose
// "ORVEK-CTRL" channel carries the host's printer commands from a control thread; the
// reset command answered with a soft reset; and a job cancel that keeps writing until the
// printer shows it when a job-cancel command is stored.
// Threads: any caller thread, the write and read threads, and the control thread. Control
// requests run one at a time; Close ends the control thread before it frees the channel.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "ioplex/d4/channel_queues.h"
#include "ioplex/usb/usb_handler.h"
#include "ioplex/usbkxd4/kxd4_reply_split.h"

class IoplexACBT;

class IoplexHUSBKXD4 : public IoplexHUSB {
 public:
  IoplexHUSBKXD4(IoplexHLM* linkManager, const _IOMInfo* descriptor);
  ~IoplexHUSBKXD4() override;

  int32_t IOCTL(long code, intptr_t value) override;
  int32_t Open(uint32_t openFlags) override;
  int32_t Close() override;
  int32_t Write(const char* buffer, long* length) override;
  int32_t Flush(unsigned char flag) override;
  int32_t Control(ControlElement* element) override;

  int32_t KXD4Write(const uint8_t* data, long length);
  int32_t KXD4Read(uint8_t* buffer, long* length);

  // Read by tests.
  uint32_t FillerSize() const { return fillerSize_; }
  bool IsCancelAcknowledged() const { return cancelAcknowledged_.load(); }
  bool IsSoftResetSent() const { return softResetSent_.load(); }
  int ClosePolls() const { return closePolls_.load(); }
  uint64_t DroppedReplyFrames() const { return split_.Dropped(); }

 protected:
  bool CancelStopsWriting(bool withLinkFailure) override;
  bool CancelEndsWait() override;
  int32_t WriteLoopCheck() override;
  bool KeepReadData(const uint8_t* data, int64_t length) override;
  void OnStatusReply(const PrinterStatusResult& result) override;
  void OnReadDataCleared() override { replies_.Clear(); }
  int32_t OpenBeforeReadThread() override;
  void ResetAtClose(bool abnormal) override;
  void AnalyzeReadBuffer(int64_t carried, int64_t count, int64_t* carriedOut) override;
  int32_t WriteStatusCheck() override;

 private:
  bool CancelAcknowledged();
  int32_t SendUSBSoftReset();
  int32_t FlushAll();
  bool PollStatusAtClose();  // false: the status could not be read

  // Packet type 7: the channel interface's control channel and its thread.
  int32_t OpenGenovControl();
  void CloseGenovControl();
  static void* ControlThreadEntry(void* self) noexcept;
  void ControlThread();
  int32_t ControlSub(ControlElement* element, uint32_t limitTicks);
  bool IsPacketType7() const { return descriptor_.packetType == 7; }

  ReplyRingQueue replies_;  // under the read thread's lock
  KXD4ReplySplit split_;    // the read thread's own

  std::unique_ptr<IoplexACBT> acbt_;
  void* controlChannel_ = nullptr;
  std::mutex genovMutex_;  // the channel's open against Close
  std::mutex controlRequestMutex_;
  XThread* controlThread_ = nullptr;
  CThread* controlSignal_ = nullptr;
  std::atomic<uint32_t> controlPass_{0};
  std::atomic<bool> controlRunning_{false};
  std::atomic<int> controlCalls_{0};
  // The posted request, in the handler's own buffers so a request given up on never
  // writes into the caller's memory (the control thread's lock guards them).
  std::vector<uint8_t> command_, reply_;
  int64_t replyLength_ = 0;

  std::atomic<int32_t> controlFailed_{0};
  std::atomic<bool> cancelAcknowledged_{false};
  std::atomic<bool> jobNameSeen_{false};
  std::atomic<bool> softResetSent_{false}, softResetRequested_{false}, softResetDone_{false};
  std::atomic<bool> closeNeedsReset_{false};
  std::atomic<int> closePolls_{0};
  bool kxd4EntrySent_ = false;
  uint32_t fillerSize_ = 0;
};
