/*
 * Stands between a caller and the host's own connection procs, sending written data on to the host
 * while status comes from a separate I/O module built on the same address. The constructor saves
 * the host's table and puts its own entries in its place. Initialize must then create the status
 * module before Open can succeed. Open opens only that module; the host's connection waits for the
 * first Write. The flags statusOpen_ and hostOpen_ record which side is open, and Close clears
 * each as it closes that side, so a repeated Close does nothing more.
 */
#include "ioplex/iomodule/lpr_interposer.h"

#include <atomic>
#include <cstring>
#include <new>
#include <string>

#include "plat/log.h"

namespace {
std::atomic<IoplexRLM::ModuleFactory> gFactory{nullptr};

// A key that is no string, or has no readable text, becomes an empty name and matches none of the
// keys in SetAttribute.
std::string KeyText(PlatRef key) {
  if (PlatGetKind(key) != kPlatKindString) return {};
  const char* text = PlatStringGetUTF8Ptr(key);
  return text ? text : "";
}

// The entries are noexcept, so an exception that got past this would end the process; it becomes
// kIoplexFailed instead.
template <typename F>
int32_t Guard(F f) noexcept {
  try {
    return f();
  } catch (...) {
    return kIoplexFailed;
  }
}
}  // namespace

// Read at each Initialize, so it has to be set before that call; a null factory brings back the
// OVTCPIPX module.
void IoplexRLM::SetModuleFactoryForTesting(ModuleFactory factory) { gFactory = factory; }

IoplexRLM::IoplexRLM(PlatRef addressData, Dep_PMIOProcs* procs, void* hostContext) {
  // On this return the caller's table is unchanged and addressData_ stays null, which makes
  // Initialize fail.
  if (!procs || PlatGetKind(addressData) != kPlatKindData) return;
  // The copy must be taken before the entries below are replaced; otherwise host_.Write would be
  // this class's Write and call itself.
  host_ = *procs;
  hostContext_ = hostContext;
  addressData_ = plat::Value::share(addressData).deepCopy();
  procs->Open = Open;
  procs->Read = Read;
  procs->Write = Write;
  procs->Status = Status;
  procs->GetAttribute = GetAttribute;
  procs->SetAttribute = SetAttribute;
  procs->Close = Close;
}

IoplexRLM::~IoplexRLM() { Terminate(); }

int32_t IoplexRLM::Initialize() {
  Terminate();
  if (addressData_.isNull()) return kIoplexFailed;
  const auto factory = gFactory.load();
  status_ = factory ? factory() : std::unique_ptr<OVIOX>(new (std::nothrow) OVTCPIPX());
  if (!status_) return kIoplexMemFull;
  const int32_t r = status_->Initialize(addressData_.node());
  if (r != 0) {
    Terminate();
    return r;
  }
  return kIoplexNoErr;
}

int32_t IoplexRLM::Terminate() {
  if (status_) {
    // The exchange makes sure a module already closed by Close is not closed again before it is
    // terminated.
    if (statusOpen_.exchange(false)) status_->Close(0);
    status_->Terminate();
    status_.reset();
  }
  bufferSize_ = 0;
  return kIoplexNoErr;
}

int32_t IoplexRLM::Open(void* self) noexcept {
  auto* r = static_cast<IoplexRLM*>(self);
  if (!r || !r->status_) return kIoplexFailed;
  return Guard([&]() -> int32_t {
    const int32_t code = r->status_->Open(&r->bufferSize_);
    if (code != 0) {
      // Close also ends a host connection that an earlier Write opened, so a failed Open leaves
      // neither side open.
      Close(self);
      return code;
    }
    r->statusOpen_ = true;
    return kIoplexNoErr;
  });
}

int32_t IoplexRLM::Read(void*, void*, uint32_t*, uint8_t*) noexcept { return kIoplexFailed; }

int32_t IoplexRLM::Write(void* self, const void* buffer, uint32_t* length, uint8_t) noexcept {
  auto* r = static_cast<IoplexRLM*>(self);
  if (!r) return kIoplexFailed;
  return Guard([&]() -> int32_t {
    int32_t opened = kIoplexFailed;  // what a Write without data answers
    if (!r->hostOpen_.load()) {
      // The host's LPR connection opens at the first Write; a failure is tried again next time.
      opened = r->host_.Open ? r->host_.Open(r->hostContext_) : kIoplexFailed;
      if (opened != 0) return opened;
      r->hostOpen_ = true;
    }
    // A first Write without data has opened the connection: it answers that open.
    if (!buffer || !length || !r->host_.Write) return opened;
    // The caller's last argument is dropped; the host is given 0 for it.
    return r->host_.Write(r->hostContext_, buffer, length, 0);
  });
}

int32_t IoplexRLM::Status(void* self, void* status256) noexcept {
  auto* r = static_cast<IoplexRLM*>(self);
  if (!r || !r->status_ || !r->statusOpen_.load() || !status256) return kIoplexFailed;
  return Guard([&]() -> int32_t { return r->status_->Status(status256); });
}

int32_t IoplexRLM::GetAttribute(void*, PlatRef, void*) noexcept { return kIoplexFailed; }

int32_t IoplexRLM::SetAttribute(void* self, PlatRef key, const void* value) noexcept {
  auto* r = static_cast<IoplexRLM*>(self);
  if (!r || !key) return kIoplexFailed;
  // MIB keys go to the status module and answer its code. Cancel keys go to the host, whose answer
  // is ignored. Other keys are accepted with no effect.
  return Guard([&]() -> int32_t {
    const std::string name = KeyText(key);
    const std::string prefix = kIoplexAttributePrefix;
    if (name == prefix + "MIB" || name == prefix + "MIBExpand" || name == prefix + "MIBExpandV2")
      return r->status_ ? r->status_->SetAttribute(key, value) : kIoplexFailed;
    // A cancel must reach a Write blocked in the host's module; a module that does not know
    // the key has nothing to end.
    if ((name == prefix + "KillIO" || name == prefix + "CancelRequest" || name == prefix + "CancelOpen") &&
        r->host_.SetAttribute)
      r->host_.SetAttribute(r->hostContext_, key, value);
    return kIoplexNoErr;
  });
}

int32_t IoplexRLM::Close(void* self) noexcept {
  auto* r = static_cast<IoplexRLM*>(self);
  if (!r) return kIoplexFailed;
  return Guard([&]() -> int32_t {
    if (r->statusOpen_.exchange(false) && r->status_) r->status_->Close(0);
    if (r->hostOpen_.exchange(false) && r->host_.Close) r->host_.Close(r->hostContext_);
    return kIoplexNoErr;
  });
}
