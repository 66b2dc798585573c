// Address data handed in by hosts: read it back and ask it everything a caller may ask.
#include <cstddef>
#include <cstdint>

#include "ioplex/address.h"

// Parses arbitrary bytes as address data and, when an address results, runs the classification,
// value lookup, comparison and naming calls on it. Results are mostly ignored, since the aim is to
// reach crashes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const plat::Value bytes = plat::Value::data(std::span<const uint8_t>(data, size));
  IoplexAddress a = IoplexAddressCreateFromDataRef(bytes);
  if (a.isNull()) return 0;
  IoplexNativeAddressInfo info;
  IoplexNativeAddressGetInfo(a, &info);
  int32_t native = 0;
  IoplexAddressGetTCPIPAddressType(a, &native);
  for (const char* key : {"Product", "Target", "PortName", "Attribute", "PAPName", "Location", "DeviceID",
                          "TCPIPShortName", "TCPIPPortNumber"})
    IoplexAddressCopyValue(a, key);
  IoplexAddressCompare(a, a);
  CreateAppleRendezvousTargetName(a);
  const plat::Value again = IoplexAddressCreateToDataRef(a);
  // An address that can be written out must also be readable again; failing to serialise is
  // tolerated.
  if (!again.isNull() && IoplexAddressCreateFromDataRef(again).isNull()) __builtin_trap();
  return 0;
}
