// The address extension and the second extension interface.
#include "instance.h"

namespace {
constexpr long kSelectorMIBClose = 101;
constexpr long kSelectorListDevices = 1;
}  // namespace

extern "C" {

// Selectors answer -1 until their work is built; closing a MIB record that was never
// given is nothing to do.
IoplexResultCode IoplexXPrnExtension(IoplexInterfaceRecord* record, long selector,
                                     void* selectorRecord) noexcept {
  if (!record) return kIoplexFailed;
  if (!selectorRecord) return selector == kSelectorMIBClose ? kIoplexNoErr : kIoplexFailed;
  return kIoplexFailed;
}

// Listing devices answers 0 whatever it finds; with no supported products it writes
// no line. URI conversion and native-type resolution answer -1 until they are built.
IoplexResultCode IoplexXPrnExtensionV2(IoplexInterfaceRecord*, long selector,
                                       void* selectorRecord) noexcept {
  if (!selectorRecord) return kIoplexFailed;
  return selector == kSelectorListDevices ? kIoplexNoErr : kIoplexFailed;
}

}  // extern "C"

namespace ioplex {
const IoplexExtensionTable kExtensionTable = {CommonRetain, CommonRelease, IoplexXPrnExtension};
const IoplexExtensionV2Table kExtensionV2Table = {CommonRetain, CommonRelease,
                                                  IoplexXPrnExtensionV2};
}  // namespace ioplex
