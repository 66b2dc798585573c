// The built-in AppleTalk I/O module over OVPAPPort.
#include "ioplex/iomodule/pap_iox.h"

#include <algorithm>
#include <new>

#include "ioplex/address.h"
#include "ioplex/cf_helpers.h"
#include "ioplex/io_procs.h"
#include "plat/log.h"
#include "plat/text_encoding.h"

namespace {

constexpr const char* kModuleName = "AppleTalk I/O module";
constexpr const char* kConnectionType = "ORVEK AppleTalk";

#define OV_KEY(name) kIoplexAttributePrefix name

}  // namespace

OVPAPX::OVPAPX(std::function<std::unique_ptr<OVPAPPort>()> makePort) : makePort_(std::move(makePort)) {}

OVPAPX::~OVPAPX() { Terminate(); }

std::shared_ptr<OVPAPX::State> OVPAPX::Current() const {
  std::lock_guard lk(stateMutex_);
  return state_;
}

int32_t OVPAPX::Initialize(PlatRef addressData) {
  Terminate();
  try {
    if (PlatGetKind(addressData) != kPlatKindData) return kIoplexMemFull;
    const IoplexAddress address = IoplexAddressCreateFromDataRef(plat::Value::share(addressData));
    const plat::Value target = IoplexAddressCopyValue(address, "Target");
    const auto mac = plat::utf8ToMacRoman(target.str());
    if (target.kind() != plat::ValueKind::String || !mac || mac->empty() || mac->size() > kMaxTarget) {
      Terminate();
      return kIoplexMemFull;
    }
    auto state = std::make_shared<State>();
    state->port = makePort_ ? makePort_() : std::unique_ptr<OVPAPPort>(new (std::nothrow) OVPAPPort);
    if (!state->port) {
      Terminate();
      return kIoplexMemFull;
    }
    target_ = *mac;
    attributeBits_ = HexCFStringToUInt(IoplexAddressCopyValue(address, "Attribute"));
    std::lock_guard lk(stateMutex_);
    state_ = std::move(state);
    return kIoplexNoErr;
  } catch (...) {
    Terminate();
    return kIoplexMemFull;
  }
}

int32_t OVPAPX::Terminate() {
  std::shared_ptr<State> state = TakeState(stateMutex_, state_, kModuleName);
  state.reset();
  target_.clear();
  attributeBits_ = 0;
  return kIoplexNoErr;
}

int32_t OVPAPX::Open(uint32_t* bufferSize) {
  const auto s = Current();
  if (!s || !s->port) return kIoplexFailed;
  if (!ReadyForOpen(*s, kModuleName)) return kIoplexModuleOpenFailed;
  if (s->port->Open(target_.c_str(), attributeBits_) != 0) return kIoplexModuleOpenFailed;
  s->opened = true;
  if (bufferSize) *bufferSize = kBufferSize;
  return kIoplexNoErr;
}

int32_t OVPAPX::Close(uint8_t kill) {
  const auto s = Current();
  if (!s || !s->port) return kIoplexModuleClosedWithoutPort;
  return CloseSequence(
      *s, kBusyPollMs, kModuleName,
      [&] {
        if (LatchFailureForClose(*s, kill != 0)) s->port->Abort();
      },
      [&] { s->port->Close(); });
}

int32_t OVPAPX::Write(const void* buffer, uint32_t* length) {
  const auto s = Current();
  if (!s || !s->port || !length) return kIoplexModuleWriteFailed;
  std::lock_guard lock(s->writeMutex);
  BusyScope busy(*s, s->writeBusy);
  if (!busy.ok()) return kIoplexModuleWriteFailed;
  const PieceWrite w = WriteInPieces(buffer, *length, kPieceSize, [&](const uint8_t* bytes, long* n) {
    return s->port->Write(reinterpret_cast<const char*>(bytes), n);
  });
  if (w.result == 0) return kIoplexNoErr;
  s->error = w.result;
  *length = w.before + static_cast<uint32_t>(std::clamp<long>(w.pieceCount, 0, w.piece));
  return w.result;
}

int32_t OVPAPX::Read(void* buffer, uint32_t* length) {
  const auto s = Current();
  if (!s || !s->port || !length) return kIoplexModuleReadFailed;
  BusyScope busy(*s, s->readBusy);
  if (!busy.ok()) return kIoplexModuleReadFailed;
  long n = static_cast<long>(*length);
  if (s->port->Read(static_cast<char*>(buffer), &n) != 0) {
    s->error = kIoplexModuleReadFailed;
    *length = 0;
    return kIoplexModuleReadFailed;
  }
  *length = static_cast<uint32_t>(std::clamp<long>(n, 0, *length));
  return kIoplexNoErr;
}

int32_t OVPAPX::Status(void* status256) {
  const auto s = Current();
  if (!status256 || !s || !s->port || s->error.load() != 0) return kIoplexModuleStatusFailed;
  s->statusBusy = true;
  const int32_t r = s->closing.load() ? kIoplexModuleStatusFailed : s->port->Status(static_cast<char*>(status256));
  s->statusBusy = false;
  return r;
}

int32_t OVPAPX::GetAttribute(PlatRef key, void* slot) {
  const std::string name = KeyName(key);
  if (name.empty()) return kIoplexAttributeNotSupported;
  if (name == OV_KEY("ConnectionType")) {
    if (!slot) return kIoplexParamErr;
    *static_cast<PlatRef*>(slot) = PlatStringCreateWithUTF8(kConnectionType);
    return kIoplexNoErr;
  }
  const auto s = Current();
  if (!s || !s->port) return kIoplexAttributeNotSupported;
  OVPAPPort& port = *s->port;
  if (name != OV_KEY("IOMInfo") && name != OV_KEY("GetDeviceID") && name != OV_KEY("GetSNMPRequestID"))
    return kIoplexAttributeNotSupported;
  if (!slot) return kIoplexParamErr;
  if (name == OV_KEY("IOMInfo")) return port.GetInfo(static_cast<_IOMInfo*>(slot));
  if (name == OV_KEY("GetDeviceID")) {
    auto* request = static_cast<IoplexDeviceIDRequest*>(slot);
    return port.GetDeviceID(request->buffer, &request->length);
  }
  int id = 0;
  const int r = port.GetSNMPRequestID(&id);
  *static_cast<int32_t*>(slot) = id;
  return r;
}

int32_t OVPAPX::SetAttribute(PlatRef key, const void* value) {
  const std::string name = KeyName(key);
  const auto s = Current();
  if (name.empty() || !s || !s->port) return kIoplexAttributeNotSupported;
  OVPAPPort& port = *s->port;
  int32_t n = 0;
  if (name == OV_KEY("KillIO")) return port.Abort();
  if (name == OV_KEY("SetArbitrationTimeout"))
    return Int32Of(value, &n) ? port.SetArbitrationTimeout(n) : kIoplexAttributeNotSupported;
  if (name == OV_KEY("CancelOpen") || name == OV_KEY("AppendDelayTimeoutV1") || name == OV_KEY("SetIoplexPath"))
    return kIoplexNoErr;
  if (name == OV_KEY("ForceUniD")) return port.ForceUniD();
  if (name == OV_KEY("SetIoplexAttribute"))
    return port.SetIoplexAttribute(static_cast<unsigned>(reinterpret_cast<uintptr_t>(value)));
  // The MIB requests carry their records; a call that blocks in one counts as a status call.
  if (name == OV_KEY("MIB") || name == OV_KEY("MIBExpand") || name == OV_KEY("MIBExpandV2") ||
      name == OV_KEY("MIBImmediate")) {
    if (!value) return kIoplexFailed;
    s->statusBusy = true;
    int32_t r;
    if (name == OV_KEY("MIB")) r = port.MIB(static_cast<ControlElement*>(const_cast<void*>(value)));
    else {
      auto* request = static_cast<IoplexXPrnIOCTLKey_MIBExpandParam*>(const_cast<void*>(value));
      r = name == OV_KEY("MIBExpand")     ? port.MIBExpand(request)
          : name == OV_KEY("MIBExpandV2") ? port.MIBExpandV2(request)
                                          : port.MIBImmediate(request);
    }
    s->statusBusy = false;
    return r;
  }
  return kIoplexAttributeNotSupported;
}

extern "C" int32_t PAPIOXInitialize(PlatRef addressData, void** moduleOut) noexcept {
  if (!moduleOut) return kIoplexModuleOpenFailed;
  *moduleOut = nullptr;
  try {
    auto* module = new (std::nothrow) OVPAPX;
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
