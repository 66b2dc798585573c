/*
 * Turns printer addresses into the dictionaries and values that printer lists hand out. One path
 * builds a result entry from an address, names and an _IOMInfo; the other reads product, target,
 * interface bit and device ID back out of an address record. Both go by the native I/O type, which
 * decides where a printer's target name comes from. The functions share no state and report
 * failure as a null Value or false.
 */
#include "ioplex/lists/result_entry.h"

#include <cinttypes>
#include <cstdio>
#include <string>

#include "ioplex/address.h"
#include "ioplex/info_keys.h"
#include "ioplex/ports/dispatcher.h"
#include "plat/text_encoding.h"

using plat::Value;

namespace {

bool isNonEmptyString(const Value& v) { return v.kind() == plat::ValueKind::String && v.size() > 0; }

void setIfGiven(Value& entry, const char* key, const Value& v) {
  if (!v.isNull()) entry.set(key, v);
}

// The AppleTalk instance name before its first ":", read as Mac Roman of at most 127 bytes.
Value appleTalkObjectName(const Value& target) {
  // Null for a target that is not a string or has no Mac Roman form; the entry then gets none of
  // the IJUT keys.
  if (target.kind() != plat::ValueKind::String) return {};
  auto roman = plat::utf8ToMacRoman(target.str());
  if (!roman) return {};
  // Mac Roman has one byte per character, so the cut at 127 splits none. A target of
  // "Office:LaserWriter@*" gives "Office", and one that starts with a colon gives an empty string.
  std::string text = roman->substr(0, 127);
  const size_t colon = text.find(':');
  if (colon != std::string::npos) text.resize(colon);
  return Value::string(plat::macRomanToUtf8(text));
}

}  // namespace

Value CreateFireWireTargetName(const Value& target) {
  uint64_t guid = 0;
  if (auto n = target.asInteger()) {
    guid = static_cast<uint64_t>(*n);
  } else {
    return {};
  }
  char text[17];
  // The 64-bit value goes out as two zero-padded halves, so the text has 16 digits whatever the
  // number and fills the buffer with its terminator: 5 becomes "0000000000000005".
  std::snprintf(text, sizeof text, "%08" PRIX32 "%08" PRIX32, static_cast<uint32_t>(guid >> 32),
                static_cast<uint32_t>(guid));
  return Value::string(text);
}

Value CreateAppendIoplexXPrnInfoResultDictionary(int16_t ioType, const Value& addressData, const Value& printerName,
                                                 const Value& targetName, const Value& displayName,
                                                 const Value& pmName, const _IOMInfo* info,
                                                 const Value& specialConnection, const Value& deviceID) {
  if (!info || printerName.isNull() || addressData.kind() != plat::ValueKind::Data) return {};
  IoplexXInfo x{};
  if (ConvertIoplexXInfoFromIOMInfo(&x, info) != 0) return {};
  Value entry = Value::dictionary();
  entry.set(kInfoAddress, addressData);
  entry.set(kInfoPrinterName, printerName);
  setIfGiven(entry, kInfoTargetName, targetName);
  setIfGiven(entry, kInfoDisplayName, displayName);
  setIfGiven(entry, kInfoPMName, pmName);
  setIfGiven(entry, kInfoSpecialConnection, specialConnection);
  setIfGiven(entry, kInfoDeviceID, deviceID);
  // The port and IJUT keys depend on a PM name; without one the entry still carries the address,
  // the names and the three type numbers.
  if (!pmName.isNull()) {
    const Value name = displayName.isNull() ? printerName : displayName;
    const Value portName = IoplexAddressCopyValue(IoplexAddressCreateFromDataRef(addressData), "PortName");
    auto addPort = [&] {
      if (isNonEmptyString(portName)) entry.set(kInfoPortName, portName);
    };
    switch (ioType) {
      case kIoplexNativeAppleTalk: {
        const Value object = appleTalkObjectName(targetName);
        if (isNonEmptyString(object)) {
          entry.set(kInfoIJUTPrinterName, name);
          entry.set(kInfoIJUTDisplayName, object);
          addPort();
        }
        break;
      }
      case kIoplexNativeTCPIP:
      case kIoplexNativeTest:
        entry.set(kInfoIJUTPrinterName, name);
        // Here the target serves as the IJUT display name; USB and FireWire repeat the printer's
        // own name instead.
        setIfGiven(entry, kInfoIJUTDisplayName, targetName);
        addPort();
        break;
      case kIoplexNativeUSB:
      case kIoplexNativeFireWire:
        entry.set(kInfoIJUTPrinterName, name);
        entry.set(kInfoIJUTDisplayName, name);
        addPort();
        break;
      default:
        break;
    }
  }
  entry.set(kInfoIOXType, Value::integer(x.ioType, plat::IntWidth::W16));
  entry.set(kInfoBiDType, Value::integer(x.reverse, plat::IntWidth::W16));
  entry.set(kInfoPacketType, Value::integer(x.protocolClass, plat::IntWidth::W16));
  return entry;
}

bool MakeInfoDataFromAdressList(const _IoplexXPrnInfoAddressList* record, Value* product, uint32_t* interfaceBit,
                                Value* target, Value* deviceID) {
  if (!record || !product || !interfaceBit || !target || !deviceID) return false;
  *product = {};
  *target = {};
  *deviceID = {};
  *interfaceBit = 0;
  // A record without a product is refused. Product and target are stored only at the very end, so
  // a failed call leaves both null, though the interface bit may already be set.
  const Value p = IoplexAddressCopyValue(record->address, "Product");
  if (p.kind() != plat::ValueKind::String) return false;
  Value t;
  switch (record->info.ioType) {
    case kIoplexNativeUSB:
      *interfaceBit = kInfoInterfaceUSB;
      // USB is the one type that goes on without a target; the other three give up when it is
      // null.
      t = IoplexAddressCopyValue(record->address, "Target");
      *deviceID = record->deviceID;
      break;
    case kIoplexNativeFireWire:
      *interfaceBit = kInfoInterfaceFireWire;
      t = CreateFireWireTargetName(IoplexAddressCopyValue(record->address, "Target"));
      if (t.isNull()) return false;
      *deviceID = record->deviceID;
      break;
    case kIoplexNativeAppleTalk:
      *interfaceBit = kInfoInterfaceAppleTalk;
      t = IoplexAddressCopyValue(record->address, "Target");
      if (t.isNull()) return false;
      break;
    case kIoplexNativeTCPIP:
      *interfaceBit = kInfoInterfaceTCPIP;
      t = IoplexAddressCopyValue(record->address, "TCPIPShortName");
      if (t.isNull()) return false;
      break;
    default:
      return false;
  }
  *product = p;
  *target = t;
  return true;
}
