// Remote USB sharing replies come from the sharing host: the header reader, the write count
// and the device-ID conversion must survive any bytes and stay inside what they were given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "ioplex/net/rio_endpoint.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 2 * kRIOMaxPayload) size = 2 * kRIOMaxPayload;
  std::vector<uint8_t> bytes(data, data + size);
  const long n = static_cast<long>(bytes.size());
  RIOHeader h;
  if (RIODecodeHeader(bytes.data(), n, &h)) {
    uint8_t again[kRIOHeaderSize];
    RIOEncodeHeader(h, again);
    for (long i = 0; i < kRIOHeaderSize; ++i)
      if (again[i] != bytes[static_cast<size_t>(i)]) std::abort();
  }
  const long chunk = n > 0 ? (bytes[0] << 8 | (n > 1 ? bytes[1] : 0)) % (kRIOMaxPayload + 1) : 0;
  const long taken = RIOWriteTaken(bytes.data(), n, chunk);
  if (taken > chunk) std::abort();
  std::vector<char> out(n > 0 ? static_cast<size_t>(bytes[0]) + 1 : 1);
  long outLength = 0;
  if (RIODeviceIDFromReply(bytes.data(), n, out.data(), static_cast<long>(out.size()), &outLength) == 0) {
    if (outLength < 3 || outLength > static_cast<long>(out.size())) std::abort();
  }
  return 0;
}
