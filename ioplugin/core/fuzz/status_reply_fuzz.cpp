// Status replies from a printer: the decoders and the removal of replies from read data.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ioplex/status_reply.h"

// Feeds arbitrary bytes to the single-reply decoder and then to the routine that takes replies out
// of read data. The first byte selects the options and the rest is the input for both.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // Bit 0 is form, bit 1 rewrite, bit 2 supplies the cancel command and bit 3 withholds carried:
  // 0x0D means form 1, no rewrite, a cancel command and a null carried.
  const uint8_t mode = data[0];
  ++data;
  --size;
  static const uint8_t kCancel[] = {'J', 'H', 13, 0, 0, 'J', 'O', 'B', '0', '1', '2', '3', '4', '5', '6', '7', '8'};
  const JobCancelCommand cancel = (mode & 4) ? JobCancelCommand{kCancel, sizeof kCancel} : JobCancelCommand{};
  const int rewrite = (mode >> 1) & 1;

  uint8_t reply[kStatusBufferSize] = {};
  // Short input leaves the tail of the reply zero; longer input is cut to the buffer size.
  std::memcpy(reply, data, size < sizeof reply ? size : sizeof reply);
  PrinterStatusResult result;
  AnalyzePrinterStatus(reply, &result, -1, rewrite, cancel);

  std::vector<uint8_t> buffer(data, data + size);
  const std::vector<uint8_t> original = buffer;
  int64_t length = static_cast<int64_t>(buffer.size());
  int64_t carried = -1;
  uint8_t status[kStatusBufferSize];
  const int form = mode & 1;
  const int rc = AnalyzeReadDataAndStatus(buffer.data(), &length, status, &result, form, rewrite, cancel,
                                          (mode & 8) ? nullptr : &carried);
  if (rc == 0) {
    if (length < 0 || length > static_cast<int64_t>(size)) __builtin_trap();
    // Kept and carried bytes together cannot exceed what was read.
    if (!(mode & 8) && (carried < 0 || length + carried > static_cast<int64_t>(size))) __builtin_trap();
  } else if (buffer != original) {
    __builtin_trap();  // a refused read must leave the data as it was
  }
  return 0;
}
