// String descriptors: (bLength - 2) / 2 UTF-16 units, never past the bytes received.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "ioplex/usb/usb_port.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> descriptor(data, data + size);
  CreateUSBStringDescripterCFString(descriptor.data(), descriptor.size());
  return 0;
}
