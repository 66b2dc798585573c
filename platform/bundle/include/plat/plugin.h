/* The plug-in model for hosts: a plug-in bundle names its factories and the types they
 * create in its Info.plist, the host loads the bundle, finds the factories for a type,
 * calls one to create an instance and queries the instance for interfaces.
 *
 * Info.plist keys (as on the original platform):
 *   "CFPlugInFactories": { "<factory UUID>": "<exported factory function name>" }
 *   "CFPlugInTypes":     { "<type UUID>": [ "<factory UUID>", ... ] }
 * A factory function is  void* Factory(void* allocator, PlatRef typeUUID)  and returns an
 * instance (its first member points to a table that begins with PlatPlugInInterface) with
 * one reference for the caller, or NULL. */
#ifndef PLAT_PLUGIN_H
#define PLAT_PLUGIN_H

#include <stdint.h>

#include "plat/cref.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct PlatUUIDBytes {
  uint8_t byte[16];
} PlatUUIDBytes;

/* The standard interface every plug-in instance and interface begins with. */
typedef struct PlatPlugInInterface {
  void* reserved;
  int32_t (*QueryInterface)(void* thisPointer, PlatUUIDBytes iid, void** ppv);
  uint32_t (*AddRef)(void* thisPointer);
  uint32_t (*Release)(void* thisPointer);
} PlatPlugInInterface;

typedef void* (*PlatPlugInFactoryFunction)(void* allocator, PlatRef typeUUID);

/* "00000000-0000-0000-C000-000000000046" */
extern const PlatUUIDBytes kPlatIUnknownUUID;

/* Result codes of QueryInterface. */
enum { kPlatQueryOk = 0, kPlatQueryNoInterface = (int32_t)0x80000004 };

typedef struct PlatPlugIn* PlatPlugInRef;

/* Loads the plug-in bundle at a POSIX path (NULL when it is not a bundle). */
PlatPlugInRef PlatPlugInCreate(const char* bundlePath);
void PlatPlugInRelease(PlatPlugInRef plugIn);
/* Array of factory UUIDs (PlatRef UUIDs) registered for the type; the caller releases it. */
PlatRef PlatPlugInFindFactoriesForType(PlatPlugInRef plugIn, PlatRef typeUUID);
/* Calls the factory (loading the executable); the instance or NULL. */
void* PlatPlugInInstanceCreate(PlatPlugInRef plugIn, PlatRef factoryUUID, PlatRef typeUUID);

#ifdef __cplusplus
}
#endif

#endif
