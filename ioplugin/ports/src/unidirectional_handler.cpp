#include "ioplex/ports/unidirectional_handler.h"

#include <sched.h>

#include <cstring>
#include <new>

#include "ioplex/ports/link_manager.h"
#include "ioplex/ticks.h"
#include "plat/log.h"

namespace {
constexpr size_t kCommandBlockSize = 4164;
constexpr uintptr_t kPage = 4096;
constexpr uint8_t kCommandStart = 4, kCommandEnd = 3, kChunkHeader = 1;
}  // namespace

IoplexHUniD::IoplexHUniD(IoplexHLM* linkManager, const _IOMInfo* descriptor) : lm_(linkManager) {
  if (descriptor && descriptor->ioType == kIoplexIOTypeFireWire) {
    mode_ = descriptor->packetType == kIoplexPacketD4 ? kFireWirePPDT : kFireWirePlain;
  }
  if (mode_ == kFireWirePPDT) {
    commandBlock_ = new (std::nothrow) uint8_t[kCommandBlockSize];
    if (commandBlock_) {
      const auto base = reinterpret_cast<uintptr_t>(commandBlock_);
      uintptr_t boundary = (base + kPage - 1) / kPage * kPage;
      if (boundary - base < 4) boundary += kPage;
      command_ = commandBlock_ + (boundary - 4 - base);
    }
  }
}

IoplexHUniD::~IoplexHUniD() {
  Close();
  delete[] commandBlock_;
}

int32_t IoplexHUniD::IOCTL(long, intptr_t) { return kIoplexFailed; }
int32_t IoplexHUniD::Tab() { return kIoplexNoErr; }
int32_t IoplexHUniD::Read(char*, long*) { return kIoplexFailed; }
int32_t IoplexHUniD::Status(char*) { return kIoplexFailed; }
int32_t IoplexHUniD::Control(ControlElement*) { return kIoplexFailed; }

int32_t IoplexHUniD::Open(uint32_t) {
  queue_ = nullptr;
  thread_ = nullptr;
  failure_ = 0;
  dataPending_ = writtenSinceOpen_ = flushRequested_ = false;
  if (!lm_) return kIoplexFailed;
  if (mode_ == kFireWirePPDT) {
    if (!command_) return kIoplexFailed;
    const int32_t r = lm_->SetAttribute("FireWire Type2", nullptr);
    if (r != 0) return r;
  }
  const int64_t total = lm_->RingQueueTotalSize();
  switch (mode_) {
    case kFireWirePPDT:
      queue_ = new (std::nothrow) RingQueue(262144, 4096, 4, total / 262144, 4, 0);
      break;
    case kFireWirePlain:
      queue_ = new (std::nothrow) RingQueue(65536, 4096, 0, total / 65536, 0, 0);
      break;
    case kPlain:
      queue_ = new (std::nothrow) RingQueue(4096, 1, 0, total / 4096, 0, 0);
      break;
  }
  thread_ = new (std::nothrow) XThread(1);
  if (queue_ && thread_ && queue_->InitCheck() == 0 && thread_->Open(WriteThread, this) == 0) return kIoplexNoErr;
  delete thread_;
  thread_ = nullptr;
  delete queue_;
  queue_ = nullptr;
  return kIoplexFailed;
}

void* IoplexHUniD::WriteThread(void* self) noexcept {
  auto* h = static_cast<IoplexHUniD*>(self);
  try {
    h->RunWriteThread();
  } catch (...) {
    h->failure_ = kIoplexFailed;
    h->thread_->SetState(2);
  }
  return nullptr;
}

int32_t IoplexHUniD::SendCommand(uint8_t command) {
  std::memset(command_, 0, 4);
  command_[0] = command;
  long length = 4;
  return lm_->Read(command_, &length);
}

void IoplexHUniD::RunWriteThread() {
  XThread& t = *thread_;
  t.SetState(1);
  if (mode_ == kFireWirePPDT) failure_ = SendCommand(kCommandStart);
  auto going = [&] { return failure_.load() == 0 && !lm_->IsCancel() && !t.IsCloseRequested(); };
  while (going()) {
    // The latched wait: a signal given while the chunks were being written is kept.
    t.Lock();
    t.WaitOnlyWithSignalFlag();
    t.Unlock();
    while (going() && queue_->CanReadStart() == 0) {
      uint8_t* data = nullptr;
      int64_t length = 0;
      queue_->ReadStart(&data, &length);
      int32_t r = kIoplexNoErr;
      if (length > 0) {
        if (mode_ == kFireWirePPDT) {
          data[0] = kChunkHeader;
          data[1] = data[2] = data[3] = 0;
        }
        long n = static_cast<long>(length);
        r = lm_->Write(data, &n);
        // The link manager retries short writes; fewer bytes here is a failed write.
        if (r == 0 && n != length) r = kIoplexFailed;
      }
      queue_->ReadEnd();
      if (r != 0) failure_ = kIoplexFailed;
    }
  }
  if (mode_ == kFireWirePPDT) {
    const int32_t r = SendCommand(kCommandEnd);
    if (r != 0 || failure_.load() == 0) failure_ = r;
  }
  t.SetState(2);
}

void IoplexHUniD::Signal() {
  thread_->Lock();
  thread_->SignalOnlyWithSignalFlag();
  thread_->Unlock();
  sched_yield();
}

int32_t IoplexHUniD::Write(const char* buffer, long* length) {
  const uint32_t start = XTickCount();
  writtenSinceOpen_ = true;
  flushRequested_ = false;
  if (!queue_ || !thread_ || !buffer || !length) return kIoplexFailed;
  dataPending_ = true;
  const long want = *length;
  long taken = 0;
  int32_t result = kIoplexNoErr;
  while (taken < want) {
    if (failure_.load() == 0 && lm_->IsCancel()) failure_ = kIoplexFailed;
    if (const int32_t f = failure_.load(); f != 0) {
      result = f;
      break;
    }
    taken += static_cast<long>(queue_->Write(buffer + taken, want - taken));
    if (queue_->CanSignal()) Signal();
    if (taken >= want) break;
    if (XTickCount() - start > kWaitTicks) {
      // Wake the thread for what is queued so far before handing back.
      Signal();
      result = kIoplexNotFinished;
      break;
    }
    OVSleep(kPollMs);
  }
  *length = taken;
  return result;
}

int32_t IoplexHUniD::Flush(unsigned char) {
  const uint32_t start = XTickCount();
  if (!writtenSinceOpen_) return kIoplexNoErr;
  if (!queue_ || !thread_) return kIoplexFailed;
  while (!queue_->IsEmpty()) {
    if (failure_.load() == 0 && lm_->IsCancel()) failure_ = kIoplexFailed;
    if (const int32_t f = failure_.load(); f != 0) return f;
    if (!flushRequested_) {
      if (queue_->SetFlush() != 0) flushRequested_ = true;
      Signal();
    }
    if (XTickCount() - start > kWaitTicks) return kIoplexNotFinished;
    OVSleep(kPollMs);
  }
  dataPending_ = false;
  return kIoplexNoErr;
}

int32_t IoplexHUniD::Close() {
  if (!queue_) return kIoplexNoErr;
  if (thread_) {
    thread_->CloseRequest();
    if (failure_.load() != 0 || lm_->IsCancel() || dataPending_ || !queue_->IsEmpty()) lm_->KillIO();
    thread_->CloseComplete();
    delete thread_;
    thread_ = nullptr;
  }
  delete queue_;
  queue_ = nullptr;
  return kIoplexNoErr;
}
