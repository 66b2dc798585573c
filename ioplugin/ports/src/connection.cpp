#include "ioplex/ports/connection.h"

#include <cstring>
#include <new>

#include "ioplex/ports/dispatcher.h"
#include "ioplex/ports/link_manager.h"

namespace {
// Kind 2000 has no host: errors are answered with the code itself.
int32_t InternalErrorCallback(void*, int32_t code, const char*) { return code; }
}  // namespace

IoplexA::~IoplexA() { Terminate(); }

int32_t IoplexA::Initialize(long kind, const IoplexXPrnParameters* p) {
  lock_ = nullptr;
  lm_ = nullptr;
  dispatcher_ = nullptr;
  openFlags_ = 0;
  statusRecord_ = nullptr;
  if (!p) return kIoplexFailed;

  PlatRef attributes = nullptr;
  const char* path = nullptr;
  switch (kind) {
    case kIoplexConnectionHandlers:
    case kIoplexConnectionPassThrough:
    case kIoplexConnectionUnidirectional:
    case kIoplexConnectionInternal:
      break;
    case kIoplexConnectionHandlersWithPath:
    case kIoplexConnectionPassThroughWithPath:
      path = static_cast<const char*>(p->pathOrAttributes);
      break;
    case kIoplexConnectionHandlersWithAttributes:
      attributes = static_cast<PlatRef>(const_cast<void*>(p->pathOrAttributes));
      break;
    case kIoplexConnectionStatusRecord:
      attributes = static_cast<PlatRef>(const_cast<void*>(p->pathOrAttributes));
      if (!p->errorCallback) statusRecord_ = static_cast<IoplexStatusRecord*>(p->userData);
      if (!statusRecord_) return kIoplexFailed;
      break;
    default:
      return kIoplexFailed;
  }
  if (attributes && PlatGetKind(attributes) != kPlatKindString) attributes = nullptr;

  if (p->address) {
    lock_ = new (std::nothrow) CThread(1);
    if (lock_ && lock_->InitCheck() != 0) {
      delete lock_;
      lock_ = nullptr;
    }
  }
  if (!lock_) {
    Terminate();
    return kIoplexFailed;
  }
  if (kind == kIoplexConnectionInternal) {
    lm_ = new (std::nothrow) IoplexHLM(kIoplexConnectionHandlers, p->address, nullptr, nullptr, InternalErrorCallback, this, nullptr, nullptr);
  } else {
    lm_ = new (std::nothrow)
        IoplexHLM(kind, p->address, p->hostContext, static_cast<const Dep_PMIOProcs*>(p->ioProcs),
                  p->errorCallback, p->userData, attributes, path);
  }
  if (!lm_ || !lm_->IsReady()) {
    Terminate();
    return kIoplexFailed;
  }
  if (kind == kIoplexConnectionInternal) {
    IOCTL(104, 0);
    IOCTL(3, 0);
  }
  return kIoplexNoErr;
}

int32_t IoplexA::Terminate() {
  Close();
  IoplexHLM* lm = nullptr;
  if (lock_) lock_->Lock();
  lm = lm_;
  lm_ = nullptr;
  if (lock_) lock_->Unlock();
  delete lm;
  delete lock_;
  lock_ = nullptr;
  statusRecord_ = nullptr;
  return kIoplexNoErr;
}

void IoplexA::ClearStatusFlags() {
  if (statusRecord_) statusRecord_->flags &= 0xFFFF0000u;
}

int32_t IoplexA::Open() {
  if (statusRecord_) std::memset(statusRecord_, 0, sizeof(IoplexStatusRecord));
  if (!lm_) {
    Close();
    return kIoplexFailed;
  }
  // One open connection at a time: a second Open leaves the first as it is.
  if (dispatcher_) return kIoplexFailed;
  lm_->SetOpening(true);
  if (!lm_->IsCancel()) dispatcher_ = new (std::nothrow) IoplexH(lm_);
  if (!dispatcher_) {
    lm_->SetOpening(false);
    Close();
    return kIoplexFailed;
  }
  const int32_t r = dispatcher_->Open(openFlags_);
  lm_->SetOpening(false);
  if (r != 0) Close();
  return r;
}

int32_t IoplexA::Close() {
  ClearStatusFlags();
  if (dispatcher_) dispatcher_->Close();
  if (lock_) lock_->Lock();
  IoplexH* d = dispatcher_;
  dispatcher_ = nullptr;
  delete d;
  if (lm_) lm_->SetCancel(0);
  if (lock_) lock_->Unlock();
  return kIoplexNoErr;
}

int32_t IoplexA::Cancel() {
  if (!lock_) return kIoplexNoErr;
  lock_->Lock();
  if (lm_) lm_->SetCancel(1);
  lock_->Unlock();
  return kIoplexNoErr;
}

int32_t IoplexA::Write(const char* buffer, long* length) {
  ClearStatusFlags();
  if (!dispatcher_ || !buffer || !length) return kIoplexFailed;
  return dispatcher_->Write(buffer, length);
}

int32_t IoplexA::Flush(unsigned char flag) {
  ClearStatusFlags();
  if (!dispatcher_) return kIoplexFailed;
  return dispatcher_->Flush(flag);
}

int32_t IoplexA::Tab() {
  if (!dispatcher_) return kIoplexFailed;
  return dispatcher_->Tab();
}

int32_t IoplexA::Read(char* buffer, long* length) {
  if (!dispatcher_ || !buffer || !length || *length <= 0) return kIoplexFailed;
  return dispatcher_->Read(buffer, length);
}

int32_t IoplexA::Status(char* status256) {
  ClearStatusFlags();
  if (!dispatcher_ || !status256) return kIoplexFailed;
  return dispatcher_->Status(status256);
}

int32_t IoplexA::Control(ControlElement* element) {
  if (!dispatcher_ || !element || !element->command || element->commandLength <= 0) return kIoplexFailed;
  return dispatcher_->Control(element);
}

int32_t IoplexA::GetInfo(IoplexXInfo* info) {
  if (!dispatcher_ || !info) return kIoplexFailed;
  return dispatcher_->GetInfo(info);
}

// The key with a 32-bit number from the value's low bits; false when no number was made.
bool IoplexA::NumberKey(const char* name, intptr_t value) {
  PlatRef n = PlatNumberCreateInt32(static_cast<int32_t>(value));
  if (!n) return false;
  lm_->SetAttribute(name, n);
  PlatRelease(n);
  return true;
}

int32_t IoplexA::IOCTL(long code, intptr_t value) {
  const auto* pointer = reinterpret_cast<const void*>(value);
  if (code == 10 || code == 11 || code == 102 || code == 114 || code == 201 || code == 202) {
    if (code == 10) ClearStatusFlags();
    if (!dispatcher_ || !lm_) return kIoplexFailed;
    if ((code == 10 || code == 11 || code == 114) && !pointer) return kIoplexFailed;
    return dispatcher_->IOCTL(code, value);
  }
  if (!lm_) return kIoplexFailed;
  switch (code) {
    case 1:
      openFlags_ |= kIoplexOpenFlag0;
      return kIoplexNoErr;
    case 2:
      return NumberKey("SetArbitrationTimeout", value) ? kIoplexNoErr : kIoplexFailed;
    case 3:
      lm_->SetAttribute("USB D4Reset", nullptr);
      return kIoplexNoErr;
    case 4:
      lm_->SetManualPacketType(static_cast<long>(value) - 1);
      return kIoplexNoErr;
    case 5:
      if (!pointer) return kIoplexFailed;
      return lm_->SetupJobCancelCommand(static_cast<const uint8_t*>(pointer));
    case 6:
      if (!pointer) return kIoplexFailed;
      return lm_->SetAttribute("MIB", pointer);
    case 7:
      if (!pointer) return kIoplexFailed;
      return lm_->SetAttribute("MIBExpand", pointer);
    case 8: {
      // The modules fill the request record; a buffer too small for any ID is refused.
      auto* request = static_cast<IoplexDeviceIDRequest*>(const_cast<void*>(pointer));
      if (!request || !request->buffer || request->length <= 2) return kIoplexFailed;
      return lm_->GetAttribute("GetDeviceID", request);
    }
    case 9:
      lm_->SetProductName(static_cast<PlatRef>(const_cast<void*>(pointer)));
      return kIoplexNoErr;
    case 101:
      return lm_->SetD4Mode(static_cast<long>(value));
    case 103:
      if (value != 0) return kIoplexFailed;
      return lm_->SetBlackPrintMode(103, nullptr);
    case 104:
    case 113:
      openFlags_ |= kIoplexOpenFlag3;
      return kIoplexNoErr;
    case 105:
      lm_->SetKeepOpen(value != 0);
      return kIoplexNoErr;
    case 106:
      lm_->SetOpenStatusMode(static_cast<long>(value));
      return kIoplexNoErr;
    case 107:
      lm_->SetDisableWriteStatus(value != 0);
      return kIoplexNoErr;
    case 108:
      NumberKey("AppendDelayTimeoutV1", value);
      return kIoplexNoErr;
    case 109:
      lm_->SetJobCancelType2();
      return kIoplexNoErr;
    case 110:
      lm_->SetRingQueueTotalSize_MB(static_cast<long>(value));
      return kIoplexNoErr;
    case 111:
      lm_->SetReadTimeoutSec(static_cast<long>(value));
      return kIoplexNoErr;
    case 112:
      if (value != 0 || !dispatcher_) return kIoplexFailed;
      lm_->SetSyncRecvRemoteMode(1);
      return kIoplexNoErr;
    case 10000:
      NumberKey("SetSearchUSBTimeout", value);
      return kIoplexNoErr;
    case 10001:
      return lm_->SetAttribute("ArbitrationControl", nullptr);
    case 20000:
      openFlags_ |= kIoplexOpenFlag1;
      if (value == 0)
        openFlags_ |= kIoplexOpenFlag2;
      else
        openFlags_ &= ~kIoplexOpenFlag2;
      return kIoplexNoErr;
    case 21000:
      NumberKey("SetResolvedNativeType", value);
      return kIoplexNoErr;
    default:
      return kIoplexFailed;
  }
}
