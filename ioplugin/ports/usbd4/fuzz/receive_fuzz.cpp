// The link's receive parser over arbitrary printer bytes: the first byte picks the request
// that waits (bits 0 and 1) and the transaction whose reply is awaited (bits 2 to 4), the
// rest arrives in reads of the sizes the next bytes give.
#include <cstddef>
#include <cstdint>
#include <span>

#include "ioplex/d4/link_format.h"
#include "ioplex/usbd4/usb_d4_link.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static constexpr uint8_t kAwaited[] = {d4::kOpenChannel,   d4::kInit, d4::kCloseChannel, d4::kCredit,
                                         d4::kCreditRequest, d4::kExit, d4::kGetSocketID, d4::kEnterPacketMode};
  IoplexHUSBD4Common link(nullptr, IoplexHUSBD4Common::kKindControl);
  const bool control = data[0] & 1, read = data[0] & 2;
  const uint8_t awaited = kAwaited[(data[0] >> 2) & 7];
  size_t at = 1;
  while (at < size) {
    const size_t n = std::min<size_t>(size - at, 1 + data[at] % 64);
    if (link.ParseForTesting(std::span<const uint8_t>(data + at, n), control, read, awaited) < 0) break;
    at += n;
  }
  return 0;
}
