// The address extension and the second extension interface.
#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "instance.h"
#include "ioplex/address.h"
#include "ioplex/backend/list_device.h"
#include "ioplex/backend/uri_conversion.h"
#include "ioplex/dnssd/mdns_client.h"
#include "ioplex/mib_access.h"
#include "ioplex/net/addrlist.h"
#include "ioplex/tcpip/tcpip_port.h"
#include "plat/text_encoding.h"

namespace {

// Selectors 1 to 7 are answered by the functions below; 100 to 102 go on to the MIB calls. The
// values are part of the calling interface and must not be renumbered.
enum : long {
  kSelectorKindAndProduct = 1,
  kSelectorPortName = 2,
  kSelectorIPv4 = 3,
  kSelectorAppleTalkPath = 4,
  kSelectorDisplayName = 5,
  kSelectorAppendAttribute = 6,
  kSelectorResolvedIP = 7,
  kSelectorMIBOpen = 100,
  kSelectorMIBClose = 101,
  kSelectorMIBTransport = 102,
};

// The records, as the caller lays them out.
struct KindAndProductRecord {
  PlatRef address;
  // Eight bytes in both builds. With 4-byte pointers i386 places it at offset 4, which puts
  // product at 12; with 8-byte pointers it sits at 8 and product at 16.
  int64_t kind;
  char product[32];
};
struct PortNameRecord {
  PlatRef address;
  // Output. The caller owns the reference and has to release it.
  PlatRef name;
};
struct IPv4Record {
  PlatRef address;
  uint32_t ipv4;
};
struct AppleTalkPathRecord {
  PlatRef address;
  char path[128];
};
struct DisplayNameRecord {
  PlatRef address;
  PlatRef callerName;
  // In the 64-bit layout four bytes of padding follow, which brings pascal to offset 24.
  int32_t kind;
  // The caller's own buffer. Its size is not passed, so it must have room for the limit
  // DisplayName uses for the address type.
  uint8_t* pascal;
};
struct AppendAttributeRecord {
  PlatRef address;
  PlatRef hexBits;
  PlatRef out;
};
struct ResolvedIPRecord {
  PlatRef address;
  // The cancel procedure and its context are handed unchanged to the resolver.
  OVResolveCancelProc cancel;
  void* context;
  PlatRef out;
};
// The 64-bit offsets; the 32-bit build has its natural i386 layout.
static_assert(sizeof(void*) == 8 ? offsetof(KindAndProductRecord, product) == 16 && offsetof(DisplayNameRecord, pascal) == 24 &&
                                       offsetof(ResolvedIPRecord, out) == 24 && offsetof(AppendAttributeRecord, out) == 16
                                 : offsetof(KindAndProductRecord, product) == 12 && offsetof(DisplayNameRecord, pascal) == 12 &&
                                       offsetof(ResolvedIPRecord, out) == 12 && offsetof(AppendAttributeRecord, out) == 8,
              "extension record layouts");

// Anything other than a data object gives a default address, and each caller tests isNull() before
// going on.
IoplexAddress AddressOf(PlatRef data) {
  if (PlatGetKind(data) != kPlatKindData) return {};
  return IoplexAddressCreateFromDataRef(plat::Value::share(data));
}

// A zero-terminated Mac Roman copy of at most capacity bytes with its terminator.
bool CopyMacRoman(const plat::Value& text, char* out, size_t capacity) {
  if (text.kind() != plat::ValueKind::String) return false;
  const auto bytes = plat::utf8ToMacRoman(text.str());
  // Text that has no Mac Roman form or does not fit is refused, never shortened. With a capacity
  // of 32, 31 bytes fit and 32 do not. The buffer is untouched on failure.
  if (!bytes || bytes->size() + 1 > capacity) return false;
  std::memcpy(out, bytes->data(), bytes->size());
  out[bytes->size()] = 0;
  return true;
}

// Reports the address's kind and, when there is one, its product name. Both outputs are cleared
// first, so an unreadable address leaves zeros.
int KindAndProduct(KindAndProductRecord* r) {
  r->kind = 0;
  std::memset(r->product, 0, sizeof r->product);
  const IoplexAddress a = AddressOf(r->address);
  if (a.isNull()) return kIoplexFailed;
  IoplexNativeAddressInfo info{};
  IoplexNativeAddressGetInfo(a, &info);
  r->kind = info.ioKind;
  // A kind of 0 counts as failure, even though the address itself could be read.
  if (info.ioKind == 0) return kIoplexFailed;
  const plat::Value product = IoplexAddressCopyValue(a, "Product");
  // A missing product is no error: the kind is valid and the product text stays empty.
  if (product.isNull()) return kIoplexNoErr;
  // A product that is not a string or is too long fails the call, but the kind set above stays in
  // the record.
  if (!CopyMacRoman(product, r->product, sizeof r->product)) {
    std::memset(r->product, 0, sizeof r->product);
    return kIoplexFailed;
  }
  return kIoplexNoErr;
}

int PortName(PortNameRecord* r) {
  r->name = nullptr;
  const IoplexAddress a = AddressOf(r->address);
  if (a.isNull()) return kIoplexFailed;
  IoplexNativeAddressInfo info{};
  IoplexNativeAddressGetInfo(a, &info);
  // The name is looked up only for native types whose info has f2 set.
  if (!info.f2) return kIoplexFailed;
  const plat::Value name = IoplexAddressCopyValue(a, "PortName");
  if (name.kind() != plat::ValueKind::String) return kIoplexFailed;
  // The caller gets a separate mutable copy, so changing it does not alter the address's own
  // value.
  const plat::Value copy = name.deepCopy(plat::Mutability::Mutable);
  // The local copy gives up its reference when the function returns; this extra one is what the
  // caller receives.
  r->name = PlatRetain(copy.node());
  return kIoplexNoErr;
}

// Finds the numeric address in one of two ways, chosen by native type: the first group resolves
// Target through mDNS, the second treats it as a host. Other types fail, and ipv4 stays 0 on every
// failure.
int IPv4(IPv4Record* r) {
  r->ipv4 = 0;
  const IoplexAddress a = AddressOf(r->address);
  if (a.isNull()) return kIoplexFailed;
  const plat::Value target = IoplexAddressCopyValue(a, "Target");
  if (target.kind() != plat::ValueKind::String) return kIoplexFailed;
  switch (IoplexAddressGetNativeType(a)) {
    case kIoplexNativeTCPIP2:
    case kIoplexNativeBonjourLPR:
    case kIoplexNativeUSBSharing:
    case kIoplexNativeTCPIP3:
    case kIoplexNativeBonjourRaw:
    case kIoplexNativeBonjourIPP: {
      // The client lives for this one lookup only.
      mDNSClient client(nullptr);
      unsigned int address = 0;
      if (client.ResolveAddressIPv4(target, &address, 0) != 0) return kIoplexFailed;
      r->ipv4 = address;
      return kIoplexNoErr;
    }
    case kIoplexNativeTCPIP:
    case kIoplexNativeLPD:
    case kIoplexNativeIPP:
    case kIoplexNativeSocket: {
      // Room for 255 bytes and the terminator; a longer Target fails before any lookup.
      char host[256];
      if (!CopyMacRoman(target, host, sizeof host)) return kIoplexFailed;
      sockaddr_in sa{};
      if (GetTargetIPv4FromPrinterAddress(1, host, &sa) != 0) return kIoplexFailed;
      // sin_addr is in network byte order, so it is swapped to give the caller a host-order
      // number.
      r->ipv4 = ntohl(sa.sin_addr.s_addr);
      return kIoplexNoErr;
    }
    default: return kIoplexFailed;
  }
}

int AppleTalkPath(AppleTalkPathRecord* r) {
  std::memset(r->path, 0, sizeof r->path);
  const IoplexAddress a = AddressOf(r->address);
  if (a.isNull() || IoplexAddressGetNativeType(a) != kIoplexNativeAppleTalk) return kIoplexFailed;
  // Tighter than the record's 128-byte field: at most 99 bytes of path and a terminator are
  // accepted.
  constexpr size_t kPathMax = 100;
  if (!CopyMacRoman(IoplexAddressCopyValue(a, "Target"), r->path, kPathMax)) {
    std::memset(r->path, 0, sizeof r->path);
    return kIoplexFailed;
  }
  return kIoplexNoErr;
}

// Writes the name as a Pascal string, a length byte followed by text without a terminator. Once
// the native type is accepted, kind is set and stays set even if the name then turns out missing
// or too long; the text is still empty in that case.
int DisplayName(DisplayNameRecord* r) {
  // Outs are cleared before any check, so a refused call leaves no stale kind.
  r->kind = 0;
  if (r->pascal) r->pascal[0] = 0;
  // callerName is required for every type, although only USB and FireWire use it.
  if (!r->address || !r->callerName || !r->pascal) return kIoplexFailed;
  const IoplexAddress a = AddressOf(r->address);
  if (a.isNull()) return kIoplexFailed;
  IoplexNativeAddressInfo info{};
  IoplexNativeAddressGetInfo(a, &info);
  if (!info.f4) return kIoplexFailed;
  r->kind = info.ioKind;
  plat::Value name;
  size_t size = 0;
  // Picks the source of the name together with the buffer size it must fit, length byte included:
  // 63 characters for USB and FireWire, 32 for AppleTalk and 255 for the rest.
  switch (IoplexAddressGetNativeType(a)) {
    case kIoplexNativeUSB:
    case kIoplexNativeFireWire: name = plat::Value::share(r->callerName), size = 64; break;
    case kIoplexNativeAppleTalk: name = IoplexAddressCopyValue(a, "PAPName"), size = 33; break;
    case kIoplexNativeTCPIP:
    case kIoplexNativeLPD:
    case kIoplexNativeSocket:
    case kIoplexNativeTest: name = IoplexAddressCopyValue(a, "Target"), size = 256; break;
    // IPP takes its short name here along with the mDNS types, while IPv4 handles it with the
    // plain hosts, so the two switches cannot share one grouping.
    case kIoplexNativeTCPIP2:
    case kIoplexNativeBonjourLPR:
    case kIoplexNativeIPP:
    case kIoplexNativeUSBSharing:
    case kIoplexNativeTCPIP3:
    case kIoplexNativeBonjourRaw:
    case kIoplexNativeBonjourIPP: name = IoplexAddressCopyValue(a, "TCPIPShortName"), size = 256; break;
    default: return kIoplexFailed;
  }
  if (name.kind() != plat::ValueKind::String) return kIoplexFailed;
  const auto bytes = plat::utf8ToMacRoman(name.str());
  // A length byte and the text within the buffer's size.
  if (!bytes || bytes->size() + 1 > size || bytes->size() > 255) return kIoplexFailed;
  // "Lab" is stored as 3, 'L', 'a', 'b'.
  r->pascal[0] = static_cast<uint8_t>(bytes->size());
  std::memcpy(r->pascal + 1, bytes->data(), bytes->size());
  return kIoplexNoErr;
}

// Makes a new address and leaves the given one to its owner. hexBits may be null and is then
// passed on as an empty value; the caller must release out.
int AppendAttribute(AppendAttributeRecord* r) {
  r->out = nullptr;
  if (PlatGetKind(r->address) != kPlatKindData) return kIoplexFailed;
  const plat::Value out = IoplexAddressCreateAppendAttribute(plat::Value::share(r->address),
                                                             r->hexBits ? plat::Value::share(r->hexBits) : plat::Value());
  if (out.isNull()) return kIoplexFailed;
  r->out = PlatRetain(out.node());
  return kIoplexNoErr;
}

int ResolvedIP(ResolvedIPRecord* r) {
  r->out = nullptr;
  if (PlatGetKind(r->address) != kPlatKindData) return kIoplexFailed;
  OVTCPIPPort port;
  plat::Value out;
  const int code = port.CreateResolvedIPAddress(plat::Value::share(r->address), r->cancel, r->context, &out);
  // Only a successful, non-null result is handed over, with a reference the caller must release.
  if (code == 0 && !out.isNull()) r->out = PlatRetain(out.node());
  // The port's own code goes back unchanged, so callers can get values other than kIoplexFailed.
  return code;
}

}  // namespace

extern "C" {

// The selector alone decides how selectorRecord is read. Nothing checks its layout, so a record
// that does not match the selector would be read and written at wrong offsets.
IoplexResultCode IoplexXPrnExtension(IoplexInterfaceRecord* record, long selector,
                                     void* selectorRecord) noexcept {
  if (!record) return kIoplexFailed;
  // Closing with no record succeeds because there is nothing to close; every other selector needs
  // one.
  if (!selectorRecord) return selector == kSelectorMIBClose ? kIoplexNoErr : kIoplexFailed;
  try {
    switch (selector) {
      case kSelectorKindAndProduct: return static_cast<IoplexResultCode>(KindAndProduct(static_cast<KindAndProductRecord*>(selectorRecord)));
      case kSelectorPortName: return static_cast<IoplexResultCode>(PortName(static_cast<PortNameRecord*>(selectorRecord)));
      case kSelectorIPv4: return static_cast<IoplexResultCode>(IPv4(static_cast<IPv4Record*>(selectorRecord)));
      case kSelectorAppleTalkPath: return static_cast<IoplexResultCode>(AppleTalkPath(static_cast<AppleTalkPathRecord*>(selectorRecord)));
      case kSelectorDisplayName: return static_cast<IoplexResultCode>(DisplayName(static_cast<DisplayNameRecord*>(selectorRecord)));
      case kSelectorAppendAttribute: return static_cast<IoplexResultCode>(AppendAttribute(static_cast<AppendAttributeRecord*>(selectorRecord)));
      case kSelectorResolvedIP: return static_cast<IoplexResultCode>(ResolvedIP(static_cast<ResolvedIPRecord*>(selectorRecord)));
      case kSelectorMIBOpen: return static_cast<IoplexResultCode>(IoplexXExtensionMIBOpen(static_cast<IoplexXExtensionMIBOpenRecord*>(selectorRecord)));
      case kSelectorMIBClose: return static_cast<IoplexResultCode>(IoplexXExtensionMIBClose(static_cast<IoplexXExtensionMIBOpenRecord*>(selectorRecord)));
      case kSelectorMIBTransport: return static_cast<IoplexResultCode>(IoplexXExtensionMIBTransport(static_cast<IoplexXExtensionMIBTransportRecord*>(selectorRecord)));
      default: return kIoplexFailed;
    }
  } catch (...) {
    return kIoplexFailed;
  }
}

// The printing backend's calls: device lines, URI conversion, native-type resolution.
IoplexResultCode IoplexXPrnExtensionV2(IoplexInterfaceRecord*, long selector,
                                       void* selectorRecord) noexcept {
  // The interface record is not used by these calls, so unlike IoplexXPrnExtension this one works
  // with a null one.
  if (!selectorRecord) return kIoplexFailed;
  try {
    switch (selector) {
      case kIoplexExtensionV2ListDevices: {
        const auto* r = static_cast<const IoplexBackendListRecord*>(selectorRecord);
        BackendListDevice(r->interfaceKind, r->zone);
        // Listing has no result to pass on; it counts as done unless an exception is thrown.
        return kIoplexNoErr;
      }
      case kIoplexExtensionV2ConvertURI: {
        const auto* r = static_cast<const IoplexBackendURIRecord*>(selectorRecord);
        return static_cast<IoplexResultCode>(ConvertPrinterURIToBonjour(r->source, r->destination, r->timeoutMs));
      }
      case kIoplexExtensionV2ResolveType: {
        const auto* r = static_cast<const IoplexBackendResolveRecord*>(selectorRecord);
        // Both the address to read and the place for the answer are required, and are checked
        // before a port is made.
        if (!r->address || !r->nativeType) return kIoplexFailed;
        OVTCPIPPort port;
        return static_cast<IoplexResultCode>(
            port.ResolveNativeType(plat::Value::share(r->address), r->nativeType, r->cancel, r->context));
      }
      default: return kIoplexFailed;
    }
  } catch (...) {
    return kIoplexFailed;
  }
}

}  // extern "C"

namespace ioplex {
// Both tables start with the shared retain and release and differ in the third entry, the function
// that handles the selectors.
const IoplexExtensionTable kExtensionTable = {CommonRetain, CommonRelease, IoplexXPrnExtension};
const IoplexExtensionV2Table kExtensionV2Table = {CommonRetain, CommonRelease,
                                                  IoplexXPrnExtensionV2};
}  // namespace ioplex
