// Configuration descriptors from a device: the walk stays within the bytes given.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "ioplex/usb/usb_port.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  // An exact-size copy so any read past the end is caught.
  std::vector<uint8_t> config(data + 4, data + size);
  uint16_t alt = 0;
  CountAlternateInterface(config.data(), config.size(), data[0], data[1], data[2], data[3], &alt);
  CountAlternateInterface(config.data(), config.size(), 0, 7, 1, 2, &alt);
  return 0;
}
