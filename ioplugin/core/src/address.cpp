// Printer addresses: creation per kind, serialisation, classification, logical values.
#include "ioplex/address.h"

#include <cinttypes>
#include <cstdio>

#include "guard.h"
#include "ioplex/cf_helpers.h"
#include "ioplex/os_version.h"

using plat::Value;
using plat::ValueKind;

namespace {

bool isString(const Value& v) { return v.kind() == ValueKind::String; }
// A text shorter than the prefix compares unequal instead of throwing, because substr clamps the
// length.
bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
Value str(std::string_view s) { return Value::string(s); }

// A copy of a string entry; null when absent or not a string.
Value copyString(const IoplexAddress& a, const char* key) {
  const Value v = a.get(key);
  if (!isString(v)) return {};
  return str(v.str());
}

std::string_view uriOf(const IoplexAddress& a) { return a.get(kIoplexAddressURIKey).str(); }

// Gate for both ways of storing an attribute, IoplexAddressSetValue and
// IoplexAddressCreateAppendAttribute. A string that HexCFStringToUInt turns into 0 is refused, so
// a zero attribute never reaches the dictionary through them.
bool attributeAccepted(const Value& hex) {
  return isString(hex) && hex.size() != 0 && hex.str() != "0" && HexCFStringToUInt(hex) != 0;
}

// Null in gives null out, so a port name without its variable part comes back as null and not as a
// bare "TCP/IP:".
Value prefixed(std::string_view prefix, const Value& v) {
  if (!isString(v)) return {};
  std::string out(prefix);
  out += v.str();
  return str(out);
}

Value instanceOf(const Value& fullName) {
  Value instance;
  // Mask 31 sets bits 0 to 4, the five printer service types; the scanner type is bit 5 and is
  // left out. When none of them occurs in the name, instance stays null.
  SeparateRendezvousName(fullName, 31, &instance, nullptr, nullptr);
  return instance;
}

}  // namespace

// The meaning of first and second depends on kind. For 1, 4, 5, 12 and 2000 they are model and
// optional serial, for 2 they are model and an integer GUID, and for 3 and 1000 second is the
// model and first the product. A missing required argument gives null.
IoplexAddress IoplexAddressCreate(int32_t kind, const Value& first, const Value& second) {
  return nullOnFailure([&]() -> Value {
    Value a = Value::dictionary(plat::Mutability::Mutable);
    const bool haveSecond = isString(second);
    std::string uri;
    switch (kind) {
      case 1:
        if (!isString(first)) return {};
        uri = "usb://ORVEK:" + std::string(first.str());
        if (haveSecond) uri += "/" + std::string(second.str());
        a.set(kIoplexAddressManufacturerKey, str(kIoplexManufacturer));
        a.set(kIoplexAddressModelKey, str(first.str()));
        if (haveSecond) a.set(kIoplexAddressSerialKey, str(second.str()));
        break;
      case 2: {
        const auto guid = second.asInteger();
        if (!isString(first) || !guid) return {};
        const uint64_t g = static_cast<uint64_t>(*guid);
        char hex[17];
        // Each 32-bit half prints as eight zero-padded digits, so 16 digits and the terminator
        // fill hex exactly. GUID 0x1122334455 becomes "0000001122334455".
        std::snprintf(hex, sizeof hex, "%08X%08X", static_cast<unsigned>(g >> 32),
                      static_cast<unsigned>(g & 0xFFFFFFFFu));
        uri = "firewire://ORVEK:" + std::string(first.str()) + "/" + hex;
        a.set(kIoplexAddressManufacturerKey, str(kIoplexManufacturer));
        a.set(kIoplexAddressModelKey, str(first.str()));
        // Unlike the other kinds, the serial is stored as an integer here. IoplexAddressCopyValue
        // reads it back with asInteger for "Target", so a string would make that lookup return
        // null.
        a.set(kIoplexAddressSerialKey, Value::integer(*guid, plat::IntWidth::W64));
        break;
      }
      case 3:
        if (!isString(first) || !haveSecond) return {};
        // Only second goes into the URI; first is kept solely as the product entry, yet both are
        // required.
        uri = "pap://" + std::string(second.str());
        a.set(kIoplexAddressModelKey, str(second.str()));
        a.set(kIoplexAddressManufacturerKey, str(kIoplexManufacturer));
        a.set(kIoplexAddressProductKey, str(first.str()));
        break;
      case 4:
      case 5:
      case 12:
      case 2000: {
        if (!isString(first)) return {};
        uri = "tcpip://ORVEK:" + std::string(first.str());
        if (haveSecond) uri += "/" + std::string(second.str());
        const int64_t commandSet = kind == 4 ? 1 : kind == 5 ? 2 : kind == 12 ? 3 : 0;
        a.set(kIoplexAddressManufacturerKey, str(kIoplexManufacturer));
        a.set(kIoplexAddressModelKey, str(first.str()));
        if (haveSecond) a.set(kIoplexAddressSerialKey, str(second.str()));
        a.set(kIoplexAddressCommandSetKey, Value::integer(commandSet, plat::IntWidth::W16));
        break;
      }
      case 1000:
        if (!haveSecond) return {};
        uri = "test://ORVEK:" + std::string(second.str());
        if (isString(first)) uri += "/" + std::string(first.str());
        a.set(kIoplexAddressManufacturerKey, str(kIoplexManufacturer));
        a.set(kIoplexAddressModelKey, str(second.str()));
        if (isString(first)) a.set(kIoplexAddressProductKey, str(first.str()));
        break;
      default:
        // An unlisted kind yields an empty mutable dictionary, not null, and skips the URI entry
        // set below. Callers can't take a non-null result as proof that a URI exists.
        return a;
    }
    a.set(kIoplexAddressURIKey, str(uri));
    return a;
  });
}

IoplexAddress IoplexAddressCreateAppleUSBSharingAddress(const Value& model, const Value& fullName,
                                                        const Value& location, const Value& suffix,
                                                        const Value& deviceID) {
  return nullOnFailure([&]() -> Value {
    Value instance;
    // Only these two service types are allowed. The returned bit says which one the name carries,
    // and the same call fills instance; a name with any other type gives 0 and so a null address.
    const uint32_t bit =
        SeparateRendezvousName(fullName, kBonjourUSBSharing | kBonjourRaw, &instance, nullptr, nullptr);
    if (bit == 0) return {};
    std::string tail;
    if (bit == kBonjourUSBSharing) {
      // A USB sharing name can't do without the suffix, whereas a raw name ignores it and takes
      // the fixed "?bid".
      if (!isString(suffix)) return {};
      tail = suffix.str();
    } else {
      tail = "?bid";
    }
    // Name and tail are joined first and escaped together. The scheme is put in front afterwards,
    // so its "://" does not pass through the escaping.
    const Value escaped =
        CreatePercentEscapeStringForDeviceURI(str(std::string(fullName.str()) + "/" + tail), str("%"), Value());
    if (!isString(escaped)) return {};
    // The scheme depends on the running system, but the code that reads Bonjour URIs accepts both
    // forms, so saved addresses with either one are still recognised.
    const std::string uri = std::string(OSVersion() < 100600 ? "mdns://" : "dnssd://") + std::string(escaped.str());
    Value a = Value::dictionary(plat::Mutability::Mutable);
    a.set(kIoplexAddressInstanceKey, instance);
    a.set(kIoplexAddressManufacturerKey, str(kIoplexManufacturer));
    // Model, location and device ID are optional: when one is not a string its key is left out,
    // and later lookups of it return null.
    if (isString(model)) a.set(kIoplexAddressModelKey, str(model.str()));
    a.set(kIoplexAddressURIKey, str(uri));
    if (isString(location)) a.set(kIoplexAddressLocationKey, str(location.str()));
    if (isString(deviceID)) a.set(kIoplexAddressDeviceIDKey, str(deviceID.str()));
    return a;
  });
}

// The copy is deep and mutable whatever the source was, so it can be edited without touching the
// original. Anything but a dictionary gives null.
IoplexAddress IoplexAddressCreateCopy(const IoplexAddress& address) {
  return nullOnFailure([&]() -> Value {
    if (address.kind() != ValueKind::Dictionary) return {};
    return address.deepCopy(plat::Mutability::Mutable);
  });
}

Value IoplexAddressCreateToDataRef(const IoplexAddress& address) {
  return nullOnFailure([&]() -> Value {
    if (address.kind() != ValueKind::Dictionary) return {};
    return CreateDataWithPropertyList(address);
  });
}

IoplexAddress IoplexAddressCreateFromDataRef(const Value& data) {
  return nullOnFailure([&]() -> Value {
    if (data.kind() != ValueKind::Data) return {};
    const Value v = CreatePropertyListWithData(data, plat::Mutability::Immutable);
    // Valid property list data may hold something other than a dictionary at the top, such as an
    // array. That is refused here, before the mutable copy that IoplexAddressSetValue can write to
    // is made.
    if (v.kind() != ValueKind::Dictionary) return {};
    return v.deepCopy(plat::Mutability::Mutable);
  });
}

// Falls back to an unchanged copy of the input bytes when the attribute is refused or the data
// does not parse as an address. A non-null result therefore doesn't show that the attribute was
// added.
Value IoplexAddressCreateAppendAttribute(const Value& addressData, const Value& hexString) {
  return nullOnFailure([&]() -> Value {
    if (addressData.kind() != ValueKind::Data) return {};
    if (attributeAccepted(hexString)) {
      Value a = IoplexAddressCreateFromDataRef(addressData);
      if (!a.isNull()) {
        a.set(kIoplexAddressAttributeKey, str(hexString.str()));
        Value out = IoplexAddressCreateToDataRef(a);
        // The serialised bytes are copied into a mutable value so that this path returns the same
        // sort of data as the fallback below.
        if (!out.isNull()) return Value::data(out.bytes(), plat::Mutability::Mutable);
      }
    }
    return Value::data(addressData.bytes(), plat::Mutability::Mutable);
  });
}

// Unknown keys and non-string values are ignored without notice, so passing null can't remove an
// entry. Only "Attribute" is checked for content; an empty location or device ID is stored.
void IoplexAddressSetValue(IoplexAddress& address, std::string_view logicalKey, const Value& value) {
  if (address.kind() != ValueKind::Dictionary || !isString(value)) return;
  if (logicalKey == "Attribute") {
    if (attributeAccepted(value)) address.set(kIoplexAddressAttributeKey, str(value.str()));
  } else if (logicalKey == "Location") {
    address.set(kIoplexAddressLocationKey, str(value.str()));
  } else if (logicalKey == "DeviceID") {
    address.set(kIoplexAddressDeviceIDKey, str(value.str()));
  }
}

int32_t IoplexAddressGetTCPIPAddressType(const IoplexAddress& address, int32_t* nativeType) {
  // Cleared before any return, because IoplexAddressGetNativeType ignores the returned number and
  // tests only whether this became nonzero.
  if (nativeType) *nativeType = 0;
  if (address.kind() != ValueKind::Dictionary) return -1;
  const std::string_view uri = uriOf(address);
  int32_t number = -1;
  if (startsWith(uri, "tcpip://")) {
    if (address.contains(kIoplexAddressCommandSetKey)) {
      const auto v = address.get(kIoplexAddressCommandSetKey).asInteger();
      if (!v) return -1;
      // Only the low 16 bits count, matching the W16 width used at creation: a stored 65537 would
      // read as 1.
      number = static_cast<int16_t>(*v);
    }
  } else if (startsWith(uri, "orvektcpip://")) {
    // "orvektcpip:" "" host kind
    std::string_view parts[4];
    size_t count = 0, start = 0;
    while (count < 4) {
      const size_t slash = uri.find('/', start);
      parts[count++] = uri.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
    // The last piece must be exactly one digit; "12" leaves -1. Digits 3 to 9 pass here but end in
    // the default branch of the switch below.
    if (count >= 4 && parts[0] == "orvektcpip:" && parts[1].empty() && parts[3].size() == 1 && parts[3][0] >= '0' &&
        parts[3][0] <= '9')
      number = parts[3][0] - '0';
  }
  // Numbers 0 and 1 share one native type, so a caller that has to tell them apart needs the
  // returned number.
  switch (number) {
    case 0:
    case 1:
      if (nativeType) *nativeType = kIoplexNativeTCPIP;
      return number;
    case 2:
      if (nativeType) *nativeType = kIoplexNativeTCPIP2;
      return number;
    default:
      return -1;
  }
}

bool CheckAppleBonjourServiceType(const IoplexAddress& address, std::string_view serviceType) {
  // An empty service type is refused because find would report it at position 0 of every URI.
  if (address.kind() != ValueKind::Dictionary || serviceType.empty()) return false;
  auto bonjour = [](std::string_view u) { return startsWith(u, "mdns://") || startsWith(u, "dnssd://"); };
  std::string_view uri = address.get(kIoplexAddressURITrumpKey).str();
  // The trump URI wins only if it is itself a Bonjour URI; otherwise the plain one is searched.
  // The search runs on the raw text, so an escaped service type is not found.
  if (!bonjour(uri)) uri = uriOf(address);
  if (!bonjour(uri)) return false;
  return uri.find(serviceType) != std::string_view::npos;
}

bool IoplexAddressIsUSBSharingRemoteIOMode(const IoplexAddress& address) {
  return CheckAppleBonjourServiceType(address, "_riousbprint._tcp.");
}

bool IsBonjourIPP_IPPS(const IoplexAddress& address) { return CheckAppleBonjourServiceType(address, "_ipps._tcp."); }

// Tests run in order and the first match wins. Bonjour comes first because a Bonjour trump URI
// must override whatever scheme the plain URI has.
int32_t IoplexAddressGetNativeType(const IoplexAddress& address) {
  if (address.kind() != ValueKind::Dictionary) return kIoplexNativeUnknown;
  if (CheckAppleBonjourServiceType(address, "_printer._tcp.")) return kIoplexNativeBonjourLPR;
  if (CheckAppleBonjourServiceType(address, "_pdl-datastream._tcp.")) return kIoplexNativeBonjourRaw;
  if (CheckAppleBonjourServiceType(address, "_ipp._tcp.") || CheckAppleBonjourServiceType(address, "_ipps._tcp."))
    return kIoplexNativeBonjourIPP;
  if (CheckAppleBonjourServiceType(address, "_riousbprint._tcp.")) return kIoplexNativeUSBSharing;
  const std::string_view uri = uriOf(address);
  if (startsWith(uri, "usb://") && !address.contains(kIoplexAddressURITrumpKey)) return kIoplexNativeUSB;
  if (startsWith(uri, "usbscanner://")) return kIoplexNativeUSBScanner;
  int32_t tcpip = 0;
  IoplexAddressGetTCPIPAddressType(address, &tcpip);
  if (tcpip != 0) return tcpip;
  if (startsWith(uri, "firewire://")) return kIoplexNativeFireWire;
  if (startsWith(uri, "pap://")) return kIoplexNativeAppleTalk;
  if (startsWith(uri, "test://")) return kIoplexNativeTest;
  if (startsWith(uri, "lpd://")) return kIoplexNativeLPD;
  if (startsWith(uri, "socket://")) return kIoplexNativeSocket;
  if (startsWith(uri, "ipp://")) return kIoplexNativeIPP;
  return kIoplexNativeUnknown;
}

// The type is returned even when info is null. For types the switch doesn't list, info is reset
// but supported is not set to 1.
int32_t IoplexNativeAddressGetInfo(const IoplexAddress& address, IoplexNativeAddressInfo* info) {
  const int32_t type = IoplexAddressGetNativeType(address);
  if (!info) return type;
  // The list must hold six flags, since p[0] to p[5] are read without a length check.
  auto fill = [info](int32_t kind, std::initializer_list<uint8_t> f) {
    info->ioKind = kind;
    info->supported = 1;
    const uint8_t* p = f.begin();
    info->f1 = p[0], info->f2 = p[1], info->f3 = p[2], info->f4 = p[3], info->f5 = p[4], info->f6 = p[5];
  };
  *info = IoplexNativeAddressInfo{};
  // Several native types share an ioKind: 4 to 10, 13 and 15 all report 4 and differ only in their
  // flags.
  switch (type) {
    case 1:
    case 2:
    case 1000:
      fill(type, {0, 1, 1, 1, 1, 1});
      break;
    case 3:
      fill(3, {1, 1, 1, 1, 1, 1});
      break;
    case 4:
    case 5:
    case 6:
      fill(4, {1, 1, 1, 1, 1, 1});
      break;
    case 7:
    case 9:
      fill(4, {1, 0, 1, 1, 1, 1});
      break;
    case 8:
      fill(4, {1, 0, 0, 0, 1, 1});
      break;
    case 10:
    case 13:
    case 15:
      fill(4, {0, 1, 0, 0, 0, 1});
      break;
    default:
      break;
  }
  return type;
}

bool IoplexAddressIsTestTopSaveQuit(const IoplexAddress& address) {
  if (IoplexAddressGetNativeType(address) != kIoplexNativeTest) return false;
  const Value target = address.get(kIoplexAddressModelKey);
  return isString(target) && target.str() == "TopSaveQuit";
}

// Compares nothing but the URIs, after decoding, so "a%20b" equals "a b". An address without a
// string URI is unequal to everything, itself included.
bool IoplexAddressCompare(const IoplexAddress& a, const IoplexAddress& b) {
  const Value ua = a.get(kIoplexAddressURIKey), ub = b.get(kIoplexAddressURIKey);
  if (!isString(ua) || !isString(ub)) return false;
  return RemovePercentEscapes(ua.str()) == RemovePercentEscapes(ub.str());
}

Value IoplexAddressCopyValue(const IoplexAddress& address, std::string_view key) {
  return nullOnFailure([&]() -> Value {
    if (address.kind() != ValueKind::Dictionary) return {};
    // Answered before classification, so the attribute can be read from an address of unknown type
    // too.
    if (key == "Attribute") return copyString(address, kIoplexAddressAttributeKey);
    const int32_t type = IoplexAddressGetNativeType(address);
    // The same logical key maps to different entries per type, and a key that a type doesn't
    // handle gives null. Product and target here must match the entries that IoplexAddressCreate
    // fills.
    switch (type) {
      case 0:
        if (key == "PortName") return str("Unknown");
        return {};
      case kIoplexNativeUSBScanner:  // the scanner list's form: name as model, product ID as product
        if (key == "Product") return copyString(address, kIoplexAddressModelKey);
        if (key == "Target") return copyString(address, kIoplexAddressProductKey);
        return {};
      case 1:
        if (key == "Product") return copyString(address, kIoplexAddressModelKey);
        if (key == "Target") {
          Value s = copyString(address, kIoplexAddressSerialKey);
          // A serial of "0" counts as no serial, so the target is null.
          if (s.str() == "0") return {};
          return s;
        }
        if (key == "PortName") return str("USB");
        return {};
      case 2:
        if (key == "Product") return copyString(address, kIoplexAddressModelKey);
        if (key == "Target") {
          const auto g = address.get(kIoplexAddressSerialKey).asInteger();
          if (!g) return {};
          // The target is a 64-bit integer for this type, not a string, so callers must check its
          // kind.
          return Value::integer(*g, plat::IntWidth::W64);
        }
        if (key == "PortName") return str("FireWire");
        return {};
      case 3: {
        if (key == "Product") return copyString(address, kIoplexAddressProductKey);
        if (key == "Target") return copyString(address, kIoplexAddressModelKey);
        // Keeps the text before the first colon: model "Lab:Type" gives PAPName "Lab" and PortName
        // "AppleTalk:Lab". Without a colon both are null.
        const Value entity = CreateAppleTalkEntityNameWithORVEKFormat(address.get(kIoplexAddressModelKey));
        if (key == "PortName") return prefixed("AppleTalk:", entity);
        if (key == "PAPName") return entity;
        return {};
      }
      case 4:
        if (key == "Product") return copyString(address, kIoplexAddressModelKey);
        if (key == "Target" || key == "TCPIPShortName") return copyString(address, kIoplexAddressSerialKey);
        if (key == "PortName") return prefixed("TCP/IP:", address.get(kIoplexAddressSerialKey));
        return {};
      case 5: {
        if (key == "Product") return copyString(address, kIoplexAddressModelKey);
        if (key == "Target") return copyString(address, kIoplexAddressSerialKey);
        if (key == "Location") return copyString(address, kIoplexAddressLocationKey);
        // The serial entry is read as a full Bonjour name here, so "X._printer._tcp.local." yields
        // PortName "TCP/IP:X". A serial without a printer service type gives null.
        const Value instance = instanceOf(address.get(kIoplexAddressSerialKey));
        if (key == "PortName") return prefixed("TCP/IP:", instance);
        if (key == "TCPIPShortName") return instance;
        return {};
      }
      case 6:
      case 10:
      case 13:
      case 15: {
        if (key == "Product") return copyString(address, kIoplexAddressModelKey);
        if (key == "Location") return copyString(address, kIoplexAddressLocationKey);
        if (key == "DeviceID") return copyString(address, kIoplexAddressDeviceIDKey);
        // The target is worked out from the URI and not from a stored entry. If no Bonjour URI is
        // found it is null, and the instance and port name derived from it are null as well.
        const Value target = CreateAppleRendezvousTargetName(address);
        if (key == "Target") return target;
        const Value instance = instanceOf(target);
        if (key == "PortName") return prefixed("TCP/IP:", instance);
        if (key == "TCPIPShortName") return instance;
        return {};
      }
      case 7:
      case 8:
      case 9: {
        if (key == "Product") return str("dummy");
        const Value uri = address.get(kIoplexAddressURIKey);
        if (key == "TCPIPPortNumber") return CreateTCPIPPortNumberFromPMPrinterURI(uri);
        const Value host = CreateTCPIPHostNameFromPMPrinterURI(uri);
        if (key == "Target" || key == "TCPIPShortName") return host;
        if (key == "PortName") return prefixed("TCP/IP:", host);
        return {};
      }
      case 1000:
        if (key == "Product") return copyString(address, kIoplexAddressProductKey);
        if (key == "Target") return copyString(address, kIoplexAddressModelKey);
        if (key == "PortName") return prefixed("Test:", address.get(kIoplexAddressModelKey));
        return {};
      default:
        return {};
    }
  });
}
