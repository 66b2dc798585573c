/*
 * Carries one AppleTalk connection between callers' threads and three workers that make the
 * blocking link manager calls. Open starts the status and read workers and takes a first status;
 * OpenData makes the ring queue and the write worker when data is first needed. Write fills the
 * queue and the writer drains it, while Read and Status number a request, wake their worker and
 * poll until the finished number catches up. Errors latch in atomics until the next Open clears
 * them. Close raises closing_, deals with job cancel, raises portClosing_, waits for callers and
 * then releases everything.
 */
#include "ioplex/pap/appletalk_handler.h"

#include <sched.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "ioplex/net/snmp_endpoint.h"
#include "ioplex/net/snmp_packet.h"
#include "ioplex/ports/handler_threads.h"
#include "ioplex/ports/link_manager.h"
#include "ioplex/printer_commands.h"
#include "plat/log.h"

namespace {

// Slots of the stopwatches in timers_. The three link slots run just while a worker is inside the
// matching link manager call, which lets a waiting thread tell a call that hangs from a worker
// that is idle. Write and Flush share kThisCall.
enum Watch {
  kSinceOpen = 0,
  kLinkWrite = 1,
  kLinkRead = 2,
  kASCIIStatus = 3,
  kLinkStatus = 4,
  kErrorRecheck = 5,
  kStatusCheck = 6,
  kDataPhase = 7,
  kThisCall = 8,
};
// Limits the wait for a readable first status, and also a single link write that hangs while the
// status switch is being sent.
constexpr uint32_t kFirstStatusLimit = 600;
// The common patience limit: for a link read or status call that hangs, for a caller's turn at the
// status, and for a printer that keeps answering busy.
constexpr uint32_t kLongCallTicks = 1800;
constexpr uint32_t kFirstStatusValidTicks = 60;
constexpr uint32_t kNotFinishedTicks = 60;
constexpr uint32_t kOpenRecheckTicks = 60;
// The interval between status checks during writing; once an error has been shown, the shorter
// kErrorCheckTicks applies, so recovery is noticed sooner.
constexpr uint32_t kCheckTicks = 240;
constexpr uint32_t kErrorCheckTicks = 120;
// How long OpenDataSub2 waits while an earlier job is being cancelled: this limit for cancel state
// 2, the longer one below for state 3.
constexpr uint32_t kCancelStateTicks = 3600;
constexpr uint32_t kCancelStateA1Ticks = 10800;
constexpr int32_t kImmediateRequestID = 18;
// A printer that never gives a status this form can read is asked for at most this long.
constexpr uint32_t kUnreadableStatusTicks = 1800;

// Unsigned subtraction stays right when the tick counter wraps: since 0xFFFFFFF0 and now 0x10 give
// 0x20, 32 ticks.
uint32_t Elapsed(uint32_t since) { return XTickCount() - since; }

// The signal goes through the thread's flag under its lock, so a wake that comes before the worker
// waits is not lost. Null is accepted because the writer does not exist before the data phase.
void Wake(XThread* t) {
  if (!t) return;
  t->Lock();
  t->SignalOnlyWithSignalFlag();
  t->Unlock();
}

// Sleeps ms in 50 ms steps; false as soon as stop() holds.
template <typename F>
bool SleepUnless(uint32_t ms, F stop) {
  // The time is rounded up to whole steps: 1000 takes 20 steps, 120 would take three and sleep 150
  // ms. stop() is asked once more after the last step, so true means it did not hold at the end
  // either.
  for (uint32_t slept = 0; slept < ms; slept += 50) {
    if (stop()) return false;
    OVSleep(50);
  }
  return !stop();
}

// "status: " or "Status: " directly followed by "PrinterError" anywhere in the reply.
bool SaysPrinterError(const char* status256) {
  // The explicit length keeps the search inside the buffer when there is no terminator, and lets
  // it go on past zero bytes such as a leading length byte could be.
  const std::string_view s(status256, 256);
  for (const char* head : {"status: PrinterError", "Status: PrinterError"})
    if (s.find(head) != std::string_view::npos) return true;
  return false;
}

bool SaysStatusWord(const char* status256) {
  // The word is 8 characters long and the view 12, so it is found at offsets 0 to 4 and not
  // further inside the text.
  const std::string_view s(status256, 12);
  return s.find("status: ") != std::string_view::npos || s.find("Status: ") != std::string_view::npos;
}

bool IsEmpty256(const char* b) {
  for (int i = 0; i < 256; ++i)
    if (b[i]) return false;
  return true;
}

}  // namespace

IoplexHAppleTalk::IoplexHAppleTalk(IoplexHLM* linkManager, const _IOMInfo* descriptor) : lm_(linkManager) {
  if (descriptor) descriptor_ = *descriptor;
  if (lm_) {
    // Fixed for the life of the handler: it chooses StatusBinary or StatusASCII, and Tunnel
    // refuses to work without it.
    binary_ = (lm_->AttributeBits() & kIoplexAttributeBinaryStatus) != 0;
    // The module reads the bits from the address; given only as a string they must be told.
    if (lm_->IsAttributeFromStringOnly()) {
      lm_->SetAttribute("SetIoplexAttribute", reinterpret_cast<const void*>(static_cast<uintptr_t>(lm_->AttributeBits())));
    }
  }
  // Allocation may fail here without an exception; Open tests both pointers and refuses to go on
  // without them.
  jobCancelLock_ = new (std::nothrow) CThread(0);
  order_ = new (std::nothrow) OrderMutex;
}

IoplexHAppleTalk::~IoplexHAppleTalk() {
  // Close still takes jobCancelLock_ and tests order_, so these two are deleted last.
  Close();
  ReleaseAll();
  delete order_;
  delete jobCancelLock_;
}

bool IoplexHAppleTalk::StatusRecordMode() const { return lm_ && lm_->StatusRecord() != nullptr; }

// Write and Flush call this so that a status taken before the data was sent is not handed out as
// the present one.
void IoplexHAppleTalk::DropFirstStatus() {
  std::lock_guard<std::mutex> lock(firstMutex_);
  haveFirst_ = false;
}

// ---- threads ----

void* IoplexHAppleTalk::WriteThreadEntry(void* self) noexcept {
  auto* h = static_cast<IoplexHAppleTalk*>(self);
  // The entry is noexcept, so an exception leaving it would end the process. The wrapper is given
  // writeError_, the latch that Write, Flush and the waiting loops poll; the other two entries do
  // the same with their own latches.
  CatchAtThreadEdge([h] { h->WriteThread(); }, &h->writeError_);
  return nullptr;
}

void* IoplexHAppleTalk::ReadThreadEntry(void* self) noexcept {
  auto* h = static_cast<IoplexHAppleTalk*>(self);
  CatchAtThreadEdge([h] { h->ReadThread(); }, &h->readError_);
  return nullptr;
}

void* IoplexHAppleTalk::StatusThreadEntry(void* self) noexcept {
  auto* h = static_cast<IoplexHAppleTalk*>(self);
  CatchAtThreadEdge([h] { h->StatusThread(); }, &h->statusError_);
  return nullptr;
}

void IoplexHAppleTalk::WriteThread() {
  writeThread_->SetState(1);
  // closing_ stops the writer before portClosing_ is raised, unlike the read and status workers:
  // unsent data is given up as soon as Close begins.
  auto stopped = [&] {
    return closing_ || writeError_ != 0 || writeThread_->IsCloseRequested() || stopWriting_;
  };
  while (!stopped()) {
    writeThread_->Lock();
    writeThread_->WaitOnlyWithSignalFlag();
    writeThread_->Unlock();
    // One wake can stand for several finished chunks, so the queue is drained before the next
    // wait.
    while (!stopped() && queue_->CanReadStart() == 0) {
      uint8_t* data = nullptr;
      int64_t length = 0;
      queue_->ReadStart(&data, &length);
      timers_->Start(kLinkWrite);
      int64_t sent = 0;
      int32_t r = 0;
      // The link may take less than was offered. With a 4096-byte chunk and 1500 taken, the next
      // call offers the remaining 2596.
      while (sent < length && r == 0 && !stopWriting_) {
        long n = static_cast<long>(length - sent);
        r = lm_->Write(data + sent, &n);
        // The reported count is held between 0 and what was offered, so sent cannot run past the
        // chunk.
        sent += std::clamp<long>(n, 0, static_cast<long>(length - sent));
        // Success without progress counts as a failure; otherwise this loop would repeat the same
        // call for ever.
        if (r == 0 && n <= 0) r = kIoplexFailed;
        // From here on the printer may hold part of a job, and this flag makes the job cancel code
        // send it a reset.
        if (r == 0) dataHandedDown_ = true;
      }
      timers_->Stop(kLinkWrite);
      // The chunk is given back after a failed write too, to pair with ReadStart. The error
      // latched below then ends the thread.
      queue_->ReadEnd();
      if (r != 0) writeError_.store(-1);
    }
  }
  writeThread_->SetState(2);
}

// Each pass answers the requests made before it began; what it read waits in pending_.
void IoplexHAppleTalk::ReadThread() {
  readThread_->SetState(1);
  while (!readThread_->IsCloseRequested() && !portClosing_) {
    readThread_->Lock();
    readThread_->WaitOnlyWithSignalFlag();
    readThread_->Unlock();
    // Close wakes the thread without having made a request, so the flags are looked at again
    // before anything is read.
    if (readThread_->IsCloseRequested() || portClosing_) break;
    uint64_t asked = 0;
    long want = 0;
    {
      std::lock_guard<std::mutex> lock(readMutex_);
      // Number and length are taken under one lock, so they belong together. A request that
      // arrives after this point is answered by the next pass.
      asked = readAsked_.load();
      want = readLength_;
    }
    long got = want;
    int32_t r = 0;
    if (want > 0) {
      // The link call runs outside readMutex_, since it can block and a waiting Read needs the
      // lock to poll. That is sound because this thread alone touches readArea_, and Read limits
      // the length to its size.
      timers_->Start(kLinkRead);
      r = lm_->Read(readArea_, &got);
      timers_->Stop(kLinkRead);
    }
    std::lock_guard<std::mutex> lock(readMutex_);
    if (r != 0) readError_.store(r);
    else if (got > 0 && got <= want) pending_.insert(pending_.end(), readArea_, readArea_ + got);
    // Set under the same lock as the bytes, after they are stored and even after an error. A Read
    // that finds its number done and pending_ empty can thus conclude that nothing came.
    readDone_.store(asked);
  }
  readThread_->SetState(2);
}

void IoplexHAppleTalk::StatusThread() {
  statusThread_->SetState(1);
  while (!statusThread_->IsCloseRequested() && !portClosing_) {
    statusThread_->Lock();
    statusThread_->WaitOnlyWithSignalFlag();
    statusThread_->Unlock();
    if (statusThread_->IsCloseRequested() || portClosing_) break;
    // Taken before the link is asked, so a status is never older than the request it answers. If
    // requests 4 and 5 are both waiting, one pass sets statusDone_ to 5 and serves both.
    const uint64_t asked = statusAsked_.load();
    // The reply is collected in a local buffer and copied under the lock, so a reader of
    // statusArea_ does not meet a half-written status.
    char buffer[256] = {};
    timers_->Start(kLinkStatus);
    const int32_t r = lm_->Status(buffer);
    timers_->Stop(kLinkStatus);
    std::lock_guard<std::mutex> lock(statusMutex_);
    if (r != 0) statusError_.store(r);
    std::memcpy(statusArea_, buffer, sizeof statusArea_);
    statusDone_.store(asked);
  }
  statusThread_->SetState(2);
}

// ---- open and close ----

int32_t IoplexHAppleTalk::Open(uint32_t openFlags) {
  if (!lm_ || !order_ || !jobCancelLock_) return kIoplexFailed;
  // Reopening first ends the workers of an earlier connection. This must precede the resets below,
  // because Close sets closing flags and the request numbers may be zeroed only when no worker is
  // using them.
  Close();
  writeError_ = readError_ = statusError_ = statusFailure_ = 0;
  closing_ = portClosing_ = opened_ = false;
  errorShown_ = jobInProgress_ = jobCancelSent_ = rjSent_ = dataHandedDown_ = stopWriting_ = false;
  prologueSent_ = dataPhase_ = false;
  openCheck_ = 1;
  dataStep_ = 0;
  DropFirstStatus();
  {
    std::lock_guard<std::mutex> lock(readMutex_);
    pending_.clear();
    readAsked_ = readDone_ = 0;
  }
  statusAsked_ = statusDone_ = 0;
  fillerWanted_ = (openFlags & 1) != 0;
  order_->Reset();

  timers_ = new (std::nothrow) IoplexTimer;
  statusThread_ = new (std::nothrow) XThread(0);
  readThread_ = new (std::nothrow) XThread(0);
  // Tears down before it reports. The caller gets the original code, not the error handler's
  // answer.
  auto fail = [&](int32_t r) {
    Close();
    lm_->ErrorHandler(kIoplexFailed, nullptr, nullptr);
    return r;
  };
  if (!timers_ || !statusThread_ || statusThread_->InitCheck() != 0 || !readThread_ || readThread_->InitCheck() != 0)
    return fail(kIoplexFailed);
  timers_->Start(kSinceOpen);
  timers_->Start(kStatusCheck);
  if (statusThread_->Open(StatusThreadEntry, this) != 0 || readThread_->Open(ReadThreadEntry, this) != 0)
    return fail(kIoplexFailed);
  const int32_t r = Check1stStatus();
  // The interval to the next check counts from the end of the first status, which may itself have
  // taken long.
  timers_->Reset(kStatusCheck);
  if (r != 0) return fail(r);
  // Raised last: until the first status has succeeded, Write, Read and Control are refused.
  opened_ = true;
  return kIoplexNoErr;
}

int32_t IoplexHAppleTalk::MakeQueueAndWriter() {
  if (queue_ && writeThread_) return 0;
  // At least two chunks, so one can be filled while the other is sent. A total of 65536 gives 16
  // chunks; 5000 divides to 1 and is raised to 2.
  const int64_t count = std::max<int64_t>(lm_->RingQueueTotalSize() / kChunkSize, 2);
  queue_ = new (std::nothrow) RingQueue(kChunkSize, 1, 0, count, 0, 0);
  writeThread_ = new (std::nothrow) XThread(0);
  if (!queue_ || queue_->InitCheck() != 0 || !writeThread_ || writeThread_->InitCheck() != 0 ||
      writeThread_->Open(WriteThreadEntry, this) != 0) {
    // After a failure both pointers are null again, so the test at the top can treat queue and
    // writer as a pair. The thread goes first because it works on the queue.
    delete writeThread_;
    writeThread_ = nullptr;
    delete queue_;
    queue_ = nullptr;
    return kIoplexFailed;
  }
  return 0;
}

// For the short command sequences of the prologue: repeats until the ring has taken everything, or
// fails on a write error, a close or a cancel. The ring may accept a part, so done moves on by
// what Write reports.
int32_t IoplexHAppleTalk::QueueAll(const uint8_t* data, int64_t n) {
  int64_t done = 0;
  uint32_t delay = 2;
  for (int i = 0; done < n && i < 200000; ++i) {
    done += queue_->Write(data + done, n - done);
    if (queue_->CanSignal()) Wake(writeThread_);
    if (done >= n) break;
    if (writeError_ != 0 || closing_ || lm_->IsCancel()) return kIoplexFailed;
    Wake(writeThread_);
    OVSleepTimeIncrease(&delay, 25);
  }
  return done >= n ? 0 : kIoplexFailed;
}

// Called with true to switch the printer's status language at open, and with false before the
// first data. With the filler, the packet mode exit and a reset go ahead in both cases. Without
// it, the first form queues the short resets and the switch unless the open mode is 2; the second
// queues the remote status command on non-binary connections and nothing on binary ones.
int32_t IoplexHAppleTalk::QueuePrologue(bool withStatusSwitch) {
  const long mode = lm_->OpenStatusMode();
  if (fillerWanted_) {
    const std::vector<uint8_t> filler(kFillerLength, kFillerByte);
    if (QueueAll(filler.data(), kFillerLength) != 0 ||
        QueueAll(kExitPacketModeCommand.data(), kExitPacketModeCommand.size()) != 0 ||
        QueueAll(kEscAtCommand.data(), kEscAtCommand.size()) != 0)
      return kIoplexFailed;
  } else if (withStatusSwitch && mode != 2) {
    if (QueueAll(kEscAtCommand.data(), 2) != 0 || QueueAll(kEscAtCommand.data(), 2) != 0) return kIoplexFailed;
  }
  if (withStatusSwitch && (fillerWanted_ || mode != 2)) {
    const auto sw = RemoteStatusSwitchCommand(kRemoteStatusAppleTalk);
    if (QueueAll(sw.data(), sw.size()) != 0) return kIoplexFailed;
  } else if (!withStatusSwitch && !binary_) {
    if (QueueAll(kRemoteStatusModeCommand.data(), kRemoteStatusModeCommand.size()) != 0) return kIoplexFailed;
  }
  return 0;
}

int32_t IoplexHAppleTalk::Check1stStatus() {
  const long mode = lm_->OpenStatusMode();
  char buffer[256] = {};
  PrinterStatusResult result{};
  auto keep = [&] {
    std::lock_guard<std::mutex> lock(firstMutex_);
    std::memcpy(firstStatus_, buffer, sizeof firstStatus_);
    firstResult_ = result;
    firstTick_ = XTickCount();
    haveFirst_ = true;
  };
  // In open mode 2 no status is asked at open, so none is kept for the first caller either.
  if (mode != 2) {
    const int32_t r = binary_ ? StatusBinary(buffer, &result) : StatusASCII(buffer, &result, kFirstStatusLimit);
    if (r == 0) {
      keep();
      return 0;
    }
    // 1 means that replies came but could not be read as a status in time; other non-zero codes
    // are failures. The buffer still holds the last raw reply, which is why it can be searched for
    // a printer error.
    if (r != 1) return r;
    if (SaysPrinterError(buffer)) return kIoplexFailed;
  }
  // The printer answers in another status language: switch it to its remote status mode.
  jobInProgress_ = true;
  // The switch below takes the place of the prologue, so the first Write must not queue another.
  // jobInProgress_ is set as well, so that Close aborts the I/O if this sequence fails halfway.
  prologueSent_ = true;
  if (const int32_t r = OpenData(true)) return r;
  if (fillerWanted_ || mode != 2) {
    if (QueuePrologue(true) != 0) return kIoplexFailed;
    // The commands are far shorter than a chunk. The boundary and the flush close the partial
    // chunk; without them the writer would wait for more data and the loop below for the writer.
    queue_->Mark(kRingQueueMarkBoundary);
    queue_->SetFlush();
    Wake(writeThread_);
  }
  uint32_t delay = 2;
  // The printer must have received the switch before it is asked again, so this waits for the
  // queue to run empty. A single link write longer than kFirstStatusLimit ends the wait.
  for (int i = 0; i < 200000 && !queue_->IsEmpty() && writeError_ == 0; ++i) {
    if (const int32_t c = CheckCancelTimeout(false)) return c;
    if (timers_->IsRunning(kLinkWrite) && timers_->Get(kLinkWrite) > kFirstStatusLimit) return kIoplexFailed;
    Wake(writeThread_);
    OVSleepTimeIncrease(&delay, 25);
  }
  if (const int32_t e = writeError_.load()) return e;
  if (!queue_->IsEmpty()) return kIoplexFailed;
  jobInProgress_ = false;
  if (mode == 2) return 0;
  std::memset(buffer, 0, sizeof buffer);
  // A limit of 0 selects the patient form: unreadable replies are asked for again, and running out
  // of time is now a failure instead of the answer 1.
  if (const int32_t r = StatusASCII(buffer, &result, 0)) return r;
  keep();
  return 0;
}

int32_t IoplexHAppleTalk::Close() {
  if (!order_ || !timers_ || !statusThread_ || !readThread_) {
    ReleaseAll();
    return kIoplexNoErr;
  }
  // Turns away new calls while the job cancel below can still use the port. portClosing_, which
  // ends the read and status workers and the waits, follows after that.
  closing_ = true;
  if (dataHandedDown_) {
    CheckAndSendJobCancel();
    // The cancel can have been marked before any data had left, in which case no reset was sent.
    // If data went down since, the reset is sent now.
    if (jobCancelSent_ && !rjSent_) {
      jobCancelLock_->Lock();
      SendRJReset();
      jobCancelLock_->Unlock();
    }
  }
  // Read once here, because it decides both the abort below and the report after the workers have
  // ended.
  const bool cancelTimedOut = lm_->IsCancelTimeout();
  // A job cut short must not wait for the printer: the module aborts the port's I/O.
  if (cancelTimedOut || jobInProgress_ || statusFailure_ != 0 || (queue_ && !queue_->IsEmpty())) lm_->KillIO();
  portClosing_ = true;
  lm_->StartTimerIoplexHCloseWait(0);
  for (XThread* t : {writeThread_, readThread_, statusThread_}) {
    if (!t) continue;
    // The request comes before the wake, so a worker that wakes finds it and leaves instead of
    // waiting again.
    t->CloseRequest();
    Wake(t);
  }
  // Status and Control on other threads use the threads and the stopwatches: they leave
  // (their waits end on the port closing) before anything is deleted.
  for (int i = 0; i < 60000 && (inStatus_.load() > 0 || inControl_.load() > 0); ++i) OVSleep(10);
  // Reached after 60000 sleeps of 10 ms, at least ten minutes. ReleaseAll then keeps the threads,
  // queue and stopwatches, since the caller still inside uses them.
  if (inStatus_.load() > 0 || inControl_.load() > 0) plat::logError("AppleTalk handler: a Status or Control did not leave");
  for (XThread* t : {readThread_, statusThread_, writeThread_})
    if (t) t->Close();
  if (cancelTimedOut) lm_->ErrorHandler(kIoplexFailed, nullptr, nullptr);
  ReleaseAll();
  return kIoplexNoErr;
}

void IoplexHAppleTalk::ReleaseAll() {
  if (inStatus_.load() > 0 || inControl_.load() > 0) return;  // kept rather than freed under a caller
  // Threads end before the queue and the stopwatches go, because the workers use both until they
  // return. Pointers are set to null, so a second call finds nothing to do.
  for (XThread** t : {&writeThread_, &readThread_, &statusThread_}) {
    if (*t) (*t)->Close();
    delete *t;
    *t = nullptr;
  }
  delete queue_;
  queue_ = nullptr;
  delete timers_;
  timers_ = nullptr;
  opened_ = false;
}

// ---- cancel and job cancel ----

int32_t IoplexHAppleTalk::CheckCancelTimeout(bool notify) {
  // Write and Flush pass notify and return what the error handler answers; the waits during open
  // and status pass false and get a plain failure.
  if (!lm_->IsCancelTimeout()) return 0;
  lm_->SetCloseRequested(true);
  return notify ? lm_->ErrorHandler(kIoplexFailed, nullptr, nullptr) : kIoplexFailed;
}

int32_t IoplexHAppleTalk::CheckAndSendJobCancel() {
  // Type 2 lets the caller go on writing after the cancel and gets 0. Otherwise the link is asked
  // to close and the caller gets a failure, now and on later calls.
  const bool type2 = lm_->IsJobCancel20Type2();
  if (jobCancelSent_) return type2 ? 0 : kIoplexFailed;
  if (!(lm_->IsCancel() || lm_->LinkError() != 0) || !lm_->IsSetupJobCancel() || !lm_->IsJobCancel20()) return 0;
  jobCancelLock_->Lock();
  int32_t answer = 0;
  // Tested again under the lock: two threads can both pass the first test, and the second must not
  // send another reset.
  if (!jobCancelSent_) {
    jobCancelSent_ = true;
    if (dataHandedDown_) SendRJReset();
    if (!type2) {
      lm_->SetCloseRequested(true);
      answer = kIoplexFailed;
    }
  } else if (!type2) {
    answer = kIoplexFailed;
  }
  jobCancelLock_->Unlock();
  return answer;
}

// Callers hold jobCancelLock_. The flag is set before sending, so a reset that fails is not tried
// again until the next Open.
int32_t IoplexHAppleTalk::SendRJReset() {
  if (rjSent_) return 0;
  rjSent_ = true;
  // Tells the writer to stop between two link writes, so that job data does not follow the reset.
  if (!lm_->IsJobCancel20Type2()) stopWriting_ = true;
  long length = 0;
  const uint8_t* rj = lm_->GetRJCommand(&length);
  if (!rj) return kIoplexFailed;
  ControlElement e{rj, length, rjReply_, sizeof rjReply_};
  return Tunnel(&e, TunnelMode::Immediate, false, 3, 500);
}

// Lets the host send the reset directly, with code 102 and no other. It does not mark the job as
// cancelled, but rjSent_ keeps a later cancel from sending a second reset.
int32_t IoplexHAppleTalk::IOCTL(long code, intptr_t) {
  if (code != 102 || !lm_->IsJobCancel20() || !lm_->IsSetupJobCancel() || !jobCancelLock_) return kIoplexFailed;
  jobCancelLock_->Lock();
  const int32_t r = SendRJReset();
  jobCancelLock_->Unlock();
  return r;
}

// ---- the printer-command tunnel ----

int32_t IoplexHAppleTalk::Tunnel(ControlElement* element, TunnelMode mode, bool busyRetry, long tries, long timeoutMs) {
  if (!element) return kIoplexFailed;
  const bool usable = element->reply && element->replyLength > 0;
  // replyLength is room on entry and length on return, so the room is saved before the element is
  // changed. On failure the whole reply is zeroed and its length set to 0.
  const int64_t capacity = usable ? element->replyLength : 0;
  auto fail = [&] {
    if (usable) std::memset(element->reply, 0, static_cast<size_t>(capacity));
    element->replyLength = 0;
    return kIoplexFailed;
  };
  // closing_ is accepted beside opened_ so that Close can still send the reset when Open did not
  // finish. Control has its own test that keeps host calls out by then.
  if (!usable || !(opened_ || closing_) || !binary_ || !element->command || element->commandLength <= 0) return fail();
  SNMPPacket packet;
  const uint32_t start = XTickCount();
  for (int attempt = 0; attempt < 10000; ++attempt) {
    int32_t id = kImmediateRequestID;
    // In normal mode a new request ID is fetched for each attempt; immediate mode uses its fixed
    // one and does without this call.
    if (mode == TunnelMode::Normal && lm_->GetAttribute("GetSNMPRequestID", &id) != 0) return fail();
    char message[kSNMPSendBufferSize];
    int length = 0;
    if (SNMPTunnelBuildRequest(&packet, id, element->command, static_cast<long>(element->commandLength), message,
                               &length, sizeof message) != 0)
      return fail();
    uint8_t raw[kSNMPTunnelReplySize] = {};
    IoplexXPrnIOCTLKey_MIBExpandParam request{{reinterpret_cast<const uint8_t*>(message), length, raw, sizeof raw},
                                              tries, timeoutMs};
    if (lm_->SetAttribute(mode == TunnelMode::Normal ? "MIBExpandV2" : "MIBImmediate", &request) != 0) return fail();
    // Starts from the full room on each attempt. Carrying over the length of a short busy reply
    // would leave too little room for the real one.
    int64_t got = capacity;
    if (SNMPTunnelParseReply(&packet, reinterpret_cast<const char*>(raw), static_cast<long>(request.element.replyLength),
                             element->reply, &got) != 0)
      return fail();
    element->replyLength = got;
    if (!busyRetry || !SNMPTunnelIsBusy(element->reply, got)) return 0;
    // Still busy after the whole wait: the host reads ":BUSY;" in the reply it gets.
    if (Elapsed(start) >= kLongCallTicks) return 0;
    if (!SleepUnless(1000, [&] { return portClosing_.load(); })) return fail();
    if (Elapsed(start) >= kLongCallTicks) return 0;
  }
  return 0;
}

int32_t IoplexHAppleTalk::Control(ControlElement* element) {
  if (closing_ || !element) return kIoplexFailed;
  inControl_.fetch_add(1);
  int32_t r = kIoplexFailed;
  // closing_ is tested again after the count went up. Close sets the flag first and reads the
  // count later, so either Close sees this call and waits, or this call sees the flag and leaves.
  if (!closing_) r = Tunnel(element, TunnelMode::Normal, true, 0, 0);
  inControl_.fetch_sub(1);
  return r;
}

// ---- status ----

int32_t IoplexHAppleTalk::Status1Time() {
  if (!statusThread_ || statusFailure_ != 0) return kIoplexFailed;
  // Makes one request to the status worker and polls for it. The number is this caller's own; any
  // finished number at or above it means that a pass begun after the request has ended.
  const uint64_t asked = statusAsked_.fetch_add(1) + 1;
  Wake(statusThread_);
  sched_yield();
  uint32_t delay = 2;
  for (int i = 0; i < 1000000; ++i) {
    if (statusDone_.load() >= asked) {
      const int32_t e = statusError_.load();
      return e != 0 ? e : 0;
    }
    if (const int32_t e = statusError_.load()) return e;
    if (portClosing_ || statusThread_->State() == 2) return kIoplexFailed;
    // The stopwatch runs while the worker is inside the link call, so this measures the call
    // itself and not the time spent waiting for the worker.
    if (timers_->IsRunning(kLinkStatus) && timers_->Get(kLinkStatus) > kLongCallTicks) return kIoplexFailed;
    if (CheckCancelTimeout(false) != 0) return kIoplexFailed;
    // A status call that hangs after data was sent may be the only place where a cancel gets
    // noticed, so the job cancel is tried from here.
    if (dataHandedDown_ && !jobCancelSent_ && timers_->IsRunning(kLinkStatus) && timers_->Get(kLinkStatus) > 60) {
      CheckAndSendJobCancel();
      if (jobCancelSent_) return kIoplexFailed;
    }
    OVSleepTimeIncrease(&delay, 10);
  }
  return kIoplexFailed;
}

int32_t IoplexHAppleTalk::StatusBinary(char* buffer, PrinterStatusResult* result) {
  if (!statusThread_ || statusFailure_ != 0 || !buffer || !result) return kIoplexFailed;
  std::memset(buffer, 0, 256);
  // A failure is kept in statusFailure_: later Status, Write, Flush and Read calls fail at once
  // until the handler is opened again.
  auto latch = [&](int32_t r) {
    statusFailure_ = -1;
    std::memset(buffer, 0, 256);
    return r;
  };
  // An empty reply gets a second chance after 1000 ms; a second empty one, or a close during the
  // sleep, counts as a failure.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (const int32_t r = Status1Time()) return latch(r);
    char reply[256];
    {
      std::lock_guard<std::mutex> lock(statusMutex_);
      std::memcpy(reply, statusArea_, sizeof reply);
    }
    if (!IsEmpty256(reply)) {
      JobCancelCommand jc;
      if (lm_->IsJobCancel20() && lm_->GetJHCommand()) jc = {lm_->GetJHCommand(), 64};
      if (AnalyzePrinterStatus(reinterpret_cast<uint8_t*>(reply), result, 1, 0, jc) != 0) return latch(kIoplexFailed);
      // The length from the analysis is held within the buffer. Bytes past it stay zero from the
      // memset above.
      const int64_t n = std::clamp<int64_t>(result->replyLength, 0, 256);
      std::memcpy(buffer, reply, static_cast<size_t>(n));
      return 0;
    }
    if (attempt == 0 && !SleepUnless(1000, [&] { return portClosing_.load(); })) break;
  }
  return latch(kIoplexFailed);
}

// Asks until a reply can be read. With a limit it answers 1 once a reply starts with a status word
// or time runs out, and leaves the failure latch alone so that Check1stStatus can switch the
// printer. Without one it keeps trying for kUnreadableStatusTicks and then latches.
int32_t IoplexHAppleTalk::StatusASCII(char* buffer, PrinterStatusResult* result, uint32_t limitTicks) {
  if (!statusThread_ || statusFailure_ != 0 || !buffer || !result) return kIoplexFailed;
  std::memset(buffer, 0, 256);
  auto latch = [&](int32_t r) {
    timers_->Stop(kASCIIStatus);
    statusFailure_ = -1;
    return r;
  };
  timers_->Start(kASCIIStatus);
  for (int attempt = 0; attempt < 100000; ++attempt) {
    if (const int32_t r = Status1Time()) return latch(r);
    {
      std::lock_guard<std::mutex> lock(statusMutex_);
      std::memcpy(buffer, statusArea_, 256);
    }
    char parsed[256];
    // The analysis gets a copy it may write to; the caller's buffer keeps the reply as it came.
    std::memcpy(parsed, buffer, sizeof parsed);
    if (!IsEmpty256(parsed) && AnalyzePrinterStatus(reinterpret_cast<uint8_t*>(parsed), result, 0, 0) == 0) {
      timers_->Stop(kASCIIStatus);
      return 0;
    }
    if (limitTicks > 0 && (SaysStatusWord(buffer) || timers_->Get(kASCIIStatus) > limitTicks)) {
      timers_->Stop(kASCIIStatus);
      return 1;
    }
    if (limitTicks == 0 && timers_->Get(kASCIIStatus) > kUnreadableStatusTicks) return latch(kIoplexFailed);
    if (!SleepUnless(1000, [&] { return portClosing_.load(); })) return latch(kIoplexFailed);
  }
  return latch(kIoplexFailed);
}

int32_t IoplexHAppleTalk::StatusWithResult(char* buffer, PrinterStatusResult* result) {
  if (!order_ || !statusThread_ || statusFailure_ != 0 || !buffer || !result) return kIoplexFailed;
  std::memset(buffer, 0, 256);
  std::memset(result, 0, sizeof *result);
  // The ticket puts callers from different threads in order, so one status exchange runs at a
  // time. Waiting ends on the long limit, on the port closing or on a cancel.
  OrderTicket ticket(order_);
  if (!ticket.Held()) return kIoplexFailed;
  const uint32_t start = XTickCount();
  if (const int32_t r = ticket.WaitForTurn(10, [&]() -> int32_t {
        if (Elapsed(start) > kLongCallTicks || portClosing_) return kIoplexFailed;
        return lm_->IsCancel() ? kIoplexCancelled : kIoplexNoErr;
      });
      r != 0)
    return r;
  int32_t r = kIoplexFailed;
  bool served = false;
  {
    std::lock_guard<std::mutex> lock(firstMutex_);
    // The status read at open serves the first caller if it is younger than 60 ticks, and spares
    // the printer a request. It is used up by that, so the next caller gets a new one.
    if (haveFirst_ && Elapsed(firstTick_) < kFirstStatusValidTicks) {
      std::memcpy(buffer, firstStatus_, 256);
      *result = firstResult_;
      haveFirst_ = false;
      served = true;
      r = 0;
    }
  }
  if (!served) r = binary_ ? StatusBinary(buffer, result) : StatusASCII(buffer, result, 0);
  ticket.Release();
  return r;
}

int32_t IoplexHAppleTalk::Status(char* status256) {
  if (closing_ || !status256) return kIoplexFailed;
  inStatus_.fetch_add(1);
  int32_t r = kIoplexFailed;
  if (!closing_) {
    PrinterStatusResult result{};
    r = StatusWithResult(status256, &result);
    // With a status record the error handler decides the result. Its 1 means that the record
    // changed, which is no error to the host, so it becomes 0.
    if (StatusRecordMode()) {
      r = lm_->ErrorHandler(r, status256, &result);
      if (r == 1) r = 0;
    }
  }
  inStatus_.fetch_sub(1);
  return r;
}

int32_t IoplexHAppleTalk::WriteStatusCheck() {
  const IoplexHLM::WriteStatusScope scope(lm_);
  if (scope.IsWriteStatusDisabled() || lm_->IsCancel()) return 0;
  PrinterStatusResult result{};
  // With job cancel or a status record the printer is asked at regular intervals, even while data
  // flows. Without them, further down, it is asked when a link write hangs or an error is being
  // followed.
  if (lm_->IsJobCancel20() || StatusRecordMode()) {
    const uint32_t interval = errorShown_ ? kErrorCheckTicks : kCheckTicks;
    if (timers_->Get(kStatusCheck) <= interval) return 0;
    const int32_t r = StatusWithResult(writeStatus_, &result);
    timers_->Reset(kStatusCheck);
    if (r != 0) return lm_->ErrorHandler(kIoplexFailed, nullptr, nullptr);
    int32_t answer = 0;
    const bool error = result.busyOrError != 0;
    // errorShown_ still holds the previous state here, so the first good status after an error is
    // reported too and the handler learns that the error is over.
    if (error || errorShown_ || StatusRecordMode()) answer = lm_->ErrorHandler(0, writeStatus_, &result);
    errorShown_ = error;
    // States 2 and 3 mean that the printer is cancelling. With job cancel on, this counts just for
    // a job whose name matches; the cancel of another job must not end this one.
    if ((result.cancelState == 2 || result.cancelState == 3) && (!lm_->IsJobCancel20() || result.jobNameMatch))
      answer = lm_->ErrorHandler(kIoplexJobCancelState, writeStatus_, &result);
    return answer;
  }
  if (!errorShown_) {
    if (!timers_->IsRunning(kLinkWrite) || timers_->Get(kLinkWrite) <= kCheckTicks) return 0;
    // Starts the count again while the same write still hangs, so the next question comes after
    // another kCheckTicks and not on the next pass.
    timers_->Reset(kLinkWrite);
    if (StatusWithResult(writeStatus_, &result) != 0) return lm_->ErrorHandler(kIoplexFailed, nullptr, nullptr);
    if (!result.busyOrError) return 0;
    errorShown_ = true;
    timers_->Start(kErrorRecheck);
    return lm_->ErrorHandler(0, writeStatus_, &result);
  }
  // While an error is shown the printer is asked at this interval whether or not data moves, until
  // a good status clears it.
  if (timers_->Get(kErrorRecheck) <= kErrorCheckTicks) return 0;
  if (StatusWithResult(writeStatus_, &result) != 0) return lm_->ErrorHandler(kIoplexFailed, nullptr, nullptr);
  const int32_t answer = lm_->ErrorHandler(0, writeStatus_, &result);
  if (!result.busyOrError) {
    timers_->Stop(kErrorRecheck);
    errorShown_ = false;
  } else {
    timers_->Reset(kErrorRecheck);
  }
  return answer;
}

// ---- the data phase ----

// 0 ready, 1 wait (an earlier job is still being cancelled), 2 the status record changed.
int32_t IoplexHAppleTalk::OpenDataSub2() {
  // Any open mode other than 0 skips the status before data and counts as ready.
  if (lm_->OpenStatusMode() != 0) return 0;
  PrinterStatusResult result{};
  if (StatusWithResult(writeStatus_, &result) != 0) {
    lm_->ErrorHandler(kIoplexFailed, nullptr, nullptr);
    return kIoplexFailed;
  }
  bool changed = false;
  if (result.busyOrError || StatusRecordMode()) {
    const int32_t a = lm_->ErrorHandler(0, writeStatus_, &result);
    changed = StatusRecordMode() && a == 1;
  }
  // A busy or failing printer makes no progress with the cancel, so that time does not count
  // against the limit below.
  if (result.busyOrError) timers_->Reset(kDataPhase);
  if (lm_->IsJobCancel20() && (result.cancelState == 2 || result.cancelState == 3)) {
    const uint32_t limit = result.cancelState == 2 ? kCancelStateTicks : kCancelStateA1Ticks;
    if (timers_->Get(kDataPhase) <= limit) return 1;
    lm_->ErrorHandler(kIoplexFailed, nullptr, nullptr);
    return kIoplexFailed;
  }
  return changed ? 2 : 0;
}

int32_t IoplexHAppleTalk::OpenData(bool firstStatusForm) {
  if (portClosing_) return kIoplexFailed;
  // openCheck_ is 1 while undecided, 0 when ready and -1 after a failure. Once decided, later
  // calls return the value without asking the printer.
  if (openCheck_ != 1) return openCheck_;
  if (dataStep_ == 0) {
    dataStep_ = 1;
    if (MakeQueueAndWriter() != 0) {
      openCheck_ = -1;
      if (firstStatusForm) return kIoplexFailed;
      lm_->ErrorHandler(kIoplexFailed, nullptr, nullptr);
      return kIoplexFailed;
    }
    dataPhase_ = true;
    // The first status form needs the queue and the writer alone. dataStep_ stays at 1, so the
    // first Write still goes through the checks below.
    if (firstStatusForm) return 0;
  }
  for (int i = 0; i < 100000; ++i) {
    // 1 means keep waiting, which is also the result of a pass on which no check is due. The first
    // check is immediate; later ones are kOpenRecheckTicks apart, though the loop wakes every 100
    // ms.
    int32_t r = 1;
    if (dataStep_ == 1) {
      timers_->Reset(kStatusCheck);
      timers_->Start(kDataPhase);
      dataStep_ = 2;
      dataPhase_ = true;
      r = OpenDataSub2();
    } else if (timers_->Get(kStatusCheck) >= kOpenRecheckTicks) {
      timers_->Reset(kStatusCheck);
      r = OpenDataSub2();
    }
    if (r == 0 || r == 2) {
      openCheck_ = 0;
      // A changed record is reported once as not finished. Write then returns with length 0, and
      // since openCheck_ is already 0, the host's next Write goes ahead.
      return (r == 2 && StatusRecordMode()) ? kIoplexNotFinished : 0;
    }
    if (r != 1) {
      openCheck_ = -1;
      return r;
    }
    if (!SleepUnless(100, [&] { return portClosing_.load() || lm_->IsCancel(); })) {
      openCheck_ = -1;
      return kIoplexFailed;
    }
  }
  openCheck_ = -1;
  return kIoplexFailed;
}

int32_t IoplexHAppleTalk::Write(const char* buffer, long* length) {
  DropFirstStatus();
  if (closing_) return kIoplexFailed;
  if (!opened_ || writeError_ != 0 || statusFailure_ != 0 || !buffer || !length) {
    if (length) *length = 0;
    return lm_->ErrorHandler(kIoplexFailed, nullptr, nullptr);
  }
  if (jobCancelSent_ && !lm_->IsJobCancel20Type2()) {
    *length = 0;
    return kIoplexFailed;
  }
  const long want = *length;
  // Stays set until a Flush has emptied the queue, so a Close before that aborts the I/O instead
  // of waiting for the printer.
  jobInProgress_ = true;
  if (const int32_t r = OpenData(false)) {
    *length = 0;
    return r;
  }
  timers_->Start(kThisCall);
  if (!prologueSent_) {
    // Set before queueing: part of the prologue may already be in the ring after a failure, and it
    // must not be queued twice.
    prologueSent_ = true;
    if (QueuePrologue(false) != 0) {
      *length = 0;
      writeError_ = -1;
      return lm_->ErrorHandler(kIoplexFailed, nullptr, nullptr);
    }
  }
  int64_t done = 0;
  // The shared loop fills the ring and calls back for everything specific to this handler. done
  // counts the bytes the ring has taken, so after an early end the host knows where to go on.
  const int32_t result = RunQueuedWrite(
      *queue_, buffer, want, done,
      {.going = [&] { return !closing_ && writeError_ == 0; },
       .stop =
           [&](int32_t* r) {
             // The assignment leaves the code in *r for the loop to return. Job cancel comes
             // before the timeout, so the printer gets its reset before the connection is given
             // up.
             if ((*r = CheckAndSendJobCancel()) != 0 || (*r = CheckCancelTimeout(true)) != 0) return true;
             if (lm_->IsCancel()) queue_->SetAbortFlush();
             return false;
           },
       .wake = [&] { WakeHandlerThread(writeThread_); },
       .statusCheck = [&] { return WriteStatusCheck(); },
       .full = [&] { Wake(writeThread_); },
       .overRecordLimit = [&] { return StatusRecordMode() && timers_->Get(kThisCall) > kNotFinishedTicks; },
       .restartDelayOnProgress = true,
       .passes = 10000000});
  if (closing_) return kIoplexFailed;
  *length = static_cast<long>(done);
  if (writeError_ != 0) return lm_->ErrorHandler(kIoplexFailed, nullptr, nullptr);
  return result;
}

int32_t IoplexHAppleTalk::Flush(unsigned char mode) {
  if (closing_) return kIoplexFailed;
  // No data phase means nothing was queued, so there is nothing to wait for.
  if (!dataPhase_) return 0;
  DropFirstStatus();
  if (!queue_ || !writeThread_ || !opened_ || writeError_ != 0 || statusFailure_ != 0)
    return lm_->ErrorHandler(kIoplexFailed, nullptr, nullptr);
  if (jobCancelSent_ && !lm_->IsJobCancel20Type2()) return kIoplexFailed;
  if (mode == 1) queue_->Mark(kRingQueueMarkResume);
  timers_->Start(kThisCall);
  int32_t result = 0;
  bool flushed = false;
  uint32_t delay = 2;
  // Waits for the queue to run empty; the cancel, status and record checks can end the wait early.
  // In that case jobInProgress_ stays set, and the host may call Flush again.
  for (int i = 0; i < 10000000 && !closing_ && !queue_->IsEmpty() && writeError_ == 0; ++i) {
    if (const int32_t r = CheckAndSendJobCancel()) {
      result = r;
      break;
    }
    if (const int32_t r = CheckCancelTimeout(true)) {
      result = r;
      break;
    }
    if (lm_->IsCancel()) queue_->SetAbortFlush();
    // SetFlush answers 0 while the ring is full: the partial chunk is closed on a later pass.
    if (!flushed) flushed = queue_->SetFlush() != 0;
    Wake(writeThread_);
    const int32_t c = WriteStatusCheck();
    if (c != 0) {
      result = c;
      break;
    }
    if (StatusRecordMode() && timers_->Get(kThisCall) > kNotFinishedTicks) {
      result = kIoplexNotFinished;
      break;
    }
    OVSleepTimeIncrease(&delay, 25);
  }
  if (closing_) return kIoplexFailed;
  if (writeError_ != 0) return lm_->ErrorHandler(kIoplexFailed, nullptr, nullptr);
  if (result != 0) return result;
  jobInProgress_ = false;
  // The clear mark is set after the queue has drained, whereas the resume mark of mode 1 goes in
  // before the wait.
  if (mode == 0) queue_->Mark(kRingQueueMarkClear);
  return 0;
}

int32_t IoplexHAppleTalk::Tab() {
  if (!closing_ && queue_) queue_->Mark(kRingQueueMarkBoundary);
  return 0;
}

// ---- the back channel ----

int32_t IoplexHAppleTalk::Read(char* buffer, long* length) {
  if (closing_ || !opened_ || !buffer || !length || *length <= 0 || statusFailure_ != 0 || lm_->LinkError() != 0)
    return kIoplexFailed;
  const long capacity = *length;
  *length = 0;
  std::memset(buffer, 0, static_cast<size_t>(capacity));
  // Needs readMutex_ held. With 300 bytes pending and room for 100, it hands out 100 and keeps
  // 200, which the next Read gets without asking the worker.
  auto take = [&] {
    const long n = std::min<long>(capacity, static_cast<long>(pending_.size()));
    std::memcpy(buffer, pending_.data(), static_cast<size_t>(n));
    pending_.erase(pending_.begin(), pending_.begin() + n);
    *length = n;
  };
  uint64_t asked = 0;
  {
    std::lock_guard<std::mutex> lock(readMutex_);
    if (!pending_.empty()) {
      take();
      return 0;
    }
    // Limited to readArea_, and set together with the number under the lock, so the worker takes a
    // matching pair.
    readLength_ = std::min<long>(capacity, kReadArea);
    asked = readAsked_.fetch_add(1) + 1;
  }
  Wake(readThread_);
  sched_yield();
  uint32_t delay = 2;
  for (int i = 0; i < 10000000; ++i) {
    {
      // The caller's buffer is written only here, while it still waits.
      std::lock_guard<std::mutex> lock(readMutex_);
      // Bytes are looked for before the finished number: a pass may have brought data and ended
      // between two polls, and that data must win over the answer that nothing came.
      if (!pending_.empty()) {
        take();
        return 0;
      }
      if (readDone_.load() >= asked) return readError_.load();  // 0: nothing came
    }
    if (const int32_t e = readError_.load()) return e;
    if (closing_ || readThread_->State() == 2) return kIoplexFailed;
    // Measures the link call in progress. The Read gives up, but bytes that the worker still
    // brings go into pending_ for a later one.
    if (timers_->IsRunning(kLinkRead) && timers_->Get(kLinkRead) > kLongCallTicks) return kIoplexFailed;
    OVSleepTimeIncrease(&delay, 25);
  }
  return kIoplexFailed;
}
