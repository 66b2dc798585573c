// The typed-in host check over any bytes: never reads past the text, answers 0, 4 or 2000.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ioplex/tcpip/tcpip_port.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const int r = CheckTCPIPAddressType(text.c_str());
  if (r != 0 && r != 4 && r != 2000) std::abort();
  return 0;
}
