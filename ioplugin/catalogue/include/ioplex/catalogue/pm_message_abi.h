/* What a printing module of an installed inkjet driver offers the plug-in: one message
 * interface asked for an ink set or the paper sources. Modules are built against this. */
#ifndef IOPLEX_PM_MESSAGE_ABI_H
#define IOPLEX_PM_MESSAGE_ABI_H

#include <stdint.h>

#define kPMPlugInTypeClassic "453A7FAD-AAED-11D8-9398-000A9572DB8A"
#define kPMPlugInTypeOther "5D69ED5E-D5B5-11D3-9EFF-00050209D9C1"
#define kPMMessageInterfaceID "40BC58C4-E26B-11D5-BDDC-000A279126FC"

enum {
  kPMMessageInkSetV2 = 0x49534449,   /* 'ISDI' */
  kPMMessageInkSet = 0x49536574,     /* 'ISet' */
  kPMMessagePaperSource = 0x50537263 /* 'PSrc': record is a PlatRef* set to NULL before the call */
};

enum { kPMStatusBytes = 256, kPMProductBytes = 128 };

typedef struct PMInkSetRecord {
  char status[256];     /* the printer's status reply, zero-padded */
  uint64_t inkSet;      /* written by the module */
  const char* product;  /* NUL-terminated Mac Roman, at most 127 bytes */
} PMInkSetRecord;

/* The table the message interface points to. The first entry is the module's own. */
typedef struct PMMessageTable {
  void* first;
  uint32_t (*Release)(void* interfacePointer);
  int32_t (*Message)(uint32_t code, void* record);
} PMMessageTable;

#ifdef __cplusplus
static_assert(sizeof(void*) != 8 || sizeof(PMInkSetRecord) == 272, "ink-set record layout");
static_assert(__builtin_offsetof(PMInkSetRecord, inkSet) == 256, "ink-set record layout");
#endif

#endif
