// The base of the handlers that only write: no IOCTL, no reads, no status and no printer
// commands; Tab has no boundary to mark.
#pragma once

#include "ioplex/ports/handler.h"

class IoplexHWriteOnly : public IoplexHBase {
 public:
  int32_t IOCTL(long, intptr_t) final { return kIoplexFailed; }
  int32_t Tab() final { return kIoplexNoErr; }
  int32_t Read(char*, long*) final { return kIoplexFailed; }
  int32_t Status(char*) final { return kIoplexFailed; }
  int32_t Control(ControlElement*) final { return kIoplexFailed; }
};
