/* What the test printing module records, read by the tests through its exported getter. */
#pragma once

#include <stdint.h>

extern "C" {
typedef struct PMTestModuleStats {
  int32_t loads;            /* factory calls that made an instance */
  int32_t liveInstances;
  int32_t liveInterfaces;   /* message interfaces handed out and not yet released */
  int32_t badReleases;      /* Release called with a pointer that is not an interface */
  int32_t lastType;         /* 1 the classic module type, 2 the other */
  uint32_t lastCode;
  char lastStatus[256];
  char lastProduct[128];
} PMTestModuleStats;
typedef const PMTestModuleStats* (*PMTestModuleStatsProc)(void);
}
#define PM_TEST_MODULE_STATS "PMTestModuleStatsGet"
