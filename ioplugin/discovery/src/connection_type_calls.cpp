// The two connection-type interfaces.
#include "instance.h"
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

// This build never serves the older connection-type question.
IoplexResultCode IoplexXpPrnConnectionType(IoplexInterfaceRecord*, PlatRef, void*, void*,
                                           PlatRef) noexcept {
  return kIoplexConnectionTypeNotServed;
}

}  // extern "C"

namespace ioplex {
const IoplexConnectionTypeExportTable kConnectionTypeExportTable = {
    CommonRetain, CommonRelease, IoplexXxPrnConnectionTypeExport};
const IoplexConnectionTypeTable kConnectionTypeTable = {CommonRetain, CommonRelease,
                                                        IoplexXpPrnConnectionType};
}  // namespace ioplex
