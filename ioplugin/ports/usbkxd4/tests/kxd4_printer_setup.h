// The simulated KXD4 printers of the tests and the data they are given.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "usb_printer/kxd4_printer.h"

namespace kxd4test {

using Bytes = std::vector<uint8_t>;

inline Bytes Pattern(size_t n, unsigned seed = 7) {
  Bytes b(n);
  uint32_t x = 2463534242u + seed;
  for (auto& v : b) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    v = static_cast<uint8_t>(x);
  }
  return b;
}

// commandSet "KXD4,D4" (packet type 5), "KXD4" (6) or "GENOV" (7, with its control interface).
inline std::shared_ptr<ovsim::SimKxd4Printer> Kxd4Printer(const std::string& commandSet, const std::string& dds = "",
                                                         uint32_t location = 0x14100000) {
  ovsim::UsbPrinterSetup s;
  s.productID = 0x1200;
  s.locationID = location;
  s.deviceID = "MFG:ORVEK;CMD:ESCPL2,BDC," + commandSet + ";MDL:M;CLS:PRINTER;" + (dds.empty() ? "" : "DDS:" + dds + ";");
  s.vendorInterface = commandSet == "GENOV";
  auto p = std::make_shared<ovsim::SimKxd4Printer>(s);
  if (s.vendorInterface) p->setVendorD4(true);
  return p;
}

// A job-cancel command as a host stores it with IOCTL 5.
inline const uint8_t kJobCancel[11] = {'J', 'H', 7, 0, 1, 2, 3, 4, 5, 6, 7};

}  // namespace kxd4test
