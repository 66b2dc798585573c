/* The printer I/O plug-in as hosts see it: identifiers, result codes, the interface
 * record and the function table of every interface. Everything here is ABI: identifier
 * strings, slot order, record layouts. Hosts obtain the instance through the plug-in
 * model (plat/plugin.h), then QueryInterface for a record and call
 *   ((const IoplexConnectionTable*)record->table)->IoplexXPrnOpen(record)
 * passing the record itself first. Interfaces are given back with CommonRelease. */
#ifndef IOPLEX_PLUGIN_INTERFACES_H
#define IOPLEX_PLUGIN_INTERFACES_H

#include <stddef.h>
#include <stdint.h>

#include "plat/cref.h"
#include "plat/plugin.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Identifiers (UUID strings). */
#define kIoplexPlugInTypeID "0A4EA960-53B8-11D6-9E3D-003065F95C1E"
#define kIoplexFactoryID "09A85B7A-53B8-11D6-B1D4-003065F95C1E"
#define kIoplexIUnknownID "00000000-0000-0000-C000-000000000046"
#define kIoplexConnectionInterfaceID "0AEBC5D8-53B8-11D6-8667-003065F95C1E"
#define kIoplexPrinterListInterfaceID "0CEE25C8-9C4C-11D6-89F9-003065F95C1E"
#define kIoplexPrinterListInterfaceID2 "0CA0857C-D374-11E4-B7FD-B8F6B114F97F"
#define kIoplexConnectionTypeExportInterfaceID "0B99FCB4-8D49-11D6-9AB4-003065F95C1E"
#define kIoplexConnectionTypeInterfaceID "0B938F8D-53B8-11D6-B801-003065F95C1E"
#define kIoplexExtensionInterfaceID "AA40FA4A-54F3-11D6-B856-003065F95C1E"
#define kIoplexExtensionV2InterfaceID "46D2BCEA-4D2B-11DB-8186-0017F22B42BD"
#define kIoplexChannelInterfaceID "742F003C-4DC6-11DD-96FE-001B633893CF"
#define kIoplexChannelInterfaceID2 "9906C59E-8779-11E0-AE37-001B633893CF"

/* The exported factory, by name as listed under CFPlugInFactories. */
#define kIoplexFactoryFunctionName "OrvekIoplexPluginFactory"

/* Results of every call of the plug-in. */
typedef int32_t IoplexResultCode;
enum {
  kIoplexNoErr = 0,
  kIoplexNotFinished = 1, /* call again; with a status record: the status changed */
  kIoplexFailed = -1,
  kIoplexCancelled = -27,
  kIoplexParamErr = -50,
  kIoplexTimedOut = 60,
  kIoplexMemFull = -108,
  kIoplexJobCancelState = -1000,
  kIoplexModuleNotInitialized = -9664,
  kIoplexModuleOpenFailed = -9781,
  kIoplexModuleReadFailed = -9782,
  kIoplexModuleWriteFailed = -9783,
  kIoplexModuleStatusFailed = -9784,
  kIoplexModuleClosedWithoutPort = -9785,
  kIoplexConnectionTypeNotServed = -9786,
  kIoplexAttributeNotSupported = -9787
};

/* QueryInterface alone answers these COM-style codes. */
#define kIoplexQueryNoInterface ((int32_t)0x80000004)
#define kIoplexQueryUnexpected ((int32_t)0x8000FFFF)

/* One per interface inside the instance. The host passes the record as the first
 * argument of every call of its table. */
typedef struct IoplexInterfaceRecord {
  const void* table;
  void* owner;   /* the plug-in instance */
  void* context; /* what the interface's initialize or open call created */
} IoplexInterfaceRecord;

/* Types whose layout belongs to the connection calls. */
struct ControlElement;
struct IoplexXInfo;

/* Error callback of the connection parameter record: (user data, code, status text). */
typedef int32_t (*IoplexErrorCallback)(void* userData, int32_t code, const char* statusText);

/* Second argument of IoplexXPrnInitialize: six pointer-sized fields. */
typedef struct IoplexXPrnParameters {
  PlatRef address;          /* data: a serialised printer address */
  void* hostContext;        /* handed to the host's I/O procs */
  const void* ioProcs;      /* the host's I/O procs table, or NULL for the built-in modules */
  IoplexErrorCallback errorCallback;
  void* userData;           /* kind 5: the 260-byte status record */
  const void* pathOrAttributes; /* kinds 2, 3: C string path; kinds 4, 5: string of hex bits */
} IoplexXPrnParameters;

typedef int32_t (*IoplexCommonRetainProc)(IoplexInterfaceRecord* record);
typedef int32_t (*IoplexCommonReleaseProc)(IoplexInterfaceRecord* record);

/* The two counting slots every table begins with. */
typedef struct IoplexCommonSlots {
  IoplexCommonRetainProc CommonRetain;
  IoplexCommonReleaseProc CommonRelease;
} IoplexCommonSlots;

typedef struct IoplexConnectionTable {
  IoplexCommonRetainProc CommonRetain;
  IoplexCommonReleaseProc CommonRelease;
  IoplexResultCode (*IoplexXPrnInitialize)(IoplexInterfaceRecord* record, long kind,
                                           const IoplexXPrnParameters* parameters);
  IoplexResultCode (*IoplexXPrnTerminate)(IoplexInterfaceRecord* record);
  IoplexResultCode (*IoplexXPrnOpen)(IoplexInterfaceRecord* record);
  IoplexResultCode (*IoplexXPrnClose)(IoplexInterfaceRecord* record);
  IoplexResultCode (*IoplexXPrnIOCTL)(IoplexInterfaceRecord* record, long code, intptr_t value);
  IoplexResultCode (*IoplexXPrnCancel)(IoplexInterfaceRecord* record);
  IoplexResultCode (*IoplexXPrnWrite)(IoplexInterfaceRecord* record, const char* buffer,
                                      long* length);
  IoplexResultCode (*IoplexXPrnFlush)(IoplexInterfaceRecord* record, unsigned char flag);
  IoplexResultCode (*IoplexXPrnTab)(IoplexInterfaceRecord* record);
  IoplexResultCode (*IoplexXPrnStatus)(IoplexInterfaceRecord* record, char* status256);
  IoplexResultCode (*IoplexXPrnRead)(IoplexInterfaceRecord* record, char* buffer, long* length);
  IoplexResultCode (*IoplexXPrnControl)(IoplexInterfaceRecord* record,
                                        struct ControlElement* element);
  IoplexResultCode (*IoplexXPrnGetInfo)(IoplexInterfaceRecord* record, struct IoplexXInfo* info);
} IoplexConnectionTable;

typedef struct IoplexPrinterListTable {
  IoplexCommonRetainProc CommonRetain;
  IoplexCommonReleaseProc CommonRelease;
  IoplexResultCode (*IoplexXPrnInfoOpen)(IoplexInterfaceRecord* record, long type,
                                         void* parameter);
  IoplexResultCode (*IoplexXPrnInfoClose)(IoplexInterfaceRecord* record);
  /* The result dictionary, owned by the session until its next GetList or Close. */
  PlatRef (*IoplexXPrnInfoGetList)(IoplexInterfaceRecord* record);
  IoplexResultCode (*IoplexXPrnInfoIOCTL)(IoplexInterfaceRecord* record, long code,
                                          void* parameter);
} IoplexPrinterListTable;

/* Both connection-type calls take (record, connection name, third, fourth, device ID). */
typedef IoplexResultCode (*IoplexConnectionTypeProc)(IoplexInterfaceRecord* record,
                                                     PlatRef connectionName, void* third,
                                                     void* fourth, PlatRef deviceID);

typedef struct IoplexConnectionTypeExportTable {
  IoplexCommonRetainProc CommonRetain;
  IoplexCommonReleaseProc CommonRelease;
  IoplexConnectionTypeProc IoplexXxPrnConnectionTypeExport;
} IoplexConnectionTypeExportTable;

typedef struct IoplexConnectionTypeTable {
  IoplexCommonRetainProc CommonRetain;
  IoplexCommonReleaseProc CommonRelease;
  IoplexConnectionTypeProc IoplexXpPrnConnectionType;
} IoplexConnectionTypeTable;

typedef struct IoplexExtensionTable {
  IoplexCommonRetainProc CommonRetain;
  IoplexCommonReleaseProc CommonRelease;
  IoplexResultCode (*IoplexXPrnExtension)(IoplexInterfaceRecord* record, long selector,
                                          void* selectorRecord);
} IoplexExtensionTable;

typedef struct IoplexExtensionV2Table {
  IoplexCommonRetainProc CommonRetain;
  IoplexCommonReleaseProc CommonRelease;
  IoplexResultCode (*IoplexXPrnExtensionV2)(IoplexInterfaceRecord* record, long selector,
                                            void* selectorRecord);
} IoplexExtensionV2Table;

/* Records of the second extension interface, by selector. */
enum {
  kIoplexExtensionV2ListDevices = 1,   /* IoplexBackendListRecord: device lines on stdout */
  kIoplexExtensionV2ConvertURI = 2,    /* IoplexBackendURIRecord */
  kIoplexExtensionV2ResolveType = 3    /* IoplexBackendResolveRecord */
};
enum { kIoplexBackendURISize = 1025 };
typedef struct IoplexBackendListRecord {
  long interfaceKind; /* 2 FireWire, 3 AppleTalk, 4 TCP/IP */
  const char* zone;   /* AppleTalk zone, "%20" for a blank; NULL or "" for every zone */
} IoplexBackendListRecord;
typedef struct IoplexBackendURIRecord {
  const char* source;  /* an lpd://, riousbprint:// or socket:// printer URI */
  char* destination;   /* kIoplexBackendURISize bytes */
  int32_t timeoutMs;   /* of the reverse Bonjour lookup */
} IoplexBackendURIRecord;
typedef int32_t (*IoplexResolveCancelProc)(void* context);
typedef struct IoplexBackendResolveRecord {
  PlatRef address; /* the address dictionary */
  long* nativeType;
  IoplexResolveCancelProc cancel;
  void* context;
} IoplexBackendResolveRecord;

/* A channel handle names one open service channel. */
typedef void* IoplexChannelHandle;

typedef struct IoplexChannelTable {
  IoplexCommonRetainProc CommonRetain;
  IoplexCommonReleaseProc CommonRelease;
  IoplexResultCode (*IoplexCBTInitialize)(IoplexInterfaceRecord* record);
  IoplexResultCode (*IoplexCBTTerminate)(IoplexInterfaceRecord* record);
  IoplexResultCode (*IoplexCBTIOCTL)(IoplexInterfaceRecord* record, int code, void* parameter);
  IoplexResultCode (*IoplexCBTOpen)(IoplexInterfaceRecord* record, PlatRef address,
                                    int openSeconds);
  IoplexResultCode (*IoplexCBTClose)(IoplexInterfaceRecord* record);
  IoplexResultCode (*IoplexCBTOpenChannel)(IoplexInterfaceRecord* record,
                                           IoplexChannelHandle* handleOut,
                                           const char* serviceName, int seconds);
  IoplexResultCode (*IoplexCBTCloseChannel)(IoplexInterfaceRecord* record,
                                            IoplexChannelHandle handle);
  IoplexResultCode (*IoplexCBTWrite)(IoplexInterfaceRecord* record, IoplexChannelHandle handle,
                                     const void* data, int* length, uint8_t endOfMessage,
                                     int timeoutMs);
  IoplexResultCode (*IoplexCBTRead)(IoplexInterfaceRecord* record, IoplexChannelHandle handle,
                                    void* buffer, int* length, uint8_t* endOfMessage,
                                    int timeoutMs);
  IoplexResultCode (*IoplexLMOpen)(IoplexInterfaceRecord* record, PlatRef address,
                                   int openSeconds);
  IoplexResultCode (*IoplexLMClose)(IoplexInterfaceRecord* record);
  IoplexResultCode (*IoplexLMWrite)(IoplexInterfaceRecord* record, const void* data, int length,
                                    int timeoutMs);
  IoplexResultCode (*IoplexLMRead)(IoplexInterfaceRecord* record, void* buffer, int* length,
                                   int timeoutMs);
} IoplexChannelTable;

/* The exported factory: the instance (its IUnknown record) with one reference, or NULL. */
typedef void* (*IoplexPlugInFactoryProc)(void* allocator, PlatRef typeID);

#ifdef __cplusplus
#define IOPLEX_STATIC_ASSERT static_assert
#else
#define IOPLEX_STATIC_ASSERT _Static_assert
#endif
#define IOPLEX_TABLE_SLOTS(T) (sizeof(T) / sizeof(void (*)(void)))
IOPLEX_STATIC_ASSERT(sizeof(IoplexInterfaceRecord) == 3 * sizeof(void*), "record layout");
IOPLEX_STATIC_ASSERT(offsetof(IoplexInterfaceRecord, owner) == sizeof(void*), "record layout");
IOPLEX_STATIC_ASSERT(offsetof(IoplexInterfaceRecord, context) == 2 * sizeof(void*), "record layout");
IOPLEX_STATIC_ASSERT(sizeof(IoplexXPrnParameters) == 6 * sizeof(void*), "parameter record: six pointers");
IOPLEX_STATIC_ASSERT(IOPLEX_TABLE_SLOTS(IoplexConnectionTable) == 15, "connection slots");
IOPLEX_STATIC_ASSERT(IOPLEX_TABLE_SLOTS(IoplexPrinterListTable) == 6, "printer list slots");
IOPLEX_STATIC_ASSERT(IOPLEX_TABLE_SLOTS(IoplexConnectionTypeExportTable) == 3, "export slots");
IOPLEX_STATIC_ASSERT(IOPLEX_TABLE_SLOTS(IoplexConnectionTypeTable) == 3, "connection-type slots");
IOPLEX_STATIC_ASSERT(IOPLEX_TABLE_SLOTS(IoplexExtensionTable) == 3, "extension slots");
IOPLEX_STATIC_ASSERT(IOPLEX_TABLE_SLOTS(IoplexExtensionV2Table) == 3, "extension V2 slots");
IOPLEX_STATIC_ASSERT(IOPLEX_TABLE_SLOTS(IoplexChannelTable) == 15, "channel slots");
IOPLEX_STATIC_ASSERT(offsetof(IoplexConnectionTable, IoplexXPrnInitialize) == 2 * sizeof(void*), "slot offset");
IOPLEX_STATIC_ASSERT(offsetof(IoplexConnectionTable, IoplexXPrnGetInfo) == 14 * sizeof(void*), "slot offset");
IOPLEX_STATIC_ASSERT(offsetof(IoplexPrinterListTable, IoplexXPrnInfoIOCTL) == 5 * sizeof(void*), "slot offset");
IOPLEX_STATIC_ASSERT(offsetof(IoplexChannelTable, IoplexCBTRead) == 10 * sizeof(void*), "slot offset");
IOPLEX_STATIC_ASSERT(offsetof(IoplexChannelTable, IoplexLMRead) == 14 * sizeof(void*), "slot offset");

#ifdef __cplusplus
}
#endif

#endif
