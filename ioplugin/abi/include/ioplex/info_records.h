/* Parameter records of the printer list interface's Open, by list type. Pointers and
 * references are pointer-sized, integers 32-bit; hosts build these, so they are ABI. */
#ifndef IOPLEX_INFO_RECORDS_H
#define IOPLEX_INFO_RECORDS_H

#include <stddef.h>
#include <stdint.h>

#include "plat/cref.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Called on the host's run loop after a pass; the result belongs to the session until the
 * next GetList or Close (the notification itself makes a GetList). */
typedef void (*IoplexXPrnInfoNotifyProc)(void* userData, PlatRef result);
/* Called on the lookup thread; answers a new dictionary that replaces the result (the
 * session releases it), or NULL. */
typedef PlatRef (*IoplexXPrnInfoFilterProc)(void* userData, PlatRef result);

/* Type 5. Version strings read "d.dd" or "dd.dd". */
typedef struct IoplexXPrnInfoVersionRecord {
  PlatRef minimumVersion;
  PlatRef maximumVersion;
} IoplexXPrnInfoVersionRecord;

/* Type 9. Options bits 0 and 1 both set: the catalogue skips its connection-type probe. */
typedef struct IoplexXPrnInfoCatalogueRecord {
  PlatRef minimumVersion; /* or NULL */
  PlatRef maximumVersion; /* or NULL */
  int32_t options;
} IoplexXPrnInfoCatalogueRecord;

/* Type 10. */
typedef struct IoplexXPrnInfoSearchRecordA {
  PlatRef minimumVersion; /* or NULL */
  PlatRef maximumVersion; /* or NULL */
  int32_t interfaces;     /* 0: 15 */
  int32_t intervalSeconds; /* negative: 5 */
  IoplexXPrnInfoNotifyProc notify;
  void* notifyUserData;
  IoplexXPrnInfoFilterProc filter;
  void* filterUserData;
  const char* pluginPath; /* UTF-8, or NULL */
  int32_t options;
} IoplexXPrnInfoSearchRecordA;

/* Types 11 and 10001. Options bit 12: notify in the run loop's common modes; type 10001
 * takes bits 0 to 4 as the DNS-SD service types. */
typedef struct IoplexXPrnInfoSearchRecordB {
  PlatRef catalogue; /* required, copied */
  int32_t interfaces;
  int32_t intervalSeconds;
  IoplexXPrnInfoNotifyProc notify;
  void* notifyUserData;
  IoplexXPrnInfoFilterProc filter;
  void* filterUserData;
  const char* pluginPath;
  int32_t options;
} IoplexXPrnInfoSearchRecordB;

/* Type 21. Interfaces bits 1 USB, 4 FireWire, 8 TCP/IP; options bit 0 adds status. */
typedef struct IoplexXPrnInfoV3Record {
  int32_t interfaces;
  PlatRef catalogue; /* required */
  const char* pluginPath; /* NULL, or non-empty and shorter than 256 bytes */
  int32_t options;
} IoplexXPrnInfoV3Record;

/* Type 23: each batch of newly found network scanners, {"InfoScannerList": [...]}, on the
 * host's run loop; the result is released after the call. */
typedef void (*IoplexXPrnInfoScannerProc)(void* userData, PlatRef result);
typedef struct IoplexXPrnInfoScannerRecord {
  IoplexXPrnInfoScannerProc callback;
  void* userData;
  const char* pluginPath; /* UTF-8, shorter than 256 bytes, or NULL */
  int32_t options;        /* bit 12: the timer runs in the run loop's common modes */
} IoplexXPrnInfoScannerRecord;

/* Type 12, the setup assistant's invitation search. Interfaces: 0 or bits 1 USB and 8
 * TCP/IP; options bit 0 inkjet printers, bit 1 page printers (neither: inkjet). */
typedef struct IoplexXPrnInfoAssistantRecordC {
  PlatRef catalogue; /* or NULL, copied */
  int32_t interfaces;
  int32_t intervalSeconds; /* negative: 5 */
  IoplexXPrnInfoNotifyProc notify;
  void* notifyUserData;
  IoplexXPrnInfoFilterProc filter;
  void* filterUserData;
  const char* pluginPath; /* UTF-8, shorter than 256 bytes, or NULL */
  int32_t options;
} IoplexXPrnInfoAssistantRecordC;

/* Type 22, every local and network printer with its device ID. Options bit 0 also collects
 * network scanners, bit 12 notifies in the run loop's common modes. The interfaces word
 * only adds to USB and TCP/IP, both always searched. */
typedef struct IoplexXPrnInfoAssistantRecordD {
  int32_t interfaces;
  int32_t intervalSeconds; /* negative: 5 */
  IoplexXPrnInfoNotifyProc notify;
  void* notifyUserData;
  const char* pluginPath;
  int32_t options;
} IoplexXPrnInfoAssistantRecordD;

enum {
  kIoplexInfoOptionCommonModes = 0x1000,
  kIoplexInfoOptionV3Status = 1,
  kIoplexInfoOptionInkjet = 1,
  kIoplexInfoOptionPage = 2,
  kIoplexInfoOptionScanners = 1
};

#ifdef __cplusplus
#define IOPLEX_INFO_STATIC_ASSERT static_assert
#else
#define IOPLEX_INFO_STATIC_ASSERT _Static_assert
#endif
IOPLEX_INFO_STATIC_ASSERT(sizeof(IoplexXPrnInfoVersionRecord) == 2 * sizeof(void*), "version record");
IOPLEX_INFO_STATIC_ASSERT(offsetof(IoplexXPrnInfoCatalogueRecord, options) == 2 * sizeof(void*), "catalogue record");
IOPLEX_INFO_STATIC_ASSERT(offsetof(IoplexXPrnInfoSearchRecordA, interfaces) == 2 * sizeof(void*), "record A");
IOPLEX_INFO_STATIC_ASSERT(offsetof(IoplexXPrnInfoSearchRecordA, notify) == 2 * sizeof(void*) + 8, "record A");
IOPLEX_INFO_STATIC_ASSERT(offsetof(IoplexXPrnInfoSearchRecordA, options) == 7 * sizeof(void*) + 8, "record A");
IOPLEX_INFO_STATIC_ASSERT(offsetof(IoplexXPrnInfoSearchRecordB, notify) == sizeof(void*) + 8, "record B");
IOPLEX_INFO_STATIC_ASSERT(offsetof(IoplexXPrnInfoSearchRecordB, options) == 6 * sizeof(void*) + 8, "record B");
IOPLEX_INFO_STATIC_ASSERT(offsetof(IoplexXPrnInfoV3Record, catalogue) == sizeof(void*), "V3 record");
IOPLEX_INFO_STATIC_ASSERT(offsetof(IoplexXPrnInfoScannerRecord, options) == 3 * sizeof(void*), "scanner record");
IOPLEX_INFO_STATIC_ASSERT(offsetof(IoplexXPrnInfoAssistantRecordC, notify) == sizeof(void*) + 8, "record C");
IOPLEX_INFO_STATIC_ASSERT(offsetof(IoplexXPrnInfoAssistantRecordC, options) == 6 * sizeof(void*) + 8, "record C");
IOPLEX_INFO_STATIC_ASSERT(offsetof(IoplexXPrnInfoAssistantRecordD, notify) == 8, "record D");
IOPLEX_INFO_STATIC_ASSERT(offsetof(IoplexXPrnInfoAssistantRecordD, options) == 3 * sizeof(void*) + 8, "record D");

#ifdef __cplusplus
}
#endif

#endif
