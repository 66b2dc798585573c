// The printer on USB: whether a device of the maker's vendor ID and a product ID is on the bus.
#pragma once

#include <cstdint>

// The maker's USB vendor identifier, a build setting of the section.
#ifndef OV_PRINTER_USB_VENDOR_ID
#define OV_PRINTER_USB_VENDOR_ID 0x3A41
#endif

namespace Printer {
inline constexpr uint16_t kVendorID = OV_PRINTER_USB_VENDOR_ID;
// No device is opened; a bus that cannot be read counts as the printer not being there.
bool isConnected(int productID);
}  // namespace Printer
