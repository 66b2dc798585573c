/*
 * Carries print data, reads and status over the link manager with a separate thread for each, so a
 * caller can time a port call that blocks. Open starts the status and read threads and asks a
 * first status; the write queue and its thread are made when there is data to send. Write and
 * Flush feed and drain the queue, applying the cancel rule and asking status between steps. Status
 * and Read raise a request flag, wake their thread and poll until the flag falls. Close raises the
 * closing flags, ends the threads and only then frees what they share.
 */
#include "ioplex/handlers/firewire_handler.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "ioplex/ports/handler_threads.h"
#include "ioplex/ports/link_manager.h"
#include "ioplex/ports/page_buffer.h"
#include "ioplex/printer_commands.h"
#include "ioplex/usb/passthrough.h"

namespace {

constexpr int64_t kChunkSize = 0x10000;
// A status kept from the open is handed out only while it is younger than this.
constexpr uint32_t kCacheFreshTicks = 60;
constexpr uint32_t kHandOverLimitTicks = 5400;
constexpr uint32_t kLinkStatusLimitTicks = 901;
constexpr uint32_t kReadTransferLimitTicks = 900;
constexpr uint32_t kPlainCheckTicks = 180, kBusyRecheckTicks = 60;
constexpr uint32_t kCheckIntervalTicks = 180, kCheckIntervalErrorTicks = 60;
constexpr uint32_t kRecordModeTicks = 60;
constexpr uint32_t kRetryPauseMs = 100, kRetryPollMs = 25;

// The status and read threads: each waits for its request, serves it and clears it.
template <class Serve>
void ServeRequests(XThread& t, std::atomic<bool>& running, const std::atomic<bool>& closing,
                   std::atomic<bool>& requested, Serve&& serve) {
  running = true;
  t.SetState(1);
  while (!t.IsCloseRequested() && !closing.load()) {
    WaitForHandlerSignal(t);
    // A wake without a request is ignored, and a close is caught by the loop condition.
    if (!requested.load() || t.IsCloseRequested() || closing.load()) continue;
    serve();
    // Cleared last: the waiting caller takes the fall of this flag as the sign that the buffer,
    // length and failure code are ready.
    requested = false;
  }
}

// Leaves the command at its defaults unless the link manager reports job cancel 2.0 and also has
// the command bytes.
JobCancelCommand JobCancelOf(IoplexHLM* lm) {
  JobCancelCommand jc;
  if (lm->IsJobCancel20() && lm->GetJHCommand()) {
    jc.bytes = lm->GetJHCommand();
    jc.length = 64;
  }
  return jc;
}

}  // namespace

// The buffers and the order mutex live as long as the handler, not one session. A failed
// allocation is not reported here; Open tests the three pointers and refuses.
IoplexHFireWire::IoplexHFireWire(IoplexHLM* linkManager, const _IOMInfo* descriptor)
    : IoplexHQueued(linkManager, descriptor) {
  hostProcs_ = lm_ && lm_->IsHostProcsGiven();
  avoidManagement_ = OVFWIsAvoidManagementOrb();
  statusBuffer_ = PageAlignedIn(statusAllocation_, 4352, 0);
  readBuffer_ = PageAlignedIn(readAllocation_, 8192, 0);
  order_ = new (std::nothrow) OrderMutex();
}

IoplexHFireWire::~IoplexHFireWire() {
  Close();
  delete order_;
}

int32_t IoplexHFireWire::Control(ControlElement*) { return kIoplexFailed; }

void IoplexHFireWire::Signal(XThread* t) { WakeHandlerThread(t); }

// Sleeps in 25 ms steps, so a 100 ms pause looks at closing_ four times on the way. False means
// the handler is closing and the caller must leave.
bool IoplexHFireWire::WaitPolling(uint32_t ms) {
  for (uint32_t waited = 0; waited < ms; waited += kRetryPollMs) {
    if (closing_.load()) return false;
    OVSleep(kRetryPollMs);
  }
  return !closing_.load();
}

// Latches failed_ from zero to failed. Status, Write, Flush and Read all refuse while it is set,
// and only the next Open clears it.
int32_t IoplexHFireWire::Fail() {
  int32_t expected = 0;
  failed_.compare_exchange_strong(expected, kIoplexFailed);
  return kIoplexFailed;
}

// ---- threads ----

void* IoplexHFireWire::WriteThreadEntry(void* self) noexcept {
  auto* h = static_cast<IoplexHFireWire*>(self);
  return RunHandlerThread([h] { h->WriteThread(); }, &h->writeFailure_, {&h->writeThreadRunning_}, h->writeThread_);
}

void IoplexHFireWire::WriteThread() {
  XThread& t = *writeThread_;
  writeThreadRunning_ = true;
  t.SetState(1);
  // Close sets closing before it asks the thread to end.
  ServeWrites(t, *timers_, kHandOver, writeFailure_, [&] { return t.IsCloseRequested() || closing_.load(); });
}

void* IoplexHFireWire::StatusThreadEntry(void* self) noexcept {
  auto* h = static_cast<IoplexHFireWire*>(self);
  return RunHandlerThread([h] { h->StatusThread(); }, &h->statusFailure_, {&h->statusThreadRunning_}, h->statusThread_);
}

// The kLinkStatus watch runs only during the port call, which lets StatusWithResult tell a stuck
// call from a queue of waiting callers.
void IoplexHFireWire::StatusThread() {
  ServeRequests(*statusThread_, statusThreadRunning_, closing_, statusRequested_, [this] {
    timers_->Start(kLinkStatus);
    // The built-in module hands this buffer to the port, which fills it with the status text.
    const int32_t r = lm_->Status(reinterpret_cast<char*>(statusBuffer_));
    timers_->Stop(kLinkStatus);
    if (r != 0) statusFailure_ = r;
  });
}

void* IoplexHFireWire::ReadThreadEntry(void* self) noexcept {
  auto* h = static_cast<IoplexHFireWire*>(self);
  return RunHandlerThread([h] { h->ReadThread(); }, &h->readFailure_, {&h->readThreadRunning_}, h->readThread_);
}

// Puts what the port delivered, less any status replies, into ring_, where Read picks it up once
// the request flag falls. An empty delivery leaves the ring as it is, and Read asks again.
void IoplexHFireWire::ReadThread() {
  ServeRequests(*readThread_, readThreadRunning_, closing_, readRequested_, [this] {
    timers_->Start(kLinkRead);
    long n = std::min(readLength_.load(), kReadMax);
    const int32_t r = lm_->Read(readBuffer_, &n);
    timers_->Stop(kLinkRead);
    if (r != 0) {
      readFailure_ = r;
    } else if (n > 0) {
      int64_t length = std::min<long>(n, kReadMax);
      uint8_t status[256];
      // A ring that cannot take all the remaining bytes counts as a failure, so no part of a reply
      // is lost unnoticed.
      PrinterStatusResult result{};
      // Status replies in the stream are dropped; a binary one cannot be split here.
      if (AnalyzeReadDataAndStatus(readBuffer_, &length, status, &result, 0, 0, JobCancelOf(lm_)) != 0 ||
          (length > 0 && ring_->Write(readBuffer_, length, true) != length)) {
        readFailure_ = kIoplexFailed;
      }
    }
  });
}

// ---- status ----

int32_t IoplexHFireWire::StatusWithResult(uint8_t* buffer, PrinterStatusResult* result) {
  // Answers 0 with a status, 1 when the printer gave none in time, and another code for a failure
  // or cancel. Answer 1 does not latch failed_, so the handler stays usable and callers can treat
  // it as a silent printer.
  if (closing_.load() || !statusThread_ || failed_.load() != 0 || !buffer || !result) return kIoplexFailed;
  std::memset(buffer, 0, kStatusBufferSize);
  *result = {};
  // One exchange at a time: statusBuffer_, the request flag and statusFailure_ are shared by all
  // callers, and a second request would overwrite the first.
  OrderTicket ticket(order_);
  if (!ticket.Held()) return kIoplexFailed;
  const uint32_t start = XTickCount();
  if (const int32_t r = ticket.WaitForTurn(5, [&]() -> int32_t {
        if (closing_.load() || XTickCount() - start > statusTimeout_) return kIoplexFailed;
        return lm_->IsCancel() ? kIoplexCancelled : kIoplexNoErr;
      });
      r != 0)
    return r;

  // The kept status serves one caller and is then dropped. Taken at tick 1000, it is good up to
  // tick 1059; at 1060 the printer is asked again. A call that fills cache_ itself always asks.
  if (cacheValid_ && buffer != cache_ && XTickCount() - cacheTick_ < kCacheFreshTicks) {
    std::memcpy(buffer, cache_, kStatusBufferSize);
    *result = cacheResult_;
    cacheValid_ = false;
    return kIoplexNoErr;
  }
  timers_->Start(kStatusWait);
  // Repeats the exchange until a status parses or time runs out. The test on first grants a second
  // try even when the first one used up the whole status time-out.
  for (bool first = true;; first = false) {
    // The old failure is cleared before the request is raised, or the loop below would take it for
    // the answer to this request.
    statusFailure_ = 0;
    statusRequested_ = true;
    Signal(statusThread_);
    uint32_t delay = 2;
    while (statusRequested_.load()) {
      // A status thread that has ended would never clear the request.
      if (!statusThreadRunning_.load()) return Fail();
      const int32_t f = statusFailure_.load();
      if (f == 1) return 1;
      if (f != 0) {
        Fail();
        return f;
      }
      // Two limits: the whole wait for a status, and the single port call now under way.
      if (timers_->Get(kStatusWait) > kHandOverLimitTicks || timers_->Get(kLinkStatus) >= kLinkStatusLimitTicks)
        return Fail();
      OVSleepTimeIncrease(&delay, 10);
    }
    if (const int32_t f = statusFailure_.load(); f == 1) {
      return 1;
    } else if (f != 0) {
      // A status the port could not read this time: retried within the status time-out.
      if (timers_->Get(kStatusWait) > statusTimeout_ && !first) return 1;
      if (!WaitPolling(kRetryPauseMs)) return Fail();
      continue;
    }
    // The parser gets a copy, so the bytes given to the caller are the port's own.
    uint8_t parsed[256];
    std::memcpy(parsed, statusBuffer_, sizeof parsed);
    PrinterStatusResult r{};
    if (AnalyzePrinterStatus(parsed, &r, 0, 0, JobCancelOf(lm_)) == 0) {
      // A negative reply length copies nothing and one above the buffer size is cut to it; the
      // rest of the caller's buffer keeps the zeros set at the start.
      const size_t n = static_cast<size_t>(std::clamp<int64_t>(r.replyLength, 0, kStatusBufferSize));
      std::memcpy(buffer, statusBuffer_, n);
      *result = r;
      // Once seen, this holds for the rest of the session and moves WriteStatusCheck to its timed
      // checks.
      if (r.cancelState != 0) cancelCapable_ = true;
      return kIoplexNoErr;
    }
    if (timers_->Get(kStatusWait) > kHandOverLimitTicks) return Fail();
    if (timers_->Get(kStatusWait) > statusTimeout_ && !first) return 1;
    if (!WaitPolling(kRetryPauseMs)) return Fail();
  }
}

// The count in statusCallers_ is what Close waits on before it frees the status thread and the
// watches.
int32_t IoplexHFireWire::Status(char* status256) {
  return HostStatusThroughHandler(lm_, closing_, statusCallers_, status256,
                                  [this](uint8_t* buffer, PrinterStatusResult* result) {
                                    return StatusWithResult(buffer, result);
                                  });
}

// ---- open ----

int32_t IoplexHFireWire::OpenData() {
  // One attempt per Open: queueMade_ is set before anything is allocated, so after a failure each
  // later call fails at once.
  if (queueMade_) return queue_ && writeThread_ ? kIoplexNoErr : kIoplexFailed;
  queueMade_ = true;
  queue_ = new (std::nothrow) RingQueue(kChunkSize, 4096, 0, lm_->RingQueueTotalSize() / kChunkSize, 0, 4096);
  writeThread_ = new (std::nothrow) XThread(1);
  if (queue_ && writeThread_ && queue_->InitCheck() == 0 && writeThread_->Open(WriteThreadEntry, this) == 0)
    return kIoplexNoErr;
  delete writeThread_;
  writeThread_ = nullptr;
  delete queue_;
  queue_ = nullptr;
  return kIoplexFailed;
}

// Blocks until all bytes are queued. False means a close, cancel or write failure came first, and
// some of the bytes may already be on their way.
bool IoplexHFireWire::QueueAll(const uint8_t* data, int64_t n) {
  int64_t done = 0;
  uint32_t delay = 2;
  while (done < n) {
    if (closing_.load() || writeFailure_.load() != 0 || lm_->IsCancel()) return false;
    done += queue_->Write(data + done, n - done);
    if (queue_->CanSignal()) Signal(writeThread_);
    if (done < n) OVSleepTimeIncrease(&delay, 25);
  }
  return true;
}

// Asks for a status with a short time-out first. If the printer answers, nothing is sent and the
// status is kept for the next caller. If it stays silent, the commands that switch status on are
// sent and the question is put again with the normal time-out. In open status mode 2 neither
// question is asked.
int32_t IoplexHFireWire::Check1stStatus() {
  // Puts the normal time-out back on every way out, early returns included.
  struct Restore {
    uint32_t* t;
    ~Restore() { *t = kStatusTimeoutTicks; }
  } restore{&statusTimeout_};
  const bool mode2 = lm_->OpenStatusMode() == 2;
  if (!mode2) {
    statusTimeout_ = kFirstStatusTimeoutTicks;
    const int32_t r = StatusWithResult(cache_, &cacheResult_);
    if (r == 0) {
      cacheValid_ = true;
      cacheTick_ = XTickCount();
      return kIoplexNoErr;
    }
    if (r != 1) return r;
  }
  // While the preamble is on its way the session counts as writing, so a Close after a failed open
  // also kills the transfer. With preambleSent_ set, Write does not send a preamble of its own.
  writing_ = true;
  preambleSent_ = true;
  preambleAtOpen_ = true;
  cacheValid_ = false;
  if (OpenData() != 0) return kIoplexFailed;
  std::vector<uint8_t> preamble;
  auto add = [&](const uint8_t* p, size_t n) { preamble.insert(preamble.end(), p, p + n); };
  const auto sw = RemoteStatusSwitchCommand(kRemoteStatusFireWire);
  // The filler brings its own command sequence in either mode. Mode 2 without filler queues
  // nothing, and the steps below are skipped.
  if (fillerRequested_) {
    preamble.assign(kFillerLength, kFillerByte);
    add(kExitPacketModeCommand.data(), kExitPacketModeCommand.size());
    add(kEscAtCommand.data(), kEscAtCommand.size());
    add(sw.data(), sw.size());
  } else if (!mode2) {
    add(kEscAtCommand.data(), kEscAtCommand.size());
    add(kEscAtCommand.data(), kEscAtCommand.size());
    add(sw.data(), sw.size());
  }
  if (!preamble.empty()) {
    if (!QueueAll(preamble.data(), static_cast<int64_t>(preamble.size())))
      return lm_->IsCancel() ? kIoplexCancelled : kIoplexFailed;
    queue_->Mark(kRingQueueMarkBoundary);
    // The preamble need not fill a chunk; without the flush its tail could sit in the queue until
    // print data followed.
    queue_->SetFlush();
    Signal(writeThread_);
    uint32_t delay = 2;
    while (!queue_->IsEmpty() && writeFailure_.load() == 0) {
      if (lm_->IsCancel()) return kIoplexCancelled;
      if (timers_->Get(kHandOver) > kHandOverLimitTicks) return kIoplexFailed;
      // The last chunk may become readable only after the thread has gone back to waiting, so it
      // is woken again.
      if (queue_->CanReadStart() == 0) Signal(writeThread_);
      OVSleepTimeIncrease(&delay, 10);
    }
  }
  if (const int32_t f = writeFailure_.load(); f != 0) return f;
  writing_ = false;
  statusTimeout_ = kStatusTimeoutTicks;
  if (mode2) {
    cacheTick_ = XTickCount();
    return kIoplexNoErr;
  }
  // A printer that gives no status in time still prints: only a failure ends the open.
  const int32_t r = StatusWithResult(cache_, &cacheResult_);
  if (r != 0 && r != 1) return r;
  cacheValid_ = r == 0;
  cacheTick_ = XTickCount();
  return kIoplexNoErr;
}

// Ends any earlier session, then resets every flag before a thread starts, since the threads leave
// as soon as they see closing_ set. If a later step fails, Close frees whatever was made, the host
// is told through ErrorHandler, and the step's own code is returned.
int32_t IoplexHFireWire::Open(uint32_t openFlags) {
  Close();
  statusTimeout_ = kStatusTimeoutTicks;
  writeFailure_ = readFailure_ = statusFailure_ = failed_ = 0;
  readRequested_ = statusRequested_ = false;
  closing_ = false;
  queueClosing_ = false;
  opened_ = writing_ = preambleSent_ = queueMade_ = busyOrError_ = preambleAtOpen_ = false;
  cancelCapable_ = false;
  cacheValid_ = false;
  if (!order_ || !statusBuffer_ || !readBuffer_) return kIoplexFailed;
  order_->Reset();
  fillerRequested_ = (openFlags & 1) != 0;
  if (hostProcs_) lm_->SetAttribute("Quick Terminate", nullptr);
  timers_ = new (std::nothrow) IoplexTimer();
  ring_ = new (std::nothrow) RingBuffer(kReadMax);
  statusThread_ = new (std::nothrow) XThread(1);
  readThread_ = new (std::nothrow) XThread(1);
  int32_t r = kIoplexFailed;
  if (timers_ && ring_ && ring_->InitCheck() == 0 && statusThread_ && readThread_) {
    timers_->Start(kOpenWatch);
    timers_->Start(kCancelCapableInterval);
    if (statusThread_->Open(StatusThreadEntry, this) == 0 && readThread_->Open(ReadThreadEntry, this) == 0)
      r = Check1stStatus();
  }
  if (r != 0) {
    Close();
    lm_->ErrorHandler(kIoplexFailed, nullptr, nullptr);
    return r;
  }
  // Started again after the first status, so the first timed check in Write comes a full interval
  // after the open.
  timers_->Start(kCancelCapableInterval);
  opened_ = true;
  return kIoplexNoErr;
}

// ---- write ----

int32_t IoplexHFireWire::CancelRule(bool* stop) {
  *stop = false;
  // With avoidManagement_ a cancel does not stop the write: the queue is set to abort flush and
  // goes on draining until the cancel times out. Otherwise a cancel or link error stops at once.
  // The caller must look at stop, not only at the returned code.
  if (avoidManagement_) {
    if (lm_->IsCancelTimeout()) {
      lm_->SetWriteAborted(true);
      *stop = true;
      return kIoplexFailed;
    }
    if (lm_->IsCancel()) queue_->SetAbortFlush();
    return kIoplexNoErr;
  }
  if (lm_->IsCancel() || lm_->LinkError() != 0) {
    lm_->SetWriteAborted(true);
    *stop = true;
    return kIoplexFailed;
  }
  return kIoplexNoErr;
}

// Picks one of three ways. A printer that has reported a cancel state, or status record mode, is
// asked on a timer; any other is asked only when a hand-over drags on, and then regularly until it
// is no longer busy. Zero lets the write go on, any other answer ends it.
int32_t IoplexHFireWire::WriteStatusCheck() {
  IoplexHLM::WriteStatusScope scope(lm_);
  if (scope.IsWriteStatusDisabled()) return kIoplexNoErr;
  PrinterStatusResult result{};
  const bool cancelled = lm_->IsCancel();
  if (cancelCapable_.load() || StatusRecordMode()) {
    if (cancelled) return kIoplexNoErr;
    // With the last check at tick 0, the next is due at tick 180, or at tick 60 while the printer
    // is busy or in error.
    const uint32_t interval = busyOrError_ ? kCheckIntervalErrorTicks : kCheckIntervalTicks;
    if (timers_->Get(kCancelCapableInterval) < interval) return kIoplexNoErr;
    const int32_t r = StatusWithResult(writeStatus_, &result);
    // Started after the exchange, so a slow status does not eat into the next interval.
    timers_->Start(kCancelCapableInterval);
    if (r != 0) return lm_->ErrorHandler(kIoplexFailed, nullptr, nullptr);
    // A ready printer is reported only if it was busy before, which tells the host that the error
    // is over.
    if (!result.busyOrError && !busyOrError_ && !StatusRecordMode()) return kIoplexNoErr;
    const int32_t answer = lm_->ErrorHandler(0, reinterpret_cast<char*>(writeStatus_), &result);
    busyOrError_ = result.busyOrError != 0;
    return answer;
  }
  // A hand-over of more than 180 ticks suggests that the printer has stopped taking data, so its
  // status is asked.
  if (!cancelled && !busyOrError_ && timers_->Get(kHandOver) > kPlainCheckTicks) {
    const int32_t r = StatusWithResult(writeStatus_, &result);
    timers_->Reset(kHandOver);
    if (r != 0) return lm_->ErrorHandler(kIoplexFailed, nullptr, nullptr);
    if (!result.busyOrError) return kIoplexNoErr;
    busyOrError_ = true;
    const int32_t answer = lm_->ErrorHandler(0, reinterpret_cast<char*>(writeStatus_), &result);
    timers_->Start(kBusyRecheck);
    return answer;
  }
  // Asked again each time 60 ticks have passed; the watch stops once the printer is ready, and the
  // slow hand-over test takes over again.
  if (busyOrError_ && !cancelled && timers_->Get(kBusyRecheck) > kBusyRecheckTicks) {
    const int32_t r = StatusWithResult(writeStatus_, &result);
    timers_->Reset(kBusyRecheck);
    if (r != 0) return lm_->ErrorHandler(kIoplexFailed, nullptr, nullptr);
    const int32_t answer = lm_->ErrorHandler(0, reinterpret_cast<char*>(writeStatus_), &result);
    busyOrError_ = result.busyOrError != 0;
    if (!busyOrError_) timers_->Stop(kBusyRecheck);
    return answer;
  }
  return kIoplexNoErr;
}

int32_t IoplexHFireWire::Write(const char* buffer, long* length) {
  // Data is about to go out, so the status kept from the open no longer describes the printer.
  cacheValid_ = false;
  if (closing_.load()) return kIoplexFailed;
  if (!length) return kIoplexFailed;
  if (!opened_ || writeFailure_.load() != 0 || failed_.load() != 0 || lm_->LinkError() != 0 || !buffer) {
    *length = 0;
    return kIoplexFailed;
  }
  // With avoidManagement_ a cancelled job still gets through here, and CancelRule decides how it
  // ends.
  if (!avoidManagement_ && lm_->IsCancel()) return kIoplexCancelled;
  writing_ = true;
  if (OpenData() != 0) {
    *length = 0;
    return lm_->ErrorHandler(kIoplexFailed, nullptr, nullptr);
  }
  timers_->Start(kProgress);
  // Reached when the open got its status without sending anything: the same commands then go in
  // front of the first data.
  if (!preambleSent_) {
    preambleSent_ = true;
    std::vector<uint8_t> preamble;
    auto add = [&](const uint8_t* p, size_t n) { preamble.insert(preamble.end(), p, p + n); };
    if (fillerRequested_) {
      preamble.assign(kFillerLength, kFillerByte);
      add(kExitPacketModeCommand.data(), kExitPacketModeCommand.size());
    } else {
      add(kEscAtCommand.data(), kEscAtCommand.size());
    }
    add(kEscAtCommand.data(), kEscAtCommand.size());
    const auto sw = RemoteStatusSwitchCommand(kRemoteStatusFireWire);
    add(sw.data(), sw.size());
    QueueAll(preamble.data(), static_cast<int64_t>(preamble.size()));
  }
  const int64_t want = *length;
  int64_t taken = 0;
  const int32_t result = RunQueuedWrite(
      *queue_, buffer, want, taken,
      {.going = [&] { return !closing_.load() && writeFailure_.load() == 0; },
       .stop =
           [&](int32_t* r) {
             bool stop = false;
             *r = CancelRule(&stop);
             return stop;
           },
       .wake = [&] { Signal(writeThread_); },
       .statusCheck = [&] { return WriteStatusCheck(); },
       .overRecordLimit = [&] { return StatusRecordMode() && timers_->Get(kProgress) > kRecordModeTicks; }});
  if (closing_.load()) return kIoplexFailed;
  *length = static_cast<long>(taken);
  // A failure of the write thread outranks whatever the loop returned, and the host's answer
  // becomes the result.
  if (writeFailure_.load() != 0) return lm_->ErrorHandler(kIoplexFailed, nullptr, nullptr);
  return result;
}

// Drains the queue under the same cancel, status and record-mode rules as Write. With no queue
// made there is nothing to drain and the call succeeds.
int32_t IoplexHFireWire::Flush(unsigned char mode) {
  if (closing_.load()) return kIoplexFailed;
  if (!queueMade_) return kIoplexNoErr;
  cacheValid_ = false;
  if (!opened_ || writeFailure_.load() != 0 || failed_.load() != 0 || lm_->LinkError() != 0 || !queue_ ||
      !writeThread_) {
    if (writeFailure_.load() != 0) lm_->ErrorHandler(kIoplexFailed, nullptr, nullptr);
    return kIoplexFailed;
  }
  if (mode == 1) queue_->Mark(kRingQueueMarkResume);
  timers_->Start(kProgress);
  int32_t result = kIoplexNoErr;
  bool closed = false;
  uint32_t delay = 2;
  while (!closing_.load() && !queue_->IsEmpty() && writeFailure_.load() == 0) {
    bool stop = false;
    result = CancelRule(&stop);
    if (stop) break;
    // Repeated each round until the queue reports the partial chunk as closed.
    if (!closed && queue_->SetFlush() != 0) closed = true;
    Signal(writeThread_);
    if (const int32_t r = WriteStatusCheck(); r != 0) {
      result = r;
      break;
    }
    // In status record mode the call gives control back after 60 ticks with data still queued;
    // writing_ stays set, so the session still counts as unfinished.
    if (StatusRecordMode() && timers_->Get(kProgress) > kRecordModeTicks) {
      result = kIoplexNotFinished;
      break;
    }
    OVSleepTimeIncrease(&delay, 25);
  }
  if (closing_.load()) return kIoplexFailed;
  if (writeFailure_.load() != 0) return lm_->ErrorHandler(kIoplexFailed, nullptr, nullptr);
  if (result != 0) return result;
  writing_ = false;
  if (mode == 0) queue_->Mark(kRingQueueMarkClear);
  return kIoplexNoErr;
}

// ---- read ----

int32_t IoplexHFireWire::Read(char* buffer, long* length) {
  // Asks for 1 to kReadMax bytes; other lengths are refused before the buffer is touched.
  if (closing_.load() || !opened_ || !buffer || !length || *length < 1 || *length > kReadMax ||
      failed_.load() != 0 || lm_->LinkError() != 0)
    return kIoplexFailed;
  const long want = *length;
  *length = 0;
  std::memset(buffer, 0, static_cast<size_t>(want));
  timers_->Start(kReadCall);
  for (;;) {
    readLength_ = want;
    readRequested_ = true;
    Signal(readThread_);
    uint32_t delay = 2;
    while (readRequested_.load()) {
      // The request flag would never fall if the read thread had ended, so that is tested on each
      // round.
      if (!readThreadRunning_.load()) return kIoplexFailed;
      if (const int32_t f = readFailure_.load(); f != 0) return f;
      if (timers_->Get(kLinkRead) > kReadTransferLimitTicks) return kIoplexFailed;
      OVSleepTimeIncrease(&delay, 10);
    }
    if (const int32_t f = readFailure_.load(); f != 0) return f;
    const int64_t got = ring_->Read(buffer, want, false);
    if (got > 0) {
      *length = static_cast<long>(got);
      return kIoplexNoErr;
    }
    // No data within the limit is not an error: the call succeeds with a length of 0.
    if (timers_->Get(kReadCall) > kReadTransferLimitTicks) return kIoplexNoErr;
    if (!WaitPolling(kRetryPauseMs)) return kIoplexFailed;
  }
}

// ---- close ----

int32_t IoplexHFireWire::Close() {
  // Nothing was made, so there is nothing to end; this lets Open and the destructor call Close
  // freely.
  if (!timers_ && !statusThread_ && !readThread_ && !queue_) return kIoplexNoErr;
  closing_ = true;
  queueClosing_ = true;  // a Tab on another thread leaves the queue alone from here on
  // Unfinished work is killed before the threads are joined, since a thread blocked in the port
  // could not see the close request. A session that was flushed clean skips this.
  if (lm_->IsCancel() || writing_ || lm_->LinkError() != 0 || (queue_ && !queue_->IsEmpty())) lm_->KillIO();
  // Every thread is asked and woken before the first is joined, so they wind down side by side.
  for (XThread* t : {writeThread_, readThread_, statusThread_})
    if (t) {
      t->CloseRequest();
      if (t->IsOpen()) Signal(t);
    }
  // Callers still inside Status or the queue get until this timer fires to leave.
  lm_->StartTimerIoplexHCloseWait(0);
  while ((statusCallers_.load() > 0 || queueCallers_.load() > 0) && !lm_->IsFiredTimerIoplexHCloseWait())
    OVSleep(10);
  // All three are joined before anything is deleted, because they use ring_, queue_ and timers_ up
  // to their last step.
  for (XThread* t : {readThread_, statusThread_, writeThread_})
    if (t) t->CloseComplete();
  delete readThread_;
  readThread_ = nullptr;
  delete statusThread_;
  statusThread_ = nullptr;
  delete writeThread_;
  writeThread_ = nullptr;
  delete ring_;
  ring_ = nullptr;
  delete queue_;
  queue_ = nullptr;
  delete timers_;
  timers_ = nullptr;
  opened_ = false;
  return kIoplexNoErr;
}
