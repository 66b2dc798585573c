/*
 * Sends print data to the link manager through a chunk queue and one write thread. Open frees an
 * earlier session and resets the flags; the first Write makes the queue and thread, queues the
 * printer commands ahead of the data, and copies the caller's bytes in while the thread hands
 * finished chunks over. A cancel or error seen on either side is stored in failure_, which ends
 * the loops on both. Flush waits for the queue to empty, and Close ends the thread before it frees
 * both objects.
 */
#include "ioplex/handlers/bluetooth_handler.h"

#include <new>
#include <vector>

#include "ioplex/handlers/caller_wait.h"
#include "ioplex/ports/handler_threads.h"
#include "ioplex/ports/link_manager.h"
#include "ioplex/printer_commands.h"
#include "ioplex/ticks.h"
#include "plat/log.h"

namespace {
constexpr uint32_t kBackOffStartMs = 5, kBackOffCapMs = 50, kSettlePollMs = 50;
}  // namespace

IoplexHBluetooth::IoplexHBluetooth(IoplexHLM* linkManager, const _IOMInfo*) : lm_(linkManager) {}

IoplexHBluetooth::~IoplexHBluetooth() { Close(); }

int32_t IoplexHBluetooth::Open(uint32_t openFlags) {
  Close();
  failure_ = 0;
  writing_ = preambleSent_ = queueMade_ = false;
  // Bit 0 alone asks for the filler: flags 1 and 3 turn it on, 2 does not.
  fillerRequested_ = (openFlags & 1) != 0;
  closing_ = false;
  return kIoplexNoErr;
}

// Stores the failure first, so the write thread and later calls stop too; the value returned is
// ErrorHandler's answer.
int32_t IoplexHBluetooth::Failed() {
  failure_ = kIoplexFailed;
  return lm_->ErrorHandler(kIoplexFailed, nullptr, nullptr);
}

void* IoplexHBluetooth::WriteThread(void* self) noexcept {
  auto* h = static_cast<IoplexHBluetooth*>(self);
  return RunHandlerThread([h] { h->RunWriteThread(); }, &h->failure_, {}, h->thread_);
}

// Cancel and failure are looked at before each wait and again between chunks, so a long backlog
// holds up the stop by one chunk at the most. A wake with no finished chunk goes back to waiting.
void IoplexHBluetooth::RunWriteThread() {
  XThread& t = *thread_;
  t.SetState(1);
  for (;;) {
    if (lm_->IsCancel()) failure_ = kIoplexFailed;
    if (failure_.load() != 0 || t.IsCloseRequested()) break;
    WaitForHandlerSignal(t);
    while (!t.IsCloseRequested() && queue_->CanReadStart() == 0) {
      if (lm_->IsCancel()) failure_ = kIoplexFailed;
      if (failure_.load() != 0) break;
      if (HandOverChunk(*queue_, *lm_) != 0) failure_ = kIoplexFailed;
    }
  }
}

// Makes both objects or neither: after a failure both pointers are null and queueMade_ stays
// false.
int32_t IoplexHBluetooth::MakeQueue() {
  queue_ = new (std::nothrow) RingQueue(kChunkSize, 1, 0, lm_->RingQueueTotalSize() / kChunkSize, 0, 0);
  thread_ = new (std::nothrow) XThread(1);
  if (queue_ && thread_ && queue_->InitCheck() == 0 && thread_->Open(WriteThread, this) == 0) {
    queueMade_ = true;
    return kIoplexNoErr;
  }
  delete thread_;
  thread_ = nullptr;
  delete queue_;
  queue_ = nullptr;
  return kIoplexFailed;
}

// False means a close, cancel or failure cut the copy short, possibly with part of the data
// queued.
bool IoplexHBluetooth::QueueAll(const uint8_t* data, int64_t n) {
  int64_t done = 0;
  uint32_t delay = kBackOffStartMs;
  while (done < n) {
    if (closing_.load()) return false;
    if (lm_->IsCancel()) failure_ = kIoplexFailed;
    if (failure_.load() != 0) return false;
    done += queue_->Write(data + done, n - done);
    if (queue_->CanSignal()) WakeHandlerThread(thread_);
    if (done < n) OVSleepTimeIncrease(&delay, kBackOffCapMs);
  }
  return true;
}

int32_t IoplexHBluetooth::Write(const char* buffer, long* length) {
  // Counted before closing is read: Close either sees this caller or it sees Close.
  const HandlerCaller in(callers_);
  // Without a length there is nothing to write, so the call only tells whether the handler has
  // failed.
  if (!length) return failure_.load() != 0 ? lm_->ErrorHandler(kIoplexFailed, nullptr, nullptr) : kIoplexNoErr;
  if (failure_.load() != 0 || !buffer) {
    *length = 0;
    return failure_.load() != 0 ? lm_->ErrorHandler(kIoplexFailed, nullptr, nullptr) : kIoplexNoErr;
  }
  if (closing_.load()) return kIoplexFailed;
  // Stays set until a Flush completes; a Close before that also closes the link manager's
  // connection.
  writing_ = true;
  if (!queueMade_) {
    if (MakeQueue() != 0) {
      *length = 0;
      return Failed();
    }
    if (fillerRequested_) {
      const std::vector<uint8_t> filler(kFillerLength, kFillerByte);
      QueueAll(filler.data(), kFillerLength);
      QueueAll(kExitPacketModeCommand.data(), kExitPacketModeCommand.size());
      QueueAll(kEscAtCommand.data(), kEscAtCommand.size());
    }
  }
  // Set before the commands are queued, so they go out once per Open even if queueing is cut
  // short.
  if (!preambleSent_) {
    preambleSent_ = true;
    QueueAll(kExitPacketModeCommand.data(), kExitPacketModeCommand.size());
    QueueAll(kEscAtCommand.data(), kEscAtCommand.size());
    QueueAll(kEscAtCommand.data(), kEscAtCommand.size());
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(buffer);
  const int64_t want = *length;
  int64_t taken = 0;
  uint32_t delay = kBackOffStartMs;
  bool closed = false;
  while (failure_.load() == 0 && taken < want) {
    if (closing_.load()) {
      closed = true;
      break;
    }
    if (lm_->IsCancel()) {
      failure_ = kIoplexFailed;
      break;
    }
    // The queue may take only a part: if it takes 6000 of 10000 bytes, the next round offers the
    // other 4000 from offset 6000.
    taken += queue_->Write(bytes + taken, want - taken);
    if (queue_->CanSignal()) WakeHandlerThread(thread_);
    if (taken < want) OVSleepTimeIncrease(&delay, kBackOffCapMs);
  }
  *length = static_cast<long>(taken);
  if (failure_.load() != 0) return lm_->ErrorHandler(kIoplexFailed, nullptr, nullptr);
  return closed ? kIoplexFailed : kIoplexNoErr;
}

int32_t IoplexHBluetooth::Flush(unsigned char mode) {
  const HandlerCaller in(callers_);
  if (!queueMade_) return kIoplexNoErr;
  if (closing_.load() || !queue_ || !thread_) return kIoplexFailed;
  bool signalled = false, closed = false;
  uint32_t delay = kBackOffStartMs;
  while (failure_.load() == 0 && !queue_->IsEmpty()) {
    if (closing_.load()) {
      closed = true;
      break;
    }
    if (lm_->IsCancel()) {
      failure_ = kIoplexFailed;
      break;
    }
    // The partial chunk is closed once; later rounds only wake the thread.
    if (!signalled) {
      queue_->SetFlush();
      WakeHandlerThread(thread_);
      signalled = true;
    }
    OVSleepTimeIncrease(&delay, kBackOffCapMs);
    // The partial chunk may not have been closed yet when the thread last looked.
    if (queue_->CanReadStart() == 0) WakeHandlerThread(thread_);
  }
  // Mode 0 also waits a settle time after the queue has emptied; other modes return at once.
  if (failure_.load() == 0 && !closed && mode == 0) {
    const uint32_t start = XTickCount();
    // Unsigned subtraction survives a counter wrap: from 0xFFFFFFF0 to 0x10 gives 32 ticks.
    while (XTickCount() - start < kFlushSettleTicks) {
      if (closing_.load()) {
        closed = true;
        break;
      }
      if (lm_->IsCancel()) {
        failure_ = kIoplexFailed;
        break;
      }
      OVSleep(kSettlePollMs);
    }
  }
  if (failure_.load() != 0) return lm_->ErrorHandler(kIoplexFailed, nullptr, nullptr);
  if (closed) return kIoplexFailed;
  writing_ = false;
  return kIoplexNoErr;
}

// Write and Flush on other threads leave on the closing flag within one back-off step; the
// wait for them comes first, since Close reads what they set.
int32_t IoplexHBluetooth::Close() {
  closing_ = true;
  const bool left = WaitForHandlerCallers(callers_);
  if (!queue_) return kIoplexNoErr;
  if (!thread_) {
    if (!left) return KeepForCaller();
    delete queue_;
    queue_ = nullptr;
    return kIoplexNoErr;
  }
  // The request comes before the connection is closed, so a transfer that ends there finds the
  // thread already told to leave.
  thread_->CloseRequest();
  // Closing the host's connection is how a transfer blocked in it ends.
  if (failure_.load() != 0 || lm_->IsCancel() || writing_ || !queue_->IsEmpty()) lm_->Close();
  thread_->CloseComplete();
  if (!left) return KeepForCaller();
  delete thread_;
  thread_ = nullptr;
  delete queue_;
  queue_ = nullptr;
  return kIoplexNoErr;
}

int32_t IoplexHBluetooth::KeepForCaller() {
  // Kept rather than freed under a caller; a later Close frees them.
  plat::logError("Bluetooth handler: a write did not leave before the close deadline; its queue is not freed");
  return kIoplexNoErr;
}
