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

/* The bundle path the plug-in was created from (valid while the plug-in lives). */
const char* PlatPlugInGetBundlePath(PlatPlugInRef plugIn);

/* Instances a plug-in registers under its factory while they live (the factory adds one,
 * the last release removes it); the count is what a host can read. */
void PlatPlugInAddInstanceForFactory(PlatRef factoryUUID);
void PlatPlugInRemoveInstanceForFactory(PlatRef factoryUUID);
long PlatPlugInGetInstanceCountForFactory(PlatRef factoryUUID);

/* 16 bytes of a UUID from its text ("XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX"); false when malformed. */
bool PlatUUIDBytesFromString(const char* text, PlatUUIDBytes* out);
bool PlatUUIDBytesEqual(PlatUUIDBytes a, PlatUUIDBytes b);

#ifdef __cplusplus
}

#include <memory>
#include <string>
#include <vector>

#include "plat/api.h"
#include "plat/result.h"
#include "plat/value.h"

namespace plat {

class Bundle;

// The plug-in model with readable errors; the C functions above are a thin layer over it.
class PLAT_API PlugIn {
 public:
  // Opens the bundle and reads its factories and types. Malformed entries are skipped
  // (see problems()); a bundle that cannot be opened is an error.
  static Result<std::shared_ptr<PlugIn>> open(const std::string& bundlePath);

  const std::shared_ptr<Bundle>& bundle() const { return bundle_; }
  // Factory UUIDs (UUID values) for a type (a UUID value or its text), in Info.plist order.
  std::vector<Value> factoriesForType(const Value& typeUUID) const;
  // The exported function name of a factory; empty when unknown.
  std::string factoryFunctionName(const Value& factoryUUID) const;
  // Loads the executable and calls the factory; the instance, or an error naming what failed.
  Result<void*> createInstance(const Value& factoryUUID, const Value& typeUUID) const;
  // What was wrong in the Info.plist entries that were skipped.
  const std::vector<std::string>& problems() const { return problems_; }

 private:
  struct Factory {
    Value uuid;
    std::string function;
  };
  struct Type {
    Value uuid;
    std::vector<Value> factories;
  };
  std::shared_ptr<Bundle> bundle_;
  std::vector<Factory> factories_;
  std::vector<Type> types_;
  std::vector<std::string> problems_;
};

// A UUID value from a UUID value or from its text; null when neither.
PLAT_API Value uuidValue(const Value& uuidOrText);

}  // namespace plat
#endif

#endif
