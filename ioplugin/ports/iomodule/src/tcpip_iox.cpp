// The built-in TCP/IP I/O module over OVTCPIPPort.
#include "ioplex/iomodule/tcpip_iox.h"

namespace {
// Names are compared exactly, spaces included, as in "TCPIP Port Close".
#define OV_KEY(name) kIoplexAttributePrefix name

constexpr OVPortIOXRules kRules{.name = "TCP/IP I/O module",
                                .connectionType = kIoplexConnectionTypeTCPIP,
                                .bufferSize = OVTCPIPX::kBufferSize, .pollMs = OVTCPIPX::kBusyPollMs};

}  // namespace

OVTCPIPX::OVTCPIPX(PortFactory makePort) : OVPortIOX(kRules, std::move(makePort)) {}

// Only the kind is checked, and the whole dictionary is kept. One that lacks a usable target still
// passes at this point.
bool OVTCPIPX::TakeAddress(const IoplexAddress& address, OVTCPIPXExtra& extra) {
  if (address.kind() != plat::ValueKind::Dictionary) return false;
  extra.address = address;
  return true;
}

// An earlier latched failure is enough for the abort: after a failed write, even a Close with kill
// 0 aborts the port once.
void OVTCPIPX::AbortForClose(State& s, bool kill) {
  if (LatchFailureForClose(s, kill)) s.port->Abort();
}

// On failure the port's own code is latched and returned, but *length stays as the caller set it.
// If the second piece of a 131082-byte write fails, *length still says 131082, so it must not be
// taken as the count sent.
int32_t OVTCPIPX::WritePort(State& s, const void* buffer, uint32_t* length) {
  const PieceWrite w =
      WriteInPieces(buffer, *length, kPieceSize, [&](const uint8_t* bytes, long* n) { return s.port->Write(bytes, n); });
  if (w.result != 0) s.error = w.result;
  return w.result;
}

int32_t OVTCPIPX::PortStatus(State& s, void* status256) {
  // A null buffer is turned away before the latch is consulted or the port is called.
  if (!status256) return kIoplexModuleStatusFailed;
  return LatchedStatus(s, [&] { return s.port->Status(static_cast<char*>(status256)); });
}

int32_t OVTCPIPX::GetPortAttribute(const std::string& name, State& s, void* slot) {
  OVTCPIPPort& port = *s.port;
  if (name == OV_KEY("IOMInfo")) return slot ? port.GetInfo(static_cast<_IOMInfo*>(slot)) : kIoplexParamErr;
  if (name == OV_KEY("GetDeviceID")) {
    if (!slot) return kIoplexParamErr;
    auto* request = static_cast<IoplexDeviceIDRequest*>(slot);
    return port.GetDeviceID(request->buffer, &request->length);
  }
  if (name == OV_KEY("GetSNMPRequestID")) return port.GetSNMPRequestID(static_cast<int*>(slot));
  return kIoplexAttributeNotSupported;
}

// What value holds depends on the key: a number read through Int32Of, a path, a request record, or
// an integer carried in the pointer itself. Keys that take no value ignore it.
int32_t OVTCPIPX::SetPortAttribute(const std::string& name, State& s, const void* value) {
  OVTCPIPPort& port = *s.port;
  int32_t n = 0;
  // The cast is made for every key but reads nothing. Only the three MIB requests that take this
  // record use the result.
  auto* param = static_cast<IoplexXPrnIOCTLKey_MIBExpandParam*>(const_cast<void*>(value));
  if (name == OV_KEY("KillIO")) return port.Abort();
  if (name == "USBIOMSoftReset") return port.SoftReset();
  // Accepted without reaching the port, so the sender sees success and not an unsupported key.
  if (name == OV_KEY("USB D4Reset") || name == OV_KEY("ArbitrationControl")) return kIoplexNoErr;
  // Int32Of fills n before the port call reads it. A value it can't turn into a number is answered
  // as an unsupported attribute, as for the two numeric keys below.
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
    // The wait is the pointer's value, taken as signed. Null gives PortClose(0), the same as the
    // key above; 30 gives PortClose(30); -1 reports success and leaves the port alone.
    const auto wait = reinterpret_cast<intptr_t>(value);
    return wait < 0 ? kIoplexNoErr : port.PortClose(static_cast<long>(wait));
  }
  return kIoplexAttributeNotSupported;
}

// C callers can't handle a C++ exception; with noexcept, one that got this far would end the
// process.
extern "C" int32_t TCPIPIOXInitialize(PlatRef addressData, void** moduleOut) noexcept {
  return OVInitializeIOX<OVTCPIPX>(addressData, moduleOut);
}
