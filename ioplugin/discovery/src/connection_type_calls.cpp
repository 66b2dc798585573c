// The two connection-type interfaces. Until the check is built no connection is
// reported as served.
#include "instance.h"

extern "C" {

IoplexResultCode IoplexXxPrnConnectionTypeExport(IoplexInterfaceRecord*, PlatRef, void*, void*,
                                                 PlatRef) noexcept {
  return kIoplexConnectionTypeNotServed;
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
