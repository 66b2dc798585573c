// Handler procs tables of the USB protocol handler and the pass-through handlers, for the
// dispatcher's tables to point at.
#include "ioplex/usb/handler_tables.h"

#include "ioplex/usb/passthrough.h"
#include "ioplex/usb/usb_handler.h"

using ioplex_handler::ProcsFor;

const IoplexHPartsProcs IoplexUSBHandlerProcs = ProcsFor<IoplexHUSB>();
const IoplexHPartsProcs IoplexUSBPassThroughProcs = ProcsFor<IoplexHpUSB>();
const IoplexHPartsProcs IoplexFireWirePassThroughProcs = ProcsFor<IoplexHpFireWire>();
const IoplexHPartsProcs IoplexAppleTalkPassThroughProcs = ProcsFor<IoplexHpAppleTalk>();
const IoplexHPartsProcs IoplexTCPIPPassThroughProcs = ProcsFor<IoplexHpTCPIP>();
const IoplexHPartsProcs IoplexTestPassThroughProcs = ProcsFor<IoplexHpTest>();
