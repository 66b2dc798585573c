/* The test plug-in's one interface besides IUnknown: it reports its instance's references. */
#pragma once

#include "plat/plugin.h"

#define XPLUGIN_TEST_TYPE "5D0A61E2-3F47-4C1B-8E55-0A9B7C2D1E00"
#define XPLUGIN_TEST_COUNTER_INTERFACE "5D0A61E2-3F47-4C1B-8E55-0A9B7C2D1E10"
#define XPLUGIN_TEST_OTHER_INTERFACE "5D0A61E2-3F47-4C1B-8E55-0A9B7C2D1E11"

extern "C" {
typedef struct XPluginTestCounter {
  PlatPlugInInterface unknown;
  uint32_t (*References)(void* thisPointer);
} XPluginTestCounter;
}
