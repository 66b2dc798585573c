/*
 * Lists the printers of one interface whose product is in the supported list. BackendListDevice
 * checks the system version and interface, fetches the supported products, then hands over to the
 * AppleTalk, FireWire or TCP/IP search. The first two collect address copies through a callback
 * and write lines once the port call has returned; the TCP/IP search does all its work in a
 * constructor and reports through DumpTCPIPDeviceURI. Ports and product lists come from
 * BackendListSources, so the same path runs with substitutes.
 */
#include "ioplex/backend/list_device.h"

#include <cstring>
#include <string>

#include "ioplex/backend/device_lines.h"
#include "ioplex/backend/driver_info.h"
#include "ioplex/dnssd/mdns_client.h"
#include "ioplex/firewire/fw_port.h"
#include "ioplex/net/kxpc_endpoint.h"
#include "ioplex/os_version.h"
#include "ioplex/pap/pap_port.h"
#include "plat/text_encoding.h"

namespace {

// Versions are compared as numbers, with 10.5 written as 100500.
constexpr int32_t kFirstListingVersion = 100500;
constexpr size_t kZoneLimit = 63;

// The match is exact, and anything other than an array and a string counts as unsupported.
bool supported(const plat::Value& products, const plat::Value& product) {
  if (products.kind() != plat::ValueKind::Array || product.kind() != plat::ValueKind::String) return false;
  for (const plat::Value& p : products.items())
    if (p.kind() == plat::ValueKind::String && p.str() == product.str()) return true;
  return false;
}

// "*" is the NBP wildcard for the zone. "2nd%20Floor" becomes "2nd Floor"; other percent sequences
// stay as they are.
std::string zoneText(const char* zone) {
  if (!zone || !*zone) return "*";
  std::string out;
  const std::string_view z(zone);
  for (size_t i = 0; i < z.size(); ++i) {
    // Near the end compare sees fewer than three characters, so a cut-off "%2" does not match and
    // is copied as it stands.
    if (z.compare(i, 3, "%20") == 0) {
      out += ' ';
      i += 2;
    } else {
      out += z[i];
    }
  }
  return out;
}

struct Collected {
  plat::Value products;
  std::vector<IoplexAddress> addresses;
};

void ListAppleTalk(const SupportedProducts& s, const char* zone, const BackendListSources& sources) {
  if (s.products.isNull() || s.entityTypes.isNull()) return;
  // NBP speaks Mac Roman, as the list pass hands it over; a zone without that form names
  // no zone on the network.
  const auto z = plat::utf8ToMacRoman(zoneText(zone));
  // Measured after the conversion, so the limit counts Mac Roman bytes.
  if (!z || z->size() > kZoneLimit) return;
  auto port = sources.pap();
  if (!port) return;
  Collected found{s.products, {}};
  // The lambda captures nothing, so it can serve as a plain function pointer and gets its state
  // through the context. That is a local variable, so the callbacks must come before this call
  // returns.
  port->MakePAPList(
      [](void* context, const IoplexAddress& address, const char*) {
        // A deep copy lets the address be read after the callback has ended.
        static_cast<Collected*>(context)->addresses.push_back(address.deepCopy());
      },
      &found, z->c_str(), s.entityTypes, s.nameIDs.isNull() ? plat::Value::array() : s.nameIDs);
  for (const IoplexAddress& a : found.addresses) {
    const plat::Value product = IoplexAddressCopyValue(a, "Product");
    const plat::Value target = IoplexAddressCopyValue(a, "Target");
    // The target is the full object:type@zone name, which the line builder splits.
    if (!supported(s.products, product) || target.kind() != plat::ValueKind::String) continue;
    BackendBrowserPrintDevice_AppleTalk(product.str(), target.str());
  }
}

void ListFireWire(const SupportedProducts& s, const BackendListSources& sources) {
  if (s.products.isNull()) return;
  auto port = sources.firewire();
  if (!port) return;
  Collected found{s.products, {}};
  port->MakeFireWireList(
      [](void* context, const _MakeFireWireListCallBackResult* r) {
        if (r && !r->address.isNull()) static_cast<Collected*>(context)->addresses.push_back(r->address.deepCopy());
      },
      &found);
  for (const IoplexAddress& a : found.addresses) {
    const plat::Value product = IoplexAddressCopyValue(a, "Product");
    const plat::Value target = IoplexAddressCopyValue(a, "Target");
    const auto guid = target.asInteger();
    // A FireWire target must read as an integer, since it supplies the GUID. The cast makes it
    // unsigned, so a negative value such as -1 is written as 18446744073709551615.
    if (!supported(s.products, product) || !guid) continue;
    BackendBrowserPrintDevice_FireWire(product.str(), static_cast<uint64_t>(*guid));
  }
}

}  // namespace

// Each factory call makes a new object that the caller owns.
BackendListSources DefaultBackendListSources() {
  BackendListSources s;
  s.products = [](long interfaceKind) { return BackendBrowserDriverInfo::CreateList(interfaceKind); };
  s.dnssd = [] { return std::make_unique<mDNSClient>(nullptr); };
  s.kxpc = [] { return std::make_unique<KXPCEndpoint>(); };
  s.pap = [] { return std::make_unique<OVPAPPort>(); };
  s.firewire = [] { return std::make_unique<OVFWPort>(); };
  return s;
}

void BackendListDevice(long interfaceKind, const char* zone) {
  // The temporary sources live until this call returns, which covers the reference kept by the
  // TCP/IP listing.
  BackendListDevice(interfaceKind, zone, DefaultBackendListSources());
}

void BackendListDevice(long interfaceKind, const char* zone, const BackendListSources& sources) {
  // Tested before the products are fetched, so an unsupported system costs no folder search.
  if (OSVersion() < kFirstListingVersion) return;
  if (interfaceKind != kBackendFireWire && interfaceKind != kBackendAppleTalk && interfaceKind != kBackendTCPIP) return;
  const SupportedProducts s = sources.products(interfaceKind);
  switch (interfaceKind) {
    case kBackendAppleTalk: ListAppleTalk(s, zone, sources); break;
    case kBackendFireWire: ListFireWire(s, sources); break;
    case kBackendTCPIP:
      // The constructor returns only when both discoveries are over and the lines are written; the
      // object has no use afterwards.
      if (!s.products.isNull()) BackendTCPIPListDevice listing(s.products, sources);
      break;
    default: break;
  }
}

void DumpTCPIPDeviceURI(const plat::Value& products, const IoplexAddress& address) {
  const plat::Value product = IoplexAddressCopyValue(address, "Product");
  if (!supported(products, product)) return;
  int32_t native = 0;
  const int32_t addressType = IoplexAddressGetTCPIPAddressType(address, &native);
  // A printer shared over USB gets type 3 whatever its address type, and that is the one type
  // whose line can show a location.
  const int type = IoplexAddressGetNativeType(address) == kIoplexNativeUSBSharing ? 3 : addressType;
  if (type < 0) return;
  const plat::Value target = IoplexAddressCopyValue(address, "Target");
  const plat::Value shortName = IoplexAddressCopyValue(address, "TCPIPShortName");
  const plat::Value location = IoplexAddressCopyValue(address, "Location");
  // Target and short name are required, while a missing location is passed on as empty text.
  if (target.kind() != plat::ValueKind::String || shortName.kind() != plat::ValueKind::String) return;
  BackendBrowserPrintDevice_TCPIP(product.str(), target.str(), shortName.str(), type,
                                  location.kind() == plat::ValueKind::String ? location.str() : std::string_view{});
}
