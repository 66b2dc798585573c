// The built-in USB I/O module over OVUSBPort.
#include "ioplex/iomodule/usb_iox.h"

#include <algorithm>
#include <new>

#include "ioplex/address.h"
#include "ioplex/io_procs.h"
#include "plat/log.h"

namespace {

constexpr const char* kModuleName = "USB I/O module";

// Keys this module answers: the prefixed ones and the three bare USB keys.
#define OV_KEY(name) kIoplexAttributePrefix name

}  // namespace

OVUSBX::OVUSBX(std::function<std::unique_ptr<OVUSBPort>()> makePort) : makePort_(std::move(makePort)) {}

OVUSBX::~OVUSBX() { Terminate(); }

std::shared_ptr<OVUSBX::State> OVUSBX::Current() const {
  std::lock_guard lk(stateMutex_);
  return state_;
}

int32_t OVUSBX::Initialize(PlatRef addressData) {
  Terminate();
  try {
    if (PlatGetKind(addressData) != kPlatKindData) return kIoplexMemFull;
    const IoplexAddress address = IoplexAddressCreateFromDataRef(plat::Value::share(addressData));
    plat::Value product = IoplexAddressCopyValue(address, "Product");
    if (product.kind() != plat::ValueKind::String) {
      Terminate();
      return kIoplexMemFull;
    }
    auto state = std::make_shared<State>();
    state->port = makePort_ ? makePort_() : std::make_unique<OVUSBPort>();
    if (!state->port) {
      Terminate();
      return kIoplexMemFull;
    }
    product_ = std::move(product);
    target_ = IoplexAddressCopyValue(address, "Target");
    std::lock_guard lk(stateMutex_);
    state_ = std::move(state);
    return kIoplexNoErr;
  } catch (...) {
    Terminate();
    return kIoplexMemFull;
  }
}

int32_t OVUSBX::Terminate() {
  std::shared_ptr<State> state = TakeState(stateMutex_, state_, kModuleName);
  state.reset();
  product_ = {};
  target_ = {};
  return kIoplexNoErr;
}

int32_t OVUSBX::Open(uint32_t* bufferSize) {
  const auto s = Current();
  if (!s || !s->port) return kIoplexFailed;
  if (!ReadyForOpen(*s, kModuleName)) return kIoplexModuleOpenFailed;
  s->killMark = false;
  if (s->port->Open(product_, target_) != 0) return kIoplexModuleOpenFailed;
  s->opened = true;
  if (bufferSize) *bufferSize = kBufferSize;
  return kIoplexNoErr;
}

int32_t OVUSBX::Close(uint8_t kill) {
  const auto s = Current();
  if (!s || !s->port) return kIoplexModuleClosedWithoutPort;
  return CloseSequence(
      *s, kBusyPollMs, kModuleName,
      [&] {
        if (LatchFailureForClose(*s, kill != 0 || s->killMark.load())) s->port->Abort(0);
      },
      [&] { s->port->Close(); });
}

int32_t OVUSBX::Write(const void* buffer, uint32_t* length) {
  const auto s = Current();
  if (!s || !s->port || !length) return kIoplexModuleWriteFailed;
  std::lock_guard lock(s->writeMutex);
  BusyScope busy(*s, s->writeBusy);
  if (!busy.ok()) return kIoplexModuleWriteFailed;
  const PieceWrite w =
      WriteInPieces(buffer, *length, kPieceSize, [&](const uint8_t* bytes, long* n) { return s->port->Write(bytes, n); });
  if (w.result == 0) return kIoplexNoErr;
  s->error = kIoplexModuleWriteFailed;
  *length = w.before;  // what went out before the failed piece
  return kIoplexModuleWriteFailed;
}

int32_t OVUSBX::Read(void* buffer, uint32_t* length) {
  const auto s = Current();
  if (!s || !s->port || !length) return kIoplexModuleReadFailed;
  BusyScope busy(*s, s->readBusy);
  if (!busy.ok()) return kIoplexModuleReadFailed;
  long n = static_cast<long>(*length);
  if (s->port->ReadAvailable(buffer, &n, kReadWaitMs) != 0) {
    s->error = kIoplexModuleReadFailed;
    *length = 0;
    return kIoplexModuleReadFailed;
  }
  *length = static_cast<uint32_t>(std::clamp<long>(n, 0, *length));
  return kIoplexNoErr;
}

// The USB module has no status channel of its own: the handlers read status replies.
int32_t OVUSBX::Status(void* status256) {
  const auto s = Current();
  if (!s || !s->port || s->error.load() != 0) return kIoplexModuleStatusFailed;
  s->statusBusy = true;
  if (status256) *static_cast<PlatRef*>(status256) = nullptr;
  s->statusBusy = false;
  return kIoplexNoErr;
}

int32_t OVUSBX::GetAttribute(PlatRef key, void* slot) {
  const std::string name = KeyName(key);
  if (name.empty()) return kIoplexAttributeNotSupported;
  if (name == OV_KEY("ConnectionType")) {
    if (!slot) return kIoplexParamErr;
    *static_cast<PlatRef*>(slot) = PlatStringCreateWithUTF8(kIoplexConnectionTypeUSB);
    return kIoplexNoErr;
  }
  const auto s = Current();
  if (!s || !s->port) return kIoplexAttributeNotSupported;
  OVUSBPort& port = *s->port;
  const bool known = name == OV_KEY("IOMInfo") || name == OV_KEY("GetDeviceID") ||
                     name == OV_KEY("GetKXD4DDSSize") || name == OV_KEY("GetLocationID") ||
                     name == "USBIOMGetDeviceID" || name == "USBIOMGetCentronicsStatus";
  if (!known) return kIoplexAttributeNotSupported;
  if (!slot) return kIoplexParamErr;
  if (name == OV_KEY("IOMInfo")) return port.GetInfo(static_cast<_IOMInfo*>(slot));
  if (name == OV_KEY("GetDeviceID")) {
    auto* request = static_cast<IoplexDeviceIDRequest*>(slot);
    return port.GetDeviceID(request->buffer, &request->length);
  }
  if (name == OV_KEY("GetKXD4DDSSize")) {
    *static_cast<uint32_t*>(slot) = port.GetKXD4DDSSize();
    return kIoplexNoErr;
  }
  if (name == OV_KEY("GetLocationID")) return port.GetLocationID(static_cast<uint32_t*>(slot));
  if (name == "USBIOMGetDeviceID") {
    plat::Value id;
    const int32_t r = port.CreateDeviceID(&id);
    *static_cast<PlatRef*>(slot) = r == 0 ? PlatRetain(id.node()) : nullptr;
    return r;
  }
  return port.SendGetCentoroStatusCommand(static_cast<unsigned char*>(slot));
}

int32_t OVUSBX::SetAttribute(PlatRef key, const void* value) {
  const std::string name = KeyName(key);
  const auto s = Current();
  if (name.empty() || !s || !s->port) return kIoplexAttributeNotSupported;
  OVUSBPort& port = *s->port;
  int32_t n = 0;
  if (name == OV_KEY("KillIO")) {
    s->killMark = true;  // before the abort: the Close that follows must abort again
    return port.Abort(0);
  }
  if (name == "USBIOMSoftReset") return port.SendSoftResetCommand();
  if (name == OV_KEY("USB D4Reset")) {
    port.AvoidSoftReset();
    return kIoplexNoErr;
  }
  if (name == OV_KEY("SetArbitrationTimeout"))
    return Int32Of(value, &n) ? port.SetArbitrationTimeout(n) : kIoplexAttributeNotSupported;
  if (name == OV_KEY("SetSearchUSBTimeout"))
    return Int32Of(value, &n) ? port.SetSearchIOObjectTimeout(n) : kIoplexAttributeNotSupported;
  if (name == OV_KEY("ArbitrationControl")) {
    port.AvoidExclusiveOpenRetry();
    return kIoplexNoErr;
  }
  if (name == OV_KEY("CancelOpen")) {
    port.CancelExclusiveOpen();
    return kIoplexNoErr;
  }
  if (name == OV_KEY("AppendDelayTimeoutV1") || name == OV_KEY("SetIoplexPath")) return kIoplexNoErr;
  return kIoplexAttributeNotSupported;
}
