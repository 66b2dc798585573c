// The numbers a connection is described by: how the host made it, what its link manager
// runs, and the port descriptor's I/O and packet types and the printer's attribute bits.
// Plain enums on purpose: the values cross the C tables as integers.
#pragma once

#include <cstdint>

// The first argument of the connection's Initialize.
enum IoplexConnectionKind : long {
  kIoplexConnectionHandlers = 0,                // protocol handlers; an error callback is required
  kIoplexConnectionPassThrough = 1,             // the host's bytes unchanged
  kIoplexConnectionHandlersWithPath = 2,        // as 0, with the I/O module path
  kIoplexConnectionPassThroughWithPath = 3,     // as 1, with the I/O module path
  kIoplexConnectionHandlersWithAttributes = 4,  // as 0, with the attribute string
  kIoplexConnectionStatusRecord = 5,            // as 4, reporting into the host's status record
  kIoplexConnectionUnidirectional = 500,        // writes only
  kIoplexConnectionInternal = 2000,             // the built-in modules and the internal callback
};

// What the link manager's handlers do; none leaves the link manager not ready.
enum IoplexLinkMode : long {
  kIoplexLinkModeNone = 0,
  kIoplexLinkModeHandlers = 1,  // protocol handlers with status reporting
  kIoplexLinkModePassThrough = 2,
  kIoplexLinkModeUnidirectional = 3,
};

// _IOMInfo.ioType.
enum IoplexIOType : int16_t {
  kIoplexIOTypeUSB = 1,
  kIoplexIOTypeFireWire = 2,
  kIoplexIOTypeAppleTalk = 3,
  kIoplexIOTypeTCPIP = 4,
  kIoplexIOTypeBluetooth = 5,
  kIoplexIOTypeTest = 1000,
};

// _IOMInfo.packetType: how the printer frames its data.
enum IoplexPacketType : uint16_t {
  kIoplexPacketPlain = 0,
  kIoplexPacketD4 = 1,         // IEEE 1284.4
  kIoplexPacketD4Product4 = 2, // IEEE 1284.4 announced by product ID 4
  kIoplexPacketNetwork = 3,
  kIoplexPacketUSBSharing = 4, // IEEE 1284.4 through a shared USB printer
  kIoplexPacketKXD4AndD4 = 5,
  kIoplexPacketKXD4 = 6,
  kIoplexPacketGENOV = 7,      // KXD4 with a second connection for printer commands
  kIoplexPacketTypeCount = 8,
};

// The printer's attribute bits (the address's "Attribute", or the attribute string).
enum IoplexAttributeBit : uint32_t {
  kIoplexAttributeLargeChunks = 0x02,      // 0x8000-byte chunks on direct links
  kIoplexAttributeBinaryStatus = 0x04,     // status replies in the binary form
  kIoplexAttributeJobCancelMask = 0x30,    // the job-cancel type
  kIoplexAttributeJobCancelType2 = 0x20,
  kIoplexAttributeAppendDelay = 0x40,      // the module waits before appending data
  kIoplexAttributeRemotePrologue = 0x80,   // every job in remote mode: its prologue, and the exit from packet mode
};

// The native types that share one transport in the link manager.
enum class IoplexLinkTransport : uint8_t {
  kOther,  // FireWire, AppleTalk, the maker's TCP/IP kinds, test
  kUSB,
  kBonjourLPR,
  kLPD,
  kIPP,
  kSocket,
  kUSBSharing,  // also the further TCP/IP kind handled like it
  kBluetooth,
  kBonjourRaw,
  kBonjourIPP,
};
