// The write side every pass-through handler shares, and the members whose Read and
// Status go through worker threads (FireWire, AppleTalk, TCP/IP) or none (test).
#include <sched.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "ioplex/os_version.h"
#include "ioplex/ports/link_manager.h"
#include "ioplex/usb/passthrough.h"
#include "plat/text_encoding.h"

namespace {
// Slots in timers_. The hand-over slot runs while one queue chunk goes to the link manager, the
// call slot restarts with each Write or Flush, and the request slot covers one worker's device
// request. The USB read side numbers its own slots from 4 so that both sets can share the object.
enum Watch { kOpenWatch = 0, kHandOver = 1, kCall = 2, kRequest = 3 };

// The latched signal is given under the worker's lock, so a wake-up cannot fall between
// the worker's look at the flag and its wait.
void Wake(XThread* t) {
  if (!t) return;
  t->Lock();
  t->SignalOnlyWithSignalFlag();
  t->Unlock();
}

// Start argument of a worker thread, allocated on the heap because it must outlive StartWorker.
// WorkerEntry deletes it once the thread runs; StartWorker deletes it if the thread could not be
// opened.
struct WorkerArg {
  IoplexHpCommon* self;
  void* worker;
  bool status;
};
}  // namespace

// True for 100500 up to 100599 and false from 100600 on. For FireWire this makes TimeoutCheck wait
// for the cancel timeout instead of calling KillIO as soon as a cancel is seen.
bool OVFWIsAvoidManagementOrb() {
  const int32_t v = OSVersion();
  return v >= 100500 && v < 100600;
}

IoplexHpCommon::IoplexHpCommon(IoplexHLM* linkManager, const _IOMInfo* descriptor, IoplexHpKind kind)
    : lm_(linkManager), kind_(kind) {
  if (descriptor) descriptor_ = *descriptor;
  if (kind_ == IoplexHpKind::USB && lm_ && lm_->IsIndirectLink() && !lm_->IsUSBAddress())
    handOverLimit_ = 600;
  if (kind_ == IoplexHpKind::FireWire) avoidManagement_ = OVFWIsAvoidManagementOrb();
}

// Virtual calls made from here no longer reach a derived class, so the handlers with a read side
// close in their own destructors first. This call then finds the three pointers null and returns
// at once.
IoplexHpCommon::~IoplexHpCommon() { IoplexHpCommon::Close(); }

// A status failure blocks writing too, except for USB, which looks at failure_ alone. readError_
// is left out on purpose of the check: a failed read stops further reads, while writes go on.
bool IoplexHpCommon::Failed() const {
  if (failure_ != 0) return true;
  if (kind_ == IoplexHpKind::USB) return false;
  return statusFailure_ != 0;
}

int32_t IoplexHpCommon::Open(uint32_t) {
  if (!lm_) return kIoplexFailed;
  Close();
  // Reset after Close, which may have left closing_ set. With it still true, AskWorker would give
  // up on its first unanswered look and the FireWire write thread would pass on no chunk.
  failure_ = readError_ = statusFailure_ = 0;
  writing_ = closing_ = false;
  killSent_ = false;
  const bool usb = kind_ == IoplexHpKind::USB;
  int64_t chunk = 4096, align = 1, firstFill = 0;
  switch (kind_) {
    case IoplexHpKind::FireWire: chunk = 65536, align = 4096, firstFill = 4096; break;
    case IoplexHpKind::TCPIP: chunk = 16384; break;
    default: break;
  }
  // At least two chunks, so one can be filled while the other is handed over. For FireWire a total
  // of 1048576 gives 16 chunks, while a total of 65536 gives 1 and is raised to 2.
  const int64_t count = std::max<int64_t>(lm_->RingQueueTotalSize() / chunk, 2);
  timers_ = new (std::nothrow) IoplexTimer;
  queue_ = new (std::nothrow) RingQueue(chunk, align, 0, count, 0, firstFill);
  writeThread_ = new (std::nothrow) XThread(0);
  if (!timers_ || !queue_ || queue_->InitCheck() != 0 || !writeThread_ || writeThread_->InitCheck() != 0) {
    Close();
    return usb ? kIoplexMemFull : kIoplexFailed;
  }
  timers_->Start(kOpenWatch);
  int32_t r = writeThread_->Open(WriteThreadEntry, this);
  if (r == 0) r = OpenReadSide();
  // opened_ is still false here, so this Close frees the threads and buffers without a KillIO or a
  // soft reset.
  if (r != 0) {
    Close();
    return r;
  }
  opened_ = true;
  return 0;
}

// The order matters: every thread is asked to stop first, then pending device I/O is killed if the
// job was broken off, then the threads are closed, and the queue and timers they use are deleted
// last. Freeing either earlier would leave a running thread with a dangling pointer.
int32_t IoplexHpCommon::Close() {
  // Also covers a null link manager, since Open allocates nothing without one and the code below
  // uses lm_ unchecked.
  if (!timers_ && !queue_ && !writeThread_) return 0;
  closing_ = true;
  if (writeThread_) {
    writeThread_->CloseRequest();
    Wake(writeThread_);
  }
  RequestReadSideClose();
  // Looked at before the write thread is closed: data still queued now means the job did not reach
  // its end.
  const bool queued = queue_ && !queue_->IsEmpty();
  bool kill = false;
  switch (kind_) {
    case IoplexHpKind::USB: kill = writing_ || lm_->IsCancel() || failure_ != 0 || queued; break;
    case IoplexHpKind::FireWire: kill = lm_->IsCancel() || writing_ || queued; break;
    case IoplexHpKind::AppleTalk: kill = lm_->IsCancelTimeout() || writing_ || queued; break;
    case IoplexHpKind::TCPIP: kill = lm_->IsCancelTimeout() || writing_ || queued || statusFailure_ != 0; break;
    case IoplexHpKind::Test: break;
  }
  if (kill && opened_) {
    // USB on an indirect link skips KillIO but still gets the soft reset; the other kinds get
    // KillIO alone.
    if (!(kind_ == IoplexHpKind::USB && lm_->IsIndirectLink())) lm_->KillIO();
    if (kind_ == IoplexHpKind::USB) lm_->USBSoftReset();
  }
  CloseReadSide();
  if (writeThread_) {
    writeThread_->Close();
    delete writeThread_;
    writeThread_ = nullptr;
  }
  if (kind_ == IoplexHpKind::TCPIP && opened_) lm_->SetAttribute("TCPIP Port Close", nullptr);
  delete queue_;
  queue_ = nullptr;
  delete timers_;
  timers_ = nullptr;
  opened_ = false;
  return 0;
}

// An exception leaving a noexcept function would end the process. It is turned into failure_
// instead, which the loops in Write and Flush test, so they stop waiting for a thread that is
// gone.
void* IoplexHpCommon::WriteThreadEntry(void* self) noexcept {
  try {
    static_cast<IoplexHpCommon*>(self)->WriteThreadBody();
  } catch (...) {
    static_cast<IoplexHpCommon*>(self)->failure_ = kIoplexFailed;
  }
  return nullptr;
}

// Ends the inner chunk loop only. After a cancel the thread goes back to waiting for a signal; it
// leaves for good on a close request or a failure.
bool IoplexHpCommon::WriteThreadShouldStop() const {
  if (writeThread_->IsCloseRequested() || failure_ != 0) return true;
  switch (kind_) {
    case IoplexHpKind::USB:
    case IoplexHpKind::Test: return lm_->IsCancel();
    case IoplexHpKind::FireWire: return closing_ || lm_->IsCancel();
    default: return false;  // a cancel is handled by the queue's rewind
  }
}

// Latched wake-ups; a chunk the module took in part is offered again, never dropped.
void IoplexHpCommon::WriteThreadBody() {
  writeThread_->SetState(1);
  while (!writeThread_->IsCloseRequested() && failure_ == 0) {
    writeThread_->Lock();
    writeThread_->WaitOnlyWithSignalFlag();
    writeThread_->Unlock();
    while (!WriteThreadShouldStop() && queue_->CanReadStart() == 0) {
      timers_->Start(kHandOver);
      uint8_t* data = nullptr;
      int64_t length = 0;
      queue_->ReadStart(&data, &length);
      int64_t sent = 0;
      int32_t r = 0;
      // With a chunk of 4096 of which the module takes 1000, the next pass offers the remaining
      // 3096 from offset 1000. The clamp keeps a count outside the rest from moving the position
      // backwards or past the chunk.
      while (sent < length && r == 0 && !writeThread_->IsCloseRequested()) {
        long n = static_cast<long>(length - sent);
        r = lm_->Write(data + sent, &n);
        sent += std::clamp<long>(n, 0, static_cast<long>(length - sent));
        // Success with nothing taken counts as a failure, since repeating it could spin here
        // forever.
        if (r == 0 && n == 0) r = kIoplexFailed;
      }
      // Reached only when a close request stopped the loop in mid-chunk. The chunk is incomplete
      // at the device, so it is latched as a failure.
      if (sent < length && r == 0) r = kIoplexFailed;
      queue_->ReadEnd();
      timers_->Stop(kHandOver);
      if (r != 0) failure_ = kIoplexFailed;
    }
  }
  writeThread_->SetState(2);
}

// Answers 0 to go on, 1 when the caller should return for now with what it has done, or an error
// code. On a cancel, USB and test stop at once, AppleTalk and TCP/IP go on until the cancel
// timeout, and FireWire does either, depending on avoidManagement_.
int32_t IoplexHpCommon::TimeoutCheck() {
  const bool cancel = lm_->IsCancel();
  switch (kind_) {
    case IoplexHpKind::USB:
    case IoplexHpKind::Test:
      if (cancel) return kIoplexCancelled;
      break;
    case IoplexHpKind::AppleTalk:
    case IoplexHpKind::TCPIP:
      if (cancel) return lm_->IsCancelTimeout() ? kIoplexFailed : 0;
      break;
    case IoplexHpKind::FireWire:
      if (cancel) {
        if (avoidManagement_) return lm_->IsCancelTimeout() ? kIoplexFailed : 0;
        // One KillIO per Open is enough, though later calls during the same cancel still answer
        // kIoplexCancelled.
        if (!killSent_) {
          killSent_ = true;
          lm_->KillIO();
        }
        return kIoplexCancelled;
      }
      break;
  }
  // Limits are in ticks of 1/60 second, so a call gets about one second before it answers 1. The
  // hand-over limit counts only while a chunk is with the module; the test handler has no call
  // limit.
  const bool handOverSlow = timers_->IsRunning(kHandOver) && timers_->Get(kHandOver) > handOverLimit_;
  const bool callSlow = kind_ != IoplexHpKind::Test && timers_->Get(kCall) > 60;
  if (handOverSlow || callSlow) {
    timers_->Reset(kHandOver);
    timers_->Reset(kCall);
    return 1;
  }
  return 0;
}

// Copies into the queue and returns without waiting for the device; *length comes back as the
// bytes queued. If 8192 of 10000 bytes fit, the write thread is woken to make room and the last
// 1808 are tried on the next pass. The timeout check also follows a complete copy, so an answer of
// 1 can come with the full length.
int32_t IoplexHpCommon::Write(const char* data, long* length) {
  // AppleTalk and TCP/IP accept a call during a cancel, because the loop below keeps the queue in
  // abort flush until the cancel timeout passes.
  const bool entryCancel = kind_ == IoplexHpKind::USB || kind_ == IoplexHpKind::Test || kind_ == IoplexHpKind::FireWire;
  if (!writeThread_ || !data || !length || Failed() || (entryCancel && lm_->IsCancel())) return kIoplexFailed;
  const long want = *length;
  if (want < 0) return kIoplexFailed;
  // Stays set until a Flush has emptied the queue. Close takes it as the sign of an unfinished job
  // and then kills the pending I/O.
  writing_ = true;
  timers_->Start(kCall);
  long done = 0;
  int32_t r = 0;
  uint32_t delay = 2;
  while (done < want && !Failed()) {
    if (kind_ != IoplexHpKind::USB && kind_ != IoplexHpKind::Test && lm_->IsCancel()) {
      if (lm_->IsCancelTimeout()) {
        r = kIoplexFailed;
        break;
      }
      queue_->SetAbortFlush();
    }
    done += static_cast<long>(queue_->Write(data + done, want - done));
    if (queue_->CanSignal()) {
      Wake(writeThread_);
      sched_yield();
    }
    if ((r = TimeoutCheck()) != 0) break;
    if (done < want) {
      // The queue is full, so the thread is woken even if CanSignal said no; without that, nothing
      // might make room.
      Wake(writeThread_);
      if (kind_ == IoplexHpKind::Test)
        OVSleep(25);
      else
        OVSleepTimeIncrease(&delay, 25);
    }
  }
  *length = done;
  if (Failed()) return kIoplexFailed;
  return r;
}

// Waits until the queue is empty. Flag 1 sets the resume mark before the wait and flag 0 the clear
// mark after it, on FireWire, AppleTalk and TCP/IP only. An answer of 1 means data is still
// queued: writing_ stays set and the caller has to flush again to finish.
int32_t IoplexHpCommon::Flush(unsigned char flag) {
  if (!writeThread_ || Failed()) return kIoplexFailed;
  if ((kind_ == IoplexHpKind::USB || kind_ == IoplexHpKind::Test || kind_ == IoplexHpKind::FireWire) && lm_->IsCancel())
    return kIoplexFailed;
  const bool marks = kind_ == IoplexHpKind::FireWire || kind_ == IoplexHpKind::AppleTalk || kind_ == IoplexHpKind::TCPIP;
  if (marks && flag == 1) queue_->Mark(kRingQueueMarkResume);
  timers_->Start(kCall);
  uint32_t delay = 2;
  for (bool first = true;; first = false) {
    if (queue_->IsEmpty() || Failed()) break;
    if (first) {
      queue_->SetFlush();
      Wake(writeThread_);
      sched_yield();
    }
    if (marks && lm_->IsCancel()) {
      if (lm_->IsCancelTimeout()) return kIoplexFailed;
      queue_->SetAbortFlush();
    }
    if (const int32_t r = TimeoutCheck()) return r;
    queue_->SetFlush();
    Wake(writeThread_);
    if (kind_ == IoplexHpKind::Test)
      OVSleep(25);
    else
      OVSleepTimeIncrease(&delay, 25);
  }
  if (Failed()) return kIoplexFailed;
  if (marks && flag == 0) queue_->Mark(kRingQueueMarkClear);
  writing_ = false;
  return 0;
}

int32_t IoplexHpCommon::Tab() {
  if (queue_) queue_->Mark(kRingQueueMarkBoundary);
  return 0;
}

// Defaults for a kind without a back channel; the handlers that can answer override them.
int32_t IoplexHpCommon::Read(char*, long*) { return kIoplexFailed; }
int32_t IoplexHpCommon::Status(char*) { return kIoplexFailed; }

// ---- workers ----

void* IoplexHpCommon::WorkerEntry(void* arg) noexcept {
  auto* a = static_cast<WorkerArg*>(arg);
  try {
    a->self->WorkerBody(*static_cast<Worker*>(a->worker), a->status);
  } catch (...) {
  }
  delete a;
  return nullptr;
}

// On failure w.thread is left in place: Open then calls Close, and StopWorker deletes it there.
int32_t IoplexHpCommon::StartWorker(Worker& w, bool status) {
  w.thread = new (std::nothrow) XThread(0);
  auto* arg = new (std::nothrow) WorkerArg{this, &w, status};
  if (!w.thread || !arg || w.thread->InitCheck() != 0) {
    delete arg;
    return kIoplexFailed;
  }
  {
    std::lock_guard lk(w.mutex);
    // Both numbers start equal, so the worker sees no request until AskWorker raises asked.
    w.asked = w.answered = 0;
  }
  const int r = w.thread->Open(WorkerEntry, arg);
  if (r != 0) delete arg;
  return r;
}

void IoplexHpCommon::StopWorker(Worker& w) {
  if (!w.thread) return;
  w.thread->CloseRequest();
  // An idle worker sits in its wait and would not see the close request without this signal.
  Wake(w.thread);
  w.thread->Close();
  delete w.thread;
  w.thread = nullptr;
}

// Requests and answers are matched by number. The worker takes the newest one, so with asked at 5
// and answered at 3 a single device request satisfies both 4 and 5. The mutex is not held during
// device I/O, which lets AskWorker keep polling and give up in time.
void IoplexHpCommon::WorkerBody(Worker& w, bool status) {
  w.thread->SetState(1);
  while (!w.thread->IsCloseRequested()) {
    w.thread->Lock();
    w.thread->WaitOnlyWithSignalFlag();
    w.thread->Unlock();
    for (;;) {
      uint64_t seq;
      long length;
      {
        std::lock_guard lk(w.mutex);
        if (w.answered >= w.asked || w.thread->IsCloseRequested()) break;
        seq = w.asked;
        length = w.length;
      }
      std::vector<uint8_t> buffer(status ? 256 : static_cast<size_t>(std::max<long>(length, 1)));
      w.busy = true;
      timers_->Start(kRequest);
      int32_t r;
      if (status) {
        r = lm_->Status(reinterpret_cast<char*>(buffer.data()));
        length = 256;
      } else {
        r = lm_->Read(buffer.data(), &length);
      }
      timers_->Stop(kRequest);
      w.busy = false;
      std::lock_guard lk(w.mutex);
      // The two errors reach differently far: statusFailure_ makes Failed true and stops writing
      // as well, readError_ only refuses later reads.
      if (r != 0) (status ? statusFailure_ : readError_) = r;
      w.result = r;
      w.length = std::clamp<long>(length, 0, static_cast<long>(buffer.size()));
      w.buffer = std::move(buffer);
      w.answered = seq;
    }
  }
  w.thread->SetState(2);
}

// Answers 0 once the request or a later one is answered, and 1 on the time limit or when closing.
// A request that timed out is not withdrawn; the worker may still finish it.
int32_t IoplexHpCommon::AskWorker(Worker& w, long length, uint32_t limitTicks, uint32_t pollCapMs) {
  uint64_t mine;
  {
    std::lock_guard lk(w.mutex);
    mine = ++w.asked;
    w.length = length;
  }
  Wake(w.thread);
  const uint32_t start = XTickCount();
  uint32_t delay = 2;
  for (;;) {
    {
      std::lock_guard lk(w.mutex);
      if (w.answered >= mine) return 0;
    }
    if (XTickCount() - start > limitTicks || closing_) return 1;
    OVSleepTimeIncrease(&delay, pollCapMs);
  }
}

IoplexHpWorkers::IoplexHpWorkers(IoplexHLM* lm, const _IOMInfo* d, IoplexHpKind kind) : IoplexHpCommon(lm, d, kind) {}
// Closes while this class's part still exists, so the base Close reaches the read-side overrides
// here.
IoplexHpWorkers::~IoplexHpWorkers() { IoplexHpWorkers::Close(); }

int32_t IoplexHpWorkers::Close() { return IoplexHpCommon::Close(); }

// TCP/IP has no read worker, as its Read refuses; it gets the cancel watcher instead. What was
// started before a failure is cleaned up by the Close in Open.
int32_t IoplexHpWorkers::OpenReadSide() {
  if (const int32_t r = StartWorker(status_, true)) return r;
  if (kind_ != IoplexHpKind::TCPIP) return StartWorker(read_, false);
  watcher_ = new (std::nothrow) XThread(0);
  if (!watcher_ || watcher_->InitCheck() != 0) return kIoplexFailed;
  return watcher_->Open(CancelWatcherEntry, this);
}

// Asks before Close calls KillIO, so a worker that comes back from the device sees the flag and
// starts no further request.
void IoplexHpWorkers::RequestReadSideClose() {
  if (read_.thread) read_.thread->CloseRequest();
  if (status_.thread) status_.thread->CloseRequest();
  if (watcher_) watcher_->CloseRequest();
}

void IoplexHpWorkers::CloseReadSide() {
  StopWorker(read_);
  StopWorker(status_);
  if (watcher_) {
    watcher_->Close();
    delete watcher_;
    watcher_ = nullptr;
  }
}

// Polls every 100 ms and calls KillIO once per session when a cancel has timed out. It works on
// its own thread because the write thread may be held inside the link manager's Write at that
// time.
void* IoplexHpWorkers::CancelWatcherEntry(void* p) noexcept {
  auto* self = static_cast<IoplexHpWorkers*>(p);
  try {
    self->watcher_->SetState(1);
    bool killed = false;
    while (!self->watcher_->IsCloseRequested()) {
      if (!killed && self->lm_->IsCancel() && self->lm_->IsCancelTimeout()) {
        killed = true;
        self->lm_->KillIO();
      }
      OVSleep(100);
    }
    self->watcher_->SetState(2);
  } catch (...) {
  }
  return nullptr;
}

// Takes 1 to 4096 bytes of room. Success with *length 0 means the device kept answering with
// nothing for more than 60 ticks, about one second. FireWire refuses to read while written data is
// still queued.
int32_t IoplexHpWorkers::Read(char* buffer, long* length) {
  if (kind_ == IoplexHpKind::TCPIP) return kIoplexFailed;
  if (!buffer || !length || !read_.thread || Failed() || readError_ != 0) return kIoplexFailed;
  const long capacity = *length;
  if (capacity < 1 || capacity > 4096) return kIoplexFailed;
  if (kind_ == IoplexHpKind::FireWire && queue_ && !queue_->IsEmpty()) return kIoplexFailed;
  *length = 0;
  // 15 seconds for FireWire and 30 for the others. It bounds one device request, so a slow answer
  // can stretch the call well past the one-second limit for empty answers.
  const uint32_t deviceLimit = kind_ == IoplexHpKind::FireWire ? 900 : 1800;
  const uint32_t start = XTickCount();
  for (int i = 0; i < 100000; ++i) {
    const int32_t a = AskWorker(read_, capacity, deviceLimit, 10);
    if (a == 1) {
      if (closing_) return kIoplexFailed;
      readError_ = kIoplexFailed;  // a device read that never ends latches the failure
      return kIoplexFailed;
    }
    {
      std::lock_guard lk(read_.mutex);
      if (read_.result != 0) return kIoplexFailed;
      if (read_.length > capacity) return kIoplexFailed;
      if (read_.length > 0) {
        std::memcpy(buffer, read_.buffer.data(), static_cast<size_t>(read_.length));
        *length = read_.length;
        return 0;
      }
    }
    if (XTickCount() - start > 60) return 0;
    OVSleep(25);
  }
  return 0;
}

// Repeats the request until a non-empty text arrives. At most 255 bytes are copied over the zeroed
// buffer, so the result always ends in a zero; an empty string with 0 means the device had nothing
// to say in time.
int32_t IoplexHpWorkers::Status(char* status256) {
  if (!status256 || !status_.thread || Failed()) return kIoplexFailed;
  std::memset(status256, 0, 256);
  const bool fw = kind_ == IoplexHpKind::FireWire;
  const uint32_t requestLimit = fw ? 900 : 1800;
  const uint32_t poll = fw ? 10 : 2;
  const uint32_t retryMs = fw ? 100 : 500;
  // An append delay of 5 seconds gives 5 * 60 + 120 = 420 ticks, 7 seconds in all; a negative
  // delay counts as 0 and leaves 120.
  const uint32_t emptyLimit = kind_ == IoplexHpKind::TCPIP
                                  ? static_cast<uint32_t>(std::max<int32_t>(lm_->AppendDelayTimeout(), 0)) * 60 + 120
                                  : 120;
  const uint32_t start = XTickCount();
  for (int i = 0; i < 100000; ++i) {
    if (AskWorker(status_, 256, requestLimit, poll) == 1 || (!fw && lm_->IsCancel() && lm_->IsCancelTimeout())) {
      // Giving up because of a close is not a device error, so nothing is latched.
      if (closing_) return kIoplexFailed;
      statusFailure_ = kIoplexFailed;
      return kIoplexFailed;
    }
    {
      std::lock_guard lk(status_.mutex);
      if (status_.result != 0) return kIoplexFailed;
      const size_t n = strnlen(reinterpret_cast<const char*>(status_.buffer.data()), std::min<size_t>(status_.buffer.size(), 255));
      if (n > 0) {
        std::memcpy(status256, status_.buffer.data(), n);
        return 0;
      }
    }
    if (XTickCount() - start > emptyLimit) return 0;
    OVSleep(retryMs);
  }
  return 0;
}

// ---- test ----

IoplexHpTest::IoplexHpTest(IoplexHLM* lm, const _IOMInfo* d) : IoplexHpCommon(lm, d, IoplexHpKind::Test) {
  descriptor_.reverse = 1;
  // The dispatcher's descriptor is its own writable record; it reads the change back.
  if (d) const_cast<_IOMInfo*>(d)->reverse = 1;
}

int32_t IoplexHpTest::Read(char* buffer, long* length) {
  if (!buffer || !length) return kIoplexFailed;
  *length = 0;
  return 0;
}

// A link error is not passed on: the caller gets 0 and an empty status.
int32_t IoplexHpTest::Status(char* status256) {
  if (!status256) return kIoplexFailed;
  std::memset(status256, 0, 256);
  char text[256] = {};
  if (lm_->Status(text) == 0) {
    const size_t n = strnlen(text, 255);
    std::memcpy(status256, text, n);
  }
  return 0;
}
