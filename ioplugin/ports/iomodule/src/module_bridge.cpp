// The built-in module table: the bridge from its C entries to the modules' operations,
// and the choice of module by native type.
#include "ioplex/address.h"
#include "ioplex/iomodule/iox.h"

namespace {

// The cast is unchecked: the pointer must be the OVIOX pointer that the module's Initialize entry
// gave out.
OVIOX* ModuleOf(void* module) { return static_cast<OVIOX*>(module); }

// No exception leaves a table entry.
template <typename F>
int32_t Guarded(int32_t onThrow, F f) noexcept {
  // Each entry passes its own failure code as onThrow, so an exception looks to the caller like an
  // ordinary failure of that operation.
  try {
    return f();
  } catch (...) {
    return onThrow;
  }
}

}  // namespace

extern "C" {

// The built-in table is not reference counted. This pair does nothing, and lets the adapter
// release a built-in table the same way as one from a plug-in.
int32_t dummyRetain(void*) noexcept { return 0; }
int32_t dummyRelease(void*) noexcept { return 0; }

int32_t OVIOXOpen(void* module, void*, uint32_t* bufferSize) noexcept {
  if (!module) return kIoplexModuleNotInitialized;
  return Guarded(kIoplexModuleOpenFailed, [&] { return ModuleOf(module)->Open(bufferSize); });
}

int32_t OVIOXRead(void* module, void* buffer, uint32_t* length, uint8_t*) noexcept {
  // The last argument of the entry is not passed on, and the caller's flag is left unwritten.
  if (!module) return kIoplexModuleReadFailed;
  return Guarded(kIoplexModuleReadFailed, [&] { return ModuleOf(module)->Read(buffer, length); });
}

int32_t OVIOXWrite(void* module, const void* buffer, uint32_t* length, uint8_t) noexcept {
  if (!module) return kIoplexModuleWriteFailed;
  return Guarded(kIoplexModuleWriteFailed, [&] { return ModuleOf(module)->Write(buffer, length); });
}

int32_t OVIOXStatus(void* module, void* status256) noexcept {
  if (!module) return kIoplexModuleStatusFailed;
  return Guarded(kIoplexModuleStatusFailed, [&] { return ModuleOf(module)->Status(status256); });
}

int32_t OVIOXGetAttribute(void* module, PlatRef key, void* slot) noexcept {
  if (!module) return kIoplexAttributeNotSupported;
  return Guarded(kIoplexAttributeNotSupported, [&] { return ModuleOf(module)->GetAttribute(key, slot); });
}

int32_t OVIOXSetAttribute(void* module, PlatRef key, const void* value) noexcept {
  if (!module) return kIoplexAttributeNotSupported;
  return Guarded(kIoplexAttributeNotSupported, [&] { return ModuleOf(module)->SetAttribute(key, value); });
}

int32_t OVIOXClose(void* module, uint8_t kill) noexcept {
  // Both the module's code and an exception are dropped: closing answers no error in every case.
  if (module) Guarded(0, [&] { return ModuleOf(module)->Close(kill); });
  return kIoplexNoErr;
}

// Takes the address of the caller's pointer so that it can be nulled; a second call with the same
// variable then does nothing.
int32_t OVIOXTerminate(void** module) noexcept {
  if (!module || !*module) return kIoplexNoErr;
  OVIOX* m = ModuleOf(*module);
  // Guarded absorbs an exception from Terminate, so the delete below still runs.
  Guarded(0, [&] { return m->Terminate(); });
  delete m;
  *module = nullptr;
  return kIoplexNoErr;
}

// Fills the entries common to the built-in modules, then picks Initialize by type. For an unknown
// type it answers kIoplexFailed with Initialize still null, so the table must not be used; the
// adapter then checks for the test type. retain and release are left for the caller to set.
int32_t OVSetIOMProcs(int32_t nativeType, IoplexIOModuleTable* table) noexcept {
  if (!table) return kIoplexFailed;
  *table = IoplexIOModuleTable{};
  table->Open = OVIOXOpen;
  table->Read = OVIOXRead;
  table->Write = OVIOXWrite;
  table->Status = OVIOXStatus;
  table->GetAttribute = OVIOXGetAttribute;
  table->SetAttribute = OVIOXSetAttribute;
  table->Close = OVIOXClose;
  table->Terminate = OVIOXTerminate;
  switch (nativeType) {
    case kIoplexNativeUSB:
      table->Initialize = USBIOXInitialize;
      return kIoplexNoErr;
    case kIoplexNativeFireWire:
      table->Initialize = FWIOXInitialize;
      return kIoplexNoErr;
    case kIoplexNativeAppleTalk:
      table->Initialize = PAPIOXInitialize;
      return kIoplexNoErr;
    // These types share one module; the native type is not passed on, so TCPIPIOXInitialize has
    // only the address data to go by.
    case kIoplexNativeTCPIP:
    case kIoplexNativeTCPIP2:
    case kIoplexNativeBonjourLPR:
    case kIoplexNativeLPD:
    case kIoplexNativeIPP:
    case kIoplexNativeSocket:
    case kIoplexNativeUSBSharing:
    case kIoplexNativeTCPIP3:
    case kIoplexNativeBonjourRaw:
    case kIoplexNativeBonjourIPP:
    case kIoplexNativeKXPC:
      table->Initialize = TCPIPIOXInitialize;
      return kIoplexNoErr;
    default:
      return kIoplexFailed;
  }
}

}  // extern "C"
