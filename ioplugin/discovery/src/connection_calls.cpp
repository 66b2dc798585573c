// The connection interface. The connection object behind the record's context comes
// with the connection calls; until one exists every call answers as it does for an
// empty context and leaves the record and the host's buffers alone.
#include "instance.h"

extern "C" {

IoplexResultCode IoplexXPrnInitialize(IoplexInterfaceRecord* record, long kind,
                                      const IoplexXPrnParameters* parameters) noexcept {
  if (!record || !parameters) return kIoplexFailed;
  (void)kind;
  return kIoplexFailed;  // no connection object can be made yet
}

IoplexResultCode IoplexXPrnTerminate(IoplexInterfaceRecord*) noexcept { return kIoplexNoErr; }

IoplexResultCode IoplexXPrnOpen(IoplexInterfaceRecord*) noexcept { return kIoplexFailed; }
IoplexResultCode IoplexXPrnClose(IoplexInterfaceRecord*) noexcept { return kIoplexFailed; }
IoplexResultCode IoplexXPrnIOCTL(IoplexInterfaceRecord*, long, intptr_t) noexcept {
  return kIoplexFailed;
}
IoplexResultCode IoplexXPrnCancel(IoplexInterfaceRecord*) noexcept { return kIoplexFailed; }
IoplexResultCode IoplexXPrnWrite(IoplexInterfaceRecord*, const char*, long*) noexcept {
  return kIoplexFailed;
}
IoplexResultCode IoplexXPrnFlush(IoplexInterfaceRecord*, unsigned char) noexcept {
  return kIoplexFailed;
}
IoplexResultCode IoplexXPrnTab(IoplexInterfaceRecord*) noexcept { return kIoplexFailed; }
IoplexResultCode IoplexXPrnStatus(IoplexInterfaceRecord*, char*) noexcept {
  return kIoplexFailed;
}
IoplexResultCode IoplexXPrnRead(IoplexInterfaceRecord*, char*, long*) noexcept {
  return kIoplexFailed;
}
IoplexResultCode IoplexXPrnControl(IoplexInterfaceRecord*, ControlElement*) noexcept {
  return kIoplexFailed;
}
IoplexResultCode IoplexXPrnGetInfo(IoplexInterfaceRecord*, IoplexXInfo*) noexcept {
  return kIoplexFailed;
}

}  // extern "C"

namespace ioplex {
const IoplexConnectionTable kConnectionTable = {
    CommonRetain,     CommonRelease,    IoplexXPrnInitialize, IoplexXPrnTerminate,
    IoplexXPrnOpen,   IoplexXPrnClose,  IoplexXPrnIOCTL,      IoplexXPrnCancel,
    IoplexXPrnWrite,  IoplexXPrnFlush,  IoplexXPrnTab,        IoplexXPrnStatus,
    IoplexXPrnRead,   IoplexXPrnControl, IoplexXPrnGetInfo,
};
}  // namespace ioplex
