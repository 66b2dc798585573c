/* The interface header is usable from C hosts, its layout checks included. */
#include "ioplex/plugin_interfaces.h"

const char* IoplexCHeaderTypeID(void) { return kIoplexPlugInTypeID; }
size_t IoplexCHeaderConnectionSlots(void) { return IOPLEX_TABLE_SLOTS(IoplexConnectionTable); }
