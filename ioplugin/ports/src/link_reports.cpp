// Link manager: cancel and its time-outs, reports to the host (error callback or status
// record) and the job-cancel command.
#include <cstring>
#include <string>
#include <string_view>

#include "ioplex/iomodule/module_adapter.h"
#include "ioplex/ports/link_manager.h"

namespace {
std::string Prefixed(const char* name) { return std::string(kIoplexAttributePrefix) + name; }

// Printers whose job-cancel type 1 is handled as type 2.
constexpr std::string_view kJobCancelType2Printers[] = {
    "ORVEK IJ-2100",
    "ORVEK IJ-2300",
    "ORVEK IJ-4500 Series",
};
}  // namespace

// ---- cancel ----

int32_t IoplexHLM::SetCancel(int flag) {
  // Flag 0 ends both kinds of cancel: both flags drop and both timers stop. The second cancel's
  // limit is cleared too, because each SetCancel2 call brings its own, while cancelTimeout_ keeps
  // what SetCancelTimeout gave it.
  if (!flag) {
    cancel_ = false;
    cancel2_ = false;
    if (timers_) {
      timers_->Stop(0);
      timers_->Stop(1);
    }
    cancel2Timeout_ = 0;
    return kIoplexNoErr;
  }
  {
    std::shared_lock lock(procsMutex_);
    if (adapter_) adapter_->SetAbort();
  }
  // A repeated cancel still passes the abort to the adapter, but it answers 1 and leaves timer 0
  // running, so the time-out counts from the first request.
  if (cancel_.load()) return 1;
  // Whether an Open is under way is taken before the cancel flag is set: the Open ends on
  // that flag and clears its mark, and its module must still hear CancelOpen.
  const bool opening = ready_ && opening_.exchange(false);
  // The timer starts before the flag is set. IsCancelTimeout looks at the flag first, and would
  // otherwise compare an old timer value with the limit.
  if (timers_) timers_->Start(0);
  cancel_ = true;
  ProcsSetAttribute(Prefixed("CancelRequest"), nullptr);
  if (opening) return ProcsSetAttribute(Prefixed("CancelOpen"), nullptr);
  return kIoplexNoErr;
}

// The second cancel works on timer 1 with a limit of its own, and steps back with 1 if either
// cancel is already set.
int32_t IoplexHLM::SetCancel2(long seconds) {
  {
    std::shared_lock lock(procsMutex_);
    if (adapter_) adapter_->SetAbort();
  }
  if (cancel_.load() || cancel2_.load()) return 1;
  const bool opening = ready_ && opening_.exchange(false);
  // Seconds become ticks at 60 a second, so 60 gives 3600. Zero or a negative value stores 0,
  // which IsCancelTimeout takes as no limit.
  cancel2Timeout_ = static_cast<uint32_t>(seconds > 0 ? seconds * 60 : 0);
  if (timers_) timers_->Start(1);
  cancel2_ = true;
  ProcsSetAttribute(Prefixed("CancelRequest"), nullptr);
  if (opening) return ProcsSetAttribute(Prefixed("CancelOpen"), nullptr);
  return kIoplexNoErr;
}

// A negative value selects the default, while 0 switches the first cancel's time-out off; 30 gives
// 1800 ticks.
void IoplexHLM::SetCancelTimeout(long seconds) {
  cancelTimeout_ = seconds < 0 ? kDefaultCancelTimeoutTicks : static_cast<uint32_t>(seconds * 60);
}

bool IoplexHLM::IsCancelTimeout() {
  if (!timers_) return false;
  const uint32_t first = cancelTimeout_.load();
  if (cancel_.load() && first != 0 && timers_->Get(0) > first) return true;
  const uint32_t second = cancel2Timeout_.load();
  return cancel2_.load() && second != 0 && timers_->Get(1) > second;
}

void IoplexHLM::StartTimerIoplexHCloseWait(uint32_t ticks) {
  // The close wait has kCloseWaitTicks added to what the caller asks for, so 0 still leaves that
  // much time.
  closeWaitDeadline_ = XTickCount() + ticks + kCloseWaitTicks;
}

bool IoplexHLM::IsFiredTimerIoplexHCloseWait() {
  // The signed difference keeps the comparison right when the tick counter wraps. With the
  // deadline at 0x10 and the counter at 0xFFFFFFF0 it is -32, so the timer has not fired yet.
  if (static_cast<int32_t>(XTickCount() - closeWaitDeadline_.load()) > 0) return true;
  return IsCancelTimeout();
}

// ---- reports ----

int32_t IoplexHLM::ErrorHandler(int32_t code, const char* status256, PrinterStatusResult* result) {
  return Report(code, status256, result, true);
}

int32_t IoplexHLM::ErrorHandlerWithoutNotifyError(int32_t code, const char* status256,
                                                  PrinterStatusResult* result) {
  return Report(code, status256, result, false);
}

// Outside handler link mode the code goes straight back to the caller. In handler mode a status
// record, if there is one, takes the place of the callback, so the host hears through one of the
// two.
int32_t IoplexHLM::Report(int32_t code, const char* status256, PrinterStatusResult* result, bool markLinkError) {
  if (linkMode_ != kIoplexLinkModeHandlers) return code;
  if (statusRecord_) {
    const int32_t r = UpdateStatusRecord(code, status256, result);
    // An answer of 1 means that the status text changed and is no error, so only a negative answer
    // marks the link.
    if (r < 0 && markLinkError) linkError_ = -1;
    return r;
  }
  // The answer stays a failure unless code 0 comes with both a status and a result and the
  // callback, if set, returns 0.
  int32_t answer = kIoplexFailed;
  if (code == 0 && status256 && result) {
    const int32_t r = callback_ ? callback_(userData_, 0, status256) : 0;
    answer = r != 0 ? kIoplexFailed : kIoplexNoErr;
  } else if (code == kIoplexJobCancelState) {
    // The exchange lets one caller through even when several threads report together. Later
    // job-cancel reports skip the callback but still answer kIoplexFailed.
    if (!jobCancelNotified_.exchange(true)) {
      if (callback_) callback_(userData_, kIoplexJobCancelState, nullptr);
    }
  } else if (!errorNotified_.exchange(true)) {
    // The host gets kIoplexFailed here whatever the code was. Code 0 without a status or a result
    // ends up here as well.
    if (callback_) callback_(userData_, kIoplexFailed, nullptr);
  }
  if (answer != 0 && markLinkError) linkError_ = -1;
  return answer;
}

int32_t IoplexHLM::UpdateStatusRecord(int32_t code, const char* status256, PrinterStatusResult* result) {
  IoplexStatusRecord& record = *statusRecord_;
  if (code == kIoplexJobCancelState) {
    // The flags are added to those already in the record, so an earlier error or warning stays
    // visible beside the job cancel.
    record.flags |= kIoplexStatusAny | kIoplexStatusJobCancel;
    return kIoplexFailed;
  }
  if (code != 0 || !status256 || !result) return kIoplexFailed;
  // The job-cancel flag outlives later updates; the other flags are worked out afresh from this
  // status.
  uint32_t flags = record.flags & kIoplexStatusJobCancel;
  if (result->busyOrError == 1) flags |= kIoplexStatusError;
  if (result->warning == 1) flags |= kIoplexStatusWarning;
  if (result->status04 == 1) flags |= kIoplexStatus04;
  int32_t answer = kIoplexNoErr;
  // The comparison and the copy read sizeof record.text bytes, so the caller's status buffer must
  // be at least that long.
  if (std::memcmp(record.text, status256, sizeof record.text) != 0) {
    result->changed = 1;
    std::memcpy(record.text, status256, sizeof record.text);
    flags |= kIoplexStatusChanged;
    answer = 1;
  }
  // A busy printer with new text leaves the error, changed and any flags and answers 1. The same
  // status again leaves error and any and answers 0.
  record.flags = flags ? (flags | kIoplexStatusAny) : 0;
  return answer;
}

// ---- job-cancel command ----

// The host's bytes are read as given: the four-byte head, then as many as its length byte says.
int32_t IoplexHLM::SetupJobCancelCommand(const uint8_t* bytes) {
  // Both commands are wiped before the checks, so a refused command leaves no earlier one in
  // force.
  std::memset(jhCommand_, 0, sizeof jhCommand_);
  std::memset(rjCommand_, 0, sizeof rjCommand_);
  if (!jobCancelType_ || !bytes) return kIoplexFailed;
  const bool jh = bytes[0] == 'J' && bytes[1] == 'H';
  const bool rj = bytes[0] == 'r' && bytes[1] == 'j';
  if (!jh && !rj) return kIoplexFailed;
  const uint8_t length = bytes[2];  // the high byte is not looked at
  // Lengths 7 to 38 pass, which makes the whole command 11 to 42 bytes with its four-byte head.
  if (length < 7 || length > 38) return kIoplexFailed;
  std::memcpy(jhCommand_, bytes, length + 4u);
  std::memcpy(rjCommand_, bytes, length + 4u);
  rjCommand_[0] = 'r';
  rjCommand_[1] = 'j';
  return kIoplexNoErr;
}

// This looks at the first byte, which CleanupJobCancelCommand keeps, so the pointer is still given
// after a cleanup although IsSetupJobCancel then answers false.
const uint8_t* IoplexHLM::GetJHCommand() const { return jhCommand_[0] ? jhCommand_ : nullptr; }

const uint8_t* IoplexHLM::GetRJCommand(long* length) const {
  if (!rjCommand_[0] || !rjCommand_[2]) return nullptr;
  if (length) *length = rjCommand_[2] + 4;
  return rjCommand_;
}

bool IoplexHLM::IsSetupJobCancel() const { return jhCommand_[2] != 0; }

void IoplexHLM::CleanupJobCancelCommand() {
  // Clearing from byte 2 on removes the length, and a zero length is what makes GetRJCommand
  // return null.
  std::memset(jhCommand_ + 2, 0, sizeof jhCommand_ - 2);
  std::memset(rjCommand_ + 2, 0, sizeof rjCommand_ - 2);
}

void IoplexHLM::SetJobCancelType2() {
  if (jobCancelType_ == 16) jobCancelType_ = 32;
}

bool IoplexHLM::IsJobCancel20Type2RecoverPrinter(std::string_view productName) {
  for (std::string_view name : kJobCancelType2Printers)
    if (name == productName) return true;
  return false;
}

void IoplexHLM::SetProductName(PlatRef productName) {
  // The name matters only while the type is 16, and it must equal a list entry exactly to turn the
  // type into 32.
  if (jobCancelType_ != 16 || PlatGetKind(productName) != kPlatKindString) return;
  const char* text = PlatStringGetUTF8Ptr(productName);
  if (text && IsJobCancel20Type2RecoverPrinter(text)) jobCancelType_ = 32;
}
