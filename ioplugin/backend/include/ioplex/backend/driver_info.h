// Which products the backend's listing shows for one interface: those with a driver of the
// maker installed (PPDs, inkjet printing modules, V3 printer bundles, page-printer lists).
#pragma once

#include "ioplex/backend/list_device.h"

class BackendBrowserDriverInfo {
 public:
  // interfaceKind: 1 USB, 2 FireWire, 3 AppleTalk, 4 TCP/IP, 1000 test.
  static SupportedProducts CreateList(long interfaceKind);
};
