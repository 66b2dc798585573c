// The IEEE 1284.4 channel interface. The channel object behind the record's context
// comes with the channel calls; until then Initialize makes nothing and every call
// answers as it does without one.
#include "instance.h"

extern "C" {

IoplexResultCode IoplexCBTInitialize(IoplexInterfaceRecord*) noexcept { return kIoplexFailed; }
IoplexResultCode IoplexCBTTerminate(IoplexInterfaceRecord*) noexcept { return kIoplexNoErr; }
IoplexResultCode IoplexCBTIOCTL(IoplexInterfaceRecord*, int, void*) noexcept {
  return kIoplexFailed;
}
IoplexResultCode IoplexCBTOpen(IoplexInterfaceRecord*, PlatRef, int) noexcept {
  return kIoplexFailed;
}
IoplexResultCode IoplexCBTClose(IoplexInterfaceRecord*) noexcept { return kIoplexFailed; }
IoplexResultCode IoplexCBTOpenChannel(IoplexInterfaceRecord*, IoplexChannelHandle*, const char*,
                                      int) noexcept {
  return kIoplexFailed;
}
IoplexResultCode IoplexCBTCloseChannel(IoplexInterfaceRecord*, IoplexChannelHandle) noexcept {
  return kIoplexFailed;
}
IoplexResultCode IoplexCBTWrite(IoplexInterfaceRecord*, IoplexChannelHandle, const void*, int*,
                                uint8_t, int) noexcept {
  return kIoplexFailed;
}
IoplexResultCode IoplexCBTRead(IoplexInterfaceRecord*, IoplexChannelHandle, void*, int*,
                               uint8_t*, int) noexcept {
  return kIoplexFailed;
}
IoplexResultCode IoplexLMOpen(IoplexInterfaceRecord*, PlatRef, int) noexcept {
  return kIoplexFailed;
}
IoplexResultCode IoplexLMClose(IoplexInterfaceRecord*) noexcept { return kIoplexFailed; }
IoplexResultCode IoplexLMWrite(IoplexInterfaceRecord*, const void*, int, int) noexcept {
  return kIoplexFailed;
}
IoplexResultCode IoplexLMRead(IoplexInterfaceRecord*, void*, int*, int) noexcept {
  return kIoplexFailed;
}

}  // extern "C"

namespace ioplex {
const IoplexChannelTable kChannelTable = {
    CommonRetain,        CommonRelease,        IoplexCBTInitialize, IoplexCBTTerminate,
    IoplexCBTIOCTL,      IoplexCBTOpen,        IoplexCBTClose,      IoplexCBTOpenChannel,
    IoplexCBTCloseChannel, IoplexCBTWrite,     IoplexCBTRead,       IoplexLMOpen,
    IoplexLMClose,       IoplexLMWrite,        IoplexLMRead,
};
}  // namespace ioplex
