// Helpers the USB ports share: packet type and filler size from the device ID, the texts
// of string descriptors and device-ID answers, the configuration-descriptor walk.
#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "ioplex/cf_helpers.h"
#include "ioplex/ticks.h"
#include "ioplex/usb/usb_port.h"
#include "plat/bytes.h"
#include "plat/plist.h"
#include "plat/text_encoding.h"

namespace {
// Read and replaced from different calls, so it is atomic; an interface whose vendor ID differs
// from this value is turned away in XUSBBasePort::OpenInterface.
std::atomic<uint16_t> gVendorID{0x3A41};
}

uint16_t OVUSBVendorID() { return gVendorID.load(); }
void OVSetUSBVendorID(uint16_t vendorID) { gVendorID.store(vendorID); }

bool OVUSBPrinterProductSupported(uint16_t p) {
  // The two refused ranges leave a gap: 0x800 to 0x8FF passes, so 0x8FF is supported while 0x900
  // is not. Product 3 is refused on its own.
  return !(p == 3 || (p >= 0x100 && p <= 0x7FF) || (p >= 0x900 && p <= 0x10FF));
}

uint16_t GetUSBPacketType(const plat::Value& deviceID, uint16_t productID, int* flags) {
  // Cleared before the first return, so a caller that gets 0 also reads flags as 0.
  if (flags) *flags = 0;
  if (deviceID.kind() != plat::ValueKind::String) return 0;
  const plat::Value commands =
      DeviceIDCreateValueList(deviceID, plat::Value::string("CMD:"), plat::Value::string("COMMAND SET:"));
  if (commands.isNull()) return 0;
  auto has = [&](const char* token) {
    return SearchPartsListWithOneKey(commands, plat::Value::string(token), 1).location >= 0;
  };
  const bool genov = has("GENOV");
  if (has("FAXoutService")) {
    // Bit 0 says GENOV was listed and bit 1 FAXoutService. Both together give 3; a fax service
    // alone gives 2, which the printer port refuses because bit 0 is clear.
    if (flags) *flags = 2 | (genov ? 1 : 0);
    return 7;
  }
  if (genov) {
    if (flags) *flags = 1;
    return 7;
  }
  // KXD4 is tested before plain D4, so a device listing both gets 5 here and does not reach the
  // product-ID rule below.
  if (has("KXD4")) return has("D4") ? 5 : 6;
  if (has("D4")) return (productID == 1 || productID > 4) ? 1 : 2;
  return 0;
}

uint32_t GetKXD4DDSSizeFromDeviceID(const plat::Value& deviceID) {
  if (deviceID.kind() != plat::ValueKind::String) return 0;
  const plat::Value v = DeviceIDCreateValueList(deviceID, plat::Value::string("DDS:"), plat::Value());
  // A device ID is outside input: it cannot ask for gigabytes of fill.
  return v.isNull() ? 0 : std::min(HexCFStringToUInt(v), kMaxKXD4DDSSize);
}

plat::Value CreateUSBStringDescripterCFString(const uint8_t* descriptor, size_t received) {
  if (!descriptor) return {};
  plat::ByteReader r(descriptor, received);
  uint8_t length = 0, type = 0;
  if (!r.u8(length) || !r.u8(type) || length < 2) return {};
  // The length byte counts its own two-byte head, so 10 means 4 units. If only 8 bytes came, 6
  // remain after the head and the count drops to 3; an odd last byte is left out.
  size_t units = (length - 2u) / 2u;
  units = std::min(units, r.remaining() / 2);
  std::string utf16;
  utf16.resize(units * 2);
  if (units && !r.copy(units * 2, utf16.data())) return {};
  const auto text = plat::utf16ToUtf8(utf16, false);
  if (!text) return {};
  return plat::Value::string(*text);
}

int32_t USS725InitializeWith(const std::function<int32_t(uint8_t, uint8_t)>& set) {
  static constexpr uint8_t kSteps[][2] = {{8, 0x07}, {7, 0x49}, {9, 0x01}};
  // The order of the table is the order of the writes, and the first failure ends it with the
  // later registers unwritten.
  for (const auto& s : kSteps)
    if (const int32_t r = set(s[0], s[1])) return r;
  return 0;
}

int32_t USS725PrinterResetWith(const std::function<int32_t(uint8_t, uint8_t)>& set) {
  if (int32_t r = set(7, 0x48)) return r;
  if (int32_t r = set(2, 0x48)) return r;
  // The pause falls between the two writes to register 2, so the first value stays in force for a
  // while before the second replaces it.
  OVSleep(50);
  if (int32_t r = set(2, 0x4C)) return r;
  if (int32_t r = set(7, 0x49)) return r;
  return USS725InitializeWith(set);
}

int32_t ReadUSBDeviceID(const std::function<int32_t(uint8_t*, uint16_t*)>& request, plat::Value* out) {
  if (!out) return kIoplexFailed;
  *out = {};
  // A failed request ends the loop at once. Another try is made when the answer has no text yet,
  // or when its stated length is under 256 but differs from the count received.
  for (int attempt = 0; attempt < 6; ++attempt) {
    if (attempt > 0) OVSleep(100);
    uint8_t buffer[256] = {};
    uint16_t n = sizeof buffer;
    if (request(buffer, &n) != 0) return kIoplexFailed;
    if (n <= 2) continue;
    // The first two bytes are a big-endian total that includes themselves: 0x01 0x2C is 300. That
    // does not fit the 256-byte buffer, so the ID is asked for again with exactly 300 bytes and
    // must come back whole.
    const uint16_t said = static_cast<uint16_t>(buffer[0] << 8 | buffer[1]);
    if (said == n) {
      *out = CreateDeviceIDCFString(buffer, n);
      return out->isNull() ? kIoplexFailed : 0;
    }
    if (said >= 256) {
      std::vector<uint8_t> big(said);
      uint16_t m = said;
      if (request(big.data(), &m) != 0 || m != said) return kIoplexFailed;
      *out = CreateDeviceIDCFString(big.data(), m);
      return out->isNull() ? kIoplexFailed : 0;
    }
  }
  return kIoplexFailed;
}

plat::Value CreateDeviceIDCFString(const uint8_t* buffer, size_t received) {
  if (!buffer) return {};
  plat::ByteReader r(buffer, received);
  uint16_t length = 0;
  if (!r.u16be(length) || length <= 2) return {};
  // The stated length covers its own two bytes. With 20 stated and 12 received, the text is the
  // smaller of 18 and 10, so a short answer is cut and not read past its end.
  const size_t n = std::min<size_t>(length - 2u, r.remaining());
  std::span<const uint8_t> text;
  if (!r.bytes(n, text)) return {};
  // Control bytes (a trailing NUL is common) cannot travel in a result; the list and the
  // model check on open both read this same cleaned text.
  return plat::Value::string(
      plat::cleanDisplayText(plat::macRomanToUtf8(std::string_view(reinterpret_cast<const char*>(text.data()), n))));
}

// Counts the alternates of one interface but reports the number of the first that matches the
// class triple. With alternates 0, 1 and 2 where only 1 matches, the result is 3 and *alternate is
// 1. Without a match it is 0 and *alternate is left as it was.
int CountAlternateInterface(const uint8_t* config, size_t received, uint16_t interfaceNumber, uint8_t cls,
                            uint8_t subClass, uint8_t protocol, uint16_t* alternate) {
  if (!config) return 0;
  int count = 0;
  bool found = false;
  size_t at = 0;
  // at cannot pass received, because each step is first checked against what remains, so the
  // subtraction does not wrap. At least 9 bytes must be left, the size of an interface descriptor.
  while (received - at > 8) {
    const uint8_t length = config[at];
    // A length of 0 would keep the walk on the same spot for good, and one beyond the remaining
    // bytes would carry it out of the buffer.
    if (length < 2 || length > received - at) break;
    const uint8_t type = config[at + 1];
    if (type == 4 && length >= 9 && config[at + 2] == interfaceNumber) {
      ++count;
      if (!found && config[at + 5] == cls && config[at + 6] == subClass && config[at + 7] == protocol) {
        found = true;
        if (alternate) *alternate = config[at + 3];
      }
    }
    at += length;
  }
  return found ? count : 0;
}
