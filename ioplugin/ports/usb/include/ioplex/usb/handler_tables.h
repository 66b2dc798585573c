// The procs tables of the handlers built here. The dispatcher's IoplexHPartsProcsUSB
// and IoplexHp*PartsProcs* tables take these entries.
#pragma once

#include "ioplex/ports/handler.h"

extern const IoplexHPartsProcs IoplexUSBHandlerProcs;           // IoplexHUSB
extern const IoplexHPartsProcs IoplexUSBPassThroughProcs;       // IoplexHpUSB
extern const IoplexHPartsProcs IoplexFireWirePassThroughProcs;  // IoplexHpFireWire
extern const IoplexHPartsProcs IoplexAppleTalkPassThroughProcs; // IoplexHpAppleTalk
extern const IoplexHPartsProcs IoplexTCPIPPassThroughProcs;     // IoplexHpTCPIP
extern const IoplexHPartsProcs IoplexTestPassThroughProcs;      // IoplexHpTest
