// The built-in AppleTalk I/O module over OVPAPPort.
#include "ioplex/iomodule/pap_iox.h"

#include "ioplex/cf_helpers.h"
#include "plat/text_encoding.h"

namespace {

// The prefix and the name are joined as adjacent string literals, so the argument must itself be a
// literal.
#define OV_KEY(name) kIoplexAttributePrefix name

constexpr OVPortIOXRules kRules{.name = "AppleTalk I/O module", .connectionType = "ORVEK AppleTalk",
                                .bufferSize = OVPAPX::kBufferSize, .pollMs = OVPAPX::kBusyPollMs};

}  // namespace

OVPAPX::OVPAPX(PortFactory makePort) : OVPortIOX(kRules, std::move(makePort)) {}

// Fills extra only when it accepts the address. Target must be a string that converts to Mac Roman
// and comes to 1 to kMaxTarget bytes after conversion: "Beta:ORVEK-A@Sales" counts 18, and an
// accented letter of two UTF-8 bytes counts one.
bool OVPAPX::TakeAddress(const IoplexAddress& address, OVPAPXExtra& extra) {
  const plat::Value target = IoplexAddressCopyValue(address, "Target");
  const auto mac = plat::utf8ToMacRoman(target.str());
  if (target.kind() != plat::ValueKind::String || !mac || mac->empty() || mac->size() > kMaxTarget) return false;
  extra.target = *mac;
  // Attribute is read as hex text, so "40" gives 0x40. Nothing about it makes the address refused.
  extra.attributeBits = HexCFStringToUInt(IoplexAddressCopyValue(address, "Attribute"));
  return true;
}

void OVPAPX::AbortForClose(State& s, bool kill) {
  if (LatchFailureForClose(s, kill)) s.port->Abort();
}

// A good write leaves *length as it was. A failed one latches the port's own code in s.error,
// which also refuses later calls, and returns that code unchanged.
int32_t OVPAPX::WritePort(State& s, const void* buffer, uint32_t* length) {
  const PieceWrite w = WriteInPieces(buffer, *length, kPieceSize, [&](const uint8_t* bytes, long* n) {
    return s.port->Write(reinterpret_cast<const char*>(bytes), n);
  });
  if (w.result == 0) return kIoplexNoErr;
  // The failed piece's count is held between 0 and the piece's size, so *length never claims more
  // than was offered. With 4096-byte pieces, a second piece failing after 5 bytes gives 4096 + 5 =
  // 4101.
  s.error = w.result;
  *length = w.before + static_cast<uint32_t>(std::clamp<long>(w.pieceCount, 0, w.piece));
  return w.result;
}

int32_t OVPAPX::PortStatus(State& s, void* status256) {
  if (!status256) return kIoplexModuleStatusFailed;
  return LatchedStatus(s, [&] {
    // A call that finds closing already set answers failure without going to the port.
    return s.closing.load() ? kIoplexModuleStatusFailed : s.port->Status(static_cast<char*>(status256));
  });
}

int32_t OVPAPX::GetPortAttribute(const std::string& name, State& s, void* slot) {
  OVPAPPort& port = *s.port;
  // The name is judged before the slot: an unknown key answers not supported even with a null
  // slot, and only a known key can give the parameter error.
  if (name != OV_KEY("IOMInfo") && name != OV_KEY("GetDeviceID") && name != OV_KEY("GetSNMPRequestID"))
    return kIoplexAttributeNotSupported;
  if (!slot) return kIoplexParamErr;
  if (name == OV_KEY("IOMInfo")) return port.GetInfo(static_cast<_IOMInfo*>(slot));
  if (name == OV_KEY("GetDeviceID")) {
    auto* request = static_cast<IoplexDeviceIDRequest*>(slot);
    return port.GetDeviceID(request->buffer, &request->length);
  }
  int id = 0;
  // The slot is written whatever the result, and holds 0 if the port stored no ID.
  const int r = port.GetSNMPRequestID(&id);
  *static_cast<int32_t*>(slot) = id;
  return r;
}

int32_t OVPAPX::SetPortAttribute(const std::string& name, State& s, const void* value) {
  OVPAPPort& port = *s.port;
  int32_t n = 0;
  if (name == OV_KEY("KillIO")) return port.Abort();
  if (name == OV_KEY("SetArbitrationTimeout"))
    return Int32Of(value, &n) ? port.SetArbitrationTimeout(n) : kIoplexAttributeNotSupported;
  if (name == OV_KEY("CancelOpen") || name == OV_KEY("AppendDelayTimeoutV1") || name == OV_KEY("SetIoplexPath"))
    return kIoplexNoErr;
  if (name == OV_KEY("ForceUniD")) return port.ForceUniD();
  // The number travels in the pointer's own bits and is never dereferenced, so a null value means
  // 0.
  if (name == OV_KEY("SetIoplexAttribute"))
    return port.SetIoplexAttribute(static_cast<unsigned>(reinterpret_cast<uintptr_t>(value)));
  // The MIB requests carry their records; a call that blocks in one counts as a status call.
  if (name == OV_KEY("MIB") || name == OV_KEY("MIBExpand") || name == OV_KEY("MIBExpandV2") ||
      name == OV_KEY("MIBImmediate")) {
    if (!value) return kIoplexFailed;
    BusyScope busy(s, s.statusBusy);
    if (name == OV_KEY("MIB")) return port.MIB(static_cast<ControlElement*>(const_cast<void*>(value)));
    auto* request = static_cast<IoplexXPrnIOCTLKey_MIBExpandParam*>(const_cast<void*>(value));
    // MIBImmediate is what remains after the other names. A key added to the condition above needs
    // its own branch here, or it would be sent as MIBImmediate.
    return name == OV_KEY("MIBExpand")     ? port.MIBExpand(request)
           : name == OV_KEY("MIBExpandV2") ? port.MIBExpandV2(request)
                                           : port.MIBImmediate(request);
  }
  return kIoplexAttributeNotSupported;
}

extern "C" int32_t PAPIOXInitialize(PlatRef addressData, void** moduleOut) noexcept {
  return OVInitializeIOX<OVPAPX>(addressData, moduleOut);
}
