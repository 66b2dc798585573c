// The built-in FireWire I/O module over OVFWPort.
#include "ioplex/iomodule/fw_iox.h"

#include <cstdlib>

namespace {

// Adjacent string literals join at compile time, so name has to be a literal, not a variable.
#define OV_KEY(name) kIoplexAttributePrefix name

// "FireWire Type2" carries its value as hexadecimal digits; no value reads as 0.
uint32_t HexValueOf(const void* value) {
  PlatRef ref = static_cast<PlatRef>(const_cast<void*>(value));
  // The null test has to come first, so that PlatGetKind is not called on a missing value.
  // Anything other than a string reads as 0, as a missing value does.
  if (!value || PlatGetKind(ref) != kPlatKindString) return 0;
  const char* text = PlatStringGetUTF8Ptr(ref);
  // strtoul stops at the first character that is no hexadecimal digit: "1A" gives 26, "1Ag" gives
  // 26 too, and "zz" gives 0.
  return text ? static_cast<uint32_t>(std::strtoul(text, nullptr, 16)) : 0;
}

// One write of at most a buffer, and no latched error.
constexpr OVPortIOXRules kRules{.name = "FireWire I/O module",
                                .connectionType = "ORVEK FireWire",
                                .bufferSize = OVFWX::kBufferSize,
                                .pollMs = OVFWX::kBusyPollMs,
                                .maxWrite = OVFWX::kBufferSize,
                                .closedWithoutPort = kIoplexNoErr,
                                .latchesErrors = false};

}  // namespace

OVFWX::OVFWX(PortFactory makePort) : OVPortIOX(kRules, std::move(makePort)) {}

// An address whose "Target" is missing or not an integer is refused here; StartPort later hands
// the kept value to the port as it stands.
bool OVFWX::TakeAddress(const IoplexAddress& address, OVFWXExtra& extra) {
  extra.target = IoplexAddressCopyValue(address, "Target");
  return extra.target.kind() == plat::ValueKind::Integer;
}

int32_t OVFWX::StartPort(State& s) {
  const int32_t r = s.port->Initialize(s.target);
  // The port is terminated after a failed Initialize, but the caller gets the code of Initialize,
  // not that of Terminate.
  if (r != 0) s.port->Terminate();
  return r;
}

void OVFWX::AbortForClose(State& s, bool) {
  // A call blocked in the port is ended by its cancel before the port closes under it.
  if (s.AnyBusy()) s.port->Cancel();
}

int32_t OVFWX::WritePort(State& s, const void* buffer, uint32_t* length) {
  // The port takes its count as a long and changes it in place. With 512 asked, an n of 100 lowers
  // *length to 100, while -1 or 600 leaves it at 512.
  long n = static_cast<long>(*length);
  // Whatever code the port gives, the caller sees kIoplexModuleWriteFailed, and *length keeps the
  // value asked for.
  if (s.port->Write(const_cast<void*>(buffer), &n) != 0) return kIoplexModuleWriteFailed;
  // A PPDT receive frame comes back through Write: its length is what arrived.
  if (n >= 0 && static_cast<uint32_t>(n) < *length) *length = static_cast<uint32_t>(n);
  return kIoplexNoErr;
}

int32_t OVFWX::PortStatus(State& s, void* status256) {
  if (!status256) return kIoplexModuleStatusFailed;
  BusyScope busy(s, s.statusBusy);
  if (!busy.ok()) return kIoplexModuleStatusFailed;
  return s.port->Status(static_cast<char*>(status256));
}

// The key decides what slot points to: an _IOMInfo for "IOMInfo", an IoplexDeviceIDRequest for
// "GetDeviceID". A caller that pairs them wrongly is not noticed, because the casts check nothing.
int32_t OVFWX::GetPortAttribute(const std::string& name, State& s, void* slot) {
  if (name == OV_KEY("IOMInfo")) {
    if (!slot) return kIoplexParamErr;
    return s.port->GetInfo(static_cast<_IOMInfo*>(slot));
  }
  if (name == OV_KEY("GetDeviceID")) {
    if (!slot) return kIoplexParamErr;
    auto* request = static_cast<IoplexDeviceIDRequest*>(slot);
    return s.port->GetDeviceID(request->buffer, &request->length);
  }
  return kIoplexAttributeNotSupported;
}

int32_t OVFWX::SetPortAttribute(const std::string& name, State& s, const void* value) {
  OVFWPort& port = *s.port;
  int32_t n = 0;
  if (name == OV_KEY("KillIO")) return port.Cancel();
  if (name == OV_KEY("SetArbitrationTimeout"))
    return Int32Of(value, &n) ? port.SetArbitrationTimeout(n) : kIoplexAttributeNotSupported;
  if (name == OV_KEY("CancelOpen")) {
    port.CancelOpen();
    return kIoplexNoErr;
  }
  if (name == OV_KEY("ForceUniD")) return port.ForceUniD();
  // The string "10" sets the value 16, and a missing value still reaches the port, as 0.
  if (name == OV_KEY("FireWire Type2")) return port.SetOperateMode(1, HexValueOf(value));
  if (name == OV_KEY("Quick Terminate")) {
    port.SetQuickTerminate();
    return kIoplexNoErr;
  }
  // Accepted without effect. The adapter sends "SetIoplexPath" with a plain C string as its value,
  // so value must not be read as a PlatRef here.
  if (name == OV_KEY("AppendDelayTimeoutV1") || name == OV_KEY("SetIoplexPath")) return kIoplexNoErr;
  return kIoplexAttributeNotSupported;
}

extern "C" int32_t FWIOXInitialize(PlatRef addressData, void** moduleOut) noexcept {
  return OVInitializeIOX<OVFWX>(addressData, moduleOut);
}
