#include "ioplex/handlers/bluetooth_handler.h"

#include <sched.h>

#include <new>
#include <vector>

#include "ioplex/ports/link_manager.h"
#include "ioplex/printer_commands.h"
#include "ioplex/ticks.h"

namespace {
constexpr uint32_t kBackOffStartMs = 5, kBackOffCapMs = 50, kSettlePollMs = 50;
}  // namespace

IoplexHBluetooth::IoplexHBluetooth(IoplexHLM* linkManager, const _IOMInfo*) : lm_(linkManager) {}

IoplexHBluetooth::~IoplexHBluetooth() { Close(); }

int32_t IoplexHBluetooth::IOCTL(long, intptr_t) { return kIoplexFailed; }
int32_t IoplexHBluetooth::Tab() { return kIoplexNoErr; }
int32_t IoplexHBluetooth::Read(char*, long*) { return kIoplexFailed; }
int32_t IoplexHBluetooth::Status(char*) { return kIoplexFailed; }
int32_t IoplexHBluetooth::Control(ControlElement*) { return kIoplexFailed; }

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
  try {
    h->RunWriteThread();
  } catch (...) {
    h->failure_ = kIoplexFailed;
    h->thread_->SetState(2);
  }
  return nullptr;
}

void IoplexHBluetooth::RunWriteThread() {
  XThread& t = *thread_;
  t.SetState(1);
  for (;;) {
    if (lm_->IsCancel()) failure_ = kIoplexFailed;
    if (failure_.load() != 0 || t.IsCloseRequested()) break;
    t.Lock();
    t.WaitOnlyWithSignalFlag();
    t.Unlock();
    while (!t.IsCloseRequested() && queue_->CanReadStart() == 0) {
      if (lm_->IsCancel()) failure_ = kIoplexFailed;
      if (failure_.load() != 0) break;
      uint8_t* data = nullptr;
      int64_t length = 0;
      queue_->ReadStart(&data, &length);
      int32_t r = kIoplexNoErr;
      if (length > 0) {
        long n = static_cast<long>(length);
        r = lm_->Write(data, &n);
        if (r == 0 && n != length) r = kIoplexFailed;
      }
      queue_->ReadEnd();
      if (r != 0) failure_ = kIoplexFailed;
    }
  }
  t.SetState(2);
}

void IoplexHBluetooth::Signal() {
  thread_->Lock();
  thread_->SignalOnlyWithSignalFlag();
  thread_->Unlock();
  sched_yield();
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
    if (queue_->CanSignal()) Signal();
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
    if (queue_->CanSignal()) Signal();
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
      Signal();
      signalled = true;
    }
    OVSleepTimeIncrease(&delay, kBackOffCapMs);
    // The partial chunk may not have been closed yet when the thread last looked.
    if (queue_->CanReadStart() == 0) Signal();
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
