#include "ioplex/ports/connection.h"

#include <cstring>
#include <new>

#include "ioplex/ports/dispatcher.h"
#include "ioplex/ports/link_manager.h"
#include "ioplex/ticks.h"
#include "plat/log.h"

namespace {
// Kind 2000 has no host: errors are answered with the code itself.
int32_t InternalErrorCallback(void*, int32_t code, const char*) { return code; }
}  // namespace

// One call inside the connection object, counted for Close from before it reads the
// dispatcher until it has left it. The thread's own calls are known, so that a Close reached
// from inside one of them (through the host's error callback) does not wait for itself.
class IoplexA::Caller {
 public:
  explicit Caller(IoplexA& a) : a_(a), next_(top_) {
    a_.callers_.fetch_add(1);
    top_ = this;
  }
  ~Caller() {
    top_ = next_;
    a_.callers_.fetch_sub(1);
  }
  Caller(const Caller&) = delete;
  Caller& operator=(const Caller&) = delete;

  static int OwnCalls(const IoplexA* a) {
    int n = 0;
    for (const Caller* c = top_; c; c = c->next_)
      if (&c->a_ == a) ++n;
    return n;
  }

 private:
  IoplexA& a_;
  const Caller* next_;
  static thread_local const Caller* top_;
};

thread_local const IoplexA::Caller* IoplexA::Caller::top_ = nullptr;

IoplexA::~IoplexA() { Terminate(); }

int32_t IoplexA::Initialize(long kind, const IoplexXPrnParameters* p) {
  lock_ = nullptr;
  lm_ = nullptr;
  dispatcher_ = nullptr;
  retired_ = nullptr;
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
  const bool kept = retired_ != nullptr;
  retired_ = nullptr;
  if (lock_) lock_->Unlock();
  // A dispatcher a call is still inside uses the link manager: both are kept.
  if (kept)
    plat::logError("connection: a call is still inside the closed dispatcher; it and the link manager are not freed");
  else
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
  if (dispatcher_.load()) return kIoplexFailed;
  lm_->SetOpening(true);
  IoplexH* d = lm_->IsCancel() ? nullptr : new (std::nothrow) IoplexH(lm_);
  if (!d) {
    lm_->SetOpening(false);
    Close();
    return kIoplexFailed;
  }
  dispatcher_ = d;
  const int32_t r = d->Open(openFlags_);
  lm_->SetOpening(false);
  if (r != 0) Close();
  return r;
}

// The dispatcher's Close ends the calls inside it; the dispatcher itself is deleted only once
// every call that read it has left.
int32_t IoplexA::Close() {
  ClearStatusFlags();
  {
    // Counted, so that a Close on another thread does not delete the dispatcher under it.
    const Caller in(*this);
    if (IoplexH* d = dispatcher_.load()) d->Close();
  }
  IoplexH* d = dispatcher_.exchange(nullptr);
  const int own = Caller::OwnCalls(this);
  // Outside the lock: a caller on its way out may still need it (Cancel). The callers that
  // come after the exchange find no dispatcher, so one moment with none inside is enough.
  const uint32_t start = XTickCount();
  bool left = callers_.load() <= own;
  while (!left && XTickCount() - start <= IoplexHLM::kCloseWaitTicks) {
    OVSleep(1);
    left = callers_.load() <= own;
  }
  if (lock_) lock_->Lock();
  if (left && own == 0) {
    delete retired_;
    retired_ = nullptr;
    delete d;
  } else if (d) {
    if (!left) plat::logError("connection: a call did not leave the dispatcher before the close deadline; it is not freed");
    // This thread's own call, or one that did not leave, is inside: a later Close frees it.
    // Of two such dispatchers the older is given up, rather than freed under a caller.
    retired_ = d;
  }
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
  const Caller in(*this);
  IoplexH* d = dispatcher_.load();
  if (!d || !buffer || !length) return kIoplexFailed;
  return d->Write(buffer, length);
}

int32_t IoplexA::Flush(unsigned char flag) {
  ClearStatusFlags();
  const Caller in(*this);
  IoplexH* d = dispatcher_.load();
  if (!d) return kIoplexFailed;
  return d->Flush(flag);
}

int32_t IoplexA::Tab() {
  const Caller in(*this);
  IoplexH* d = dispatcher_.load();
  if (!d) return kIoplexFailed;
  return d->Tab();
}

int32_t IoplexA::Read(char* buffer, long* length) {
  const Caller in(*this);
  IoplexH* d = dispatcher_.load();
  if (!d || !buffer || !length || *length <= 0) return kIoplexFailed;
  return d->Read(buffer, length);
}

int32_t IoplexA::Status(char* status256) {
  ClearStatusFlags();
  const Caller in(*this);
  IoplexH* d = dispatcher_.load();
  if (!d || !status256) return kIoplexFailed;
  return d->Status(status256);
}

int32_t IoplexA::Control(ControlElement* element) {
  const Caller in(*this);
  IoplexH* d = dispatcher_.load();
  if (!d || !element || !element->command || element->commandLength <= 0) return kIoplexFailed;
  return d->Control(element);
}

int32_t IoplexA::GetInfo(IoplexXInfo* info) {
  const Caller in(*this);
  IoplexH* d = dispatcher_.load();
  if (!d || !info) return kIoplexFailed;
  return d->GetInfo(info);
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
  const Caller in(*this);
  if (code == 10 || code == 11 || code == 102 || code == 114 || code == 201 || code == 202) {
    if (code == 10) ClearStatusFlags();
    IoplexH* d = dispatcher_.load();
    if (!d || !lm_) return kIoplexFailed;
    if ((code == 10 || code == 11 || code == 114) && !pointer) return kIoplexFailed;
    return d->IOCTL(code, value);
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
      if (value != 0 || !dispatcher_.load()) return kIoplexFailed;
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
