// SLP replies and SNMP answers come from anyone on the network: the parsers must never read
// outside the datagram, and what they accept must fit its field.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ioplex/slp/slp_endpoint.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so the sanitizer sees any read past the end.
  std::vector<uint8_t> datagram(data, data + size);
  const long n = static_cast<long>(datagram.size());
  char name[kSLPMaxName + 1];
  char mac[kSLPMacDigits + 1];
  if (AnalyzeSLPReadData(datagram.data(), n, name, mac) != 0) std::abort();
  if (std::strlen(name) > static_cast<size_t>(kSLPMaxName)) std::abort();
  const size_t macLength = std::strlen(mac);
  if (macLength != 0 && macLength != static_cast<size_t>(kSLPMacDigits)) std::abort();
  char model[kSLPMaxName + 1];
  SMNPParser_GetModelName(1, datagram.data(), n, model);
  if (std::strlen(model) > static_cast<size_t>(kSLPMaxName)) std::abort();
  SMNPParser_GetMACAddress(1, datagram.data(), n, mac);
  if (std::strlen(mac) > static_cast<size_t>(kSLPMacDigits)) std::abort();
  return 0;
}
