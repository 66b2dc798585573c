// The two connection-type interfaces.
#include "connection_page_printer.h"
#include "instance.h"
#include "ioplex/build_traits.h"
#include "ioplex/catalogue/connection_type.h"
#include "ioplex/os_version.h"

namespace {
// From 10.7 the printing system asks its own way; the export stays silent.
constexpr int32_t kExportLastVersion = 100700;
}  // namespace

extern "C" {

IoplexResultCode IoplexXxPrnConnectionTypeExport(IoplexInterfaceRecord* record, PlatRef name, void* third,
                                                 void* fourth, PlatRef deviceID) noexcept {
  try {
    if (OSVersion() >= kExportLastVersion) return kIoplexConnectionTypeNotServed;
  } catch (...) {
    return kIoplexConnectionTypeNotServed;
  }
  return IoplexXxPrnConnectionTypeInternal(record, name, third, fourth, deviceID);
}

// The 64-bit build never serves the older connection-type question; the 32-bit build asks
// the page-printer check.
IoplexResultCode IoplexXpPrnConnectionType(IoplexInterfaceRecord* record, PlatRef name, void* third,
                                           void* interfaceList, PlatRef fifth) noexcept {
  if constexpr (kIoplexPagePrinterConnectionCheck)
    return PagePrinterConnectionType(record, name, third, interfaceList, fifth);
  return kIoplexConnectionTypeNotServed;
}

}  // extern "C"

namespace ioplex {
const IoplexConnectionTypeExportTable kConnectionTypeExportTable = {
    CommonRetain, CommonRelease, IoplexXxPrnConnectionTypeExport};
const IoplexConnectionTypeTable kConnectionTypeTable = {CommonRetain, CommonRelease,
                                                        IoplexXpPrnConnectionType};
}  // namespace ioplex
