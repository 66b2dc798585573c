// Device-ID texts of any shape: the command-set tokens and the DDS value.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ioplex/usb/usb_port.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const plat::Value id = plat::Value::string(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  int flags = 0;
  GetUSBPacketType(id, data[0], &flags);
  GetKXD4DDSSizeFromDeviceID(id);
  return 0;
}
