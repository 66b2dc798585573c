/* The interface headers are usable from C hosts, layout checks included. */
#include "ioplex/info_keys.h"
#include "ioplex/plugin_interfaces.h"

const char* IoplexCHeaderTypeID(void) { return kIoplexPlugInTypeID; }
size_t IoplexCHeaderConnectionSlots(void) { return IOPLEX_TABLE_SLOTS(IoplexConnectionTable); }
const char* IoplexCHeaderListKey(void) { return kInfoPrinterList; }
