/*
 * Streams the host's bytes one way through a ring queue that a write thread empties into the link
 * manager. Open builds a queue to suit the connection and starts the thread, Write fills the queue
 * and wakes it, Flush waits until the queue is empty, and Close stops the thread before the queue
 * is deleted. Both sides share failure_, which stays set until the next Open and ends later writes
 * and flushes. Write and Flush give up after kWaitTicks with kIoplexNotFinished, and a further
 * call carries on from there.
 */
#include "ioplex/ports/unidirectional_handler.h"

#include <cstring>
#include <new>

#include "ioplex/ports/handler_threads.h"
#include "ioplex/ports/link_manager.h"
#include "ioplex/ports/page_buffer.h"
#include "ioplex/ticks.h"
#include "plat/log.h"

namespace {
constexpr size_t kCommandBlockSize = 4164;
constexpr uint8_t kCommandStart = 4, kCommandEnd = 3, kChunkHeader = 1;
}  // namespace

IoplexHUniD::IoplexHUniD(IoplexHLM* linkManager, const _IOMInfo* descriptor) : lm_(linkManager) {
  if (descriptor && descriptor->ioType == kIoplexIOTypeFireWire) {
    mode_ = descriptor->packetType == kIoplexPacketD4 ? kFireWirePPDT : kFireWirePlain;
  }
  if (mode_ == kFireWirePPDT) command_ = PageAlignedIn(commandBlock_, kCommandBlockSize, 4);
}

IoplexHUniD::~IoplexHUniD() { Close(); }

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
  // The ring total is divided by the mode's chunk size to get the number of chunks: 1 MiB gives 4
  // chunks of 262144 bytes, 16 of 65536 or 256 of 4096.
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
  // The thread is opened last, since it uses queue_ and thread_ as soon as it runs. If any step
  // fails, both are deleted and set to null, and Close then has nothing to do.
  if (queue_ && thread_ && queue_->InitCheck() == 0 && thread_->Open(WriteThread, this) == 0) return kIoplexNoErr;
  delete thread_;
  thread_ = nullptr;
  delete queue_;
  queue_ = nullptr;
  return kIoplexFailed;
}

void* IoplexHUniD::WriteThread(void* self) noexcept {
  auto* h = static_cast<IoplexHUniD*>(self);
  return RunHandlerThread([h] { h->RunWriteThread(); }, &h->failure_, {}, h->thread_);
}

// The command travels as the first byte of a zeroed four-byte buffer that is passed to the link
// manager's Read.
int32_t IoplexHUniD::SendCommand(uint8_t command) {
  std::memset(command_, 0, 4);
  command_[0] = command;
  long length = 4;
  return lm_->Read(command_, &length);
}

void IoplexHUniD::RunWriteThread() {
  XThread& t = *thread_;
  t.SetState(1);
  // If the start command fails, the loop below is never entered, but the end command is still
  // sent.
  if (mode_ == kFireWirePPDT) failure_ = SendCommand(kCommandStart);
  auto going = [&] { return failure_.load() == 0 && !lm_->IsCancel() && !t.IsCloseRequested(); };
  while (going()) {
    // The latched wait: a signal given while the chunks were being written is kept.
    WaitForHandlerSignal(t);
    while (going() && queue_->CanReadStart() == 0) {
      const int32_t r = HandOverChunk(*queue_, *lm_, [this](uint8_t* data) {
        if (mode_ != kFireWirePPDT) return;
        data[0] = kChunkHeader;
        data[1] = data[2] = data[3] = 0;
      });
      if (r != 0) failure_ = kIoplexFailed;
    }
  }
  if (mode_ == kFireWirePPDT) {
    const int32_t r = SendCommand(kCommandEnd);
    // An earlier failure survives a successful end command, while a failing end command puts its
    // own code in its place.
    if (r != 0 || failure_.load() == 0) failure_ = r;
  }
}

int32_t IoplexHUniD::Write(const char* buffer, long* length) {
  const uint32_t start = XTickCount();
  writtenSinceOpen_ = true;
  // New bytes may leave another partly filled chunk, so the next Flush has to ask the queue again.
  flushRequested_ = false;
  if (!queue_ || !thread_ || !buffer || !length) return kIoplexFailed;
  dataPending_ = true;
  const long want = *length;
  long taken = 0;
  int32_t result = kIoplexNoErr;
  while (taken < want) {
    // A cancel is turned into a lasting failure, so the write thread stops as well and later calls
    // fail until Open.
    if (failure_.load() == 0 && lm_->IsCancel()) failure_ = kIoplexFailed;
    if (const int32_t f = failure_.load(); f != 0) {
      result = f;
      break;
    }
    taken += static_cast<long>(queue_->Write(buffer + taken, want - taken));
    if (queue_->CanSignal()) WakeHandlerThread(thread_);
    if (taken >= want) break;
    if (XTickCount() - start > kWaitTicks) {
      // Wake the thread for what is queued so far before handing back.
      WakeHandlerThread(thread_);
      // The count taken so far goes back with the answer: if 4096 of 10000 bytes were queued, the
      // caller must pass the remaining 5904 again.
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
  // Without a Write since Open there is nothing to wait for, so this succeeds even where no queue
  // exists.
  if (!writtenSinceOpen_) return kIoplexNoErr;
  if (!queue_ || !thread_) return kIoplexFailed;
  while (!queue_->IsEmpty()) {
    if (failure_.load() == 0 && lm_->IsCancel()) failure_ = kIoplexFailed;
    if (const int32_t f = failure_.load(); f != 0) return f;
    // The request is repeated on each poll until the queue accepts it. It then stays noted across
    // calls that returned kIoplexNotFinished.
    if (!flushRequested_) {
      if (queue_->SetFlush() != 0) flushRequested_ = true;
      WakeHandlerThread(thread_);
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
    // The close request comes first, so a thread that KillIO frees from a blocked call finds it
    // and leaves. dataPending_ stays set until a Flush has completed, so data that was never
    // flushed is aborted here even if the queue is already empty.
    if (failure_.load() != 0 || lm_->IsCancel() || dataPending_ || !queue_->IsEmpty()) lm_->KillIO();
    thread_->CloseComplete();
    delete thread_;
    thread_ = nullptr;
  }
  // The queue goes only after the thread has been waited for, because the thread reads from it.
  delete queue_;
  queue_ = nullptr;
  return kIoplexNoErr;
}
