// The printer on USB: whether a device of the maker's vendor ID and a product ID is on the bus;
// and the printer types (make-and-model names) the print server knows.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The maker's USB vendor identifier, a build setting of the section.
#ifndef OV_PRINTER_USB_VENDOR_ID
#define OV_PRINTER_USB_VENDOR_ID 0x3A41
#endif

namespace Printer {
inline constexpr uint16_t kVendorID = OV_PRINTER_USB_VENDOR_ID;
// No device is opened; a bus that cannot be read counts as the printer not being there.
bool isConnected(int productID);
// Whether some printer type of the print server begins with type.
bool printQueueExists(std::string_view type);
// Makes the shared print info's printer the last listed queue whose type begins with type
// (nothing changes when none does). Only the section's own print info: the system's default
// queue is left alone.
void setPrinter(std::string_view type);
// The shared print info's printer: a queue name, empty until one was set.
std::string sharedPrintInfoPrinter();
}  // namespace Printer
