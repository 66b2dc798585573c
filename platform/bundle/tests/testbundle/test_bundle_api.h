// What the test bundle offers its hosts: a class with an interface, and a plug-in factory
// whose instances answer one interface besides IUnknown.
#pragma once

#include <stdint.h>

#include "plat/plugin.h"

#define OV_TEST_TYPE_UUID "6B1F2C3A-8E4D-4F5A-9B21-3C7D5E6F7A01"
#define OV_TEST_FACTORY_UUID "6B1F2C3A-8E4D-4F5A-9B21-3C7D5E6F7A02"
#define OV_TEST_GREETER_UUID "6B1F2C3A-8E4D-4F5A-9B21-3C7D5E6F7A03"
// Named in Info.plist, but its function is not exported.
#define OV_TEST_MISSING_FACTORY_UUID "6B1F2C3A-8E4D-4F5A-9B21-3C7D5E6F7A04"
// A factory of the bundle registered for no type.
#define OV_TEST_UNTYPED_FACTORY_UUID "6B1F2C3A-8E4D-4F5A-9B21-3C7D5E6F7A05"

#ifdef __cplusplus
extern "C" {
#endif

// The greeter interface of a plug-in instance.
typedef struct OVTestGreeterInterface {
  PlatPlugInInterface base;
  const char* (*Greeting)(void* thisPointer);
  uint32_t (*RetainCount)(void* thisPointer);
} OVTestGreeterInterface;

typedef int (*OVTestLiveInstancesFunction)(void);

#ifdef __cplusplus
}

#include <string>

#include "plat/api.h"

// The interface of the class the bundle registers.
class PLAT_API OVTestGreeting {
 public:
  virtual ~OVTestGreeting() = default;
  // The bundle's "Greeting" in its preferred localization.
  virtual std::string greeting() const = 0;
};
#endif
