// The built-in TCP/IP I/O module over OVTCPIPPort.
#include "ioplex/iomodule/tcpip_iox.h"

#include <algorithm>
#include <new>

#include "ioplex/address.h"
#include "ioplex/io_procs.h"
#include "plat/log.h"

namespace {
constexpr const char* kModuleName = "TCP/IP I/O module";
#define OV_KEY(name) kIoplexAttributePrefix name
}  // namespace

OVTCPIPX::OVTCPIPX(std::function<std::unique_ptr<OVTCPIPPort>()> makePort) : makePort_(std::move(makePort)) {}

OVTCPIPX::~OVTCPIPX() { Terminate(); }

std::shared_ptr<OVTCPIPX::State> OVTCPIPX::Current() const {
  std::lock_guard lk(stateMutex_);
  return state_;
}

int32_t OVTCPIPX::Initialize(PlatRef addressData) {
  Terminate();
  try {
    if (PlatGetKind(addressData) != kPlatKindData) return kIoplexMemFull;
    IoplexAddress address = IoplexAddressCreateFromDataRef(plat::Value::share(addressData));
    if (address.kind() != plat::ValueKind::Dictionary) return kIoplexMemFull;
    auto state = std::make_shared<State>();
    state->port = makePort_ ? makePort_() : std::unique_ptr<OVTCPIPPort>(new (std::nothrow) OVTCPIPPort());
    if (!state->port) return kIoplexMemFull;
    address_ = std::move(address);
    std::lock_guard lk(stateMutex_);
    state_ = std::move(state);
    return kIoplexNoErr;
  } catch (...) {
    Terminate();
    return kIoplexMemFull;
  }
}

int32_t OVTCPIPX::Terminate() {
  std::shared_ptr<State> state = TakeState(stateMutex_, state_, kModuleName);
  state.reset();
  address_ = {};
  return kIoplexNoErr;
}

int32_t OVTCPIPX::Open(uint32_t* bufferSize) {
  const auto s = Current();
  if (!s || !s->port) return kIoplexFailed;
  if (!ReadyForOpen(*s, kModuleName)) return kIoplexModuleOpenFailed;
  if (s->port->Open(address_) != 0) return kIoplexModuleOpenFailed;
  s->opened = true;
  if (bufferSize) *bufferSize = kBufferSize;
  return kIoplexNoErr;
}

int32_t OVTCPIPX::Close(uint8_t kill) {
  const auto s = Current();
  if (!s || !s->port) return kIoplexModuleClosedWithoutPort;
  return CloseSequence(
      *s, kBusyPollMs, kModuleName,
      [&] {
        if (LatchFailureForClose(*s, kill != 0)) s->port->Abort();
      },
      [&] { s->port->Close(); });
}

int32_t OVTCPIPX::Write(const void* buffer, uint32_t* length) {
  const auto s = Current();
  if (!s || !s->port || !length) return kIoplexModuleWriteFailed;
  std::lock_guard lock(s->writeMutex);
  BusyScope busy(*s, s->writeBusy);
  if (!busy.ok()) return kIoplexModuleWriteFailed;
  const PieceWrite w =
      WriteInPieces(buffer, *length, kPieceSize, [&](const uint8_t* bytes, long* n) { return s->port->Write(bytes, n); });
  if (w.result != 0) s->error = w.result;
  return w.result;
}

int32_t OVTCPIPX::Read(void* buffer, uint32_t* length) {
  const auto s = Current();
  if (!s || !s->port || !length) return kIoplexModuleReadFailed;
  BusyScope busy(*s, s->readBusy);
  if (!busy.ok()) return kIoplexModuleReadFailed;
  long n = static_cast<long>(*length);
  if (s->port->Read(buffer, &n) != 0) {
    s->error = kIoplexModuleReadFailed;
    *length = 0;
    return kIoplexModuleReadFailed;
  }
  *length = static_cast<uint32_t>(std::clamp<long>(n, 0, *length));
  return kIoplexNoErr;
}

int32_t OVTCPIPX::Status(void* status256) {
  const auto s = Current();
  if (!status256 || !s || !s->port || s->error.load() != 0) return kIoplexModuleStatusFailed;
  s->statusBusy = true;
  const int32_t r = s->port->Status(static_cast<char*>(status256));
  s->statusBusy = false;
  return r;
}

int32_t OVTCPIPX::GetAttribute(PlatRef key, void* slot) {
  const std::string name = KeyName(key);
  if (name.empty()) return kIoplexAttributeNotSupported;
  if (name == OV_KEY("ConnectionType")) {
    if (!slot) return kIoplexParamErr;
    *static_cast<PlatRef*>(slot) = PlatStringCreateWithUTF8(kIoplexConnectionTypeTCPIP);
    return kIoplexNoErr;
  }
  const auto s = Current();
  if (!s || !s->port) return kIoplexAttributeNotSupported;
  OVTCPIPPort& port = *s->port;
  if (name == OV_KEY("IOMInfo")) return slot ? port.GetInfo(static_cast<_IOMInfo*>(slot)) : kIoplexParamErr;
  if (name == OV_KEY("GetDeviceID")) {
    if (!slot) return kIoplexParamErr;
    auto* request = static_cast<IoplexDeviceIDRequest*>(slot);
    return port.GetDeviceID(request->buffer, &request->length);
  }
  if (name == OV_KEY("GetSNMPRequestID")) return port.GetSNMPRequestID(static_cast<int*>(slot));
  return kIoplexAttributeNotSupported;
}

int32_t OVTCPIPX::SetAttribute(PlatRef key, const void* value) {
  const std::string name = KeyName(key);
  const auto s = Current();
  if (name.empty() || !s || !s->port) return kIoplexAttributeNotSupported;
  OVTCPIPPort& port = *s->port;
  int32_t n = 0;
  auto* param = static_cast<IoplexXPrnIOCTLKey_MIBExpandParam*>(const_cast<void*>(value));
  if (name == OV_KEY("KillIO")) return port.Abort();
  if (name == "USBIOMSoftReset") return port.SoftReset();
  if (name == OV_KEY("USB D4Reset") || name == OV_KEY("ArbitrationControl")) return kIoplexNoErr;
  if (name == OV_KEY("SetArbitrationTimeout"))
    return Int32Of(value, &n) ? port.SetArbitrationTimeout(n) : kIoplexAttributeNotSupported;
  if (name == OV_KEY("AppendDelayTimeoutV1"))
    return Int32Of(value, &n) ? port.SetAppendDelayTimeout(n) : kIoplexAttributeNotSupported;
  if (name == OV_KEY("SetResolvedNativeType"))
    return Int32Of(value, &n) ? port.SetResolvedNativeType(n) : kIoplexAttributeNotSupported;
  if (name == OV_KEY("CancelRequest")) return port.CancelRequest();
  if (name == OV_KEY("CancelOpen")) return port.CancelOpen();
  if (name == OV_KEY("ForceUniD")) return port.ForceUniD();
  if (name == OV_KEY("SetIoplexPath")) return port.SetIoplexPath(static_cast<const char*>(value));
  if (name == OV_KEY("MIB")) return port.MIB(static_cast<ControlElement*>(const_cast<void*>(value)));
  if (name == OV_KEY("MIBExpand")) return port.MIBExpand(param);
  if (name == OV_KEY("MIBExpandV2")) return port.MIBExpandV2(param);
  if (name == OV_KEY("MIBImmediate")) return port.MIBImmediate(param);
  if (name == OV_KEY("TCPIP Port Close")) return port.PortClose(0);
  if (name == OV_KEY("TCPIPPortCloseType2")) {
    const auto wait = reinterpret_cast<intptr_t>(value);
    return wait < 0 ? kIoplexNoErr : port.PortClose(static_cast<long>(wait));
  }
  return kIoplexAttributeNotSupported;
}

extern "C" int32_t TCPIPIOXInitialize(PlatRef addressData, void** moduleOut) noexcept {
  if (!moduleOut) return kIoplexModuleOpenFailed;
  *moduleOut = nullptr;
  try {
    auto* module = new (std::nothrow) OVTCPIPX();
    if (!module) return kIoplexModuleOpenFailed;
    if (module->Initialize(addressData) != 0) {
      delete module;
      return kIoplexModuleOpenFailed;
    }
    *moduleOut = static_cast<OVIOX*>(module);
    return kIoplexNoErr;
  } catch (...) {
    return kIoplexModuleOpenFailed;
  }
}
