// The built-in FireWire I/O module over OVFWPort.
#include "ioplex/iomodule/fw_iox.h"

#include <cstdlib>
#include <new>

#include "ioplex/address.h"
#include "ioplex/io_procs.h"
#include "plat/log.h"

namespace {

constexpr const char* kModuleName = "FireWire I/O module";
constexpr const char* kConnectionTypeFireWire = "ORVEK FireWire";
#define OV_KEY(name) kIoplexAttributePrefix name

// "FireWire Type2" carries its value as hexadecimal digits; no value reads as 0.
uint32_t HexValueOf(const void* value) {
  PlatRef ref = static_cast<PlatRef>(const_cast<void*>(value));
  if (!value || PlatGetKind(ref) != kPlatKindString) return 0;
  const char* text = PlatStringGetUTF8Ptr(ref);
  return text ? static_cast<uint32_t>(std::strtoul(text, nullptr, 16)) : 0;
}

}  // namespace

OVFWX::OVFWX(std::function<std::unique_ptr<OVFWPort>()> makePort) : makePort_(std::move(makePort)) {}

OVFWX::~OVFWX() { Terminate(); }

std::shared_ptr<OVFWX::State> OVFWX::Current() const {
  std::lock_guard lk(stateMutex_);
  return state_;
}

int32_t OVFWX::Initialize(PlatRef addressData) {
  Terminate();
  try {
    if (PlatGetKind(addressData) != kPlatKindData) return kIoplexMemFull;
    const IoplexAddress address = IoplexAddressCreateFromDataRef(plat::Value::share(addressData));
    plat::Value target = IoplexAddressCopyValue(address, "Target");
    if (target.kind() != plat::ValueKind::Integer) return kIoplexMemFull;
    auto state = std::make_shared<State>();
    state->port = makePort_ ? makePort_() : std::make_unique<OVFWPort>();
    if (!state->port) return kIoplexMemFull;
    if (const int32_t r = state->port->Initialize(target); r != 0) {
      state->port->Terminate();
      return r;
    }
    state->initialized = true;
    target_ = std::move(target);
    std::lock_guard lk(stateMutex_);
    state_ = std::move(state);
    return kIoplexNoErr;
  } catch (...) {
    Terminate();
    return kIoplexMemFull;
  }
}

int32_t OVFWX::Terminate() {
  std::shared_ptr<State> state = TakeState(stateMutex_, state_, kModuleName);
  // Only when no call is inside: one that never left keeps the port alive with the state.
  if (state && state->initialized && !state->AnyBusy()) state->port->Terminate();
  state.reset();
  target_ = {};
  return kIoplexNoErr;
}

int32_t OVFWX::Open(uint32_t* bufferSize) {
  const auto s = Current();
  if (!s || !s->port || !s->initialized) return kIoplexFailed;
  if (!ReadyForOpen(*s, kModuleName)) return kIoplexModuleOpenFailed;
  if (s->port->Open() != 0) return kIoplexModuleOpenFailed;
  s->opened = true;
  if (bufferSize) *bufferSize = kBufferSize;
  return kIoplexNoErr;
}

int32_t OVFWX::Close(uint8_t kill) {
  const auto s = Current();
  if (!s || !s->port) return kIoplexNoErr;
  // A call blocked in the port is ended by its cancel before the port closes under it.
  return CloseSequence(
      *s, kBusyPollMs, kModuleName,
      [&] {
        if (s->AnyBusy()) s->port->Cancel();
      },
      [&] { s->port->Close(kill); });
}

int32_t OVFWX::Write(const void* buffer, uint32_t* length) {
  const auto s = Current();
  if (!s || !s->port || !length || *length > kBufferSize) return kIoplexModuleWriteFailed;
  std::lock_guard lock(s->writeMutex);
  BusyScope busy(*s, s->writeBusy);
  if (!busy.ok()) return kIoplexModuleWriteFailed;
  long n = static_cast<long>(*length);
  if (s->port->Write(const_cast<void*>(buffer), &n) != 0) return kIoplexModuleWriteFailed;
  // A PPDT receive frame comes back through Write: its length is what arrived.
  if (n >= 0 && static_cast<uint32_t>(n) < *length) *length = static_cast<uint32_t>(n);
  return kIoplexNoErr;
}

int32_t OVFWX::Read(void* buffer, uint32_t* length) {
  const auto s = Current();
  if (!s || !s->port || !length) return kIoplexModuleReadFailed;
  BusyScope busy(*s, s->readBusy);
  if (!busy.ok()) return kIoplexModuleReadFailed;
  long n = static_cast<long>(*length);
  if (s->port->Read(buffer, &n) != 0) return kIoplexModuleReadFailed;
  *length = n < 0 ? 0 : static_cast<uint32_t>(std::min<long>(n, *length));
  return kIoplexNoErr;
}

int32_t OVFWX::Status(void* status256) {
  const auto s = Current();
  if (!s || !s->port || !status256) return kIoplexModuleStatusFailed;
  BusyScope busy(*s, s->statusBusy);
  if (!busy.ok()) return kIoplexModuleStatusFailed;
  return s->port->Status(static_cast<char*>(status256));
}

int32_t OVFWX::GetAttribute(PlatRef key, void* slot) {
  const std::string name = KeyName(key);
  if (name.empty()) return kIoplexAttributeNotSupported;
  if (name == OV_KEY("ConnectionType")) {
    if (!slot) return kIoplexParamErr;
    *static_cast<PlatRef*>(slot) = PlatStringCreateWithUTF8(kConnectionTypeFireWire);
    return kIoplexNoErr;
  }
  const auto s = Current();
  if (!s || !s->port) return kIoplexAttributeNotSupported;
  if (name == OV_KEY("IOMInfo")) {
    if (!slot) return kIoplexParamErr;
    return s->port->GetInfo(static_cast<_IOMInfo*>(slot));
  }
  if (name == OV_KEY("GetDeviceID")) {
    if (!slot) return kIoplexParamErr;
    auto* request = static_cast<IoplexDeviceIDRequest*>(slot);
    return s->port->GetDeviceID(request->buffer, &request->length);
  }
  return kIoplexAttributeNotSupported;
}

int32_t OVFWX::SetAttribute(PlatRef key, const void* value) {
  const std::string name = KeyName(key);
  const auto s = Current();
  if (name.empty() || !s || !s->port) return kIoplexAttributeNotSupported;
  OVFWPort& port = *s->port;
  int32_t n = 0;
  if (name == OV_KEY("KillIO")) return port.Cancel();
  if (name == OV_KEY("SetArbitrationTimeout"))
    return Int32Of(value, &n) ? port.SetArbitrationTimeout(n) : kIoplexAttributeNotSupported;
  if (name == OV_KEY("CancelOpen")) {
    port.CancelOpen();
    return kIoplexNoErr;
  }
  if (name == OV_KEY("ForceUniD")) return port.ForceUniD();
  if (name == OV_KEY("FireWire Type2")) return port.SetOperateMode(1, HexValueOf(value));
  if (name == OV_KEY("Quick Terminate")) {
    port.SetQuickTerminate();
    return kIoplexNoErr;
  }
  if (name == OV_KEY("AppendDelayTimeoutV1") || name == OV_KEY("SetIoplexPath")) return kIoplexNoErr;
  return kIoplexAttributeNotSupported;
}

extern "C" int32_t FWIOXInitialize(PlatRef addressData, void** moduleOut) noexcept {
  if (!moduleOut) return kIoplexModuleOpenFailed;
  *moduleOut = nullptr;
  auto* m = new (std::nothrow) OVFWX();
  if (!m) return kIoplexModuleOpenFailed;
  int32_t r = kIoplexMemFull;
  try {
    r = m->Initialize(addressData);
  } catch (...) {
  }
  if (r != 0) {
    delete m;
    return kIoplexModuleOpenFailed;
  }
  *moduleOut = m;
  return kIoplexNoErr;
}
