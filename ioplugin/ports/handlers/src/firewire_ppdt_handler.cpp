/*
 * Talks to the printer through a control service for commands and status and a data service for
 * print data and reads, each with its own thread. Frames start with a four-byte header whose first
 * byte is the operation. Open starts only the control thread; the first Write steps OpenData
 * through status checks and connect attempts until the data service is up. Write and Flush then
 * feed the queue while checking status and cancel, and each status is itself a control exchange.
 * Close may first send a cancel or reset, then ends both threads and frees the shared objects.
 */
#include "ioplex/handlers/firewire_ppdt_handler.h"

#include <sched.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

#include "ioplex/ports/handler_threads.h"
#include "ioplex/ports/link_manager.h"
#include "ioplex/ports/page_buffer.h"
#include "ioplex/printer_commands.h"

namespace {

constexpr int64_t kChunkSize = 0x40000;
// ControlSub counts 60 ticks to the second: 900 ticks become 15000 ms, and the 300 for a job
// cancel 5000 ms.
constexpr uint32_t kControlTicks = 900, kResetTicks = 900, kJobCancelTicks = 300;
constexpr uint32_t kDataDrainTicks = 30;
constexpr int32_t kCloseDataWaitMs = 5000, kConnectWaitMs = 30000;
constexpr uint32_t kConnectRetryTicks = 1800;
constexpr uint32_t kTransferLimitTicks = 900, kReadLimitTicks = 900;
constexpr uint32_t kRecordModeTicks = 60, kFlushResendTicks = 60;
constexpr uint32_t kIntervalTicks = 180, kIntervalErrorTicks = 60, kPlainCheckTicks = 180, kBusyRecheckTicks = 60;
constexpr uint32_t kControlRetryMs = 500, kControlDeadlineMs = 15000;
constexpr std::string_view kBusyMarker = ":BUSY;\f";
// The fifth status in a row with cancel state 2 sends a reset, the sixth to tenth only wait, and
// the eleventh asks the host whether to go on.
constexpr int kCancelResetAt = 5, kCancelGiveUpAfter = 10;
constexpr uint32_t kJobCancel2WaitTicks = 3600, kJobCancel3WaitTicks = 10800;

// Matches the whole command by length and bytes, so a longer command that merely begins with the
// reset is sent as an ordinary one.
bool IsReset(const ControlElement* e) {
  return e->commandLength == static_cast<int64_t>(kSoftResetControlCommand.size()) &&
         std::memcmp(e->command, kSoftResetControlCommand.data(), kSoftResetControlCommand.size()) == 0;
}

}  // namespace

IoplexHFireWirePPDT::IoplexHFireWirePPDT(IoplexHLM* linkManager, const _IOMInfo* descriptor)
    : IoplexHQueued(linkManager, descriptor) {
  hostProcs_ = lm_ && lm_->IsHostProcsGiven();
  const uint32_t bits = lm_ ? lm_->AttributeBits() : 0;
  // True only with some attribute bit set, bit 0x08 clear and no job cancel 2.0: bits 0x01 give
  // true, 0x09 and 0 give false. Close then kills the I/O instead of sending a reset.
  terminateRequests_ = bits != 0 && (bits & 0x08) == 0 && !(lm_ && lm_->IsJobCancel20());
  // Each frame's 4-byte header goes just in front of its payload's page boundary.
  control_ = PageAlignedIn(controlAllocation_, 8212, 4);
  receive_ = PageAlignedIn(receiveAllocation_, 8196, 4);
  order_ = new (std::nothrow) OrderMutex();
}

IoplexHFireWirePPDT::~IoplexHFireWirePPDT() {
  Close();
  delete order_;
}

// Latches failed_, which blocks every later exchange until the next Open, but hands the caller's
// own code back.
int32_t IoplexHFireWirePPDT::Failed(int32_t code) {
  int32_t expected = 0;
  failed_.compare_exchange_strong(expected, kIoplexFailed);
  return code;
}

// Sleeps in 25 ms steps; false tells OpenData to give up because of a close or cancel.
bool IoplexHFireWirePPDT::PauseWhileOpen(uint32_t ms) {
  for (uint32_t waited = 0; waited < ms; waited += 25) {
    if (closing_.load() || lm_->IsCancel()) return false;
    OVSleep(25);
  }
  return !closing_.load();
}

// ---- control thread ----

void* IoplexHFireWirePPDT::ControlThreadEntry(void* self) noexcept {
  auto* h = static_cast<IoplexHFireWirePPDT*>(self);
  return RunHandlerThread([h] { h->ControlThread(); }, nullptr, {}, h->controlThread_);
}

// Condition 0 carries a request to this thread and condition 1 its completion back. The frame's
// operation and length travel in frameOp_ and frameLength_, its bytes in control_.
void IoplexHFireWirePPDT::ControlThread() {
  XThread& t = *controlThread_;
  t.Lock();
  t.SetState(1);
  while (!closing_.load() && !t.IsCloseRequested()) {
    if (t.WaitOnly(0, 0) != 0) break;
    if (closing_.load() || t.IsCloseRequested()) break;
    std::memset(control_, 0, 4);
    control_[0] = frameOp_.load();
    long n = frameLength_.load();
    // Commands go out through Read as well: on the control service the operation byte, not the
    // call, says whether the frame sends or receives.
    controlResult_ = lm_->Read(control_, &n);
    frameLength_ = n;
    t.SignalOnly(1);
  }
  t.Unlock();
}

// With the control thread's lock held: one frame, one completion. The answer is the wait's
// error (-1 timed out, -27 cancelled), or 0 with the port's result in controlResult_.
int32_t IoplexHFireWirePPDT::FrameWait(uint8_t op, long length, int32_t waitMs, long* lengthOut) {
  frameOp_ = op;
  frameLength_ = length;
  controlResult_ = 0;
  // Drops a completion left over from an earlier frame that was given up, or the wait below would
  // end before this frame was done.
  controlThread_->ClearStateOnly(1);
  controlThread_->SignalOnly(0);
  const int w = controlThread_->WaitOnly(1, std::max<int32_t>(waitMs, 1));
  if (w != 0) return w == -1 ? kIoplexFailed : kIoplexCancelled;
  if (lengthOut) *lengthOut = frameLength_.load();
  return kIoplexNoErr;
}

// Folds the wait's error and the port's result into one code. ConnectStep needs them apart and
// calls FrameWait itself.
int32_t IoplexHFireWirePPDT::ControlFrame(uint8_t op, long length, int32_t waitMs, long* lengthOut) {
  if (const int32_t w = FrameWait(op, length, waitMs, lengthOut); w != 0) return w;
  return controlResult_.load();
}

// Sends one command and, if a reply buffer is given, polls until the printer has answered, all
// against a single deadline. Most failures set the reply length to 0 and latch failed_, so one
// broken exchange ends the session's control traffic.
int32_t IoplexHFireWirePPDT::ControlSub(ControlElement* element, uint32_t ticks) {
  const uint32_t ms = ticks * 1000 / 60;
  const XGTimerValue deadline = XGTimerGetTimeFromCurrent(ms);
  if (closing_.load() || !element->command || element->commandLength < 1 || element->commandLength > 256 ||
      element->replyLength < 0 || element->replyLength > kReadMax || failed_.load() != 0) {
    element->replyLength = 0;
    return Failed();
  }
  // Held from here to the return, so no other command can slip between this one and its reply.
  OrderTicket ticket(order_);
  if (!ticket.Held()) return Failed();
  if (ticket.WaitForTurn(10, [&] {
        return closing_.load() || failed_.load() != 0 || XGTimerIsFiredWithEnd(deadline) ? kIoplexFailed : kIoplexNoErr;
      }) != 0) {
    element->replyLength = 0;
    return Failed();
  }
  auto fail = [&](int32_t code) {
    element->replyLength = 0;
    Failed();
    return closing_.load() ? kIoplexFailed : code;
  };
  controlThread_->Lock();
  // Unlocks on every return, so code below that lets go of the lock for a while must take it again
  // before it leaves.
  struct Unlock {
    XThread* t;
    ~Unlock() { t->Unlock(); }
  } unlock{controlThread_};
  if (closing_.load() || failed_.load() != 0) return fail(kIoplexFailed);
  // Saved because replyLength is also the output: it holds the buffer size on entry and the number
  // of bytes received on return.
  const int64_t capacity = element->reply ? element->replyLength : 0;
  if (element->reply) {
    if (capacity <= 0) return fail(kIoplexFailed);
    std::memset(element->reply, 0, static_cast<size_t>(capacity));
  }
  element->replyLength = 0;
  // A reset ends the data service first: the data thread is told to stop, a header-only close
  // frame goes out, and only then the command itself. ConnectStep starts the data thread again
  // later.
  if (IsReset(element)) {
    stopData_ = true;
    if (dataThread_) {
      dataThread_->Lock();
      dataThread_->SignalOnlyWithSignalFlag();
      dataThread_->Unlock();
    }
    // The data thread finishes the chunk it is sending; the data service closes first.
    controlThread_->Unlock();
    // The wait is limited to 30 ticks, so a chunk stuck in the port cannot hold up the reset for
    // good.
    for (uint32_t start = XTickCount(); sending_.load() && XTickCount() - start < kDataDrainTicks;) OVSleep(10);
    controlThread_->Lock();
    if (ControlFrame(kCloseData, 4, kCloseDataWaitMs, nullptr) != 0) return fail(kIoplexFailed);
    dataServiceOpened_ = false;
    controlThread_->Unlock();
    for (uint32_t start = XTickCount(); sending_.load() && XTickCount() - start < kDataDrainTicks;) OVSleep(10);
    controlThread_->Lock();
    if (closing_.load()) return kIoplexFailed;
  }
  std::memcpy(control_ + 4, element->command, static_cast<size_t>(element->commandLength));
  // Milliseconds left, never below 1. With the deadline at 10 s 200000 us and the time at 9 s
  // 700000 us, the sum is 1000 - 500 = 500.
  const auto remaining = [&] {
    const XGTimerValue now = XGTimerGetCurrent();
    const int64_t left = (deadline.tv_sec - now.tv_sec) * 1000 + (deadline.tv_usec - now.tv_usec) / 1000;
    return static_cast<int32_t>(std::max<int64_t>(left, 1));
  };
  if (ControlFrame(kSend, static_cast<long>(element->commandLength) + 4, remaining(), nullptr) != 0)
    return fail(kIoplexFailed);
  if (!element->reply) return kIoplexNoErr;
  // Waits between polls grow 5, 10, 20, 40, 80 and then stay at 100 ms.
  uint32_t pause = 5;
  for (;;) {
    long got = 0;
    std::memset(control_ + 4, 0, static_cast<size_t>(capacity));
    if (ControlFrame(kReceive, static_cast<long>(capacity) + 12, remaining(), &got) != 0) return fail(kIoplexFailed);
    // Four bytes or fewer hold no more than the header, which means no reply yet. A count of 68 is
    // the header and 64 bytes of reply.
    if (got > 4) {
      // More than the caller's buffer holds is refused instead of being cut.
      if (got > capacity + 4) return fail(kIoplexMemFull);
      std::memcpy(element->reply, control_ + 4, static_cast<size_t>(got - 4));
      element->replyLength = got - 4;
      return kIoplexNoErr;
    }
    if (XGTimerIsFiredWithEnd(deadline)) return fail(kIoplexFailed);
    // The lock is given up for the sleep but the turn is kept, so a close can reach the control
    // thread while other exchanges still wait.
    controlThread_->Unlock();
    for (uint32_t slept = 0; slept < pause; slept += 20) {
      if (closing_.load()) {
        controlThread_->Lock();
        return kIoplexFailed;
      }
      OVSleep(std::min<uint32_t>(20, pause - slept));
    }
    controlThread_->Lock();
    pause = std::min<uint32_t>(pause * 2, 100);
  }
}

// Repeats the whole command, 500 ms apart, until a reply comes that is not empty and does not
// contain the busy marker. The 15-second deadline is looked at between attempts, so an attempt
// begun before it may still run past it.
int32_t IoplexHFireWirePPDT::Control(ControlElement* element) {
  HandlerCaller in(controlCallers_);  // counted before closing is read: Close waits for it
  if (closing_.load() || !opened_) return kIoplexFailed;
  // A malformed request is the caller's fault, not the printer's: the connection goes on.
  if (!element || !element->command || element->commandLength < 1 || element->commandLength > 256 ||
      element->replyLength < 0 || element->replyLength > kReadMax)
    return kIoplexParamErr;
  const int64_t capacity = element->replyLength;
  const XGTimerValue deadline = XGTimerGetTimeFromCurrent(kControlDeadlineMs);
  int32_t answer = kIoplexFailed;
  for (;;) {
    // The previous attempt left the received count here; the buffer size is put back before the
    // next one.
    element->replyLength = capacity;
    const int32_t r = ControlSub(element, kControlTicks);
    if (r != 0) {
      answer = r;
      break;
    }
    if (!element->reply) {
      answer = failed_.load();
      break;
    }
    const std::string_view reply(reinterpret_cast<const char*>(element->reply), static_cast<size_t>(element->replyLength));
    if (!reply.empty() && reply.find(kBusyMarker) == std::string_view::npos) {
      answer = failed_.load();
      break;
    }
    // Leaves with the failed answer set at the start. A close during the pause answers cancelled
    // instead.
    if (XGTimerIsFiredWithEnd(deadline)) break;
    bool closed = false;
    for (uint32_t waited = 0; waited < kControlRetryMs; waited += 25) {
      if (closing_.load()) {
        closed = true;
        break;
      }
      OVSleep(25);
    }
    if (closed) {
      answer = kIoplexCancelled;
      break;
    }
  }
  return answer;
}

// The reply is not looked at by callers, but asking for one makes the call wait until the printer
// has answered the command.
int32_t IoplexHFireWirePPDT::SendCommand(const uint8_t* command, long length, uint32_t ticks) {
  std::memset(reply_, 0, sizeof reply_);
  ControlElement e{command, length, reply_, static_cast<int64_t>(sizeof reply_)};
  return ControlSub(&e, ticks);
}

// ---- status ----

int32_t IoplexHFireWirePPDT::StatusWithResult(uint8_t* buffer, PrinterStatusResult* result) {
  // Status is an ordinary control command with the caller's buffer as its reply. A reply that does
  // not parse returns the parser's code without latching failed_, whereas a failed exchange does
  // latch it.
  if (!opened_ && !controlThread_) return kIoplexFailed;
  if (!buffer || !result) return kIoplexParamErr;
  std::memset(buffer, 0, kStatusBufferSize);
  *result = {};
  if (failed_.load() != 0) return kIoplexFailed;
  ControlElement e{kStatusRequestControlCommand.data(), static_cast<int64_t>(kStatusRequestControlCommand.size()),
                   buffer, static_cast<int64_t>(kStatusBufferSize)};
  if (const int32_t r = ControlSub(&e, kControlTicks); r != 0) return r;
  JobCancelCommand jc;
  if (lm_->IsJobCancel20() && lm_->GetJHCommand()) {
    jc.bytes = lm_->GetJHCommand();
    jc.length = 64;
  }
  uint8_t parsed[256];
  std::memcpy(parsed, buffer, sizeof parsed);
  if (const int r = AnalyzePrinterStatus(parsed, result, -1, 0, jc); r != 0) return r;
  last_ = *result;
  // Starts the clock that lets OpenData skip its own status check when a good status is recent.
  if (!firstStatus_) {
    firstStatus_ = true;
    timers_->Start(kSinceFirstStatus);
  }
  if (!lm_->IsJobCancel20() && result->cancelState != 0) cancelCapable_ = true;
  return kIoplexNoErr;
}

int32_t IoplexHFireWirePPDT::Status(char* status256) {
  return HostStatusThroughHandler(lm_, closing_, statusCallers_, status256,
                                  [this](uint8_t* buffer, PrinterStatusResult* result) {
                                    return StatusWithResult(buffer, result);
                                  });
}

// ---- open and close ----

int32_t IoplexHFireWirePPDT::Open(uint32_t openFlags) {
  Close();
  // dataOpen_ is 1 while the data service is still to be opened, 0 once it is open, and
  // kIoplexFailed when it cannot be opened in this session. dataOpenState_ holds the step OpenData
  // has reached.
  dataOpen_ = 1;
  dataOpenState_ = 0;
  cancelCounter_ = 0;
  longerPacing_ = false;
  last_ = {};
  frameOp_ = 0;
  sendRequested_ = receiveRequested_ = sending_ = false;
  dataFailure_ = failed_ = 0;
  closing_ = closing2_ = stopData_ = false;
  queueClosing_ = false;
  opened_ = busyOrError_ = writing_ = jobCancelSent_ = cancelCapable_ = false;
  firstStatus_ = preambleSent_ = writtenThisOpen_ = dataServiceOpened_ = false;
  if (!order_ || !control_ || !receive_) return kIoplexFailed;
  // Done after Close has ended the earlier session and before the control thread can serve a new
  // one.
  order_->Reset();
  fillerRequested_ = (openFlags & 1) != 0;
  if (hostProcs_) lm_->SetAttribute("Quick Terminate", nullptr);
  plat::Value one = plat::Value::string("1");
  if (lm_->SetAttribute("FireWire Type2", terminateRequests_ ? one.node() : nullptr) != 0) return kIoplexFailed;
  timers_ = new (std::nothrow) IoplexTimer();
  controlThread_ = new (std::nothrow) XThread(2);
  if (!timers_ || !controlThread_ || controlThread_->InitCheck() != 0) {
    Close();
    return lm_->ErrorHandler(kIoplexFailed, nullptr, nullptr) != 0 ? kIoplexFailed : kIoplexFailed;
  }
  timers_->Start(kOpenWatch);
  timers_->Start(kInterval);
  if (controlThread_->Open(ControlThreadEntry, this) != 0) {
    Close();
    lm_->ErrorHandler(kIoplexFailed, nullptr, nullptr);
    return kIoplexFailed;
  }
  // Only the control service is up now. The queue, the data thread and the connect wait for the
  // first Write, so a session that only asks status never opens the data service.
  opened_ = true;
  return kIoplexNoErr;
}

int32_t IoplexHFireWirePPDT::Close() {
  // With nothing made there is nothing to end, so Open and the destructor can call this at any
  // time.
  if (!controlThread_ && !dataThread_ && !queue_ && !timers_) return kIoplexNoErr;
  closing_ = true;
  queueClosing_ = true;  // a Tab on another thread leaves the queue alone from here on
  // An unfinished job is ended in one of three ways: kill the I/O, run the job-cancel exchange and
  // then kill, or send a reset and kill only if that fails. A job whose Flush completed has
  // writing_ clear and, without a cancel or link error, skips this.
  if (opened_ && !jobCancelSent_ && (lm_->IsCancel() || writing_ || lm_->LinkError() != 0)) {
    if (terminateRequests_) {
      lm_->KillIO();
    } else if (lm_->IsJobCancel20()) {
      closing_ = false;  // the job-cancel exchange still needs the control service
      if (dataServiceOpened_) CheckAndSendJobCancel();
      closing_ = true;
      lm_->KillIO();
    } else {
      // ControlSub refuses to run while closing_ is set, so the flag is lowered just for the
      // reset.
      closing_ = false;
      const int32_t r = SendCommand(kSoftResetControlCommand.data(), kSoftResetControlCommand.size(), kResetTicks);
      closing_ = true;
      if (r != 0) {
        lm_->KillIO();
        Failed();
        lm_->ErrorHandler(kIoplexFailed, nullptr, nullptr);
      }
    }
  }
  closing2_ = true;
  lm_->StartTimerIoplexHCloseWait(0);
  for (XThread* t : {dataThread_, controlThread_})
    if (t) t->CloseRequest();
  if (dataThread_) {
    dataThread_->Lock();
    dataThread_->SignalOnlyWithSignalFlag();
    dataThread_->Unlock();
  }
  // Both conditions are cancelled: the control thread may be waiting on 0 for a request, and a
  // caller on 1 for its completion.
  if (controlThread_) {
    controlThread_->Lock();
    controlThread_->CancelOnly(0);
    controlThread_->CancelOnly(1);
    controlThread_->Unlock();
  }
  // The counted callers still use the threads, queue and watches freed below, so they are given
  // until the timer fires to leave.
  while ((statusCallers_.load() > 0 || controlCallers_.load() > 0 || queueCallers_.load() > 0) &&
         !lm_->IsFiredTimerIoplexHCloseWait())
    OVSleep(10);
  for (XThread* t : {dataThread_, controlThread_})
    if (t) t->CloseComplete();
  delete dataThread_;
  dataThread_ = nullptr;
  delete controlThread_;
  controlThread_ = nullptr;
  delete queue_;
  queue_ = nullptr;
  delete timers_;
  timers_ = nullptr;
  opened_ = false;
  return kIoplexNoErr;
}

// ---- data thread ----

void* IoplexHFireWirePPDT::DataThreadEntry(void* self) noexcept {
  auto* h = static_cast<IoplexHFireWirePPDT*>(self);
  return RunHandlerThread([h] { h->DataThread(); }, &h->dataFailure_, {&h->sending_, &h->dataThreadRunning_},
                          h->dataThread_);
}

// Serves two kinds of request on the data service: a send empties the queue of its finished
// chunks, a receive fetches one frame into receive_. Once stopData_ is set the thread ends, and a
// new one must be started.
void IoplexHFireWirePPDT::DataThread() {
  XThread& t = *dataThread_;
  dataThreadRunning_ = true;
  t.SetState(1);
  while (!closing_.load() && !stopData_.load() && !t.IsCloseRequested()) {
    WaitForHandlerSignal(t);
    if (stopData_.load() || t.IsCloseRequested()) break;
    // After a failure nothing more is sent or received; the thread only waits to be closed.
    if (dataFailure_.load() != 0) continue;
    if (sendRequested_.load()) {
      sending_ = true;
      while (!stopData_.load() && queue_->CanReadStart() == 0) {
        timers_->Start(kTransfer);
        uint8_t* chunk = nullptr;
        int64_t length = 0;
        queue_->ReadStart(&chunk, &length);
        int32_t r = kIoplexNoErr;
        // The queue leaves four bytes free at the front of each chunk for this header. A chunk of
        // four bytes or fewer has no data and is not sent.
        if (length > 4) {
          chunk[0] = kSend;
          chunk[1] = chunk[2] = chunk[3] = 0;
          long n = static_cast<long>(length);
          r = lm_->Write(chunk, &n);
        }
        // The chunk is given back whether or not it was sent, and only after the port is done with
        // it.
        queue_->ReadEnd();
        timers_->Stop(kTransfer);
        if (r != 0) {
          dataFailure_ = r;
          break;
        }
      }
      sendRequested_ = false;
      // Falls last, since Flush and the reset take it as the sign that the final chunk has left
      // the port.
      sending_ = false;
    } else if (receiveRequested_.load()) {
      timers_->Start(kTransfer);
      std::memset(receive_, 0, 4);
      receive_[0] = kReceive;
      long n = receiveLength_.load();
      const int32_t r = lm_->Write(receive_, &n);
      // Length and failure are stored before the request flag falls, because Read looks at them as
      // soon as it does.
      receiveLength_ = r == 0 ? n : 0;
      timers_->Stop(kTransfer);
      if (r != 0) dataFailure_ = r;
      receiveRequested_ = false;
    }
  }
}

// Replaces a thread that has ended. The old one is joined before stopData_ is cleared, otherwise
// it could carry on beside the new one and both would read the queue.
int32_t IoplexHFireWirePPDT::StartDataThread() {
  if (dataThread_) {
    dataThread_->CloseRequest();
    dataThread_->CloseComplete();
    delete dataThread_;
  }
  dataThread_ = new (std::nothrow) XThread(1);
  stopData_ = false;
  if (!dataThread_ || dataThread_->Open(DataThreadEntry, this) != 0) {
    delete dataThread_;
    dataThread_ = nullptr;
    return kIoplexFailed;
  }
  return kIoplexNoErr;
}

// Flag and signal are set under the thread's lock, so the thread sees the request together with
// the wake.
void IoplexHFireWirePPDT::RequestSend() {
  dataThread_->Lock();
  sendRequested_ = true;
  dataThread_->SignalOnlyWithSignalFlag();
  dataThread_->Unlock();
  sched_yield();
}

// ---- opening the data service ----

int32_t IoplexHFireWirePPDT::PreOpenStatusCheck() {
  // Answers 0 to go on and connect, 1 to ask again later, and another code to give up on the data
  // service.
  PrinterStatusResult r{};
  if (StatusWithResult(checkStatus_, &r) != 0) return lm_->ErrorHandler(kIoplexFailed, nullptr, nullptr);
  bool toldNotFinished = false;
  if (r.busyOrError || busyOrError_ || StatusRecordMode()) {
    const int32_t answer = lm_->ErrorHandler(0, reinterpret_cast<char*>(checkStatus_), &r);
    if (answer == 1) toldNotFinished = true;
    busyOrError_ = r.busyOrError != 0;
    // When the host accepts a busy printer the wait starts afresh, so the job-cancel limits below
    // count from the last busy status.
    if ((answer == 0 || answer == 1) && r.busyOrError) timers_->Start(kDataOpenWait);
    if (answer != 0 && answer != 1) return answer;
  }
  if (cancelCapable_) {
    // State 3 is waited out with no limit and resets the count; state 2 is counted, so that it
    // cannot hold the job back for ever.
    if (r.cancelState == 3) {
      cancelCounter_ = 0;
      return 1;
    }
    if (r.cancelState == 2) {
      ++cancelCounter_;
      if (cancelCounter_ == kCancelResetAt) {
        // The next status is then asked after 180 ticks instead of 60, giving the printer time to
        // act on the reset.
        longerPacing_ = true;
        if (SendCommand(kSoftResetControlCommand.data(), kSoftResetControlCommand.size(), kResetTicks) == 0) return 1;
      } else if (cancelCounter_ <= kCancelGiveUpAfter) {
        return 1;
      }
      return lm_->ErrorHandler(kIoplexFailed, nullptr, nullptr) == 0 ? 0 : kIoplexFailed;
    }
  } else if (lm_->IsJobCancel20()) {
    // With job cancel 2.0, state 2 is waited out for up to 3600 ticks and state 3 for up to 10800.
    // Past that the host decides, and its 0 means go on regardless.
    if (r.cancelState == 2 && timers_->Get(kDataOpenWait) <= kJobCancel2WaitTicks) return 1;
    if (r.cancelState == 3 && timers_->Get(kDataOpenWait) <= kJobCancel3WaitTicks) return 1;
    if (r.cancelState == 2 || r.cancelState == 3)
      return lm_->ErrorHandler(kIoplexFailed, nullptr, nullptr) == 0 ? 0 : kIoplexFailed;
  }
  return toldNotFinished ? 1 : 0;
}

int32_t IoplexHFireWirePPDT::ConnectStep() {
  // Makes one connect attempt: 0 is connected, 1 is try again later, anything else ends the open.
  if (lm_->IsCancel()) return kIoplexFailed;
  const XGTimerValue deadline = XGTimerGetTimeFromCurrent(100);
  OrderTicket ticket(order_);
  if (!ticket.Held()) return kIoplexFailed;
  if (const int32_t r = ticket.WaitForTurn(10, [&]() -> int32_t {
        if (closing_.load() || failed_.load() != 0) return kIoplexFailed;
        // Another exchange holds the turn: after 100 ms the step is put off, as long as the
        // attempts have run for less than 1800 ticks.
        if (XGTimerIsFiredWithEnd(deadline))
          return timers_->Get(kDataOpenAttempts) < kConnectRetryTicks ? 1 : kIoplexFailed;
        return kIoplexNoErr;
      });
      r != 0)
    return r;
  int32_t wait;
  {
    controlThread_->Lock();
    // A wait that fails ends the open, whereas a refusal by the port, seen in controlResult_, only
    // leads to another attempt.
    wait = FrameWait(kConnectData, 4, kConnectWaitMs, nullptr);
    controlThread_->Unlock();
  }
  if (wait != 0) return wait;
  if (controlResult_.load() == 0) {
    dataServiceOpened_ = true;
    // A reset sent before the data started stopped the data thread: it runs again now.
    if (stopData_.load() || !dataThreadRunning_.load()) {
      if (StartDataThread() != 0) return kIoplexFailed;
    }
    return kIoplexNoErr;
  }
  // With an open status mode set, the refusal is not followed by a status request; the connect is
  // simply tried again.
  if (lm_->OpenStatusMode() != 0) return 1;
  // The printer refused the connect: it is busy or in error, and its status says which.
  // The status exchange takes its own turn, so this one is given back first.
  ticket.Release();
  // Set before the status is read, so the test further down holds and the host is told even if the
  // printer now reports ready.
  busyOrError_ = true;
  timers_->Start(kBusyRecheck);
  PrinterStatusResult r{};
  int32_t answer;
  if (StatusWithResult(checkStatus_, &r) != 0) {
    answer = lm_->ErrorHandler(kIoplexFailed, nullptr, nullptr);
  } else {
    answer = kIoplexNoErr;
    if (r.busyOrError || busyOrError_ || StatusRecordMode()) {
      answer = lm_->ErrorHandler(0, reinterpret_cast<char*>(checkStatus_), &r);
      busyOrError_ = r.busyOrError != 0;
      // The host agreed to wait for a busy printer, so its 0 becomes try again.
      if (answer == 0 && r.busyOrError) answer = 1;
    }
    if (r.cancelState == 2 || r.cancelState == 3)
      answer = lm_->ErrorHandler(kIoplexJobCancelState, reinterpret_cast<char*>(checkStatus_), &r);
  }
  return answer == 0 || answer == 1 ? 1 : kIoplexFailed;
}

int32_t IoplexHFireWirePPDT::OpenData() {
  // A finished open, good or failed, is remembered, so each later Write gets the same answer at
  // once.
  if (dataOpen_ != 1) return dataOpen_;
  if (closing_.load()) return kIoplexFailed;
  // A small state machine: 0 makes the queue and thread, 1 asks status, 2 waits for the next
  // status, 3 starts the clock for the connect attempts and 4 tries to connect. The state survives
  // a return, so the next Write resumes where this one left off.
  for (int guard = 0; guard < 1000000; ++guard) {
    int32_t answer = 0;
    bool pacing = false;
    switch (dataOpenState_) {
      case 0: {
        timers_->Start(kInterval);
        timers_->Start(kDataOpenWait);
        longerPacing_ = false;
        queue_ = new (std::nothrow) RingQueue(kChunkSize, 4096, 4, lm_->RingQueueTotalSize() / kChunkSize, 4, 4096);
        if (!queue_ || queue_->InitCheck() != 0 || StartDataThread() != 0) {
          dataOpen_ = kIoplexFailed;
          return dataOpen_;
        }
        // A good status at most 60 ticks old, with no error and no cancel state, stands in for the
        // check, and the connect is tried right away.
        const bool fresh = firstStatus_ && timers_->Get(kSinceFirstStatus) <= 60 && !lm_->IsJobCancel20() &&
                           !last_.busyOrError && last_.cancelState != 2 && last_.cancelState != 3;
        dataOpenState_ = (lm_->OpenStatusMode() != 0 || fresh) ? 3 : 1;
        continue;
      }
      case 2:
        // The next status is due at 60 ticks, or at 180 after a reset was sent.
        if (timers_->Get(kInterval) > (longerPacing_ ? 179u : 59u)) {
          dataOpenState_ = 1;
          continue;
        }
        pacing = true;
        break;
      case 1: {
        dataOpenState_ = 2;
        longerPacing_ = false;
        answer = PreOpenStatusCheck();
        timers_->Start(kInterval);
        if (answer == 0) {
          dataOpenState_ = 3;
          continue;
        }
        if (answer != 1) {
          dataOpen_ = kIoplexFailed;
          return dataOpen_;
        }
        break;
      }
      case 3:
        dataOpenState_ = 4;
        timers_->Start(kDataOpenAttempts);
        [[fallthrough]];
      case 4:
        // The first attempt goes straight through because its clock still reads 0; later ones wait
        // until 60 ticks have passed since the last.
        if (dataOpenState_ == 4 && timers_->Get(kInterval) <= 59 && timers_->IsRunning(kDataOpenAttempts) &&
            timers_->Get(kDataOpenAttempts) > 0) {
          pacing = true;
          break;
        }
        answer = ConnectStep();
        timers_->Start(kInterval);
        if (answer == 0) {
          dataOpen_ = 0;
          return 0;
        }
        if (answer != 1) {
          dataOpen_ = kIoplexFailed;
          return dataOpen_;
        }
        break;
      default:
        dataOpen_ = kIoplexFailed;
        return dataOpen_;
    }
    // In status record mode the caller gets 1 after each real attempt instead of being held here;
    // rounds that only wait do not count as attempts.
    if (!pacing && StatusRecordMode()) return 1;
    // A close or cancel leaves dataOpen_ at 1, since the open was interrupted and did not fail.
    if (!PauseWhileOpen(100)) return kIoplexCancelled;
  }
  return kIoplexFailed;
}

// ---- job cancel ----

int32_t IoplexHFireWirePPDT::CheckAndSendJobCancel() {
  // Returns 0 when the write may go on: with no cancel or link error, or with a type 2 cancel
  // whose command was accepted. Any other code ends the write.
  const bool type2 = lm_->IsJobCancel20Type2();
  if (jobCancelSent_) return type2 ? kIoplexNoErr : kIoplexFailed;
  if (!lm_->IsCancel() && lm_->LinkError() == 0) return kIoplexNoErr;
  if (lm_->IsJobCancel20()) {
    // Set before the command is sent, so a cancel that fails is not sent a second time by Close or
    // the next Write.
    jobCancelSent_ = true;
    int32_t r;
    if (lm_->IsSetupJobCancel()) {
      // Type 2 keeps the data thread running because its queue still has to drain; for the other
      // type no more data may go out.
      if (!type2) stopData_ = true;
      long length = 0;
      const uint8_t* rj = lm_->GetRJCommand(&length);
      r = rj ? SendCommand(rj, length, kJobCancelTicks) : kIoplexNoErr;
    } else {
      // Before the cancel command has been set up, a plain reset takes its place and the write is
      // aborted.
      stopData_ = true;
      r = SendCommand(kSoftResetControlCommand.data(), kSoftResetControlCommand.size(), kResetTicks);
      lm_->SetWriteAborted(true);
      if (r != 0) Failed();
      return kIoplexFailed;
    }
    if (r != 0) Failed();
    if (type2) return r;
    lm_->SetWriteAborted(true);
    return kIoplexFailed;
  }
  // Without job cancel 2.0 nothing is sent here: the write is marked aborted, and Close does the
  // reset or kill.
  lm_->SetWriteAborted(true);
  return kIoplexFailed;
}

// ---- write, flush, read ----

bool IoplexHFireWirePPDT::CancelStops(int32_t* result) {
  // True ends the write with the code in result. The job cancel comes first, so its command is
  // sent before any time-out or plain cancel can end the loop.
  if (const int32_t r = CheckAndSendJobCancel(); r != 0) {
    *result = r;
    return true;
  }
  if (lm_->IsCancelTimeout()) {
    *result = lm_->ErrorHandler(kIoplexFailed, nullptr, nullptr);
    if (*result != 0) return true;
  }
  if (!lm_->IsJobCancel20() && lm_->IsCancel()) {
    *result = kIoplexCancelled;
    return true;
  }
  // The write goes on after a type 2 cancel, with the queue set to abort flush.
  if (lm_->IsCancel()) queue_->SetAbortFlush();
  return false;
}

int32_t IoplexHFireWirePPDT::WriteStatusCheck() {
  // With a cancel-capable printer, job cancel 2.0 or record mode, status is asked every 180 ticks,
  // or every 60 while the printer is busy. Any other printer is asked only when one transfer lasts
  // over 180 ticks, and then again after every 60 until it is ready.
  IoplexHLM::WriteStatusScope scope(lm_);
  if (scope.IsWriteStatusDisabled()) return kIoplexNoErr;
  PrinterStatusResult r{};
  const bool cancelled = lm_->IsCancel();
  if (cancelCapable_ || lm_->IsJobCancel20() || StatusRecordMode()) {
    if (cancelled) return kIoplexNoErr;
    if (timers_->Get(kInterval) < (busyOrError_ ? kIntervalErrorTicks : kIntervalTicks)) return kIoplexNoErr;
    timers_->Start(kInterval);
    if (StatusWithResult(checkStatus_, &r) != 0) return lm_->ErrorHandler(kIoplexFailed, nullptr, nullptr);
    int32_t answer = kIoplexNoErr;
    // The change from busy back to ready is reported as well, because busyOrError_ still holds the
    // old state here.
    if (r.busyOrError || busyOrError_ || StatusRecordMode()) {
      answer = lm_->ErrorHandler(0, reinterpret_cast<char*>(checkStatus_), &r);
      busyOrError_ = r.busyOrError != 0;
    }
    // A cancel state has its own code for the host. With job cancel 2.0 it counts only when the
    // reported job name matches, so another job's cancel does not end this one.
    if ((r.cancelState == 2 || r.cancelState == 3) && (!lm_->IsJobCancel20() || r.jobNameMatch))
      return lm_->ErrorHandler(kIoplexJobCancelState, reinterpret_cast<char*>(checkStatus_), &r);
    return answer;
  }
  if (!cancelled && !busyOrError_ && timers_->Get(kTransfer) > kPlainCheckTicks) {
    timers_->Reset(kTransfer);
    if (StatusWithResult(checkStatus_, &r) != 0) return lm_->ErrorHandler(kIoplexFailed, nullptr, nullptr);
    if (!r.busyOrError) return kIoplexNoErr;
    busyOrError_ = true;
    timers_->Start(kBusyRecheck);
    return lm_->ErrorHandler(0, reinterpret_cast<char*>(checkStatus_), &r);
  }
  if (busyOrError_ && !cancelled && timers_->Get(kBusyRecheck) > kBusyRecheckTicks) {
    timers_->Reset(kBusyRecheck);
    if (StatusWithResult(checkStatus_, &r) != 0) return lm_->ErrorHandler(kIoplexFailed, nullptr, nullptr);
    const int32_t answer = lm_->ErrorHandler(0, reinterpret_cast<char*>(checkStatus_), &r);
    busyOrError_ = r.busyOrError != 0;
    if (!busyOrError_) timers_->Stop(kBusyRecheck);
    return answer;
  }
  return kIoplexNoErr;
}

int32_t IoplexHFireWirePPDT::Write(const char* buffer, long* length) {
  if (closing_.load()) return kIoplexFailed;
  if (!opened_ || dataOpen_ == kIoplexFailed || failed_.load() != 0 || dataFailure_.load() != 0 || !buffer || !length)
    return lm_->ErrorHandler(kIoplexFailed, nullptr, nullptr) == 0 ? kIoplexFailed : kIoplexFailed;
  if (jobCancelSent_ && !lm_->IsJobCancel20Type2()) return kIoplexFailed;
  if (!lm_->IsJobCancel20() && (lm_->IsCancel() || lm_->LinkError() != 0)) return kIoplexFailed;
  // Set before the open is tried, so a Close after a half-finished open still ends the job at the
  // printer.
  writing_ = true;
  writtenThisOpen_ = true;
  const long want = *length;
  *length = 0;
  // The length is already 0, so a caller that gets 1 knows nothing was taken and can offer the
  // whole buffer again.
  if (const int32_t r = OpenData(); r != 0) return r;
  // The data thread ended (a reset after the data started, or a failure): nothing would send.
  if (stopData_.load() || !dataThreadRunning_.load()) return kIoplexFailed;
  // Only an open with filler puts bytes in front of the job here; otherwise the caller's data goes
  // first.
  if (!preambleSent_) {
    preambleSent_ = true;
    if (fillerRequested_) {
      std::vector<uint8_t> preamble(kFillerLength, kFillerByte);
      preamble.insert(preamble.end(), kExitPacketModeCommand.begin(), kExitPacketModeCommand.end());
      preamble.insert(preamble.end(), kEscAtCommand.begin(), kEscAtCommand.end());
      int64_t done = 0;
      uint32_t delay = 2;
      while (done < static_cast<int64_t>(preamble.size()) && !closing_.load() && dataFailure_.load() == 0) {
        done += queue_->Write(preamble.data() + done, static_cast<int64_t>(preamble.size()) - done);
        if (queue_->CanSignal()) RequestSend();
        if (done < static_cast<int64_t>(preamble.size())) OVSleepTimeIncrease(&delay, 25);
      }
    }
  }
  timers_->Start(kProgress);
  int64_t taken = 0;
  // A status check that ends the loop on a link error still sends the job cancel before Write
  // returns.
  const int32_t result = RunQueuedWrite(
      *queue_, buffer, want, taken,
      {.going = [&] { return !closing_.load() && dataFailure_.load() == 0; },
       .stop = [&](int32_t* r) { return CancelStops(r); },
       .wake = [&] { RequestSend(); },
       .statusCheck = [&] { return WriteStatusCheck(); },
       .statusEnded =
           [&] {
             if (lm_->LinkError() != 0) CheckAndSendJobCancel();
           },
       .overRecordLimit = [&] { return StatusRecordMode() && timers_->Get(kProgress) > kRecordModeTicks; }});
  if (closing_.load()) return kIoplexFailed;
  *length = static_cast<long>(taken);
  if (dataFailure_.load() != 0) return lm_->ErrorHandler(kIoplexFailed, nullptr, nullptr) == 0 ? kIoplexFailed : kIoplexFailed;
  return result;
}

int32_t IoplexHFireWirePPDT::Flush(unsigned char mode) {
  if (closing_.load()) return kIoplexFailed;
  // Nothing was written in this session, so the data service may never have been opened and there
  // is nothing to wait for.
  if (!writtenThisOpen_) return kIoplexNoErr;
  if (!queue_ || !opened_ || dataOpen_ == kIoplexFailed || failed_.load() != 0 || dataFailure_.load() != 0) {
    lm_->ErrorHandler(kIoplexFailed, nullptr, nullptr);
    return kIoplexFailed;
  }
  if (jobCancelSent_ && !lm_->IsJobCancel20Type2()) return kIoplexFailed;
  if (!lm_->IsJobCancel20() && (lm_->IsCancel() || lm_->LinkError() != 0)) return kIoplexFailed;
  if (dataOpen_ != 0 || !dataThread_) return kIoplexFailed;
  if (mode == 1) queue_->Mark(kRingQueueMarkResume);
  timers_->Start(kFlushResend);
  timers_->Start(kProgress);
  int32_t result = kIoplexNoErr;
  bool first = true;
  uint32_t delay = 2;
  // An empty queue is not enough: the last chunk may still be in the port, which sending_ shows.
  while (!closing_.load() && (!queue_->IsEmpty() || sending_.load()) && dataFailure_.load() == 0) {
    if (!dataThreadRunning_.load()) {
      result = kIoplexFailed;
      break;
    }
    if (CancelStops(&result)) break;
    if (first) {
      queue_->SetFlush();
      RequestSend();
      // If no send is pending but data has stayed queued for over 60 ticks, the thread is asked
      // once more; the partial chunk may have become readable after its last look.
      first = false;
    } else if (!sendRequested_.load() && timers_->Get(kFlushResend) > kFlushResendTicks && !queue_->IsEmpty()) {
      RequestSend();
      timers_->Start(kFlushResend);
    }
    if (const int32_t check = WriteStatusCheck(); check != 0) {
      if (lm_->LinkError() != 0) CheckAndSendJobCancel();
      result = check;
      break;
    }
    // Record mode returns not finished after 60 ticks, with the data still queued and writing_
    // still set.
    if (StatusRecordMode() && timers_->Get(kProgress) > kRecordModeTicks) {
      result = kIoplexNotFinished;
      break;
    }
    OVSleepTimeIncrease(&delay, 25);
  }
  if (closing_.load()) return kIoplexFailed;
  if (dataFailure_.load() != 0) return lm_->ErrorHandler(kIoplexFailed, nullptr, nullptr) == 0 ? kIoplexFailed : kIoplexFailed;
  if (result != 0) return result;
  writing_ = false;
  if (mode == 0) queue_->Mark(kRingQueueMarkClear);
  return kIoplexNoErr;
}

// Polls the data service until data comes, 100 ms apart. Four bytes are added to the request and
// taken off the result for the frame header.
int32_t IoplexHFireWirePPDT::Read(char* buffer, long* length) {
  if (closing_.load() || !opened_ || !buffer || !length || *length < 1 || *length > kReadMax ||
      failed_.load() != 0 || lm_->IsCancel() || lm_->LinkError() != 0)
    return kIoplexFailed;
  const long capacity = *length;
  std::memset(buffer, 0, static_cast<size_t>(capacity));
  *length = 0;
  // Reading needs an open data service and an idle send side: one thread does both, and it serves
  // a send before a receive.
  if (!queue_ || !dataThread_ || !queue_->IsEmpty() || sending_.load() || dataOpen_ != 0) return kIoplexFailed;
  timers_->Start(kReadCall);
  for (;;) {
    if (closing_.load() || lm_->IsCancel()) return kIoplexCancelled;
    dataThread_->Lock();
    receiveLength_ = capacity + 4;
    receiveRequested_ = true;
    dataThread_->SignalOnlyWithSignalFlag();
    dataThread_->Unlock();
    sched_yield();
    uint32_t delay = 2;
    while (receiveRequested_.load()) {
      // A failed transfer also clears the request, so this test covers failures seen while waiting
      // and the thread test covers one that ended.
      if (const int32_t f = dataFailure_.load(); f != 0) return f;
      if (!dataThreadRunning_.load()) return kIoplexFailed;
      if (timers_->Get(kTransfer) > kTransferLimitTicks) return kIoplexFailed;
      OVSleepTimeIncrease(&delay, 25);
    }
    const long got = receiveLength_.load();
    // With a capacity of 100 the request is for 104; a result of 54 gives the caller 50 bytes, and
    // 4 or fewer means nothing has arrived yet.
    if (got > 4) {
      if (got > capacity + 4) return kIoplexMemFull;
      std::memcpy(buffer, receive_ + 4, static_cast<size_t>(got - 4));
      *length = got - 4;
      return kIoplexNoErr;
    }
    // No data within the limit counts as success with a length of 0.
    if (timers_->Get(kReadCall) > kReadLimitTicks) return kIoplexNoErr;
    for (uint32_t waited = 0; waited < 100; waited += 25) {
      if (closing_.load()) return kIoplexCancelled;
      OVSleep(25);
    }
  }
}
