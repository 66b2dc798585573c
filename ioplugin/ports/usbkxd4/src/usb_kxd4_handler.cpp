#include "ioplex/usbkxd4/usb_kxd4_handler.h"

#include <sched.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "ioplex/channel/channel_api.h"
#include "ioplex/io_procs.h"
#include "ioplex/ports/link_manager.h"
#include "ioplex/usb/usb_port.h"

namespace {

enum Watch { kCheck = 6, kProgress = 7 };
constexpr uint32_t kCloseCancelSeconds = 120;
constexpr uint32_t kClosePollMs = 1500;
constexpr int64_t kScratch = 256;
constexpr int64_t kReadArea = 0x4000;
constexpr uint32_t kMessageFlushBackoffMs = 2;

uint32_t Elapsed(uint32_t since) { return XTickCount() - since; }

}  // namespace

IoplexHUSBKXD4::IoplexHUSBKXD4(IoplexHLM* linkManager, const _IOMInfo* descriptor)
    : IoplexHUSB(linkManager, descriptor) {
  const uint16_t p = descriptor_.packetType;
  if (p >= 5 && p <= 7) {
    statusForm_ = 1;
    if (!indirectNotUSB_) chunkSize_ = 0x8000;
  }
  oldSystem_ = false;  // these printers never take the zero preamble
  if (lm_ && lm_->IsSetupJobCancel()) {
    lm_->SetCancelTimeout(kCloseCancelSeconds);
  } else {
    cancelAcknowledged_ = true;
  }
}

IoplexHUSBKXD4::~IoplexHUSBKXD4() { Close(); }

// ---- open and close ----

int32_t IoplexHUSBKXD4::Open(uint32_t openFlags) {
  if (!lm_) return kIoplexFailed;
  Close();
  controlFailed_ = 0;
  jobNameSeen_ = false;
  softResetSent_ = softResetRequested_ = softResetDone_ = false;
  closeNeedsReset_ = false;
  closePolls_ = 0;
  kxd4EntrySent_ = false;
  fillerSize_ = 0;
  dataHandedOver_ = false;
  cacheValidTicks_ = 90;
  cancelAcknowledged_ = !lm_->IsSetupJobCancel();
  split_.Reset();
  replies_.Clear();
  if (const int32_t r = IoplexHUSB::Open(openFlags)) return r;
  uint32_t size = 0;
  if (lm_->GetAttribute("GetKXD4DDSSize", &size) == 0) fillerSize_ = std::min(size, kMaxKXD4DDSSize);  // a host's module too
  return kIoplexNoErr;
}

int32_t IoplexHUSBKXD4::OpenBeforeReadThread() { return IsPacketType7() ? OpenGenovControl() : 0; }

int32_t IoplexHUSBKXD4::Close() {
  if (opened_ && lm_) {
    const bool queued = queue_ && !queue_->IsEmpty();
    if (lm_->IsSetupJobCancel() && dataHandedOver_ && (failed_ != 0 || LinkFailed() || lm_->IsCancel() || queued)) {
      if (!PollStatusAtClose()) closeNeedsReset_ = true;
    }
  }
  closing_ = true;
  if (controlThread_) {
    if (controlSignal_->TryLock(100, 5) == 0) {
      controlSignal_->CancelOnly(0);
      controlSignal_->Unlock();
    }
    controlThread_->CloseRequest();
    // A request still on the wire would hold the join for the engine's whole time-out.
    if (timers_ && timers_->IsRunning(5) && acbt_) acbt_->Close();
  }
  if (controlThread_) {
    controlThread_->Close();
    delete controlThread_;
    controlThread_ = nullptr;
  }
  controlRunning_ = false;
  // A caller still inside Control uses the stopwatches and the request signal: it leaves
  // on the closing flag before they go.
  for (int i = 0; i < 100000 && controlCalls_.load() > 0; ++i) OVSleep(1);
  IoplexHUSB::Close();
  CloseGenovControl();
  delete controlSignal_;
  controlSignal_ = nullptr;
  softResetRequested_ = false;
  return kIoplexNoErr;
}

void IoplexHUSBKXD4::ResetAtClose(bool abnormal) {
  if (abnormal || closeNeedsReset_ || controlFailed_ != 0 || softResetRequested_) SendUSBSoftReset();
}

bool IoplexHUSBKXD4::PollStatusAtClose() {
  cacheValidTicks_ = 0;  // every status of the poll is a fresh one
  const uint32_t start = XTickCount();
  for (int i = 0; i < 100000; ++i) {
    ++closePolls_;
    PrinterStatusResult result{};
    if (StatusWithResult(writeStatus_, &result, false) != 0) return false;
    if (CancelAcknowledged()) {
      lm_->SetWriteAborted(true);
      return true;
    }
    if (lm_->IsCancelTimeout() || Elapsed(start) > kCloseCancelSeconds * 60) return true;
    OVSleep(kClosePollMs);
  }
  return true;
}

int32_t IoplexHUSBKXD4::SendUSBSoftReset() {
  softResetSent_ = softResetRequested_ = true;
  if (!softResetDone_.exchange(true)) {
    if (!lm_->IsIndirectLink()) lm_->KillIO();
    lm_->USBSoftReset();
  }
  return kIoplexNoErr;
}

// ---- the cancel rule ----

bool IoplexHUSBKXD4::CancelAcknowledged() {
  if (cancelAcknowledged_) return true;
  bool shown = jobNameSeen_.load();
  if (!shown && readThread_) {
    readThread_->Lock();
    shown = cacheTick_ != 0 &&
            (cacheResult_.busyOrError != 0 || cacheResult_.cancelState == 2 || cacheResult_.cancelState == 3);
    readThread_->Unlock();
  }
  if (shown) cancelAcknowledged_ = true;
  return shown;
}

bool IoplexHUSBKXD4::CancelStopsWriting(bool) {
  if (softResetSent_) return true;
  if (!lm_->IsCancel() && !LinkFailed()) return false;
  if (!CancelAcknowledged()) return false;
  lm_->SetWriteAborted(true);
  return true;
}

bool IoplexHUSBKXD4::CancelEndsWait() {
  if (!lm_->IsCancel() || !CancelAcknowledged()) return false;
  lm_->SetWriteAborted(true);
  return true;
}

int32_t IoplexHUSBKXD4::WriteLoopCheck() { return CheckCancelTimeout(true); }

void IoplexHUSBKXD4::OnStatusReply(const PrinterStatusResult& result) {
  if (result.jobNameMatch) jobNameSeen_ = true;
}

int32_t IoplexHUSBKXD4::WriteStatusCheck() {
  const IoplexHLM::WriteStatusScope scope(lm_);
  if (scope.IsWriteStatusDisabled()) return 0;
  if (descriptor_.reverse != 1) {
    if (timers_->IsRunning(1) && timers_->Get(1) > 5400) {
      failed_ = -1;
      return kIoplexFailed;
    }
    return 0;
  }
  if ((lm_->IsCancel() || LinkFailed()) && CancelAcknowledged()) {
    lm_->SetWriteAborted(true);
    return CheckCancelTimeout(true);
  }
  const uint32_t interval = lastBusyOrError_ ? busyInterval_ : checkInterval_;
  if (timers_->Get(kCheck) < interval) return 0;
  PrinterStatusResult result{};
  if (StatusWithResult(writeStatus_, &result, false) != 0) return lm_->ErrorHandler(kIoplexFailed, nullptr, nullptr);
  int32_t answer = 0;
  const bool busy = result.busyOrError != 0;
  if (busy || lastBusyOrError_ || StatusRecordMode()) answer = lm_->ErrorHandler(0, writeStatus_, &result);
  lastBusyOrError_ = busy;
  const uint16_t p = descriptor_.packetType;
  if (result.cancelState == 2 || result.cancelState == 3) {
    const bool plain = !lm_->IsJobCancel20() && (p < 5 || p > 7);
    if (plain || result.jobNameMatch) answer = lm_->ErrorHandler(kIoplexJobCancelState, writeStatus_, &result);
  }
  timers_->Reset(kCheck);
  return answer;
}

// ---- write side ----

int32_t IoplexHUSBKXD4::Write(const char* data, long* length) {
  const CallScope scope(dataCalls_);
  if (softResetSent_) {
    if (length) *length = 0;
    return kIoplexFailed;
  }
  if (kxd4EntrySent_) {
    // Back to plain data: the printer leaves KXD4 with the exit command again.
    kxd4EntrySent_ = false;
    exitSent_ = false;
  }
  return IoplexHUSB::Write(data, length);
}

int32_t IoplexHUSBKXD4::Flush(unsigned char flag) {
  const CallScope scope(dataCalls_);
  if (softResetSent_ || closing_) return kIoplexFailed;
  if (!queue_ || !writeThread_) return 0;
  return IoplexHUSB::Flush(flag);
}

// A flush that answers "not finished" in status-record mode is asked again: a control
// message goes out whole or the call fails. The host waits for the printer's reply right
// after it, so the queue's end is looked for every 2 ms: a later look would leave the
// printer idle (a flush of print data keeps its longer back-off).
int32_t IoplexHUSBKXD4::FlushAll() {
  struct Cap {
    explicit Cap(std::atomic<uint32_t>& c) : cap(c), was(c.exchange(kMessageFlushBackoffMs)) {}
    ~Cap() { cap = was; }
    std::atomic<uint32_t>& cap;
    uint32_t was;
  } cap(flushBackoffCapMs_);
  for (int i = 0; i < 100000; ++i) {
    const int32_t r = Flush(0);
    if (r != 1) return r;
  }
  return kIoplexFailed;
}

int32_t IoplexHUSBKXD4::KXD4Write(const uint8_t* data, long length) {
  const CallScope scope(dataCalls_);
  if (closing_ || failed_ != 0 || LinkFailed() || IsPacketType7() || !opened_) return kIoplexFailed;
  // One frame carries the message; the host's length must fit it and its buffer must exist.
  if (length < 0 || (length > 0 && !data) || static_cast<size_t>(length) > kxd4::kMaxWritePayload) return kIoplexFailed;
  if (softResetSent_) return kIoplexFailed;
  if (OpenData() != 0) return lm_->ErrorHandler(kIoplexFailed, nullptr, nullptr);
  // The message goes into the same queue behind the print data, so it cannot overtake it:
  // the data drains first without a flush of its own before the message is queued, and
  // the printer is not left idle between the two. A cancel still stops it here.
  if (length == 0) return queue_->IsEmpty() ? kIoplexNoErr : FlushAll();
  if (CancelStopsWriting(true)) {
    lm_->SetWriteAborted(true);
    return kIoplexFailed;
  }
  writing_ = true;
  timers_->Start(kCheck);
  timers_->Start(kProgress);
  if (!kxd4EntrySent_) {
    kxd4EntrySent_ = true;
    const auto entry = kxd4::EntryString();
    if (QueueBytes(entry.data(), static_cast<int64_t>(entry.size())) != 0) return closing_ ? kIoplexFailed : Fail();
    static const std::vector<uint8_t> fill(kxd4::kFillPiece, kxd4::kFillByte);
    for (uint32_t left = fillerSize_; left > 0;) {
      const uint32_t n = std::min<uint32_t>(left, kxd4::kFillPiece);
      if (QueueBytes(fill.data(), n) != 0) return closing_ ? kIoplexFailed : Fail();
      left -= n;
    }
  }
  uint8_t header[kxd4::kWriteHeaderSize];
  kxd4::WriteHeader(header, kxd4::kControl, true, static_cast<uint32_t>(length), kxd4::kControlClass);
  if (QueueBytes(header, sizeof header) != 0 || QueueBytes(data, length) != 0)
    return closing_ ? kIoplexFailed : Fail();
  int32_t r = FlushAll();
  if (closing_) return kIoplexFailed;
  if (failed_ != 0) r = lm_->ErrorHandler(kIoplexFailed, nullptr, nullptr);
  return r;
}

// ---- read side ----

void IoplexHUSBKXD4::AnalyzeReadBuffer(int64_t carried, int64_t count, int64_t* carriedOut) {
  uint8_t* data = readBuffer_ + kScratch - carried;
  const int64_t length = carried + count;
  // A read that continues or begins with a frame is cut into frames before any status
  // reply is looked for: a reply's payload may itself hold status text.
  if (!split_.WantsFrames(data, length)) {
    IoplexHUSB::AnalyzeReadBuffer(carried, count, carriedOut);
    return;
  }
  *carriedOut = 0;
  std::vector<uint8_t> status;
  readThread_->Lock();
  const bool ok = split_.TakeFrames({data, static_cast<size_t>(length)}, replies_, &status);
  readThread_->Unlock();
  if (!ok) {
    failed_.store(-1);
    return;
  }
  if (status.empty()) return;
  const int64_t n = std::min<int64_t>(static_cast<int64_t>(status.size()), kReadArea);
  std::memcpy(readBuffer_ + kScratch, status.data(), static_cast<size_t>(n));
  IoplexHUSB::AnalyzeReadBuffer(0, n, carriedOut);
}

bool IoplexHUSBKXD4::KeepReadData(const uint8_t* data, int64_t length) {
  if (length > 0 && split_.WantsFrames(data, length))
    return split_.TakeFrames({data, static_cast<size_t>(length)}, replies_, nullptr);
  return IoplexHUSB::KeepReadData(data, length);
}

int32_t IoplexHUSBKXD4::KXD4Read(uint8_t* buffer, long* length) {
  const CallScope scope(readCalls_);
  if (!buffer || !length || *length <= 0 || IsPacketType7()) return kIoplexFailed;
  if (closing_ || !readThread_ || failed_ != 0 || LinkFailed()) return kIoplexFailed;
  const long capacity = *length;
  *length = 0;
  const uint32_t limit = static_cast<uint32_t>(std::max<long>(lm_->ReadTimeoutSec(), 0) * 60);
  OrderTicket ticket = StatusAndReadTryLock(limit);
  if (!ticket.Held()) return kIoplexFailed;
  int32_t answer = 0;
  const uint32_t start = XTickCount();
  uint32_t delay = 1;
  for (int i = 0; i < 1000000; ++i) {
    if (closing_) {
      answer = kIoplexFailed;
      break;
    }
    readThread_->Lock();
    bool done = false;
    if (replies_.HasData()) {
      int32_t size = 0;
      replies_.Read(nullptr, &size);
      if (size > capacity) {
        answer = kIoplexMemFull;  // the message waits for a larger buffer
      } else {
        int32_t n = static_cast<int32_t>(capacity);
        answer = replies_.Read(buffer, &n) >= 0 ? 0 : kIoplexMemFull;
        if (answer == 0) *length = n;
      }
      done = true;
    }
    readThread_->Unlock();
    if (done) break;
    if (Elapsed(start) > limit) break;  // no message: 0 with nothing read
    if (const int32_t r = Read1Time()) {
      answer = r;
      break;
    }
    // Each pass is a device read that waits for the printer itself; the reply to a
    // message just sent is looked for again at once.
    OVSleepTimeIncrease(&delay, kMessageFlushBackoffMs);
  }
  ticket.Release();
  return closing_ ? kIoplexFailed : answer;
}

// ---- IOCTL ----

int32_t IoplexHUSBKXD4::IOCTL(long code, intptr_t value) {
  auto* record = reinterpret_cast<IoplexXPrnKXD4Record*>(value);
  switch (code) {
    case 10:
      if (!record) return kIoplexFailed;
      return KXD4Write(static_cast<const uint8_t*>(record->data), record->length);
    case 11:
      if (!record || !record->data || record->length <= 0) return kIoplexFailed;
      return KXD4Read(static_cast<uint8_t*>(record->data), &record->length);
    case 114:
      softResetRequested_ = true;
      return kIoplexNoErr;
    default:
      return kIoplexFailed;
  }
}
