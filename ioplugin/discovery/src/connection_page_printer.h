// The 32-bit build's answer to the connection-type interface: whether a connection name is
// served over one of the interfaces a page-printer driver lists ("USB2,TCPIP").
#pragma once

#include "ioplex/plugin_interfaces.h"
#include "plat/value.h"

class ConnectionPagePrinter {
 public:
  // Names compare case-sensitively; the list is ","-separated interface words.
  bool CheckInterface(const plat::Value& connectionName, const plat::Value& interfaceList) const;
};

// IoplexXpPrnConnectionType of the 32-bit build: 0 (served) or -9786.
IoplexResultCode PagePrinterConnectionType(IoplexInterfaceRecord* record, PlatRef connectionName, void* third,
                                           void* interfaceList, PlatRef fifth) noexcept;
