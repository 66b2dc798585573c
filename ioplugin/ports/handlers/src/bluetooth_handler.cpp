#include "ioplex/handlers/bluetooth_handler.h"

#include <new>
#include <vector>

#include "ioplex/ports/handler_threads.h"
#include "ioplex/ports/link_manager.h"
#include "ioplex/printer_commands.h"
#include "ioplex/ticks.h"

namespace {
constexpr uint32_t kBackOffStartMs = 5, kBackOffCapMs = 50, kSettlePollMs = 50;
}  // namespace

IoplexHBluetooth::IoplexHBluetooth(IoplexHLM* linkManager, const _IOMInfo*) : lm_(linkManager) {}

IoplexHBluetooth::~IoplexHBluetooth() { Close(); }

int32_t IoplexHBluetooth::Open(uint32_t openFlags) {
  Close();
  failure_ = 0;
  writing_ = preambleSent_ = queueMade_ = false;
  fillerRequested_ = (openFlags & 1) != 0;
  return kIoplexNoErr;
}

int32_t IoplexHBluetooth::Failed() {
  failure_ = kIoplexFailed;
  return lm_->ErrorHandler(kIoplexFailed, nullptr, nullptr);
}

void* IoplexHBluetooth::WriteThread(void* self) noexcept {
  auto* h = static_cast<IoplexHBluetooth*>(self);
  return RunHandlerThread([h] { h->RunWriteThread(); }, &h->failure_, {}, h->thread_);
}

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

bool IoplexHBluetooth::QueueAll(const uint8_t* data, int64_t n) {
  int64_t done = 0;
  uint32_t delay = kBackOffStartMs;
  while (done < n) {
    if (lm_->IsCancel()) failure_ = kIoplexFailed;
    if (failure_.load() != 0) return false;
    done += queue_->Write(data + done, n - done);
    if (queue_->CanSignal()) WakeHandlerThread(thread_);
    if (done < n) OVSleepTimeIncrease(&delay, kBackOffCapMs);
  }
  return true;
}

int32_t IoplexHBluetooth::Write(const char* buffer, long* length) {
  if (!length) return failure_.load() != 0 ? lm_->ErrorHandler(kIoplexFailed, nullptr, nullptr) : kIoplexNoErr;
  if (failure_.load() != 0 || !buffer) {
    *length = 0;
    return failure_.load() != 0 ? lm_->ErrorHandler(kIoplexFailed, nullptr, nullptr) : kIoplexNoErr;
  }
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
  while (failure_.load() == 0 && taken < want) {
    if (lm_->IsCancel()) {
      failure_ = kIoplexFailed;
      break;
    }
    taken += queue_->Write(bytes + taken, want - taken);
    if (queue_->CanSignal()) WakeHandlerThread(thread_);
    if (taken < want) OVSleepTimeIncrease(&delay, kBackOffCapMs);
  }
  *length = static_cast<long>(taken);
  return failure_.load() != 0 ? lm_->ErrorHandler(kIoplexFailed, nullptr, nullptr) : kIoplexNoErr;
}

int32_t IoplexHBluetooth::Flush(unsigned char mode) {
  if (!queueMade_) return kIoplexNoErr;
  if (!queue_ || !thread_) return kIoplexFailed;
  bool signalled = false;
  uint32_t delay = kBackOffStartMs;
  while (failure_.load() == 0 && !queue_->IsEmpty()) {
    if (lm_->IsCancel()) {
      failure_ = kIoplexFailed;
      break;
    }
    if (!signalled) {
      queue_->SetFlush();
      WakeHandlerThread(thread_);
      signalled = true;
    }
    OVSleepTimeIncrease(&delay, kBackOffCapMs);
    // The partial chunk may not have been closed yet when the thread last looked.
    if (queue_->CanReadStart() == 0) WakeHandlerThread(thread_);
  }
  if (failure_.load() == 0 && mode == 0) {
    const uint32_t start = XTickCount();
    while (XTickCount() - start < kFlushSettleTicks) {
      if (lm_->IsCancel()) {
        failure_ = kIoplexFailed;
        break;
      }
      OVSleep(kSettlePollMs);
    }
  }
  if (failure_.load() != 0) return lm_->ErrorHandler(kIoplexFailed, nullptr, nullptr);
  writing_ = false;
  return kIoplexNoErr;
}

int32_t IoplexHBluetooth::Close() {
  if (!queue_) return kIoplexNoErr;
  if (!thread_) {
    delete queue_;
    queue_ = nullptr;
    return kIoplexNoErr;
  }
  thread_->CloseRequest();
  // Closing the host's connection is how a transfer blocked in it ends.
  if (failure_.load() != 0 || lm_->IsCancel() || writing_ || !queue_->IsEmpty()) lm_->Close();
  thread_->CloseComplete();
  delete thread_;
  thread_ = nullptr;
  delete queue_;
  queue_ = nullptr;
  return kIoplexNoErr;
}
