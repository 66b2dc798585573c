/*
 * Picks the handler table that fits a link and runs one connection through it. Open asks the link
 * manager for a descriptor, selects a table from it, then creates and opens the handler; the data
 * calls go through that table with a count of the callers inside. Close stops the handler, waits
 * for those callers, frees the handler and closes the link manager last, because the handler was
 * built on it. The table pointer, handler and caller count are shared between threads, and a close
 * can also start from within a data call.
 */
#include "ioplex/ports/dispatcher.h"

#include <cstring>
#include <new>

#include "ioplex/ports/handler_threads.h"
#include "ioplex/ports/link_manager.h"
#include "ioplex/ports/link_numbers.h"
#include "ioplex/ticks.h"
#include "plat/log.h"

// Null means no table fits, and Open turns that into kIoplexFailed. Forced unidirectional use wins
// before the link mode or I/O type is looked at. For a USB link in handlers mode with reverse 1
// and packet type D4, d4Mode 0 gives the plain USB table and d4Mode 1 gives the D4 one.
const IoplexHPartsProcs* SelectIoplexHPartsProcs(const IoplexHSelection& s) {
  if (s.forceUniD) return &IoplexHPartsProcsUniD;
  const bool rev = s.reverse == 1;
  const uint16_t p = s.packetType;
  const long d = s.d4Mode;
  if (s.linkMode == kIoplexLinkModeHandlers) {
    switch (s.ioType) {
      case kIoplexIOTypeUSB:
        if (rev && p == kIoplexPacketD4) return d != 0 ? &IoplexHPartsProcsUSBD4 : &IoplexHPartsProcsUSB;
        // With both protocols on offer the mode decides: 1 and 2 take D4, anything else takes
        // KXD4.
        if (rev && p == kIoplexPacketKXD4AndD4)
          return (d == 1 || d == 2) ? &IoplexHPartsProcsUSBD4 : &IoplexHPartsProcsUSBKXD4;
        if (rev && (p == kIoplexPacketKXD4 || p == kIoplexPacketGENOV)) return &IoplexHPartsProcsUSBKXD4;
        return &IoplexHPartsProcsUSB;
      case kIoplexIOTypeFireWire:
        return (rev && p == kIoplexPacketD4) ? &IoplexHPartsProcsFireWirePPDT : &IoplexHPartsProcsFireWire;
      case kIoplexIOTypeAppleTalk: return &IoplexHPartsProcsAppleTalk;
      case kIoplexIOTypeTCPIP: return (rev && p == kIoplexPacketUSBSharing) ? &IoplexHPartsProcsUSBD4 : &IoplexHPartsProcsTCPIP;
      case kIoplexIOTypeBluetooth: return &IoplexHPartsProcsBluetooth;
      case kIoplexIOTypeTest: return &IoplexHPartsProcsTest;
      default: return nullptr;
    }
  }
  if (s.linkMode == kIoplexLinkModePassThrough) {
    switch (s.ioType) {
      case kIoplexIOTypeUSB:
        if (d == -1 || d == 0) return &IoplexHpPartsProcsUSB;
        if ((d == 1 || d == 2) && p == kIoplexPacketD4) return &IoplexHpPartsProcsUSBD4;
        // Mode 1 without a D4 packet type falls back to the plain table, while mode 2 in the same
        // position gets null and the open fails.
        if (d == 1) return &IoplexHpPartsProcsUSB;
        return nullptr;
      case kIoplexIOTypeFireWire: return &IoplexHpPartsProcsFireWire;
      case kIoplexIOTypeAppleTalk: return &IoplexHpPartsProcsAppleTalk;
      case kIoplexIOTypeTCPIP: return &IoplexHpPartsProcsTCPIP;
      case kIoplexIOTypeTest: return &IoplexHpPartsProcsTest;
      default: return nullptr;
    }
  }
  return nullptr;
}

// A failure leaves the record zeroed: a caller that ignores the answer sees nothing stale.
int32_t ConvertIoplexXInfoFromIOMInfo(IoplexXInfo* info, const _IOMInfo* descriptor) {
  if (!info || !descriptor) return kIoplexParamErr;
  std::memset(info, 0, sizeof *info);
  const int16_t type = descriptor->ioType;
  if (!((type >= kIoplexIOTypeUSB && type <= kIoplexIOTypeBluetooth) || type == kIoplexIOTypeTest)) return kIoplexFailed;
  if (descriptor->reverse == 1) {
    const uint16_t p = descriptor->packetType;
    // This bound protects the index into kClass below. It applies only when reverse is 1, so a
    // one-way link converts whatever its packet type is.
    if (p >= kIoplexPacketTypeCount) return kIoplexFailed;
    // The protocol class of each packet type: 0 plain, 1 IEEE 1284.4, 2 network, 3 KXD4.
    static constexpr int16_t kClass[kIoplexPacketTypeCount] = {0, 1, 0, 2, 2, 3, 3, 1};
    info->reverse = 1;
    // Packet type 3, for example, gives class 2.
    info->protocolClass = kClass[p];
  }
  info->ioType = type;
  return kIoplexNoErr;
}

IoplexH::IoplexH(IoplexHLM* linkManager) : lm_(linkManager) {
  lock_ = new (std::nothrow) CThread(1);
  if (lock_ && lock_->InitCheck() != 0) {
    delete lock_;
    lock_ = nullptr;
  }
}

// Close takes the lock, so it has to run before the lock is deleted.
IoplexH::~IoplexH() {
  Close();
  delete lock_;
}

int32_t IoplexH::Open(uint32_t openFlags) {
  handlerOpen_ = false;
  closed_ = false;
  handler_ = nullptr;
  table_ = nullptr;
  if (!lock_ || !lm_) return kIoplexFailed;
  if (lm_->IsCancel()) return kIoplexFailed;
  lm_->ClearCloseRequested();
  const int32_t r = lm_->Open(&descriptor_);
  if (r != 0) {
    // There is no Close on this path: the link manager's own Open has already closed the port when
    // it reports a failure.
    lm_->ErrorHandlerWithoutNotifyError(r, nullptr, nullptr);
    return r;
  }
  if (lm_->IsCancel()) {
    Close();
    return kIoplexFailed;
  }
  const IoplexHPartsProcs* table = SelectIoplexHPartsProcs(
      {lm_->IsForceUniD(), lm_->LinkMode(), descriptor_.ioType, descriptor_.reverse, descriptor_.packetType,
       lm_->D4Mode()});
  if (!table) {
    Close();
    return kIoplexFailed;
  }
  // Stored before the handler exists, so that a Close from here on can find the table that must
  // free it.
  table_ = table;
  if (lm_->IsCancel()) {
    Close();
    return kIoplexFailed;
  }
  handler_ = table->Initialize(lm_, &descriptor_);
  if (!handler_) {
    Close();
    return kIoplexFailed;
  }
  const int32_t opened = table->Open(handler_, openFlags);
  if (opened == 0) {
    // Set only after the handler opened. After a failed open, Close therefore skips the handler's
    // Close but still frees the object.
    handlerOpen_ = true;
    return kIoplexNoErr;
  }
  Close();
  return opened;
}

int32_t IoplexH::Close() { return CloseWaitingFor(0); }

// Calls on other threads may be inside the handler: the handler's Close wakes the blocked
// ones, and the handler object is freed only once every caller has left the dispatcher.
int32_t IoplexH::CloseWaitingFor(int ownCalls) {
  if (!lock_) return kIoplexNoErr;
  closed_ = true;
  if (ownCalls == 0) {
    lock_->Lock();
  } else {
    // A data call closing on a close request: a Close already running on another thread
    // waits for this very caller, so it is left to finish the job.
    while (lock_->TryLock() != 0) {
      // closing_ is set only while the lock is held, so seeing it here means another thread is
      // already past the lock and counting callers.
      if (closing_.load()) return kIoplexNoErr;
      OVSleep(1);
    }
  }
  closing_ = true;
  if (const IoplexHPartsProcs* table = table_.load()) {
    if (handlerOpen_.load()) {
      lm_->StartTimerIoplexHCloseWait(0);
      table->Close(handler_);
      handlerOpen_ = false;
    }
    if (WaitForCallers(ownCalls)) {
      // With ownCalls at 1 the thread doing this is itself a counted caller, but its handler call
      // has returned and it does not use the handler again.
      table->Terminate(&handler_);
    } else {
      // Kept rather than freed under a caller.
      plat::logError("connection dispatcher: a call did not leave the handler before the close deadline; the handler is not freed");
      handler_ = nullptr;
    }
    table_ = nullptr;
  } else if (!WaitForCallers(ownCalls)) {
    plat::logError("connection dispatcher: a call did not leave before the close deadline");
  }
  if (lm_) {
    lm_->Close();
    lm_->CleanupJobCancelCommand();
  }
  closing_ = false;
  lock_->Unlock();
  return kIoplexNoErr;
}

// Bounded as the handlers' own close waits are; false when a caller is still inside.
bool IoplexH::WaitForCallers(int ownCalls) {
  const uint32_t start = XTickCount();
  while (callers_.load() > ownCalls && XTickCount() - start <= IoplexHLM::kCloseWaitTicks) OVSleep(1);
  // Counted once more after the loop, so a caller that left during the last sleep is not taken for
  // a stuck one.
  return callers_.load() <= ownCalls;
}

// A handler that met a cancel or a fatal error asks for the connection to close. The caller
// is still counted here.
void IoplexH::AfterDataCall() {
  if (lm_->IsCloseRequested() && handlerOpen_.load()) {
    closed_ = true;
    // The 1 stands for this caller's own entry in callers_; waiting for 0 would run into the
    // deadline. With keep-open set, closed_ is raised but the handler stays until Close is called.
    if (!lm_->IsKeepOpen()) CloseWaitingFor(1);
  }
}

int32_t IoplexH::Write(const char* buffer, long* length) {
  // Counted before the table is looked up, so a close on another thread cannot free the handler
  // between the lookup and the call.
  const HandlerCaller in(callers_);
  const IoplexHPartsProcs* table = UsableTable();
  if (!table) return kIoplexFailed;
  const int32_t r = table->Write(handler_, buffer, length);
  AfterDataCall();
  return r;
}

int32_t IoplexH::Flush(unsigned char flag) {
  const HandlerCaller in(callers_);
  const IoplexHPartsProcs* table = UsableTable();
  if (!table) return kIoplexFailed;
  const int32_t r = table->Flush(handler_, flag);
  AfterDataCall();
  return r;
}

int32_t IoplexH::Tab() {
  const HandlerCaller in(callers_);
  const IoplexHPartsProcs* table = UsableTable();
  if (!table) return kIoplexFailed;
  const int32_t r = table->Tab(handler_);
  AfterDataCall();
  return r;
}

int32_t IoplexH::Read(char* buffer, long* length) {
  const HandlerCaller in(callers_);
  const IoplexHPartsProcs* table = UsableTable();
  if (!table) {
    if (lm_) lm_->ErrorHandlerWithoutNotifyError(kIoplexFailed, nullptr, nullptr);
    return kIoplexFailed;
  }
  const int32_t r = table->Read(handler_, buffer, length);
  // Answers of 0, 1 or below go back to the caller unreported; Status differs in reporting
  // negative ones too.
  if (r > 1) lm_->ErrorHandlerWithoutNotifyError(r, nullptr, nullptr);
  AfterDataCall();
  return r;
}

int32_t IoplexH::Status(char* status256) {
  const HandlerCaller in(callers_);
  const IoplexHPartsProcs* table = UsableTable();
  if (!table) {
    if (lm_) lm_->ErrorHandlerWithoutNotifyError(kIoplexFailed, nullptr, nullptr);
    return kIoplexFailed;
  }
  const int32_t r = table->Status(handler_, status256);
  if (r != 0 && r != 1) lm_->ErrorHandlerWithoutNotifyError(r, nullptr, nullptr);
  // No AfterDataCall here, nor in Control and IOCTL: a close request is acted on by the next
  // Write, Flush, Tab or Read.
  return r;
}

int32_t IoplexH::Control(ControlElement* element) {
  const HandlerCaller in(callers_);
  const IoplexHPartsProcs* table = UsableTable();
  if (!table) return kIoplexFailed;
  return table->Control(handler_, element);
}

int32_t IoplexH::IOCTL(long code, intptr_t value) {
  const HandlerCaller in(callers_);
  const IoplexHPartsProcs* table = UsableTable();
  if (!table) return kIoplexFailed;
  return table->IOCTL(handler_, code, value);
}

int32_t IoplexH::GetInfo(IoplexXInfo* info) {
  if (!lock_ || !info) return kIoplexParamErr;
  const HandlerCaller in(callers_);
  std::memset(info, 0, sizeof *info);
  // The answer comes from the descriptor stored at Open and the handler is not called, so a table
  // is all that is needed.
  if (!table_.load()) return kIoplexFailed;
  const int32_t r = ConvertIoplexXInfoFromIOMInfo(info, &descriptor_);
  // A forced one-way link is reported as such even when the descriptor offers a reverse channel.
  if (r == 0 && lm_->IsForceUniD()) {
    info->reverse = 0;
    info->protocolClass = 0;
  }
  return r;
}
