// Device lines and Bonjour URIs from any printer name: every line is one line, and libcups'
// URI splitter gives back exactly the name that went into the URI's host part.
#include <cups/http.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "ioplex/backend/device_lines.h"
#include "ioplex/backend/uri_conversion.h"
#include "plat/text_encoding.h"

namespace {

std::string hostOf(const std::string& uri) {
  char scheme[64], user[256], host[1024], resource[1024];
  int port = 0;
  if (httpSeparateURI(HTTP_URI_CODING_ALL, uri.c_str(), scheme, sizeof scheme, user, sizeof user, host, sizeof host,
                      &port, resource, sizeof resource) < HTTP_URI_STATUS_OK)
    std::abort();
  return host;
}

void checkOneLine(const std::string& line) {
  if (line.empty()) return;
  if (line.find('\n') != line.size() - 1) std::abort();
}

}  // namespace

// Input: the type byte, then model, target, short name and location separated by NUL bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int type = data[0] % 5;
  std::vector<std::string> f(4);
  size_t k = 0;
  for (size_t i = 1; i < size; ++i) {
    if (data[i] == 0 && k < 3)
      ++k;
    else
      f[k].push_back(static_cast<char>(data[i]));
  }
  const std::string line = TCPIPDeviceLine(f[0], f[1], f[2], type, f[3]);
  checkOneLine(line);
  if (!line.empty()) {
    const size_t start = line.find(' ') + 1;
    if (hostOf(line.substr(start, line.find(' ', start) - start)) != f[1]) std::abort();
  } else if (!f[0].empty() && f[0].size() <= 63 && !f[1].empty() && f[1].size() <= 255 && !f[2].empty() &&
             f[2].size() <= 255 && plat::isValidUtf8(f[0]) && plat::isValidUtf8(f[1]) && plat::isValidUtf8(f[2]) &&
             f[1].find('\0') == std::string::npos) {
    std::abort();  // only a URI that cannot be made drops a line
  }
  checkOneLine(FireWireDeviceLine(f[0], size));
  checkOneLine(AppleTalkDeviceLine(f[0], f[1]));

  char out[kBackendURIBufferSize];
  if (ConvertPrinterURIToBonjour("lpd://192.0.2.5/q", out, 0, [&](int, const char*, const char*, const char*, int) {
        return plat::Value::string(f[1]);
      }) == 0 &&
      std::string(out).rfind("lpd:", 0) != 0 && hostOf(out) != f[1])
    std::abort();
  return 0;
}
