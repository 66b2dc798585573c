/* What a connection shares with the printing system's I/O procs and with its host:
 * the I/O procs table, the port descriptor, the connection information record, the
 * status record of kind 5 and the device-ID request. Everything here is ABI. */
#ifndef IOPLEX_IO_PROCS_H
#define IOPLEX_IO_PROCS_H

#include <stddef.h>
#include <stdint.h>

#include "plat/cref.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The printing system's I/O procs. Every entry takes the procs context first.
 * Lengths are 32-bit unsigned in and out. Status fills a 256-byte buffer with the
 * printer's status text. GetAttribute's slot and SetAttribute's value are typed by the
 * key. Unknown keys answer -9787. */
typedef struct Dep_PMIOProcs {
  void (*hostDefined0)(void);
  void (*hostDefined1)(void);
  int32_t (*Open)(void* context);
  int32_t (*Read)(void* context, void* buffer, uint32_t* length, uint8_t* flag);
  int32_t (*Write)(void* context, const void* buffer, uint32_t* length, uint8_t flag);
  int32_t (*Status)(void* context, void* status256);
  int32_t (*GetAttribute)(void* context, PlatRef key, void* valueSlot);
  int32_t (*SetAttribute)(void* context, PlatRef key, const void* value);
  int32_t (*Close)(void* context);
} Dep_PMIOProcs;

/* The port descriptor the I/O module answers to "Supports ORVEK Printer IOMInfo". */
typedef struct _IOMInfo {
  int16_t ioType;        /* 1 USB, 2 FireWire, 3 AppleTalk, 4 TCP/IP, 5 Bluetooth, 1000 test */
  int16_t reverse;       /* 1 bidirectional */
  uint16_t packetType;   /* 0 plain, 1 IEEE 1284.4, 3 and 4 network, 5 to 7 KXD4 */
  int16_t flag;
  uint8_t specific[8];   /* USB: product ID at 0; USB sharing reads the word at 2 */
} _IOMInfo;

/* What IoplexXPrnGetInfo answers. */
typedef struct IoplexXInfo {
  int16_t ioType;
  int16_t reverse;
  int16_t protocolClass; /* 0 plain, 1 IEEE 1284.4, 2 network, 3 KXD4 */
  uint8_t reserved[20];
} IoplexXInfo;

/* Kind 5: the host's record of the last status. */
typedef struct IoplexStatusRecord {
  char text[256];
  uint32_t flags; /* host byte order */
} IoplexStatusRecord;

enum {
  kIoplexStatusAny = 1u << 0,
  kIoplexStatusChanged = 1u << 1,
  kIoplexStatusJobCancel = 1u << 2,
  kIoplexStatusError = 1u << 3,
  kIoplexStatusWarning = 1u << 4,
  kIoplexStatus04 = 1u << 5
};

/* IOCTL 8 and the "GetDeviceID" key: the device ID is written into buffer (zero
 * terminated, at most length bytes). */
typedef struct IoplexDeviceIDRequest {
  char* buffer;
  long length;
} IoplexDeviceIDRequest;

/* IOCTL 10 and 11 of a KXD4 connection: the control message to send (length 0 or more)
 * or the buffer for the next reply (capacity above 0 in, bytes received out). */
typedef struct IoplexXPrnKXD4Record {
  void* data;
  long length;
} IoplexXPrnKXD4Record;

#define kIoplexAttributePrefix "Supports ORVEK Printer "
#define kIoplexConnectionTypeUSB "ORVEK USB"

#ifdef __cplusplus
#define IOPLEX_PORTS_STATIC_ASSERT static_assert
#else
#define IOPLEX_PORTS_STATIC_ASSERT _Static_assert
#endif
IOPLEX_PORTS_STATIC_ASSERT(sizeof(Dep_PMIOProcs) == 9 * sizeof(void*), "nine entries");
IOPLEX_PORTS_STATIC_ASSERT(offsetof(Dep_PMIOProcs, Close) == 8 * sizeof(void*), "entry order");
IOPLEX_PORTS_STATIC_ASSERT(sizeof(IoplexXPrnKXD4Record) == 2 * sizeof(void*), "pointer and long");
IOPLEX_PORTS_STATIC_ASSERT(sizeof(_IOMInfo) == 16, "_IOMInfo layout");
IOPLEX_PORTS_STATIC_ASSERT(offsetof(_IOMInfo, packetType) == 4, "_IOMInfo layout");
IOPLEX_PORTS_STATIC_ASSERT(offsetof(_IOMInfo, specific) == 8, "_IOMInfo layout");
IOPLEX_PORTS_STATIC_ASSERT(sizeof(IoplexXInfo) == 26, "IoplexXInfo layout");
IOPLEX_PORTS_STATIC_ASSERT(offsetof(IoplexXInfo, reserved) == 6, "IoplexXInfo layout");
IOPLEX_PORTS_STATIC_ASSERT(sizeof(IoplexStatusRecord) == 260, "status record layout");
IOPLEX_PORTS_STATIC_ASSERT(offsetof(IoplexStatusRecord, flags) == 256, "status record layout");

#ifdef __cplusplus
}
#endif

#endif
