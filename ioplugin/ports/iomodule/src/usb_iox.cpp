// The built-in USB I/O module over OVUSBPort.
#include "ioplex/iomodule/usb_iox.h"

namespace {

// Keys this module answers: the prefixed ones and the three bare USB keys.
#define OV_KEY(name) kIoplexAttributePrefix name

constexpr OVPortIOXRules kRules{.name = "USB I/O module", .connectionType = kIoplexConnectionTypeUSB,
                                .bufferSize = OVUSBX::kBufferSize, .pollMs = OVUSBX::kBusyPollMs};

}  // namespace

OVUSBX::OVUSBX(PortFactory makePort) : OVPortIOX(kRules, std::move(makePort)) {}

// Only Product decides: it must be a string. Target may be of any kind, and both fields are stored
// before the check, so extra is changed even when the address is refused.
bool OVUSBX::TakeAddress(const IoplexAddress& address, OVUSBXExtra& extra) {
  extra.product = IoplexAddressCopyValue(address, "Product");
  extra.target = IoplexAddressCopyValue(address, "Target");
  return extra.product.kind() == plat::ValueKind::String;
}

void OVUSBX::AbortForClose(State& s, bool kill) {
  // A KillIO seen earlier counts as a kill here, so a Close that passes 0 after it still aborts.
  if (LatchFailureForClose(s, kill || s.killMark.load())) s.port->Abort(0);
}

// Whatever code the port gives, the caller and the latch get kIoplexModuleWriteFailed. *length
// counts only whole pieces that went out before the failure: if the second 65536-byte piece fails
// after 5 bytes, it is 65536 and the 5 are dropped.
int32_t OVUSBX::WritePort(State& s, const void* buffer, uint32_t* length) {
  const PieceWrite w =
      WriteInPieces(buffer, *length, kPieceSize, [&](const uint8_t* bytes, long* n) { return s.port->Write(bytes, n); });
  if (w.result == 0) return kIoplexNoErr;
  s.error = kIoplexModuleWriteFailed;
  *length = w.before;
  return kIoplexModuleWriteFailed;
}

// The port waits at most kReadWaitMs as its limit argument, and its result and count go back
// unchanged.
int32_t OVUSBX::ReadPort(State& s, void* buffer, long* n) { return s.port->ReadAvailable(buffer, n, kReadWaitMs); }

// The USB module has no status channel of its own: the handlers read status replies.
int32_t OVUSBX::PortStatus(State& s, void* status256) {
  // An earlier failure is still reported, since the answer passes through the latch. Otherwise the
  // call succeeds, with or without a buffer, and clears just the first pointer-sized bytes of one
  // that is given.
  return LatchedStatus(s, [&] {
    if (status256) *static_cast<PlatRef*>(status256) = nullptr;
    return kIoplexNoErr;
  });
}

int32_t OVUSBX::GetPortAttribute(const std::string& name, State& s, void* slot) {
  OVUSBPort& port = *s.port;
  // A new key has to be added both to this list and as a branch below. With the list alone it
  // would fall through to the Centronics status command at the end, which has no name test of its
  // own.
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

// Port calls that return nothing are answered with kIoplexNoErr, so for those keys success means
// only that the request was passed on.
int32_t OVUSBX::SetPortAttribute(const std::string& name, State& s, const void* value) {
  OVUSBPort& port = *s.port;
  int32_t n = 0;
  if (name == OV_KEY("KillIO")) {
    s.killMark = true;  // before the abort: the Close that follows must abort again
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
  // These keys mean nothing to the USB port, but they are answered as done so that a sender common
  // to several modules gets no error.
  if (name == OV_KEY("AppendDelayTimeoutV1") || name == OV_KEY("SetIoplexPath")) return kIoplexNoErr;
  return kIoplexAttributeNotSupported;
}

extern "C" int32_t USBIOXInitialize(PlatRef addressData, void** moduleOut) noexcept {
  return OVInitializeIOX<OVUSBX>(addressData, moduleOut);
}
