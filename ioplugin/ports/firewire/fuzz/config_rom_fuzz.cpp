// The configuration ROM reader on any 1024-byte image, and the text-leaf scan on any text.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ioplex/firewire/config_rom.h"

// Runs each input through two readers, first cut or zero-padded to a full image, then, from 4
// bytes up, as bare text behind a charset byte, and aborts when a returned length breaks its
// bounds.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint8_t image[kConfigROMBytes] = {};
  std::memcpy(image, data, size < sizeof image ? size : sizeof image);
  char name[kModelNameBytes];
  char* text = nullptr;
  GetPrinterNameFromConfigROM(image, name, &text);
  if (text && (std::strlen(text) >= sizeof image || std::strlen(name) >= kModelNameBytes)) std::abort();
  std::free(text);
  if (size >= 4) {
    const uint32_t charset = (data[0] & 1) ? 0x00030000 : 0;
    int32_t length = static_cast<int32_t>(size - 1);
    // Sized exactly, so a memory checker can catch a read past the text.
    auto* copy = static_cast<uint8_t*>(std::malloc(size - 1));
    std::memcpy(copy, data + 1, size - 1);
    if (parseTextLeaf(charset, copy, &length, name) && (length > int32_t(size - 1) || length < 0)) std::abort();
    std::free(copy);
  }
  return 0;
}
