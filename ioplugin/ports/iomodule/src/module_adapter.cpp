// The I/O module adapter: the link manager's procs entries served from an I/O module.
#include "ioplex/iomodule/module_adapter.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>

#include "ioplex/address.h"
#include "ioplex/build_traits.h"
#include "ioplex/iomodule/iox.h"
#include "ioplex/xplugin.h"
#include "plat/log.h"
#include "plat/system.h"

namespace {

// Guards PathSetting for both path functions. Being a local static, it is built on first use, so
// it is ready even for callers that run during static initialization.
std::mutex& PathMutex() {
  static std::mutex m;
  return m;
}
std::string& PathSetting() {
  static std::string path;
  return path;
}

IoplexALM* From(void* self) { return static_cast<IoplexALM*>(self); }

template <typename F>
int32_t Guarded(F f) noexcept {
  try {
    return f();
  } catch (...) {
    return kIoplexFailed;
  }
}

// A module table is called only when every entry the adapter uses is there.
bool Complete(const IoplexIOModuleTable* t) {
  // retain is not asked for, because the adapter does not call it.
  return t && t->release && t->Initialize && t->Open && t->Read && t->Write && t->Status && t->GetAttribute &&
         t->SetAttribute && t->Close && t->Terminate;
}

}  // namespace

// An empty setting stands for the default path, so passing an empty string to
// OVSetTestIOModulePath restores it.
std::string OVTestIOModulePath() {
  std::lock_guard lk(PathMutex());
  return PathSetting().empty() ? plat::resolvePath(kIoplexTestModulePath) : PathSetting();
}

void OVSetTestIOModulePath(std::string path) {
  std::lock_guard lk(PathMutex());
  PathSetting() = std::move(path);
}

// The entries go into procs before the address is looked at. With an unusable address they stay
// installed, but module_ stays null, so they answer kIoplexFailed, except Close, which answers no
// error.
IoplexALM::IoplexALM(PlatRef addressData, Dep_PMIOProcs* procs, const char* modulePath) {
  if (procs) {
    procs->Open = Open;
    procs->Read = Read;
    procs->Write = Write;
    procs->Status = Status;
    procs->GetAttribute = GetAttribute;
    procs->SetAttribute = SetAttributeEntry;
    procs->Close = Close;
  }
  // The 32-bit build's modules take no path.
  if (kIoplexSendsModulePath && modulePath && *modulePath && std::strlen(modulePath) <= kModulePathMax)
    modulePath_ = modulePath;
  if (PlatGetKind(addressData) != kPlatKindData) return;
  addressData_ = plat::Value::data(plat::Value::share(addressData).bytes());
  const int32_t type = IoplexAddressGetNativeType(IoplexAddressCreateFromDataRef(addressData_));
  if (OVSetIOMProcs(type, &builtInTable_) == 0) {
    // These two must be set after OVSetIOMProcs, which clears the whole table first.
    // TerminateLocked calls release without testing it, so a null entry there would crash.
    builtInTable_.retain = dummyRetain;
    builtInTable_.release = dummyRelease;
    builtInTablePointer_ = &builtInTable_;
  } else if (type == kIoplexNativeTest) {
    testPlugInPath_ = OVTestIOModulePath();
    factoryType_ = kIoplexTestModuleFactoryType;
  } else {
    addressData_ = {};  // no module serves this address: Initialize fails
  }
}

IoplexALM::~IoplexALM() {
  // Terminate has to run before the address is cleared: TerminateLocked returns at once when
  // addressData_ is null and would leave the module and the plug-in behind.
  Terminate();
  addressData_ = {};
}

// On failure plugIn_ may stay set; Initialize then calls TerminateLocked, which deletes it. table_
// is set only after the table has passed Complete, so cleanup does not release an incomplete table
// a second time.
int32_t IoplexALM::LoadTestPlugIn() {
  if (testPlugInPath_.empty() || testPlugInPath_[0] != '/') {
    plat::logError("I/O module adapter: the test module plug-in path is not absolute: " + testPlugInPath_);
    return kIoplexFailed;
  }
  plugIn_ = new (std::nothrow) XPlugin(testPlugInPath_.c_str(), factoryType_.c_str());
  if (!plugIn_) return kIoplexFailed;
  auto** iface = static_cast<IoplexIOModuleTable**>(plugIn_->GetInterface(kIoplexIOModuleInterfaceID));
  if (!iface) {
    plat::logError("I/O module adapter: no module interface in " + testPlugInPath_);
    return kIoplexFailed;
  }
  if (!Complete(*iface)) {
    // Without its release entry the reference cannot be given back: it stays with the plug-in.
    if (*iface && (*iface)->release) (*iface)->release(iface);
    plat::logError("I/O module adapter: the module table of " + testPlugInPath_ + " lacks entries");
    return kIoplexFailed;
  }
  table_ = iface;
  return kIoplexNoErr;
}

int32_t IoplexALM::Initialize() {
  // Initialize and Terminate take this lock alone, while the calls into the module share it. A
  // module is therefore not replaced or freed under a running call, and a call that blocks holds
  // up both.
  std::unique_lock lock(moduleMutex_);
  TerminateLocked();  // a second Initialize starts over rather than leaking the first module
  // With a size of 0, DoRead refuses every read of one byte or more until Open has filled in the
  // module's size.
  bufferSize_ = 0;
  abort_ = false;
  opened_ = false;
  if (addressData_.isNull()) return kIoplexFailed;
  if (!testPlugInPath_.empty()) {
    if (LoadTestPlugIn() != 0) {
      TerminateLocked();
      return kIoplexFailed;
    }
  } else if (builtInTablePointer_) {
    // A plug-in hands out a pointer to a table pointer; builtInTablePointer_ gives the built-in
    // table the same shape, so Table() serves both.
    table_ = &builtInTablePointer_;
  } else {
    return kIoplexFailed;
  }
  const int32_t r = Table()->Initialize(addressData_.node(), &module_);
  if (r != 0) {
    // Whatever a failed Initialize left in module_ is dropped, so that TerminateLocked does not
    // pass it to the module's Terminate.
    module_ = nullptr;
    TerminateLocked();
    return r;
  }
  // Success without a module counts as a failure, since the other calls take a null module_ to
  // mean not initialized.
  if (!module_) {
    TerminateLocked();
    return kIoplexFailed;
  }
  if (!modulePath_.empty()) {
    PlatRef key = PlatStringCreateWithUTF8(kIoplexAttributePrefix "SetIoplexPath");
    // The value is a plain C string, not a PlatRef as for other keys. The answer is ignored, so a
    // module that does not know the key still initializes.
    Table()->SetAttribute(module_, key, modulePath_.c_str());
    PlatRelease(key);
  }
  return kIoplexNoErr;
}

int32_t IoplexALM::Terminate() {
  std::unique_lock lock(moduleMutex_);
  return TerminateLocked();
}

// The caller must hold moduleMutex_ exclusively. The order matters: the module is terminated
// through the table, then the table is released, and the plug-in that supplied both goes last.
int32_t IoplexALM::TerminateLocked() {
  if (addressData_.isNull()) return kIoplexNoErr;
  if (const IoplexIOModuleTable* t = Table()) {
    if (module_) t->Terminate(&module_);
    module_ = nullptr;
    t->release(table_);
  }
  table_ = nullptr;
  delete plugIn_;
  plugIn_ = nullptr;
  opened_ = false;
  return kIoplexNoErr;
}

// Only leaves a mark, which DoClose passes on as the kill argument; it does not interrupt a call
// already running. Initialize and DoOpen clear it.
int32_t IoplexALM::SetAbort() {
  std::shared_lock lock(moduleMutex_);
  if (module_) abort_ = true;
  return kIoplexNoErr;
}

int32_t IoplexALM::SetAttribute(PlatRef key, const void* value) {
  std::shared_lock lock(moduleMutex_);
  if (!module_) return kIoplexFailed;
  return Table()->SetAttribute(module_, key, value);
}

int32_t IoplexALM::DoOpen() {
  std::shared_lock lock(moduleMutex_);
  if (!module_) return kIoplexFailed;
  // An abort asked for before this Open must not turn its later Close into a killing one.
  abort_ = false;
  // Set before the call, so DoClose still reaches the module when its Open fails.
  opened_ = true;
  return Table()->Open(module_, nullptr, &bufferSize_);
}

int32_t IoplexALM::DoRead(void* buffer, uint32_t* length, uint8_t* flag) {
  std::shared_lock lock(moduleMutex_);
  // The size given by Open is the largest read allowed: with 65536, a request for 65537 bytes
  // fails without reaching the module.
  if (!module_ || !buffer || !length || *length > bufferSize_) return kIoplexFailed;
  return Table()->Read(module_, buffer, length, flag);
}

// The buffer goes out in pieces of the module's buffer size. Each piece advances by what
// the module took, so a short count is offered again; a piece that moves nothing without
// an error fails the write rather than spinning.
int32_t IoplexALM::DoWrite(const void* buffer, uint32_t* length, uint8_t flag) {
  // With 150000 bytes and a buffer size of 65536, the pieces are 65536, 65536 and 18928. If the
  // module takes only 60000 of the second, done is 125536 and the next piece offers the remaining
  // 24464. A length of 0 skips the loop and answers no error.
  std::shared_lock lock(moduleMutex_);
  if (!module_ || !buffer || !length) return kIoplexFailed;
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  const uint32_t total = *length;
  uint32_t done = 0;
  int32_t r = kIoplexNoErr;
  *length = 0;
  while (done < total && r == kIoplexNoErr) {
    // A bufferSize_ of 0 makes an empty piece, which ends in the took-nothing failure below unless
    // the module reports its own error.
    const uint32_t piece = std::min(total - done, bufferSize_);
    uint32_t n = piece;
    r = Table()->Write(module_, bytes + done, &n, flag);
    // The cap keeps done from passing total, even if the module reports more than it was offered.
    done += std::min(n, piece);
    if (r == kIoplexNoErr && n == 0) {
      plat::logError("I/O module adapter: the module took nothing and reported no error");
      r = kIoplexFailed;
    }
  }
  *length = done;
  return r;
}

int32_t IoplexALM::DoClose() {
  std::shared_lock lock(moduleMutex_);
  // opened_ limits this to one module Close for each DoOpen; a further call answers no error
  // without reaching the module.
  if (module_ && opened_.load()) {
    Table()->Close(module_, abort_.load() ? 1 : 0);
    opened_ = false;
  }
  return kIoplexNoErr;
}

int32_t IoplexALM::Open(void* self) noexcept {
  return Guarded([&]() -> int32_t { return From(self) ? From(self)->DoOpen() : kIoplexFailed; });
}

int32_t IoplexALM::Read(void* self, void* buffer, uint32_t* length, uint8_t* flag) noexcept {
  return Guarded([&]() -> int32_t { return From(self) ? From(self)->DoRead(buffer, length, flag) : kIoplexFailed; });
}

int32_t IoplexALM::Write(void* self, const void* buffer, uint32_t* length, uint8_t flag) noexcept {
  return Guarded([&]() -> int32_t { return From(self) ? From(self)->DoWrite(buffer, length, flag) : kIoplexFailed; });
}

int32_t IoplexALM::Status(void* self, void* status256) noexcept {
  return Guarded([&]() -> int32_t {
    IoplexALM* a = From(self);
    if (!a) return kIoplexFailed;
    std::shared_lock lock(a->moduleMutex_);
    if (!a->module_ || !status256) return kIoplexFailed;
    return a->Table()->Status(a->module_, status256);
  });
}

int32_t IoplexALM::GetAttribute(void* self, PlatRef key, void* slot) noexcept {
  return Guarded([&]() -> int32_t {
    IoplexALM* a = From(self);
    if (!a) return kIoplexFailed;
    std::shared_lock lock(a->moduleMutex_);
    if (!a->module_ || !key) return kIoplexFailed;
    return a->Table()->GetAttribute(a->module_, key, slot);
  });
}

int32_t IoplexALM::SetAttributeEntry(void* self, PlatRef key, const void* value) noexcept {
  return Guarded([&]() -> int32_t { return From(self) ? From(self)->SetAttribute(key, value) : kIoplexFailed; });
}

// Unlike the other entries, a null self is no error here: there is nothing to close.
int32_t IoplexALM::Close(void* self) noexcept {
  return Guarded([&]() -> int32_t { return From(self) ? From(self)->DoClose() : kIoplexNoErr; });
}
