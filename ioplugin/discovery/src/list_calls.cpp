// The printer list interface. Sessions come with the list interface; until then no
// list type opens and the other calls answer as they do without a session.
#include "instance.h"

extern "C" {

IoplexResultCode IoplexXPrnInfoOpen(IoplexInterfaceRecord*, long, void*) noexcept {
  return kIoplexFailed;
}
IoplexResultCode IoplexXPrnInfoClose(IoplexInterfaceRecord*) noexcept { return kIoplexNoErr; }
PlatRef IoplexXPrnInfoGetList(IoplexInterfaceRecord*) noexcept { return nullptr; }
IoplexResultCode IoplexXPrnInfoIOCTL(IoplexInterfaceRecord*, long, void*) noexcept {
  return kIoplexFailed;
}

}  // extern "C"

namespace ioplex {
const IoplexPrinterListTable kPrinterListTable = {
    CommonRetain,       CommonRelease,         IoplexXPrnInfoOpen,
    IoplexXPrnInfoClose, IoplexXPrnInfoGetList, IoplexXPrnInfoIOCTL,
};
}  // namespace ioplex
