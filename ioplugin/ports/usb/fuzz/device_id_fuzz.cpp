// GET_DEVICE_ID answers: length prefix and Mac Roman text, bounded by what came.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "ioplex/usb/usb_port.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> answer(data, data + size);
  const plat::Value text = CreateDeviceIDCFString(answer.data(), answer.size());
  if (!text.isNull()) {
    int flags = 0;
    GetUSBPacketType(text, 1, &flags);
    GetKXD4DDSSizeFromDeviceID(text);
  }
  return 0;
}
