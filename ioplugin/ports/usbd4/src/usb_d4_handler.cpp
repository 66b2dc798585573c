// The IEEE 1284.4 protocol handler of link mode 1.
#include <algorithm>
#include <cstring>
#include <new>
#include <string_view>

#include "ioplex/address.h"
#include "ioplex/ports/link_manager.h"
#include "ioplex/printer_commands.h"
#include "ioplex/usbd4/usb_d4_handlers.h"
#include "plat/cref.h"

namespace {

// Slots of the timers_ object that the constructor allocates. kCheck does double duty: it spaces
// the status polls during writing and the pauses between the steps of a data channel open.
enum Watch { kBusyPoll = 0, kCheck = 1, kSinceFirstStatus = 2, kSinceOpenBegan = 3, kProgress = 4 };
// Not a result any report answers: the open goes straight on to its next step.
enum Step : int32_t { kNextStep = 0x7FFF0002 };
// Passed to ControlSub for the job cancel commands in place of the bus time-out. ControlSub
// measures the wait for its turn and the exchange separately, so one call can last close to twice
// this value.
constexpr uint32_t kJobCancelTicks = 300;
// Measured from the start of a Write or Flush and not restarted when bytes go out. In status
// record mode it decides when the call gives up waiting and returns 1, so that its caller can come
// back.
constexpr uint32_t kStatusRecordTicks = 60;
constexpr std::string_view kBusyReply = ":BUSY;\f";

// Unsigned subtraction stays right when the counter wraps: a start of 0xFFFFFFF0 and a present
// count of 0x10 give 32.
uint32_t Since(uint32_t start) { return XTickCount() - start; }

// These are the two values that count as a cancel in progress. StatusWithResult is broader: there
// a value other than 0 is enough to set printerReportsCancel_.
bool IsCancelState(const PrinterStatusResult& r) { return r.cancelState == 2 || r.cancelState == 3; }

// The length is compared while still signed, so a zero or negative reply length ends here and is
// not turned into a huge size_t below.
bool Contains(const uint8_t* bytes, int64_t length, std::string_view what) {
  if (!bytes || length < static_cast<int64_t>(what.size())) return false;
  const std::string_view text(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length));
  return text.find(what) != std::string_view::npos;
}

// The length test has to come first: it keeps memcmp inside a buffer shorter than the command,
// which then counts as not starting with it.
bool StartsWithExitCommand(const char* data, long length) {
  return length >= static_cast<long>(kExitPacketModeCommand.size()) &&
         std::memcmp(data, kExitPacketModeCommand.data(), kExitPacketModeCommand.size()) == 0;
}

}  // namespace

// Nothing is sent from here. Allocation failures are not reported either; Open tests the pointers
// and refuses.
IoplexHUSBD4::IoplexHUSBD4(IoplexHLM* linkManager, const _IOMInfo* descriptor)
    : IoplexHUSBD4Common(linkManager, kKindControl) {
  if (descriptor) descriptor_ = *descriptor;
  if (lm_) {
    const uint32_t bits = lm_->AttributeBits();
    statusForm_ = (bits & 0x04) ? 1 : 0;
    resetAtClose_ = (bits & 0x08) != 0;
    alwaysExit_ = (bits & 0x80) != 0;
    // An indirect link without a USB address gets more patience: a busy reply is retried for 3600
    // ticks instead of 1200, and the status is polled after 300 ticks instead of 180, or after 180
    // instead of 60 while the printer is busy.
    const bool indirectNotUSB = lm_->IsIndirectLink() && !lm_->IsUSBAddress();
    busyRetryLimit_ = indirectNotUSB ? 3600 : 1200;
    checkInterval_ = indirectNotUSB ? 300 : 180;
    busyInterval_ = indirectNotUSB ? 180 : 60;
  }
  order_ = new (std::nothrow) OrderMutex;
  timers_ = new (std::nothrow) IoplexTimer;
}

// Close returns at once on a handler that is already closed, so the link is taken down explicitly
// as well; that does little when no worker exists. The mutex and timers go last because commands
// sent by Close still use them.
IoplexHUSBD4::~IoplexHUSBD4() {
  Close();
  CloseTransaction(0);
  delete timers_;
  delete order_;
}

// In this mode Write, Flush and OpenDataChannel hand back 1 rather than wait for long, and the
// status results go to ErrorHandler even when the printer is ready.
bool IoplexHUSBD4::StatusRecordMode() const { return lm_ && lm_->StatusRecord() != nullptr; }
// Reads lm_ without a test, so a caller has to have checked the pointer before.
bool IoplexHUSBD4::LinkManagerFailed() const { return lm_->LinkError() != 0; }
int32_t IoplexHUSBD4::IOCTL(long, intptr_t) { return kIoplexFailed; }

// ---- open ----

int32_t IoplexHUSBD4::Open(uint32_t openFlags) {
  if (!lm_ || !order_ || !timers_) return kIoplexFailed;
  // A handler that is still open is closed first, so the flags below are reset with no worker left
  // from the earlier session.
  if (!closed_.load()) Close();
  order_->Reset();
  closing_ = busy_ = printerReportsCancel_ = firstStatusSeen_ = false;
  jobCancelSent_ = resetSent_ = dataSinceFlush_ = wroteSinceOpen_ = false;
  statusInProgress_ = controlInProgress_ = false;
  last_ = {};
  // 1 means not opened yet, 0 open and -1 failed. Open brings up just the control channel; the
  // first Write sees the 1 and opens the data channel.
  dataState_ = 1;
  openStep_ = cancelCounter_ = 0;
  resetWhileOpening_ = preambleSent_ = false;
  filler_ = (openFlags & 0x01) != 0;
  // Replaces the form chosen in the constructor: open flag 0x08 gives -1 whatever the attribute
  // bits say, otherwise the binary status attribute decides between 1 and 0.
  statusForm_ = (openFlags & 0x08) ? -1 : ((lm_->AttributeBits() & kIoplexAttributeBinaryStatus) ? 1 : 0);
  // Has to be false before a step below can fail, because Close returns without doing anything
  // while closed_ is true.
  closed_ = false;

  int32_t r = 0;
  if ((resetAtClose_ || lm_->IsJobCancel20()) && !lm_->IsIndirectLink()) {
    // The I/O module must leave the printer's reset to us.
    PlatRef yes = PlatBooleanCreate(true);
    r = lm_->SetAttribute("USB D4Reset", yes);
    PlatRelease(yes);
    if (r != 0) r = kIoplexFailed;
  }
  if (r == 0) {
    timers_->ALLClear();
    // The watch must be running before a status check compares it with an interval.
    timers_->Start(kCheck);
    r = OpenTransaction();
    if (r == 0) r = OpenControlTransaction();
  }
  // The cancel state is read before Close runs, and a cancelled open returns its error without
  // going to ErrorHandler. The value of r is passed on unchanged, so a refused control channel
  // comes back as 1.
  if (r != 0) {
    const bool cancelled = lm_->IsCancel();
    Close();
    if (!cancelled) lm_->ErrorHandler(kIoplexFailed, nullptr, nullptr);
    return r;
  }
  return 0;
}

// ---- printer commands ----

int32_t IoplexHUSBD4::ControlSub(ControlElement* element, uint32_t ticks, bool fromClose) {
  if (!element || !element->command || element->commandLength <= 0) return kIoplexFailed;
  // Close sets closing_ before it sends its own reset or cancel command, so fromClose lets those
  // through while other callers are turned away.
  auto refused = [&] { return (closing_.load() && !fromClose) || IsFailed(); };
  if (refused()) return kIoplexFailed;
  // Status, Control and the status checks inside Write can run at the same time, but the link has
  // one command buffer and one reply buffer. The ticket lines the callers up; without it
  // ControlTransaction would refuse whoever finds an exchange pending.
  OrderTicket ticket(order_);
  if (!ticket.Held()) return kIoplexFailed;
  const uint32_t start = XTickCount();
  // The wait for a turn ends early on a close or a failed link, and after the given ticks. The
  // exchange that follows gets the full ticks again.
  if (ticket.WaitForTurn(10, [&] { return refused() || Since(start) > ticks ? kIoplexFailed : kIoplexNoErr; }) != 0)
    return kIoplexFailed;
  int32_t r = 0;
  // The reset is recognised by its bytes, not by who sends it, so one that arrives through Control
  // also closes the data channel first.
  const bool reset = element->commandLength == static_cast<int64_t>(kSoftResetControlCommand.size()) &&
                     std::memcmp(element->command, kSoftResetControlCommand.data(), kSoftResetControlCommand.size()) == 0;
  // The printer resets with nothing half-sent on the data channel.
  if (reset && IsDataOpen()) r = CloseDataTransaction();
  if (r == 0) r = ControlTransaction(element, ticks);
  ticket.Release();
  return r;
}

int32_t IoplexHUSBD4::DoControl(ControlElement* element, bool fromClose) {
  if (!IsControlOpen() || !element) return kIoplexFailed;
  // ControlTransaction overwrites replyLength with the size of the answer, or with 0 on failure.
  // The capacity is kept here and put back before a retry; otherwise the next attempt would offer
  // too small a buffer.
  const int64_t capacity = element->replyLength;
  const uint32_t start = XTickCount();
  for (int guard = 0; guard < 100000; ++guard) {
    if (closing_.load() && !fromClose) return kIoplexFailed;
    const int32_t r = ControlSub(element, BusTimeoutTicks(), fromClose);
    if (r != 0) return r;
    // Without a reply buffer there is nothing to search for the busy text, so one successful
    // exchange is enough.
    if (!element->reply) return 0;
    // An empty reply is treated like a busy one and the command is sent again.
    if (element->replyLength > 0 && !Contains(element->reply, element->replyLength, kBusyReply))
      return IsFailed() ? kIoplexFailed : 0;
    // Counted from the first attempt, so the limit covers the exchanges as well as the pauses
    // between them.
    if (Since(start) > busyRetryLimit_) return kIoplexFailed;
    // Pauses 500 ms in 25 ms steps and does not look at a job cancel. A command sent from Close
    // ignores an interrupted pause and tries again.
    if (ShortWaitTimer(500, 25, 0) != 0 && !fromClose) return kIoplexFailed;
    element->replyLength = capacity;
  }
  return kIoplexFailed;
}

// The reply lands in commandReply_ and serves DoControl's busy test; callers get just the result.
// A 0 means that the printer answered with something other than busy.
int32_t IoplexHUSBD4::SendCommand(const uint8_t* command, long length, bool fromClose) {
  std::memset(commandReply_, 0, sizeof commandReply_);
  ControlElement e{command, length, commandReply_, sizeof commandReply_};
  return DoControl(&e, fromClose);
}

int32_t IoplexHUSBD4::Control(ControlElement* element) {
  if (!lm_) return kIoplexFailed;
  // Counts this call in calls_ so that WaitForRunningCalls can hold the link up until it has left.
  const IoplexD4CallScope scope(calls_);
  // Raised before closing_ is tested. Close sets closing_ first and reads this flag later, so
  // either this call sees the close or the close sees this call.
  controlInProgress_ = true;
  if (closing_.load() || closed_.load() || lm_->NativeType() == kIoplexNativeUSBSharing) {
    controlInProgress_ = false;
    return kIoplexFailed;
  }
  const int32_t r = DoControl(element);
  controlInProgress_ = false;
  return r;
}

// ---- status ----

int32_t IoplexHUSBD4::StatusWithResult(char* buffer, PrinterStatusResult* result) {
  if (IsFailed()) return kIoplexFailed;
  if (!buffer || !result) return kIoplexParamErr;
  // The caller's buffer must hold kStatusBufferSize bytes, because the link clears that many
  // before the exchange.
  ControlElement e{kStatusRequestControlCommand.data(), static_cast<int64_t>(kStatusRequestControlCommand.size()),
                   reinterpret_cast<uint8_t*>(buffer), static_cast<int64_t>(kStatusBufferSize)};
  // Goes through ControlSub and not DoControl: a status is not repeated on a busy reply, since
  // busy is one of the things it reports.
  if (ControlSub(&e, BusTimeoutTicks()) != 0) return kIoplexFailed;
  JobCancelCommand jc;
  // With IsJobCancel20 the 64 bytes of the job's command go to the analysis too; the cancel check
  // later depends on jobNameMatch.
  if (lm_->IsJobCancel20() && lm_->GetJHCommand()) {
    jc.bytes = lm_->GetJHCommand();
    jc.length = 64;
  }
  *result = {};
  if (AnalyzePrinterStatus(reinterpret_cast<uint8_t*>(buffer), result, statusForm_, 0, jc) != 0) return kIoplexFailed;
  last_ = *result;
  // exchange() lets just the first status after Open start this watch. OpenDataStep reads it to
  // decide whether it can skip asking again.
  if (!firstStatusSeen_.exchange(true)) timers_->Start(kSinceFirstStatus);
  // Stays set until the next Open, and from then on moves WriteStatusCheck to the branch that
  // reports cancel states.
  if (!lm_->IsJobCancel20() && result->cancelState != 0) printerReportsCancel_ = true;
  return 0;
}

int32_t IoplexHUSBD4::Status(char* status256) {
  if (!lm_) return kIoplexFailed;
  const IoplexD4CallScope scope(calls_);
  // Same order as in Control: the flag goes up before closing_ is read, so a close on another
  // thread cannot overlook this call.
  statusInProgress_ = true;
  if (closing_.load() || closed_.load()) {
    statusInProgress_ = false;
    return kIoplexFailed;
  }
  PrinterStatusResult result{};
  int32_t r = StatusWithResult(status256, &result);
  // Here ErrorHandler also gets the failures, and its answer replaces the result. An answer of 1
  // is reported to the caller as success.
  if (StatusRecordMode()) {
    r = lm_->ErrorHandler(r, status256, &result);
    if (r == 1) r = 0;
  }
  statusInProgress_ = false;
  return r;
}

int32_t IoplexHUSBD4::WriteStatusCheck() {
  // The scope tells whether a status check is allowed at this moment; if not, 0 lets Write or
  // Flush go on as if the printer were ready.
  IoplexHLM::WriteStatusScope scope(lm_);
  if (scope.IsWriteStatusDisabled()) return 0;
  if (printerReportsCancel_.load() || lm_->IsJobCancel20() || StatusRecordMode()) return WriteStatusCheckForCancelPrinter();
  return WriteStatusCheckForNonCancelPrinter();
}

int32_t IoplexHUSBD4::WriteStatusCheckForCancelPrinter() {
  if (lm_->IsCancel()) return 0;
  // The watch must pass the interval, not just reach it. A busy printer is asked at the shorter
  // interval so that its recovery is noticed sooner.
  if (timers_->Get(kCheck) <= (busy_.load() ? busyInterval_ : checkInterval_)) return 0;
  PrinterStatusResult result{};
  if (StatusWithResult(status_, &result) != 0) return lm_->ErrorHandler(kIoplexFailed, nullptr, nullptr);
  int32_t answer = 0;
  // The old busy_ is part of the test so that the change back is reported: after a busy poll, the
  // first ready status still goes to ErrorHandler, and then busy_ is cleared.
  if (result.busyOrError || busy_.load() || StatusRecordMode()) {
    answer = lm_->ErrorHandler(0, status_, &result);
    busy_ = result.busyOrError != 0;
  }
  // With IsJobCancel20 a cancel state counts only together with jobNameMatch. The answer given
  // here replaces the one from the busy report above.
  if (IsCancelState(result) && (!lm_->IsJobCancel20() || result.jobNameMatch))
    answer = lm_->ErrorHandler(kIoplexJobCancelState, status_, &result);
  // Reset after the exchange, so a slow reply does not eat into the next interval.
  timers_->Reset(kCheck);
  return answer;
}

int32_t IoplexHUSBD4::WriteStatusCheckForNonCancelPrinter() {
  PrinterStatusResult result{};
  if (!busy_.load()) {
    // This watch belongs to the link's worker. It starts when there is data to send and stops when
    // the queue has run dry, so a quick job passes without a single poll.
    if (lm_->IsCancel() || !IsWriteTimerFired(checkInterval_)) return 0;
    const int32_t r = StatusWithResult(status_, &result);
    ResetWriteTimer();
    if (r != 0) return lm_->ErrorHandler(kIoplexFailed, nullptr, nullptr);
    if (!result.busyOrError) return 0;
    busy_ = true;
    const int32_t answer = lm_->ErrorHandler(0, status_, &result);
    // Started after ErrorHandler returns, so time spent in the handler does not count toward the
    // next poll.
    timers_->Start(kBusyPoll);
    return answer;
  }
  if (timers_->Get(kBusyPoll) <= busyInterval_) return 0;
  if (StatusWithResult(status_, &result) != 0) return lm_->ErrorHandler(kIoplexFailed, nullptr, nullptr);
  const int32_t answer = lm_->ErrorHandler(0, status_, &result);
  timers_->Reset(kBusyPoll);
  // The ready status has already gone to ErrorHandler above, so the host learns of the recovery
  // before polling drops back to the write watch.
  if (!result.busyOrError) {
    busy_ = false;
    timers_->Stop(kBusyPoll);
  }
  return answer;
}

// ---- the data channel ----

int32_t IoplexHUSBD4::AskPrinterBeforeOpen() {
  PrinterStatusResult result{};
  if (StatusWithResult(status_, &result) != 0) {
    const int32_t a = lm_->ErrorHandler(kIoplexFailed, nullptr, nullptr);
    // OpenDataChannel reads 0 as an open channel, so an answer of 0 from ErrorHandler must be
    // turned into a failure here.
    return a == 0 ? kIoplexFailed : a;
  }
  bool hostSawChange = false;
  if (result.busyOrError || busy_.load() || StatusRecordMode()) {
    const int32_t a = lm_->ErrorHandler(0, status_, &result);
    busy_ = result.busyOrError != 0;
    if (a == 1) {
      // An answer of 1 does not stop the open; it makes this step return 1 at the end, so that
      // OpenDataChannel pauses or hands control back before trying the channel.
      hostSawChange = true;
    } else if (a != 0) {
      return a;
    }
    // Time spent busy does not count toward the cancel limits further down.
    if (result.busyOrError) timers_->Reset(kSinceOpenBegan);
  }
  auto wait = [&] {
    openStep_ = 2;
    return static_cast<int32_t>(kNextStep);
  };
  if (printerReportsCancel_.load()) {
    // State 3 starts the count afresh, so the ten waits below apply to an unbroken run of state 2.
    if (result.cancelState == 3) {
      cancelCounter_ = 0;
      return wait();
    }
    if (result.cancelState == 2) {
      ++cancelCounter_;
      // With state 2 reported on each poll, the fifth sends a soft reset, the tenth still waits
      // and the eleventh gives up. Testing for exactly 5 keeps the reset from being sent again on
      // the later polls of the same run.
      if (cancelCounter_ == 5 && SendCommand(kSoftResetControlCommand.data(), kSoftResetControlCommand.size()) == 0)
        resetWhileOpening_ = true;
      if (cancelCounter_ <= 10) return wait();
      const int32_t a = lm_->ErrorHandler(kIoplexFailed, nullptr, nullptr);
      return a == 0 ? kIoplexFailed : a;
    }
  } else if (lm_->IsJobCancel20() && IsCancelState(result)) {
    // State 2 may last 3600 ticks and state 3 10800, counted from the start of the open or from
    // the last busy status.
    const uint32_t limit = result.cancelState == 2 ? 3600 : 10800;
    if (timers_->Get(kSinceOpenBegan) <= limit) return wait();
    const int32_t a = lm_->ErrorHandler(kIoplexFailed, nullptr, nullptr);
    return a == 0 ? kIoplexFailed : a;
  }
  openStep_ = 3;
  return hostSawChange ? 1 : static_cast<int32_t>(kNextStep);
}

// A small state machine whose position survives in openStep_. Step 0 starts the clocks, 1 asks the
// printer, 2 waits and goes back to 1, 3 tries the channel, and 4 waits and goes back to 3.
// kNextStep means run on at once, 1 means pause first, 0 means open, and other values end the
// attempt.
int32_t IoplexHUSBD4::OpenDataStep() {
  switch (openStep_) {
    case 0: {
      timers_->Start(kCheck);
      timers_->Start(kSinceOpenBegan);
      resetWhileOpening_ = false;
      // The question to the printer is skipped if the first status came less than 60 ticks ago and
      // the latest one showed neither busy nor cancel.
      const bool freshQuiet = firstStatusSeen_.load() && timers_->Get(kSinceFirstStatus) < 60 &&
                              !lm_->IsJobCancel20() && !last_.busyOrError && !IsCancelState(last_);
      openStep_ = (lm_->OpenStatusMode() != 0 || freshQuiet) ? 3 : 1;
      return kNextStep;
    }
    case 1: return AskPrinterBeforeOpen();
    case 2:
    case 4:
      // The pause is 60 ticks, or 180 before asking again once the soft reset has been accepted.
      // Returning 1 keeps openStep_, so the same test runs on the next pass.
      if (timers_->Get(kCheck) <= (openStep_ == 2 && resetWhileOpening_ ? 179u : 59u)) return 1;
      timers_->Reset(kCheck);
      openStep_ = openStep_ == 2 ? 1 : 3;
      return kNextStep;
    case 3: {
      const int32_t r = OpenDataTransaction();
      if (r == 0) return 0;
      // The printer refused the channel for now. With OpenStatusMode 0 it is marked busy and asked
      // for a status, and an answer of 2 or more ends the open; an unreadable status just leads on
      // to the wait in step 4.
      if (r == 1) {
        if (lm_->OpenStatusMode() == 0) {
          busy_ = true;
          if (timers_->IsRunning(kBusyPoll)) {
            timers_->Reset(kBusyPoll);
          } else {
            timers_->Start(kBusyPoll);
          }
          PrinterStatusResult result{};
          if (StatusWithResult(status_, &result) == 0) {
            int32_t a = lm_->ErrorHandler(0, status_, &result);
            if (IsCancelState(result)) a = lm_->ErrorHandler(kIoplexJobCancelState, status_, &result);
            if (a >= 2) return kIoplexFailed;
          }
        }
        openStep_ = 4;
        return 1;
      }
      if (!lm_->IsCancel()) lm_->ErrorHandler(kIoplexFailed, nullptr, nullptr);
      return kIoplexFailed;
    }
    default: return kIoplexFailed;
  }
}

int32_t IoplexHUSBD4::OpenDataChannel() {
  for (int guard = 0; guard < 1000000; ++guard) {
    if (closing_.load()) break;
    const int32_t r = OpenDataStep();
    if (r == kNextStep) continue;
    if (r == 0) {
      // From here Write goes straight to the queue and no longer enters the step machine.
      dataState_ = 0;
      return 0;
    }
    if (r == 1) {
      // dataState_ stays 1 on this path, which is what brings the next Write back in here.
      if (StatusRecordMode()) return 1;  // the next Write goes on at this step
      if (ShortWaitTimer(100, 25, 1) == 0) continue;
    }
    dataState_ = -1;
    return r == 1 ? kIoplexFailed : r;
  }
  dataState_ = -1;
  return kIoplexFailed;
}

// ---- job cancel ----

int32_t IoplexHUSBD4::CheckAndSendJobCancel(bool atClose) {
  const bool type2 = lm_->IsJobCancel20Type2();
  // Once a cancel is out, later calls report failure without sending another. In the type 2 case
  // the flags are set together, so the result is the same.
  if (jobCancelSent_.load()) return (type2 && !resetSent_.load()) ? 0 : kIoplexFailed;
  // At close, data not yet flushed is reason enough to cancel; during writing it is not.
  if (!(lm_->IsCancel() || LinkManagerFailed() || (atClose && dataSinceFlush_.load()))) return 0;
  if (type2) {
    // Type 2 sends its reset only when the printer is busy or its status cannot be read. With a
    // ready printer 0 is returned and writing goes on.
    bool busy = last_.busyOrError != 0;
    if (!busy) {
      PrinterStatusResult result{};
      busy = StatusWithResult(status_, &result) != 0 || result.busyOrError;
    }
    if (!busy) return 0;
    jobCancelSent_ = resetSent_ = true;
    // Tells the worker to stop sending before the reset goes out, so that no more job data is sent
    // behind it.
    SetWriteStop(true);
    SendCommand(kSoftResetControlCommand.data(), kSoftResetControlCommand.size(), atClose);
    lm_->SetWriteAborted(true);
    return kIoplexFailed;
  }
  if (lm_->IsJobCancel20()) {
    jobCancelSent_ = true;
    int32_t r = 0;
    long length = 0;
    // A null command, or a job cancel that was not set up, falls back to the soft reset in the
    // else branch.
    const uint8_t* rj = lm_->IsSetupJobCancel() ? lm_->GetRJCommand(&length) : nullptr;
    if (rj) {
      SetWriteStop(true);
      std::memset(commandReply_, 0, sizeof commandReply_);
      ControlElement e{rj, length, commandReply_, sizeof commandReply_};
      // The cancel command is sent once through ControlSub, without DoControl's busy retries, and
      // under the shorter limit.
      r = ControlSub(&e, kJobCancelTicks, atClose);
      if (r == 0 && lm_->BlackPrintMode() == 103) {
        std::memset(commandReply_, 0, sizeof commandReply_);
        ControlElement bp{kRJResetControlCommand.data(), static_cast<int64_t>(kRJResetControlCommand.size()),
                          commandReply_, sizeof commandReply_};
        r = ControlSub(&bp, kJobCancelTicks, atClose);
      }
    } else {
      resetSent_ = true;
      SetWriteStop(true);
      r = SendCommand(kSoftResetControlCommand.data(), kSoftResetControlCommand.size(), atClose);
    }
    if (r != 0) MarkLinkFailed();
  }
  lm_->SetWriteAborted(true);
  return kIoplexFailed;
}

int32_t IoplexHUSBD4::CheckCancelTimeout() {
  if (!lm_->IsCancelTimeout()) return 0;
  MarkLinkFailed();
  return lm_->ErrorHandler(kIoplexFailed, nullptr, nullptr);
}

// ---- data ----

bool IoplexHUSBD4::CancelStops(int32_t cancelAnswer, int32_t* result) {
  int32_t r = CheckAndSendJobCancel(false);
  if (r == 0) r = CheckCancelTimeout();
  if (r != 0) {
    *result = r;
    return true;
  }
  if (lm_->IsCancel()) {
    // Here the caller's own answer ends the loop: Write passes kIoplexFailed and Flush passes
    // kIoplexCancelled. With IsJobCancel20 writing continues, and just the queue is told to abort
    // its flush.
    if (!lm_->IsJobCancel20()) {
      *result = cancelAnswer;
      return true;
    }
    if (SendQueue()) SendQueue()->SetAbortFlush();
  }
  return false;
}

bool IoplexHUSBD4::WritingRefused() const {
  // A type 2 cancel blocks writing through resetSent_ and not through jobCancelSent_.
  if ((jobCancelSent_.load() && !lm_->IsJobCancel20Type2()) || resetSent_.load()) return true;
  return (lm_->IsCancel() || LinkManagerFailed()) && !lm_->IsJobCancel20();
}

int32_t IoplexHUSBD4::Write(const char* buffer, long* length) {
  if (!lm_) return kIoplexFailed;
  const IoplexD4CallScope scope(calls_);
  if (IsFailed() || !buffer || !length) {
    if (length) *length = 0;
    lm_->ErrorHandler(kIoplexFailed, nullptr, nullptr);
    return kIoplexFailed;
  }
  if (closing_.load() || closed_.load()) return kIoplexFailed;
  const long total = *length;
  *length = 0;
  if (WritingRefused()) return kIoplexFailed;
  // Both flags are set before the channel is open, so a job whose first Write fails or has to come
  // back still counts as unfinished for Flush and Close.
  dataSinceFlush_ = true;
  wroteSinceOpen_ = true;
  if (dataState_.load() == 1) {
    const int32_t r = OpenDataChannel();
    if (r != 0) return r;
  }
  if (dataState_.load() != 0) return kIoplexFailed;
  timers_->Start(kProgress);
  // Marked as sent before the bytes are queued, so neither a failure nor a repeated Write puts the
  // preamble into the job twice.
  if (!preambleSent_) {
    preambleSent_ = true;
    int32_t r = 0;
    if (filler_) {
      r = WriteToFIFO(static_cast<char>(kFillerByte), kFillerLength);
      if (r == 0) r = WriteToFIFO(reinterpret_cast<const char*>(kExitPacketModeCommand.data()), kExitPacketModeCommand.size());
      if (r == 0) r = WriteToFIFO(reinterpret_cast<const char*>(kEscAtCommand.data()), kEscAtCommand.size());
    } else if (alwaysExit_ && !StartsWithExitCommand(buffer, total)) {
      r = WriteToFIFO(reinterpret_cast<const char*>(kExitPacketModeCommand.data()), kExitPacketModeCommand.size());
      for (int i = 0; i < 2 && r == 0; ++i)
        r = WriteToFIFO(reinterpret_cast<const char*>(kEscAtCommand.data()), kEscAtCommand.size());
    }
    if (r != 0) return lm_->ErrorHandler(kIoplexFailed, nullptr, nullptr);
  }
  long done = 0;
  int32_t result = 0;
  // Grows while the queue takes nothing and falls back to 2 as soon as bytes are accepted again.
  uint32_t delay = 2;
  for (uint64_t guard = 0; done < total && !closing_.load() && guard < (1ull << 40); ++guard) {
    if (CancelStops(kIoplexFailed, &result)) break;
    long n = total - done;
    // The queue may take fewer bytes than offered, even none when it is full; n comes back as the
    // number accepted, and the loop offers the rest.
    if (WriteTransaction(buffer + done, &n) != 0) {
      result = lm_->ErrorHandler(kIoplexFailed, nullptr, nullptr);
      break;
    }
    done += n;
    const int32_t s = WriteStatusCheck();
    if (s == 0) {
      if (done < total && n == 0) {
        if (StatusRecordMode() && timers_->Get(kProgress) > kStatusRecordTicks) {
          result = 1;
          break;
        }
        OVSleepTimeIncrease(&delay, 25);
      } else if (n > 0) {
        delay = 2;
      }
      continue;
    }
    if (LinkManagerFailed()) CheckAndSendJobCancel(false);
    // An answer of 1 after the last byte counts as success. If 1000 of 4096 bytes were taken, the
    // caller gets 1 with a length of 1000 and can continue from there.
    result = (s == 1 && done == total) ? 0 : s;
    break;
  }
  *length = done;
  if (closing_.load() && done < total && result == 0) result = kIoplexFailed;
  if (IsFailed()) result = lm_->ErrorHandler(kIoplexFailed, nullptr, nullptr);
  return result;
}

int32_t IoplexHUSBD4::Flush(unsigned char markCancel) {
  if (!lm_) return kIoplexFailed;
  const IoplexD4CallScope scope(calls_);
  if (closing_.load() || closed_.load()) return kIoplexFailed;
  if (!wroteSinceOpen_.load()) return 0;
  if (WritingRefused()) return kIoplexFailed;
  // A value of 1 marks the queue before the flush, while 0 marks it as clear once the flush has
  // succeeded.
  if (markCancel == 1 && SendQueue()) SendQueue()->Mark(kRingQueueMarkResume);
  timers_->Start(kProgress);
  int32_t result = 0;
  uint32_t delay = 2;
  for (uint64_t guard = 0; guard < (1ull << 40); ++guard) {
    if (CancelStops(kIoplexCancelled, &result)) break;
    if (closing_.load()) break;
    // 0 means drained, 1 still under way and a negative value a broken link; the loop polls until
    // the first or the last.
    const int32_t f = FlushTransaction();
    if (f == 0) break;
    if (f < 0) {
      result = lm_->ErrorHandler(kIoplexFailed, nullptr, nullptr);
      break;
    }
    const int32_t s = WriteStatusCheck();
    // Unlike Write, an answer of 1 does not end the flush.
    if (s != 0 && s != 1) {
      result = s;
      break;
    }
    if (StatusRecordMode() && timers_->Get(kProgress) > kStatusRecordTicks) {
      result = 1;
      break;
    }
    OVSleepTimeIncrease(&delay, 25);
  }
  if (closing_.load()) return kIoplexFailed;
  if (IsFailed()) return lm_->ErrorHandler(kIoplexFailed, nullptr, nullptr);
  if (result != 0) return result;
  // Cleared only after a complete flush; on the error and wait-again paths Close still finds an
  // unfinished job.
  dataSinceFlush_ = false;
  if (markCancel == 0 && SendQueue()) SendQueue()->Mark(kRingQueueMarkClear);
  return 0;
}

int32_t IoplexHUSBD4::Read(char* buffer, long* length) {
  if (!lm_) return kIoplexFailed;
  const IoplexD4CallScope scope(calls_);
  if (closing_.load() || closed_.load() || LinkManagerFailed()) return kIoplexFailed;
  // Read does not send a cancel itself, but it does enforce the cancel time-out.
  if (lm_->IsCancelTimeout()) return CheckCancelTimeout();
  return ReadTransaction(buffer, length);
}

int32_t IoplexHUSBD4::Tab() {
  if (!lm_) return kIoplexFailed;
  return closing_.load() ? 0 : TabCommon();
}

// ---- close ----

void IoplexHUSBD4::WaitForRunningCalls() {
  // Running exchanges wait inside the link, and its closing flag is what ends them early. A
  // command that Close wants to send therefore has to go out before this point.
  SetClosingLink(true);
  lm_->StartTimerIoplexHCloseWait(0);
  for (int guard = 0; guard < 1000000 && (statusInProgress_.load() || controlInProgress_.load()) &&
                      !lm_->IsFiredTimerIoplexHCloseWait();
       ++guard)
    OVSleep(10);
  // A status or a command that outlasts the close wait still uses the link: its waits end
  // on the link's closing flag, and the link is taken down only once it has left.
  WaitForCallers(calls_);
}

int32_t IoplexHUSBD4::Close() {
  if (closed_.load() || !lm_) return 0;
  // Set before everything else, so new calls are turned away while the running ones are being
  // waited for.
  closing_ = true;
  if (resetAtClose_) {
    // The reset is sent only for a cancelled, failed or unflushed job, and just while the control
    // channel can still carry it.
    if (!lm_->IsJobCancel20() && !IsFailed() && IsControlOpen() && !jobCancelSent_.load() &&
        (lm_->IsCancel() || LinkManagerFailed() || dataSinceFlush_.load())) {
      if (SendCommand(kSoftResetControlCommand.data(), kSoftResetControlCommand.size(), true) != 0) {
        MarkLinkFailed();
        lm_->ErrorHandler(kIoplexFailed, nullptr, nullptr);
      }
    }
    WaitForRunningCalls();
    if (CloseTransaction(0) != 0) lm_->ErrorHandler(kIoplexFailed, nullptr, nullptr);
  } else {
    const bool usb = lm_->IsUSBAddress();
    const bool sharing = lm_->IsUSBSharingRemoteIO();
    if (lm_->IsJobCancel20() && IsControlOpen() && IsDataOpen() && usb && !sharing) CheckAndSendJobCancel(true);
    // Read after the cancel attempt, because sending the cancel can change the link's error state.
    const bool dirty = dataSinceFlush_.load() || LinkManagerFailed();
    bool hard = dirty;
    bool softResetDue = false;
    // Over a sharing host without a USB address, an unfinished job leads either to a hard close or
    // to a soft reset request after a clean leave; strict picks between the two.
    if (sharing && !usb) {
      const bool strict = lm_->IsJobCancel20() || IsFailed() || !IsControlOpen() || jobCancelSent_.load();
      hard = strict && dirty;
      softResetDue = !strict && (lm_->IsCancel() || dirty);
    }
    WaitForRunningCalls();
    // A hard close makes the link kill its I/O and reset the USB side if the data channel was
    // open.
    const int32_t r = CloseTransaction(hard ? 1 : 0);
    if (r == 0 && softResetDue) lm_->SetAttribute("USBIOMSoftReset", nullptr, false);
  }
  // Close reports 0 even after trouble.
  closed_ = true;
  return 0;
}
