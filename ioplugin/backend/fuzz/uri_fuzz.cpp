// Printer URIs from a queue's settings: the splitter and the conversion never read or write
// outside their buffers, whatever the text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "ioplex/backend/uri_conversion.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string uri(reinterpret_cast<const char*>(data), size);
  char host[kBackendURIBufferSize], port[kBackendURIBufferSize], queue[kBackendURIBufferSize];
  SeparateUriAppleTCPIP_IPandPort(uri.c_str(), host, port, queue);
  char out[kBackendURIBufferSize];
  ConvertPrinterURIToBonjour(uri.c_str(), out, 0, [](int, const char* h, const char*, const char*, int) {
    return plat::Value::string(std::string("Printer ") + h);
  });
  return 0;
}
