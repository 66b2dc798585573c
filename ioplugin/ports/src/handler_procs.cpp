// The sixteen handler procs tables the dispatcher chooses from. Tables whose handler is
// not in this build make nothing, so Open fails and the port is closed again.
#include "ioplex/ports/handler.h"

#include "ioplex/handlers/bluetooth_handler.h"
#include "ioplex/handlers/firewire_handler.h"
#include "ioplex/handlers/firewire_ppdt_handler.h"
#include "ioplex/handlers/test_handler.h"
#include "ioplex/pap/appletalk_handler.h"
#include "ioplex/ports/unidirectional_handler.h"
#include "ioplex/tcpip/tcpip_handler.h"
#include "ioplex/usb/passthrough.h"
#include "ioplex/usb/usb_handler.h"
#include "ioplex/usbd4/usb_d4_handlers.h"
#include "ioplex/usbkxd4/usb_kxd4_handler.h"

using ioplex_handler::ProcsFor;
using ioplex_handler::ProcsWithoutHandler;

// The dispatcher hands out the addresses of these tables and keeps one for the whole connection. A
// new table is not reached until SelectIoplexHPartsProcs has a branch for it.
const IoplexHPartsProcs IoplexHPartsProcsUSB = ProcsFor<IoplexHUSB>();
// Also serves TCP/IP links whose reverse packet type is USB sharing, not just USB ones.
const IoplexHPartsProcs IoplexHPartsProcsUSBD4 = ProcsFor<IoplexHUSBD4>();
const IoplexHPartsProcs IoplexHPartsProcsUSBKXD4 = ProcsFor<IoplexHUSBKXD4>();
const IoplexHPartsProcs IoplexHPartsProcsFireWire = ProcsFor<IoplexHFireWire>();
// Chosen over the plain FireWire table only when reverse is 1 and the packet type is D4.
const IoplexHPartsProcs IoplexHPartsProcsFireWirePPDT = ProcsFor<IoplexHFireWirePPDT>();
const IoplexHPartsProcs IoplexHPartsProcsAppleTalk = ProcsFor<IoplexHAppleTalk>();
const IoplexHPartsProcs IoplexHPartsProcsTCPIP = ProcsFor<IoplexHTCPIP>();
const IoplexHPartsProcs IoplexHPartsProcsBluetooth = ProcsFor<IoplexHBluetooth>();
const IoplexHPartsProcs IoplexHPartsProcsTest = ProcsFor<IoplexHTest>();
const IoplexHPartsProcs IoplexHPartsProcsUniD = ProcsFor<IoplexHUniD>();
// From here on the tables serve pass-through links. None of them is for Bluetooth, so a
// pass-through Bluetooth descriptor selects no table and the open fails.
const IoplexHPartsProcs IoplexHpPartsProcsUSB = ProcsFor<IoplexHpUSB>();
const IoplexHPartsProcs IoplexHpPartsProcsUSBD4 = ProcsFor<IoplexHpUSBD4>();
const IoplexHPartsProcs IoplexHpPartsProcsFireWire = ProcsFor<IoplexHpFireWire>();
const IoplexHPartsProcs IoplexHpPartsProcsAppleTalk = ProcsFor<IoplexHpAppleTalk>();
const IoplexHPartsProcs IoplexHpPartsProcsTCPIP = ProcsFor<IoplexHpTCPIP>();
const IoplexHPartsProcs IoplexHpPartsProcsTest = ProcsFor<IoplexHpTest>();
