/*
 * Moves print data to a printer, and its replies back, with one worker thread for each direction.
 * Write cuts its bytes into chunks in queue_, which the write thread hands to the link manager;
 * the read thread makes one device read per request and splits the bytes into plain data for ring_
 * and a status reply for the cache. Read and Status calls take turns through order_, then ask for
 * passes with Read1Time. A set failed_ ends both thread loops and makes further transfers fail
 * until Open clears it. Open must succeed before data moves, and Close ends the threads and waits
 * for running calls before it frees what they share.
 */
#include "ioplex/usb/usb_handler.h"

#include <sched.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "ioplex/address.h"
#include "ioplex/os_version.h"
#include "ioplex/ports/handler_threads.h"
#include "ioplex/ports/link_manager.h"
#include "ioplex/printer_commands.h"
#include "ioplex/usb/sync_recv_remote.h"
#include "plat/log.h"

namespace {

// Slots of the stopwatches in timers_. kHandOver and kDeviceRead are started by the worker threads
// and looked at by the calling threads, which is how a stuck device call is noticed from outside.
enum Watch { kOpenWatch = 0, kHandOver = 1, kReadWatch = 2, kStatusWatch = 3, kDeviceRead = 4, kCheck = 6, kProgress = 7 };
// Ticks run at 60 a second, so this is 90 seconds.
constexpr uint32_t kShortFlushTicks = 5400;
constexpr uint32_t kOneWayHandOverTicks = 5400;
constexpr int64_t kReadArea = 0x4000;
// Room kept in readBuffer_ in front of the read area. An unfinished reply of up to 256 bytes is
// parked there, so the next device read lands directly behind it.
constexpr int64_t kScratch = 256;

// Unsigned subtraction stays right when the tick counter wraps: since 0xFFFFFFF0 and now 0x10 give
// 0x20, which is 32 ticks.
uint32_t Elapsed(uint32_t since) { return XTickCount() - since; }
// The product is formed in 64 bits because ticks * 1000 passes 32 bits above 4294967 ticks. 900
// ticks give 15000 ms.
uint32_t TicksToMs(uint32_t ticks) { return static_cast<uint32_t>(uint64_t{ticks} * 1000 / 60); }

// Systems up to 10.3.2 lose the first bytes sent to some printers unless zeros go first.
constexpr int32_t kLastOldSystem = 100302;
constexpr uint16_t kLastPlainProductID = 6;

// The latched signal is given under the worker's lock, so a wake-up cannot fall between
// the worker's look at the flag and its wait.
void Wake(XThread* t) {
  // The write thread exists only after OpenData, so a null thread is accepted and ignored.
  if (!t) return;
  t->Lock();
  t->SignalOnlyWithSignalFlag();
  t->Unlock();
}

}  // namespace

// Timings are in ticks except requestWaitMs_, and an indirect link that is not USB gets the longer
// ones. A null link manager is tolerated here and makes Open fail.
IoplexHUSB::IoplexHUSB(IoplexHLM* linkManager, const _IOMInfo* descriptor) : lm_(linkManager) {
  std::memset(&descriptor_, 0, sizeof descriptor_);
  if (descriptor) descriptor_ = *descriptor;
  if (lm_) {
    attributeBits_ = lm_->AttributeBits();
    indirectNotUSB_ = lm_->IsIndirectLink() && !lm_->IsUSBAddress();
  }
  statusForm_ = (attributeBits_ & 0x04) ? 1 : 0;
  requestWaitMs_ = indirectNotUSB_ ? 10000 : 0;
  // 60 seconds on an indirect link that is not USB, 15 seconds otherwise. statusTimeout_ is the
  // value in force; FirstStatusExchange shortens it for a while and puts the normal one back.
  normalStatusTimeout_ = statusTimeout_ = indirectNotUSB_ ? 3600 : 900;
  firstStatusTimeout_ = indirectNotUSB_ ? 600 : 180;
  checkInterval_ = indirectNotUSB_ ? 300 : 180;
  busyInterval_ = indirectNotUSB_ ? 180 : 120;
  // Queue chunks are 32 KB only when the link qualifies and bit 0x02 is set; otherwise they are 4
  // KB.
  chunkSize_ = (!indirectNotUSB_ && (attributeBits_ & 0x02)) ? 0x8000 : 4096;
  uint16_t productID = 0;
  // Copied bytewise, so the descriptor field needs no particular alignment.
  std::memcpy(&productID, descriptor_.specific, sizeof productID);
  oldSystem_ = lm_ && lm_->IsUSBAddress() && productID > kLastPlainProductID && OSVersion() <= kLastOldSystem;
  // An allocation failure shows up as a null order_, which Open tests before anything else.
  order_ = new (std::nothrow) OrderMutex;
}

// order_ is made once and reused by each Open, so it goes here and not in Close.
IoplexHUSB::~IoplexHUSB() {
  Close();
  delete order_;
}

bool IoplexHUSB::StatusRecordMode() const { return lm_ && lm_->StatusRecord() != nullptr; }
bool IoplexHUSB::LinkFailed() const { return !lm_ || lm_->LinkError() != 0; }

// The failure is latched before it is reported, so the worker threads stop whatever the error
// handler answers.
int32_t IoplexHUSB::Fail(int32_t code) {
  failed_.store(-1);
  return lm_ ? lm_->ErrorHandler(code, nullptr, nullptr) : code;
}

bool IoplexHUSB::CancelStopsWriting(bool withLinkFailure) {
  return lm_->IsCancel() || (withLinkFailure && LinkFailed());
}

bool IoplexHUSB::CancelEndsWait() { return lm_->IsCancel(); }

bool IoplexHUSB::KeepReadData(const uint8_t* data, int64_t length) {
  // An empty run counts as kept. Otherwise the ring must take the full length, and a shorter write
  // is reported as lost data.
  return length <= 0 || ring_->Write(data, length, true) == length;
}

void IoplexHUSB::ResetAtClose(bool abnormal) {
  // An orderly close leaves the device alone. KillIO is kept for direct links, while the soft
  // reset is made on both kinds.
  if (!abnormal) return;
  if (!lm_->IsIndirectLink()) lm_->KillIO();
  lm_->USBSoftReset();
}

int32_t IoplexHUSB::IOCTL(long, intptr_t) { return kIoplexFailed; }
int32_t IoplexHUSB::Control(ControlElement*) { return kIoplexFailed; }

// ---- open and close ----

int32_t IoplexHUSB::Open(uint32_t openFlags) {
  if (!lm_ || !order_) return kIoplexFailed;
  // A second Open starts from nothing: the old threads and buffers are gone before the flags they
  // look at are reset.
  Close();
  failed_ = 0;
  closing_ = writing_ = statusInProgress_ = false;
  fillerRequested_ = (openFlags & 1) != 0;
  fillerSent_ = exitSent_ = resetSent_ = remoteSent_ = dummySent_ = dataQueueMade_ = resyncRunning_ = false;
  exitSkipChecked_ = lastBusyOrError_ = false;
  statusTimeout_ = normalStatusTimeout_;
  // Tick 0 marks the cache as empty, so the first status request after opening goes to the device.
  cacheTick_ = 0;
  cacheLength_ = 0;
  replyCount_ = 0;
  readPass_ = 0;
  unread_.clear();
  order_->Reset();
  readDelay_ = lm_->IsIndirectLink() && !lm_->IsUSBAddress() && !lm_->IsUSBSharingRemoteIO();

  timers_ = new (std::nothrow) IoplexTimer;
  ring_ = new (std::nothrow) RingBuffer(0x10000);
  readSignal_ = new (std::nothrow) CThread(1);
  // On failure Close removes whichever parts were made, which is why it tests the pointers as well
  // as opened_.
  if (!timers_ || !ring_ || ring_->InitCheck() != 0 || !readSignal_ || readSignal_->InitCheck() != 0) {
    Close();
    lm_->ErrorHandler(kIoplexFailed, nullptr, nullptr);
    return kIoplexFailed;
  }
  opened_ = true;
  timers_->Start(kOpenWatch);
  timers_->Start(kCheck);
  // Only this value gets a read thread. On other links readThread_ stays null, and Read and Status
  // answer failure.
  if (descriptor_.reverse == 1) {
    if (const int32_t r = OpenBeforeReadThread()) {
      Close();
      lm_->ErrorHandler(kIoplexFailed, nullptr, nullptr);
      return r;
    }
    readThread_ = new (std::nothrow) XThread(0);
    if (!readThread_ || readThread_->InitCheck() != 0 || readThread_->Open(ReadThreadEntry, this) != 0) {
      Close();
      lm_->ErrorHandler(kIoplexFailed, nullptr, nullptr);
      return kIoplexFailed;
    }
    const int32_t r = FirstStatusExchange();
    // The exchange just made counts as a check, so the first periodic one in WriteStatusCheck is
    // due a full interval from here.
    timers_->Reset(kCheck);
    if (r != 0) {
      Close();
      lm_->ErrorHandler(kIoplexFailed, nullptr, nullptr);
      return r;
    }
  }
  return kIoplexNoErr;
}

int32_t IoplexHUSB::Close() {
  // A failed Open leaves parts behind without being opened: they go here too.
  if (!opened_ && !timers_ && !ring_ && !readSignal_ && !readThread_ && !queue_ && !writeThread_) return kIoplexNoErr;
  // Set before anything is woken, so a thread or call that leaves its wait finds the flag and
  // ends.
  closing_ = true;
  // A thread inside a device read keeps the lock; it sees the closing flag when the read ends.
  if (readSignal_ && readSignal_->TryLock(100, 5) == 0) {
    // Ends the read thread's wait for a request, so that it can leave its loop.
    readSignal_->CancelOnly(0);
    readSignal_->Unlock();
  }
  if (readThread_) readThread_->CloseRequest();
  if (writeThread_) {
    writeThread_->CloseRequest();
    // The write thread sleeps until signalled and would not notice the close request by itself.
    writeThread_->SignalAsync();
  }
  // Write and Flush calls still inside use queue_ and writeThread_, which are freed below. They
  // see closing_ and leave; the wait is bounded at 100000 sleeps of 1 ms, about 100 seconds.
  for (int i = 0; i < 100000 && dataCalls_.load() > 0; ++i) OVSleep(1);
  // Worked out while the queue still exists: chunks not yet sent, or a write that was not flushed
  // to its end, also make the close abnormal.
  const bool abnormal = failed_ != 0 || LinkFailed() || lm_->IsCancel() || writing_ || (queue_ && !queue_->IsEmpty());
  if (opened_) ResetAtClose(abnormal);
  lm_->StartTimerIoplexHCloseWait(0);
  // Gives a status exchange under way time to finish before the read thread is closed, but not
  // past the close-wait timer.
  for (int i = 0; i < 100000 && statusInProgress_ && !lm_->IsFiredTimerIoplexHCloseWait(); ++i) OVSleep(10);
  if (readThread_) {
    // The read thread may be inside a device read: abort it so the join is prompt.
    readThread_->Close();
  }
  if (writeThread_) {
    writeThread_->Close();
    delete writeThread_;
    writeThread_ = nullptr;
  }
  // A Read or a Status past the close wait still holds the read thread's lock and the
  // stopwatches; with the thread ended its passes fail, and it leaves.
  for (int i = 0; i < 200000 && readCalls_.load() > 0; ++i) OVSleep(1);
  delete readThread_;
  readThread_ = nullptr;
  readThreadRunning_ = false;
  delete resync_;
  resync_ = nullptr;
  delete queue_;
  queue_ = nullptr;
  delete ring_;
  ring_ = nullptr;
  delete timers_;
  timers_ = nullptr;
  delete readSignal_;
  readSignal_ = nullptr;
  opened_ = false;
  dataQueueMade_ = false;
  return kIoplexNoErr;
}

// ---- threads ----

void* IoplexHUSB::WriteThreadEntry(void* self) noexcept {
  auto* h = static_cast<IoplexHUSB*>(self);
  // An exception leaving a noexcept function ends the process, so the thread body runs inside
  // CatchAtThreadEdge, which is given failed_ to work on.
  CatchAtThreadEdge([h] { h->WriteThread(); }, &h->failed_);
  return nullptr;
}

void* IoplexHUSB::ReadThreadEntry(void* self) noexcept {
  auto* h = static_cast<IoplexHUSB*>(self);
  // A throw skips the body's own end, so the running flag is cleared here.
  CatchAtThreadEdge([h] { h->ReadThread(); }, &h->failed_, [h] { h->readThreadRunning_ = false; });
  return nullptr;
}

// Wake-ups are latched (a signal given while a chunk is going out is served next), and a
// chunk the module took only in part is offered again from where it stopped.
void IoplexHUSB::WriteThread() {
  writeThread_->SetState(1);
  while (failed_ == 0 && !writeThread_->IsCloseRequested() && !closing_) {
    writeThread_->Lock();
    writeThread_->WaitOnlyWithSignalFlag();
    writeThread_->Unlock();
    // One wake-up serves every chunk that is ready, so several signals given meanwhile may merge
    // into one without leaving data behind.
    while (failed_ == 0 && !closing_ && !writeThread_->IsCloseRequested() && !CancelStopsWriting(false) &&
           queue_->CanReadStart() == 0) {
      // Runs for the whole chunk, partial retries included. SendShortFlush and WriteStatusCheck
      // compare it with their limits.
      timers_->Start(kHandOver);
      uint8_t* data = nullptr;
      int64_t length = 0;
      queue_->ReadStart(&data, &length);
      int64_t sent = 0;
      int32_t r = 0;
      dataHandedOver_ = true;
      while (sent < length && r == 0) {
        long n = static_cast<long>(length - sent);
        r = lm_->Write(data + sent, &n);
        // The reported count is forced into the range 0 to what was offered, so sent cannot pass
        // length. With 4096 bytes and 1000 taken, the next turn offers 3096.
        sent += std::clamp<long>(n, 0, static_cast<long>(length - sent));
        // No progress without an error would repeat for ever, so it counts as a failure.
        if (r == 0 && n == 0) r = kIoplexFailed;
        if (closing_ && sent < length && r == 0) r = kIoplexFailed;
      }
      // The chunk is given up even after a failed hand-over. failed_ then ends the loop, so
      // nothing is sent after the gap.
      queue_->ReadEnd();
      timers_->Stop(kHandOver);
      if (r != 0) failed_.store(-1);
    }
  }
  writeThread_->SetState(2);
}

// The request lock is held all through a pass and let go only inside the wait, so a read
// pass can be asked for only while the thread waits and each request gets a device read
// of its own.
void IoplexHUSB::ReadThread() {
  // Running, and holding the request lock, before Open sees the thread started: a status
  // wait right after it must neither find the thread "not running" nor pass unread.
  readThreadRunning_ = true;
  readSignal_->Lock();
  readThread_->SetState(1);
  carried_ = 0;
  while (failed_ == 0 && !readThread_->IsCloseRequested() && !closing_) {
    readSignal_->ClearStateOnly(0);
    // Counted at the start of a pass, so a change of the number tells Read1Time that the previous
    // device read has been sorted into ring and cache. On a failure the loop ends without
    // counting, and readThreadRunning_ tells the waiter instead.
    readPass_.fetch_add(1);
    const int w = readSignal_->WaitOnly(0, requestWaitMs_);
    if (w == -27 || closing_ || readThread_->IsCloseRequested()) break;
    if (readDelay_) OVSleep(50);
    timers_->Start(kDeviceRead);
    long n = kReadArea;
    // The new bytes go behind the scratch room, where a tail of the previous read may be waiting.
    const int32_t r = lm_->Read(readBuffer_ + kScratch, &n);
    timers_->Stop(kDeviceRead);
    if (r != 0 || n < 0 || n > kReadArea) {
      // A count outside the read area cannot be used for the pointer arithmetic below, so it is
      // treated like a read error.
      failed_.store(-1);
      break;
    }
    lastReadBytes_ = n;
    // Silence after a possible reply start means that no rest is coming, so the held bytes are
    // passed on as data.
    if (n == 0) {
      if (!ReleaseCarriedTail()) failed_.store(-1);
      continue;
    }
    int64_t next = 0;
    AnalyzeReadBuffer(carried_, n, &next);
    carried_ = next;
  }
  readThreadRunning_ = false;
  readSignal_->Unlock();
  readThread_->SetState(2);
}

// Called with the read thread's lock held: the read ring and the cache belong to it.
void IoplexHUSB::AnalyzeReadBuffer(int64_t carried, int64_t count, int64_t* carriedOut) {
  *carriedOut = 0;
  // Joins the tail with the new bytes without copying: 10 carried and 100 new bytes start at
  // offset 246 and make 110.
  uint8_t* data = readBuffer_ + kScratch - carried;
  int64_t length = carried + count;
  PrinterStatusResult result{};
  std::memset(splitStatus_, 0, sizeof splitStatus_);
  JobCancelCommand jc;
  if (lm_->IsJobCancel20() && lm_->GetJHCommand()) {
    jc.bytes = lm_->GetJHCommand();
    jc.length = 64;
  }
  int64_t tail = 0;
  // On return length covers the plain data at the front and tail the unfinished reply start right
  // behind it; a complete reply has been taken out into splitStatus_.
  if (AnalyzeReadDataAndStatus(data, &length, splitStatus_, &result, statusForm_, 0, jc, &tail) != 0) {
    failed_.store(-1);
    return;
  }
  // The tail directly follows the data, so giving it back is an addition: 50 data bytes and a tail
  // of 300 become 350 bytes of data.
  if (tail > kScratch) {  // cannot be a reply's start any more: it is data
    length += tail;
    tail = 0;
  }
  // Bytes handed back by the resynchroniser stay in front of these for the next Read.
  readThread_->Lock();
  const bool kept = KeepReadData(data, length);
  // Buffer, result, tick and counter change under one lock, so a waiting status call sees either
  // the old reply or the complete new one.
  if (kept && splitStatus_[0] != 0) {
    std::memcpy(cache_, splitStatus_, sizeof cache_);
    cacheLength_ = result.replyLength;
    cacheResult_ = result;
    const uint32_t now = XTickCount();
    cacheTick_ = now != 0 ? now : 1;  // 0 means no reply; never a tick still to come
    replyCount_.fetch_add(1);
    OnStatusReply(result);
  }
  readThread_->Unlock();
  if (!kept) {
    failed_.store(-1);
    return;
  }
  // Moved to end exactly at the read area, where the next read continues it. Source and target can
  // overlap, hence memmove.
  if (tail > 0) std::memmove(readBuffer_ + kScratch - tail, data + length, static_cast<size_t>(tail));
  *carriedOut = tail;
}

// A carried tail that no reply completed is the printer's data after all.
bool IoplexHUSB::ReleaseCarriedTail() {
  if (carried_ <= 0) return true;
  readThread_->Lock();
  const bool kept = KeepReadData(readBuffer_ + kScratch - carried_, carried_);
  readThread_->Unlock();
  carried_ = 0;
  return kept;
}

// ---- read side ----

OrderTicket IoplexHUSB::StatusAndReadTryLock(uint32_t ticks) {
  // The turn keeps two callers from asking for passes at the same time and taking each other's
  // replies. The ticket ends with its scope, so early returns give the turn back too.
  OrderTicket ticket(order_);
  const uint32_t start = XTickCount();
  ticket.WaitForTurn(5, [&] {
    return Elapsed(start) > ticks || CancelEndsWait() || closing_ ? kIoplexFailed : kIoplexNoErr;
  });
  return ticket;  // not held when the wait ended first
}

int32_t IoplexHUSB::Read1Time() {
  // Asks the read thread for exactly one device read and waits until its result is filed. The
  // caller holds the turn from StatusAndReadTryLock.
  if (!readThreadRunning_ || !readSignal_) return failed_ = -1, kIoplexFailed;
  // The lock is free only while the thread waits; a device read that keeps it longer than
  // the status time-out is stuck.
  if (readSignal_->TryLock(TicksToMs(statusTimeout_), 5) != 0) return failed_ = -1, kIoplexFailed;
  // Taken while the lock is held, when the thread has counted its pass and is waiting. Read after
  // the signal, the number could already have moved and the loop would wait for a pass nobody
  // asked for.
  const uint32_t pass = readPass_.load();
  readSignal_->SignalOnly(0);
  readSignal_->Unlock();
  sched_yield();
  uint32_t delay = 1;
  // With pass 7 noted, the loop ends when the thread has finished that read and counted 8.
  for (int i = 0; readPass_.load() == pass; ++i) {
    if (!readThreadRunning_ || closing_) {
      failed_ = -1;
      return kIoplexFailed;
    }
    // The limit covers the device read alone, not the time the thread needs to get to it.
    if (timers_->IsRunning(kDeviceRead) && timers_->Get(kDeviceRead) > statusTimeout_) {
      failed_ = -1;
      return kIoplexFailed;
    }
    OVSleepTimeIncrease(&delay, 10);
  }
  return failed_ != 0 ? kIoplexFailed : 0;
}

int32_t IoplexHUSB::StatusWithResult(char* buffer, PrinterStatusResult* result, bool timeoutAnswersOne) {
  // Cleared first, so a caller that ignores the answer finds zeros and not an old status.
  if (buffer) std::memset(buffer, 0, 256);
  if (result) std::memset(result, 0, sizeof *result);
  if (!readThread_ || failed_ != 0) return kIoplexFailed;
  OrderTicket ticket = StatusAndReadTryLock(statusTimeout_);
  if (!ticket.Held()) return kIoplexFailed;
  // Call this only with the read thread's lock held, since that thread rewrites the cache under
  // it.
  auto take = [&] {
    if (buffer) std::memcpy(buffer, cache_, 256);
    if (result) *result = cacheResult_;
  };
  int32_t answer = kIoplexFailed;
  readThread_->Lock();
  // Noted in the same lock hold as the cache check, so a reply filed at any moment afterwards
  // counts as new.
  const uint32_t count = replyCount_.load();
  // A recent enough reply answers without a device read.
  if (cacheTick_ != 0 && Elapsed(cacheTick_) < cacheValidTicks_) {
    take();
    readThread_->Unlock();
    ticket.Release();
    return 0;
  }
  readThread_->Unlock();
  timers_->Start(kStatusWatch);
  for (bool first = true;; first = false) {
    const int32_t r = Read1Time();
    if (r != 0) {
      answer = r;
      break;
    }
    readThread_->Lock();
    if (replyCount_.load() != count) {
      take();
      readThread_->Unlock();
      answer = 0;
      break;
    }
    readThread_->Unlock();
    // The first pass is exempt, so the device is read at least twice before silence is declared,
    // even if one read used up the time.
    if (!first && timers_->Get(kStatusWatch) > statusTimeout_) {
      // FirstStatusExchange needs to tell a silent printer, 1, from a broken link, and then sends
      // commands to wake it. Other callers take silence as a failure.
      answer = timeoutAnswersOne ? 1 : kIoplexFailed;
      break;
    }
    // Leaves with the failure answer set at the start.
    if (lm_->IsCancel() && lm_->IsCancelTimeout()) break;
    OVSleep(25);
  }
  timers_->Stop(kStatusWatch);
  if (answer != 0 && buffer) std::memset(buffer, 0, 256);
  ticket.Release();
  return answer;
}

int32_t IoplexHUSB::Read(char* buffer, long* length) {
  // Counted before closing_ is looked at, so Close waits for each call that got past the test.
  const CallScope scope(readCalls_);
  if (closing_ || !buffer || !length || *length <= 0 || !readThread_ || failed_ != 0 || LinkFailed())
    return kIoplexFailed;
  const long capacity = *length;
  *length = 0;
  std::memset(buffer, 0, static_cast<size_t>(capacity));
  // Seconds to ticks; a negative setting becomes 0, which times out as soon as a tick has passed.
  const uint32_t limit = static_cast<uint32_t>(std::max<long>(lm_->ReadTimeoutSec(), 0) * 60);
  OrderTicket ticket = StatusAndReadTryLock(limit);
  if (!ticket.Held()) return kIoplexFailed;
  int32_t answer = 0;
  timers_->Start(kReadWatch);
  uint32_t delay = 1;
  bool tailReleased = false;
  for (;;) {
    if (closing_) {
      answer = kIoplexFailed;
      break;
    }
    // A pass is made even when data is already held, so the answer includes what the printer has
    // sent since.
    if (const int32_t r = Read1Time()) {
      answer = r;
      break;
    }
    readThread_->Lock();
    const int64_t size = ring_->GetSize() + static_cast<int64_t>(unread_.size());
    if (size > 0) {
      if (size <= capacity) {
        const size_t front = unread_.size();
        // Handed-back bytes were read earlier, so they go first: 10 of them and 30 in the ring
        // fill offsets 0 to 9 and 10 to 39.
        if (front) std::memcpy(buffer, unread_.data(), front);
        unread_.clear();
        ring_->Read(buffer + front, size - static_cast<int64_t>(front), true);
        *length = static_cast<long>(size);
        answer = 0;
      } else {
        // Nothing is removed and the length stays 0; the call gives all the data or none.
        answer = kIoplexMemFull;  // the data stays for a larger buffer
      }
      readThread_->Unlock();
      break;
    }
    readThread_->Unlock();
    if (timers_->Get(kReadWatch) > limit) {
      // A tail held back as a possible reply start goes out before the time-out answers.
      if (tailReleased || readSignal_->TryLock(TicksToMs(statusTimeout_), 5) != 0) break;
      // Owning the request lock means the read thread is waiting and not using carried_, so the
      // tail can be touched from this thread.
      const bool hadTail = carried_ > 0;
      const bool kept = ReleaseCarriedTail();
      readSignal_->Unlock();
      if (!kept) failed_ = -1;
      if (!hadTail || !kept) break;
      // Allows one more turn to deliver the released bytes; the next time-out then ends the call
      // with length 0 and no error.
      tailReleased = true;
      continue;
    }
    OVSleepTimeIncrease(&delay, 50);
  }
  timers_->Stop(kReadWatch);
  ticket.Release();
  return closing_ ? kIoplexFailed : answer;
}

// What the resynchroniser reads: as much as fits, the rest stays.
int32_t IoplexHUSB::ReadUpTo(char* buffer, long* length) {
  const CallScope scope(readCalls_);
  if (closing_ || !buffer || !length || *length <= 0 || !readThread_ || failed_ != 0) return kIoplexFailed;
  const long capacity = *length;
  *length = 0;
  const uint32_t limit = static_cast<uint32_t>(std::max<long>(lm_->ReadTimeoutSec(), 0) * 60);
  OrderTicket ticket = StatusAndReadTryLock(limit);
  if (!ticket.Held()) return kIoplexFailed;
  int32_t answer = 0;
  const uint32_t start = XTickCount();
  for (;;) {
    readThread_->Lock();
    // Unlike Read, this goes to the device only when nothing is held, so the resynchroniser can
    // take a reply in small pieces without waiting for more.
    bool empty = ring_->IsEmpty() && unread_.empty();
    readThread_->Unlock();
    if (empty && (answer = Read1Time()) != 0) break;
    readThread_->Lock();
    long got = 0;
    // With room for 16 and 10 bytes handed back, those 10 go first and the ring adds up to 6.
    const long front = std::min<long>(capacity, static_cast<long>(unread_.size()));
    if (front > 0) std::memcpy(buffer, unread_.data(), static_cast<size_t>(front));
    unread_.erase(unread_.begin(), unread_.begin() + front);
    got = front + static_cast<long>(ring_->Read(buffer + front, capacity - front, false));
    readThread_->Unlock();
    // Running out of time is not an error here: the answer is 0 with length 0.
    if (got > 0 || Elapsed(start) > limit || closing_) {
      *length = got;
      break;
    }
    OVSleep(25);
  }
  ticket.Release();
  return answer;
}

int32_t IoplexHUSB::DummyRead() {
  const CallScope scope(readCalls_);
  if (closing_ || !readThread_ || failed_ != 0 || LinkFailed()) return kIoplexFailed;
  readThread_->Lock();
  ring_->Clear();
  unread_.clear();
  OnReadDataCleared();
  readThread_->Unlock();
  const uint32_t limit = static_cast<uint32_t>(std::max<long>(lm_->ReadTimeoutSec(), 0) * 60);
  OrderTicket ticket = StatusAndReadTryLock(limit);
  if (!ticket.Held()) return kIoplexFailed;
  int32_t answer = 0;
  // The drain ends on a pass that read nothing: one that read only a status reply leaves
  // the ring empty but the printer may have more.
  for (int i = 0; i < 1000; ++i) {
    // At most 1000 passes, so a printer that never stops sending cannot hold the call for ever.
    answer = Read1Time();
    const bool readNothing = lastReadBytes_.load() == 0;
    readThread_->Lock();
    ring_->Clear();
    readThread_->Unlock();
    if (answer != 0 || readNothing) break;
    OVSleep(50);
  }
  readThread_->Lock();
  ring_->Clear();
  readThread_->Unlock();
  ticket.Release();
  return answer;
}

int32_t IoplexHUSB::Status(char* status256) {
  const CallScope scope(readCalls_);
  statusInProgress_ = true;  // before the closing flag is looked at: Close cannot miss it
  if (closing_ || !status256) {
    statusInProgress_ = false;
    return kIoplexFailed;
  }
  PrinterStatusResult result{};
  int32_t r = StatusWithResult(status256, &result, false);
  // In this mode the handler is told of good replies too. Its answer 1 is turned into 0, so that
  // the status just read still counts as delivered.
  if (StatusRecordMode()) {
    r = lm_->ErrorHandler(r, status256, &result);
    if (r == 1) r = 0;
  }
  statusInProgress_ = false;
  return r;
}

// ---- write side ----

int32_t IoplexHUSB::OpenData() {
  // Write calls this each time, so existing parts are kept.
  if (dataQueueMade_ && queue_ && writeThread_) return 0;
  // At least two chunks, so that one can be filled while the other goes out. A total of 65536 with
  // 4096-byte chunks gives 16.
  const int64_t count = std::max<int64_t>(lm_->RingQueueTotalSize() / chunkSize_, 2);
  queue_ = new (std::nothrow) RingQueue(chunkSize_, 1, 0, count, 0, 0);
  writeThread_ = new (std::nothrow) XThread(0);
  if (!queue_ || queue_->InitCheck() != 0 || !writeThread_ || writeThread_->InitCheck() != 0 ||
      writeThread_->Open(WriteThreadEntry, this) != 0) {
    // Both parts go together, so a later call starts afresh and does not meet half a pair.
    delete writeThread_;
    writeThread_ = nullptr;
    delete queue_;
    queue_ = nullptr;
    return kIoplexFailed;
  }
  dataQueueMade_ = true;
  return 0;
}

int32_t IoplexHUSB::QueueBytes(const uint8_t* data, int64_t n) {
  int64_t done = 0;
  uint32_t delay = 1;
  const uint32_t start = XTickCount();
  while (done < n) {
    // The queue takes what fits; the rest is offered again after the write thread has made room.
    done += queue_->Write(data + done, n - done);
    if (queue_->CanSignal()) Wake(writeThread_);
    if (done >= n) break;
    // The time limit covers the whole run of bytes and is not restarted by progress.
    if (failed_ != 0 || CancelStopsWriting(false) || closing_ || Elapsed(start) > kShortFlushTicks) return kIoplexFailed;
    Wake(writeThread_);
    OVSleepTimeIncrease(&delay, 50);
  }
  return 0;
}

int32_t IoplexHUSB::SendShortFlush(uint32_t limit) {
  // Cleared only after the queue has drained. Each failing return leaves it set, and Close then
  // treats the link as abnormal.
  writing_ = true;
  queue_->Mark(kRingQueueMarkBoundary);
  queue_->SetFlush();
  Wake(writeThread_);
  sched_yield();
  uint32_t delay = 1;
  const uint32_t start = XTickCount();
  while (!queue_->IsEmpty() && failed_ == 0) {
    if (CancelStopsWriting(false)) return kIoplexFailed;
    // Limits one chunk's hand-over, whereas the next test limits the wait as a whole to 180
    // seconds.
    if (limit != 0 && timers_->IsRunning(kHandOver) && timers_->Get(kHandOver) > limit) return kIoplexFailed;
    if (Elapsed(start) > kShortFlushTicks * 2) return kIoplexFailed;  // the whole wait is bounded too
    // Repeated on each turn, since a flush asked for while the queue is full may not take effect.
    queue_->SetFlush();
    Wake(writeThread_);
    OVSleepTimeIncrease(&delay, 50);
  }
  if (failed_ != 0) return kIoplexFailed;
  writing_ = false;
  return 0;
}

int32_t IoplexHUSB::SendDummyIfDue(bool atOpen) {
  if (!oldSystem_ || dummySent_) return 0;
  // Marked before sending, so a failed attempt is not repeated within the same opening.
  dummySent_ = true;
  if (QueueBytes(kZeroPreamble.data(), kZeroPreamble.size()) != 0) return kIoplexFailed;
  // At open the short flush is used because it asks for no status; the ordinary Flush runs
  // WriteStatusCheck as it waits.
  return atOpen ? SendShortFlush(kShortFlushTicks) : Flush(0);
}

int32_t IoplexHUSB::FirstStatusExchange() {
  // The exits after the shortened wait go through here, so the first-status time-out does not stay
  // in force.
  auto restore = [&](int32_t r) {
    statusTimeout_ = normalStatusTimeout_;
    return r;
  };
  const uint16_t packet = descriptor_.packetType;
  const long openMode = lm_->OpenStatusMode();
  // These packet types get the exit command before the first status wait, and the flags keep it
  // from being queued again further down.
  if (packet == 1 || packet == 2) {
    if (OpenData() != 0 || SendDummyIfDue(true) != 0) return restore(kIoplexFailed);
    exitSent_ = resetSent_ = true;
    if (QueueBytes(kExitPacketModeCommand.data(), kExitPacketModeCommand.size()) != 0 ||
        QueueBytes(kEscAtCommand.data(), 2) != 0 || QueueBytes(kEscAtCommand.data(), 2) != 0 ||
        SendShortFlush(kShortFlushTicks) != 0)
      return restore(kIoplexFailed);
  }
  if (openMode != 2) {
    // First listens briefly, 3 or 10 seconds, for a printer that already reports. If it does, the
    // remaining commands are left for the first Write.
    statusTimeout_ = firstStatusTimeout_;
    const int32_t r = StatusWithResult(writeStatus_, nullptr, true);
    if (r == 0) {
      statusTimeout_ = normalStatusTimeout_;
      DummyRead();
      return restore(0);
    }
    // Only silence leads on to the commands below; a real failure ends the opening.
    if (r != 1) return restore(r);
  }
  writing_ = true;
  if (OpenData() != 0 || SendDummyIfDue(true) != 0) return restore(kIoplexFailed);
  bool queued = false;
  if (fillerRequested_) {
    std::vector<uint8_t> filler(kFillerLength, kFillerByte);
    if (QueueBytes(filler.data(), kFillerLength) != 0 ||
        QueueBytes(kExitPacketModeCommand.data(), kExitPacketModeCommand.size()) != 0 ||
        QueueBytes(kEscAtCommand.data(), 2) != 0)
      return restore(kIoplexFailed);
    fillerSent_ = exitSent_ = resetSent_ = true;
    queued = true;
  } else {
    const uint16_t p = descriptor_.packetType;
    if (!exitSent_ && ((attributeBits_ & 0x80) || p == 5 || p == 6 || p == 7)) {
      if (QueueBytes(kExitPacketModeCommand.data(), kExitPacketModeCommand.size()) != 0) return restore(kIoplexFailed);
      exitSent_ = queued = true;
    }
    if (!resetSent_) {
      if (openMode != 2) {
        if (QueueBytes(kEscAtCommand.data(), 2) != 0 || QueueBytes(kEscAtCommand.data(), 2) != 0)
          return restore(kIoplexFailed);
        queued = true;
      }
      // Also set in mode 2, where nothing was queued, so the first Write leaves the command out as
      // well. The remote status switch below is handled the same way.
      resetSent_ = true;
    }
  }
  if (!remoteSent_) {
    if (openMode != 2) {
      const auto sw = RemoteStatusSwitchCommand(statusForm_ ? kRemoteStatusBinary : kRemoteStatusText);
      if (QueueBytes(sw.data(), sw.size()) != 0) return restore(kIoplexFailed);
      queued = true;
    }
    remoteSent_ = true;
  }
  if (queued && SendShortFlush(kShortFlushTicks) != 0) return restore(kIoplexFailed);
  writing_ = false;
  statusTimeout_ = normalStatusTimeout_;
  if (openMode != 2) {
    // After the commands a reply is required, with the normal time-out; silence now fails the
    // opening.
    const int32_t r = StatusWithResult(writeStatus_, nullptr, false);
    if (r != 0) return restore(r);
  }
  // Clears read data left from the exchange, so the first Read does not return it.
  DummyRead();
  return restore(0);
}

// Queues whatever the opening left unsent: everything on a link without a read thread, or just the
// status switch when a printer of packet type 1 or 2 answered at once. The flags make each part go
// out once per opening.
int32_t IoplexHUSB::SendPreambleAtWrite() {
  const uint16_t p = descriptor_.packetType;
  if (!fillerRequested_) {
    if (!exitSent_ && ((attributeBits_ & 0x80) || p == 1 || p == 2 || p == 5 || p == 6 || p == 7)) {
      if (QueueBytes(kExitPacketModeCommand.data(), kExitPacketModeCommand.size()) != 0) return kIoplexFailed;
      exitSent_ = true;
    }
    if (!resetSent_) {
      if (QueueBytes(kEscAtCommand.data(), 2) != 0 || QueueBytes(kEscAtCommand.data(), 2) != 0) return kIoplexFailed;
      resetSent_ = true;
    }
  } else if (!fillerSent_) {
    std::vector<uint8_t> filler(kFillerLength, kFillerByte);
    if (QueueBytes(filler.data(), kFillerLength) != 0 ||
        QueueBytes(kExitPacketModeCommand.data(), kExitPacketModeCommand.size()) != 0 ||
        QueueBytes(kEscAtCommand.data(), 2) != 0)
      return kIoplexFailed;
    fillerSent_ = exitSent_ = resetSent_ = true;
  }
  if (!remoteSent_) {
    const auto sw = RemoteStatusSwitchCommand(statusForm_ ? kRemoteStatusBinary : kRemoteStatusText);
    if (QueueBytes(sw.data(), sw.size()) != 0) return kIoplexFailed;
    remoteSent_ = true;
  }
  return 0;
}

int32_t IoplexHUSB::CheckCancelTimeout(bool report) {
  if (lm_->IsCancelTimeout()) {
    failed_ = -1;
    return report ? lm_->ErrorHandler(kIoplexFailed, nullptr, nullptr) : kIoplexFailed;
  }
  return 0;
}

int32_t IoplexHUSB::WriteStatusCheck() {
  // Held to the end of the check. If it reports checks as disabled, nothing is asked; otherwise
  // the status exchange below runs inside it.
  const IoplexHLM::WriteStatusScope scope(lm_);
  if (scope.IsWriteStatusDisabled()) return 0;
  // Without replies, the only sign of trouble is a hand-over that has taken more than 90 seconds.
  if (descriptor_.reverse != 1) {
    if (timers_->IsRunning(kHandOver) && timers_->Get(kHandOver) > kOneWayHandOverTicks) {
      failed_ = -1;
      return kIoplexFailed;
    }
    return 0;
  }
  if (lm_->IsCancel()) {
    if (const int32_t r = CheckCancelTimeout(true)) return r;
  }
  // After a busy or error reply the printer is asked more often: every 2 instead of 3 seconds on a
  // direct link.
  const uint32_t interval = lastBusyOrError_ ? busyInterval_ : checkInterval_;
  if (timers_->Get(kCheck) < interval) return 0;
  PrinterStatusResult result{};
  const int32_t r = StatusWithResult(writeStatus_, &result, false);
  if (r != 0) return lm_->ErrorHandler(kIoplexFailed, nullptr, nullptr);
  int32_t answer = 0;
  const bool busy = result.busyOrError != 0;
  // The handler also hears the first good reply after a busy one, so it learns that the condition
  // has ended.
  if (busy || lastBusyOrError_ || StatusRecordMode()) answer = lm_->ErrorHandler(0, writeStatus_, &result);
  lastBusyOrError_ = busy;
  const uint16_t p = descriptor_.packetType;
  // With the newer job cancel, or packet types 5 and 6, the cancel counts only if the job name
  // matches. It replaces the answer given above.
  if ((result.cancelState == 2 || result.cancelState == 3) &&
      ((!lm_->IsJobCancel20() && p != 5 && p != 6) || result.jobNameMatch))
    answer = lm_->ErrorHandler(kIoplexJobCancelState, writeStatus_, &result);
  // Restarted after the exchange, so a slow reply does not make the next check due at once.
  timers_->Reset(kCheck);
  return answer;
}

// Mode 1 asks for the work, 2 means it is in progress and 3 that it is over; 0 and 3 need nothing.
int32_t IoplexHUSB::SyncRecvRemoteCommand() {
  const long mode = lm_->SyncRecvRemoteMode();
  if (mode == 0 || mode == 3) return 0;
  if (mode == 1) {
    lm_->SetSyncRecvRemoteMode(2);
    delete resync_;
    resync_ = new (std::nothrow)
        SyncRecvRemote(lm_, this, staticWrite, staticFlush, staticRead, staticDummyRead, staticUnread);
  }
  if (!resync_) return kIoplexFailed;
  // The resynchroniser sends through Write. This flag keeps that inner Write from starting the
  // work again.
  resyncRunning_ = true;
  int r = 1;
  for (int i = 0; i < 100000; ++i) {
    r = resync_->DoCommand();
    if (r != 1) break;
    // One step per call in this mode. Mode 2 and resync_ are kept, so the next Write goes on from
    // the same place.
    if (StatusRecordMode()) {
      resyncRunning_ = false;
      return 1;
    }
    const int32_t c = WriteStatusCheck();
    if (c == 1) {
      resyncRunning_ = false;
      return 1;
    }
    if (c != 0) {
      r = c;
      break;
    }
    if (lm_->IsCancel() || closing_ || failed_ != 0) {
      r = kIoplexFailed;
      break;
    }
  }
  resyncRunning_ = false;
  // Set after a failure as well, so later writes do not try again.
  lm_->SetSyncRecvRemoteMode(3);
  delete resync_;
  resync_ = nullptr;
  return r == 0 ? 0 : kIoplexFailed;
}

int32_t IoplexHUSB::Write(const char* data, long* length) {
  const CallScope scope(dataCalls_);
  if (closing_ || !opened_) return kIoplexFailed;
  if (!data || !length || failed_ != 0 || LinkFailed()) {
    if (length) *length = 0;
    return failed_ != 0 ? lm_->ErrorHandler(kIoplexFailed, nullptr, nullptr) : kIoplexFailed;
  }
  // The length is set to 0 until bytes are really queued, so early returns report nothing taken.
  const long want = *length;
  *length = 0;
  writing_ = true;
  if (OpenData() != 0) return lm_->ErrorHandler(kIoplexFailed, nullptr, nullptr);
  timers_->Start(kProgress);
  if (oldSystem_ && !dummySent_) {
    if (const int32_t r = SendDummyIfDue(false)) return r;
  }
  if (SendPreambleAtWrite() != 0) return Fail();
  if (!resyncRunning_) {
    const int32_t r = SyncRecvRemoteCommand();
    // An answer of 1 with no failure passes through: none of the caller's data was taken, and the
    // same call can be made again.
    if (r != 0) {
      if (closing_) return kIoplexFailed;
      return failed_ != 0 ? lm_->ErrorHandler(kIoplexFailed, nullptr, nullptr) : r;
    }
  }
  int64_t done = 0;
  // Looked at once per opening, on the caller's own data and not on what the resynchroniser sends.
  if (!exitSkipChecked_ && !resyncRunning_) {
    exitSkipChecked_ = true;
    if (exitSent_ && want > 26 &&
        std::memcmp(data, kExitPacketModeCommand.data(), kExitPacketModeCommand.size()) == 0)
      done = static_cast<int64_t>(kExitPacketModeCommand.size());
  }
  bool stopped = false;  // a cancel or loop check answers as it is, before the failure report
  // done advances as bytes enter the queue and reaches the caller on every outcome, so a partial
  // write can be continued from there.
  const int32_t result = RunQueuedWrite(
      *queue_, data, want, done,
      {.going = [&] { return !closing_ && failed_ == 0; },
       .stop =
           [&](int32_t* r) {
             if (CancelStopsWriting(true)) {
               lm_->SetWriteAborted(true);
               *r = kIoplexFailed;
             } else {
               *r = WriteLoopCheck();
             }
             return stopped = *r != 0;
           },
       .wake = [&] { WakeHandlerThread(writeThread_); },
       .statusCheck = [&] { return WriteStatusCheck(); },
       .full = [&] { Wake(writeThread_); },
       .overRecordLimit = [&] { return StatusRecordMode() && timers_->Get(kProgress) > 60; },
       .firstDelay = 1,
       .delayCap = 50,
       .restartDelayOnProgress = true});
  *length = static_cast<long>(done);
  if (stopped) return result;
  if (failed_ != 0) return lm_->ErrorHandler(kIoplexFailed, nullptr, nullptr);
  if (closing_) return kIoplexFailed;
  return result;
}

int32_t IoplexHUSB::Flush(unsigned char) {
  const CallScope scope(dataCalls_);
  if (closing_) return kIoplexFailed;
  // Without a queue nothing was ever written, so there is nothing to wait for.
  if (!queue_ || !writeThread_) return 0;
  timers_->Start(kProgress);
  int32_t result = 0;
  bool flushed = false;
  uint32_t delay = 1;
  while (!closing_ && !queue_->IsEmpty() && failed_ == 0) {
    if (CancelStopsWriting(true)) {
      lm_->SetWriteAborted(true);
      return kIoplexFailed;
    }
    // A second-stage cancel is not a cancel flag: its time-out ends the flush.
    if (const int32_t r = CheckCancelTimeout(true)) return r;
    // SetFlush answers 0 while the ring is full: the partial chunk is closed on a later pass.
    if (!flushed) flushed = queue_->SetFlush() != 0;
    Wake(writeThread_);
    const int32_t c = WriteStatusCheck();
    if (c != 0) {
      result = c;
      break;
    }
    // In this mode a call lasts little more than a second, 60 ticks, and answers 1 for not
    // finished yet.
    if (StatusRecordMode() && timers_->Get(kProgress) > 60) {
      result = 1;
      break;
    }
    OVSleepTimeIncrease(&delay, flushBackoffCapMs_.load());
  }
  if (failed_ != 0) result = lm_->ErrorHandler(kIoplexFailed, nullptr, nullptr);
  // After any other answer the write still counts as open, which makes a Close at this point
  // abnormal.
  if (result == 0) writing_ = false;
  return result;
}

int32_t IoplexHUSB::Tab() {
  // Marks a boundary in the queue without waiting for data to go out.
  if (queue_) queue_->Mark(kRingQueueMarkBoundary);
  return 0;
}

// ---- resynchroniser callbacks ----

int IoplexHUSB::staticWrite(void* h, const char* data, long* count) {
  return h ? static_cast<IoplexHUSB*>(h)->Write(data, count) : kIoplexFailed;
}
int IoplexHUSB::staticFlush(void* h, unsigned char flag) {
  if (!h) return kIoplexFailed;
  auto* self = static_cast<IoplexHUSB*>(h);
  // The resynchroniser's flush must see the command reach the printer before it reads.
  for (int i = 0; i < 100000; ++i) {
    // Answer 1 only means still waiting, so the flush is repeated, up to 100000 times, until it
    // ends or fails.
    const int32_t r = self->Flush(flag);
    if (r != 1) return r;
  }
  return kIoplexFailed;
}
int IoplexHUSB::staticRead(void* h, char* buffer, long* count) {
  return h ? static_cast<IoplexHUSB*>(h)->ReadUpTo(buffer, count) : kIoplexFailed;
}
int IoplexHUSB::staticDummyRead(void* h) { return h ? static_cast<IoplexHUSB*>(h)->DummyRead() : kIoplexFailed; }
int IoplexHUSB::staticUnread(void* h, const char* data, long count) {
  if (!h || !data || count <= 0) return 0;
  auto* self = static_cast<IoplexHUSB*>(h);
  if (!self->readThread_) return kIoplexFailed;
  self->readThread_->Lock();
  // Goes in front of bytes handed back earlier, which restores the stream order: AB given back
  // while CD is waiting reads as ABCD.
  self->unread_.insert(self->unread_.begin(), data, data + count);
  self->readThread_->Unlock();
  return 0;
}
