// Whether the plug-in serves a printer connection: 0 served, -9786 not served.
// The connection-type interfaces answer through it, and the catalogue probes with it.
#pragma once

#include "ioplex/plugin_interfaces.h"
#include "plat/value.h"

// The check. first and third only need to be present; deviceID may be null.
IoplexResultCode staticIoplexXxPrnConnectionType(const void* first, const plat::Value& name, const void* third,
                                                 const plat::Value& deviceID);

// The check whatever the OS version, with the interface's argument order (fourth unused).
extern "C" IoplexResultCode IoplexXxPrnConnectionTypeInternal(IoplexInterfaceRecord* record, PlatRef name,
                                                              void* third, void* fourth, PlatRef deviceID) noexcept;
