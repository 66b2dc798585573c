#include "ioplex/backend/driver_info.h"

SupportedProducts BackendBrowserDriverInfo::CreateList(long) { return {}; }
