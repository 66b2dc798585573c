// Addresses and small helpers shared by the connection tests.
#pragma once

#include <chrono>
#include <string>

#include "ioplex/address.h"
#include "ioplex/cf_helpers.h"
#include "plat/clock.h"

namespace ports_test {

inline plat::Value DataOf(const IoplexAddress& a) { return IoplexAddressCreateToDataRef(a); }

inline plat::Value UsbAddress() {
  return DataOf(IoplexAddressCreate(1, plat::Value::string("PX-100"), plat::Value::string("S1")));
}
inline plat::Value TcpipAddress() {
  return DataOf(IoplexAddressCreate(4, plat::Value::string("PX-200"), plat::Value::string("10.0.0.9")));
}
// An address named by its URI alone (socket://, ipp://, dnssd://...).
inline plat::Value UriAddress(const std::string& uri, const std::string& attribute = "") {
  plat::Value a = plat::Value::dictionary(plat::Mutability::Mutable);
  a.set(kIoplexAddressURIKey, plat::Value::string(uri));
  a.set(kIoplexAddressManufacturerKey, plat::Value::string("ORVEK"));
  if (!attribute.empty()) a.set(kIoplexAddressAttributeKey, plat::Value::string(attribute));
  return DataOf(a);
}
inline plat::Value TcpipAddressWithAttribute(const std::string& hex) {
  IoplexAddress a = IoplexAddressCreate(4, plat::Value::string("PX-200"), plat::Value::string("10.0.0.9"));
  a.set(kIoplexAddressAttributeKey, plat::Value::string(hex));
  return DataOf(a);
}
inline plat::Value UsbSharingAddress() { return UriAddress("dnssd://Desk._riousbprint._tcp.local./?bid"); }

// Clock time, in seconds, between two process-clock readings.
inline double Seconds(plat::Duration a, plat::Duration b) { return std::chrono::duration<double>(b - a).count(); }

}  // namespace ports_test
